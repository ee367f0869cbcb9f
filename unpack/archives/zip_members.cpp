#include "unpack/archives/zip_members.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "exec/pool.h"

namespace vorlane::unpack {
namespace {

// One member read apart: its entry, opened for the task that reads it,
// with the memory it is charged to, then the end.
class OneMember : public EntryReader {
public:
    OneMember(ZipArchive& zip, std::size_t i, const ZipWindow* window, MemoryChain& memory)
        : zip_(zip), i_(i), window_(window), memory_(memory), name_(zip.entry(i).name) {}
    Next next(ScanFailure& why) override {
        data_.reset();
        if (opened_) return Next::End;
        opened_ = true;
        return zip_.open(i_, window_, memory_, data_, why);
    }
    const std::string& name() const override { return name_; }
    Source& data() override { return *data_; }

private:
    ZipArchive& zip_;
    std::size_t i_;
    const ZipWindow* window_;
    MemoryChain& memory_;
    const std::string& name_;
    std::unique_ptr<ZipEntryData> data_;
    bool opened_ = false;
};

}  // namespace

ZipMembersJob::ZipMembersJob(ZipArchive& zip, const Cancel* outer, const EntryReader::ReadEntry& read)
    : zip_(zip), outer_(outer), read_(read), runs_(zip.runs()), results_(zip.listed()) {}

void ZipMembersJob::run() {
    FileWork& work = zip_.work();
    ZipWindow window(work.helping.runBytes);
    for (;;) {
        const std::size_t r = next_.fetch_add(1);
        if (r >= runs_.size() || runs_[r].first > decidedAt_.load()) return;
        const ZipRun& run = runs_[r];
        if (run.end > run.begin) window.fill(zip_.descriptor(), run.begin, run.end - run.begin, work.counted(zip_.descriptor()));
        for (std::size_t i = run.first; i < run.last && i <= decidedAt_.load(); ++i) {
            member(i, run.end > run.begin ? &window : nullptr);
        }
    }
}

bool ZipMembersJob::open() const {
    const std::size_t next = next_.load();
    return next < runs_.size() && runs_[next].first <= decidedAt_.load();
}

void ZipMembersJob::member(std::size_t i, const ZipWindow* window) {
    const Cancel cancel{&decidedAt_, i, outer_};
    std::optional<ScanResult> found = read_(zip_.entry(i).name, cancel, [&](MemoryChain& memory) {
        return std::unique_ptr<EntryReader>(std::make_unique<OneMember>(zip_, i, window, memory));
    });
    if (found && found->verdict == ScanVerdict::FlashAccessDetected) {
        results_[i] = std::move(found);
        for (std::size_t seen = decidedAt_.load(); i < seen && !decidedAt_.compare_exchange_weak(seen, i);) {
        }
    } else {
        results_[i] = std::move(found);
    }
}

std::optional<ScanResult> ZipMembersJob::result() {
    std::optional<ScanResult> failure;
    for (auto& result : results_) {
        if (!result) continue;
        if (result->verdict == ScanVerdict::FlashAccessDetected) return std::move(result);
        if (!failure) failure = std::move(result);
    }
    return failure;
}

std::optional<ScanResult> readZipMembersApart(ZipArchive& zip, const Cancel* outer, const EntryReader::ReadEntry& read) {
    ZipMembersJob job(zip, outer, read);
    {
        // Helpers are tasks on the pool; this thread reads members too, and
        // runs the helpers itself that no other thread has taken.
        FileWork& work = zip.work();
        exec::TaskGroup group(*work.helping.pool);
        const unsigned helpers = work.helpers() - 1;
        try {
            for (unsigned k = 0; k < helpers; ++k) {
                group.run([&job] {
                    if (job.open()) job.run();
                });
            }
        } catch (const std::bad_alloc&) {
            // Fewer helpers.
        }
        job.run();
        group.wait();
    }
    return job.result();
}

}  // namespace vorlane::unpack

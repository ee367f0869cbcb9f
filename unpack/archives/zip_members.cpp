#include "unpack/archives/zip_members.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "exec/pipeline.h"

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

// The windows runs are read through, one for each thread that may read at
// once, made before the reading starts: a run takes one while it is read.
// A run that finds none (a window that could not be made) reads its
// members from the file.
class Windows {
public:
    Windows(unsigned count, std::size_t capacity) {
        for (unsigned k = 0; k < count; ++k) {
            try {
                free_.push_back(std::make_unique<ZipWindow>(capacity));
            } catch (const std::bad_alloc&) {
                break;
            }
        }
    }
    std::unique_ptr<ZipWindow> take() {
        const std::lock_guard lock(mutex_);
        if (free_.empty()) return nullptr;
        std::unique_ptr<ZipWindow> window = std::move(free_.back());
        free_.pop_back();
        return window;
    }
    // Never more than were taken: the list has room for them.
    void give(std::unique_ptr<ZipWindow> window) {
        const std::lock_guard lock(mutex_);
        free_.push_back(std::move(window));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<ZipWindow>> free_;
};

struct Run : exec::Pipeline::Piece {
    explicit Run(std::size_t r) : index(r) {}
    const std::size_t index;
};

}  // namespace

std::optional<ScanResult> readZipMembersApart(ZipArchive& zip, const Cancel* outer, const EntryReader::ReadEntry& read) {
    FileWork& work = zip.work();
    const exec::Spread spread = work.spread();
    const std::vector<ZipRun>& runs = zip.runs();
    std::vector<std::optional<ScanResult>> results(zip.listed());
    // The earliest member, in archive order, found to hold the pattern:
    // members after it need not be read.
    std::atomic<std::size_t> decidedAt{static_cast<std::size_t>(-1)};
    Windows windows(spread.threads, work.helping.runBytes);

    const auto member = [&](std::size_t i, const ZipWindow* window) {
        const Cancel cancel{&decidedAt, i, outer};
        std::optional<ScanResult> found = read(zip.entry(i).name, cancel, [&](MemoryChain& memory) {
            return std::unique_ptr<EntryReader>(std::make_unique<OneMember>(zip, i, window, memory));
        });
        const bool detected = found && found->verdict == ScanVerdict::FlashAccessDetected;
        results[i] = std::move(found);
        if (!detected) return;
        for (std::size_t seen = decidedAt.load(); i < seen && !decidedAt.compare_exchange_weak(seen, i);) {
        }
    };
    const auto readRun = [&](exec::Pipeline::Piece& piece, bool) {
        const ZipRun& run = runs[static_cast<Run&>(piece).index];
        if (run.first > decidedAt.load()) return;
        std::unique_ptr<ZipWindow> window = run.end > run.begin ? windows.take() : nullptr;
        struct GiveBack {
            Windows& windows;
            std::unique_ptr<ZipWindow>& window;
            ~GiveBack() {
                if (window) windows.give(std::move(window));
            }
        } giveBack{windows, window};
        if (window) window->fill(zip.descriptor(), run.begin, run.end - run.begin, work.counted(zip.descriptor()));
        for (std::size_t i = run.first; i < run.last && i <= decidedAt.load(); ++i) member(i, window.get());
    };

    if (spread.pool == nullptr) {
        // Nobody to share with: the runs in order, here.
        for (std::size_t r = 0; r < runs.size(); ++r) {
            Run run(r);
            readRun(run, true);
        }
    } else {
        // Runs hold nothing of their own while they wait, so a few are cut
        // ahead for each thread; the calling thread reads later runs while
        // the one it waits for is another's.
        exec::Pipeline pipeline(*spread.pool, {spread.threads, std::size_t{4} * spread.threads, UINT64_MAX, true}, readRun);
        for (std::size_t cut = 0, taken = 0; taken < runs.size(); ++taken) {
            for (; cut < runs.size() && runs[cut].first <= decidedAt.load() && pipeline.room(0); ++cut) {
                pipeline.push(std::make_shared<Run>(cut), 0, exec::Pipeline::Start::Ahead);
            }
            if (pipeline.empty()) break;
            pipeline.head();
            pipeline.remove();
        }
        pipeline.stop();
    }
    // The first detection in archive order, else the first failure.
    std::optional<ScanResult> failure;
    for (auto& result : results) {
        if (!result) continue;
        if (result->verdict == ScanVerdict::FlashAccessDetected) return std::move(result);
        if (!failure) failure = std::move(result);
    }
    return failure;
}

}  // namespace vorlane::unpack

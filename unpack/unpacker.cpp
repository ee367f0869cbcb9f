#include "unpack/unpacker.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include <cerrno>
#include <memory>

#include "scan/worker_thread.h"
#include "unpack/budget.h"
#include "unpack/help_board.h"
#include "unpack/inflate_source.h"
#include "unpack/lzma_source.h"
#include "unpack/source.h"
#include "unpack/zip_reader.h"

namespace vorlane::unpack {
namespace {

// Compressed streams inside compressed streams: as many as a reader of
// such chains follows, which also ends the gzip quine.
constexpr unsigned kMaxFilters = 25;

// What a reader of each kind needs, roughly, beside what the budget counts
// exactly (xz, lzma and lzip take what their decoder reports).
std::uint64_t memoryEstimate(Kind kind, const unsigned char* head, std::size_t size) {
    constexpr std::uint64_t MiB = 1 << 20;
    switch (kind) {
        case Kind::Zstd: {
            // The window a frame asks for, at most the 128 MiB a reader allows.
            if (size < 6) return 8 * MiB;
            const unsigned char descriptor = head[4];
            if ((descriptor & 0x20) == 0) {
                const unsigned exponent = head[5] >> 3, mantissa = head[5] & 7;
                const std::uint64_t base = std::uint64_t{1} << (10 + exponent);
                return std::min<std::uint64_t>(base + base / 8 * mantissa, 128 * MiB) + MiB;
            }
            return 128 * MiB;
        }
        case Kind::Bzip2: return 4 * MiB;
        case Kind::Lz4: return 8 * MiB;
        case Kind::Zip:
        case Kind::ZipAtEnd: return 8 * MiB;
        case Kind::SevenZip: return 64 * MiB;
        case Kind::Rar: return 64 * MiB;
        case Kind::Cab:
        case Kind::Xar: return 4 * MiB;
        default: return MiB;
    }
}

// Counts the budget parts a file holds while one is held.
class Holding {
public:
    explicit Holding(unsigned& count) : count_(count) { ++count_; }
    ~Holding() { --count_; }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    unsigned& count_;
};

la_ssize_t readSource(::archive* a, void* data, const void** block) {
    auto* source = static_cast<Source*>(data);
    const unsigned char* bytes = nullptr;
    const ssize_t got = source->read(&bytes);
    if (got < 0) {
        archive_set_error(a, EIO, "%s", failureReason(source->failure()).data());
        return -1;
    }
    *block = bytes;
    return got;
}

la_int64_t seekSource(::archive*, void* data, la_int64_t offset, int whence) {
    return static_cast<Source*>(data)->seek(offset, whence);
}

la_int64_t skipSource(::archive*, void* data, la_int64_t request) {
    auto* source = static_cast<Source*>(data);
    const std::int64_t from = source->seek(0, SEEK_CUR);
    if (from < 0 || source->seek(request, SEEK_CUR) < 0) return 0;
    return request;
}

struct ArchiveFree {
    void operator()(::archive* a) const { archive_read_free(a); }
};

// Every format and filter that reads without starting a program, but
// mtree, which takes a text file for an archive. xz, lzma and lzip are
// decoded here, within the memory budget.
void enableReaders(::archive* a, bool compressedStream) {
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_zstd(a);
    archive_read_support_filter_lz4(a);
    archive_read_support_filter_compress(a);
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_ar(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_xar(a);
    // Raw takes any bytes: only for what a compression filter recognised.
    if (compressedStream) archive_read_support_format_raw(a);
}

std::string entryName(::archive_entry* entry, unsigned index) {
    if (const char* name = archive_entry_pathname(entry)) return name;
    if (const char* name = archive_entry_pathname_utf8(entry)) return name;
    std::string byIndex(1, '#');
    byIndex += std::to_string(index);
    return byIndex;
}

// A pool of buffers for the first bytes of members, reused from member to
// member.
class ScratchBuffer {
public:
    explicit ScratchBuffer(std::vector<std::vector<unsigned char>>& pool) : pool_(pool) {
        if (!pool_.empty()) {
            buffer_ = std::move(pool_.back());
            pool_.pop_back();
        }
    }
    ~ScratchBuffer() {
        try {
            pool_.push_back(std::move(buffer_));
        } catch (...) {
        }
    }
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    std::vector<unsigned char>& get() { return buffer_; }

private:
    std::vector<std::vector<unsigned char>>& pool_;
    std::vector<unsigned char> buffer_;
};

// Copies everything `bytes` holds into a new spool; -1 with the reason.
int spoolAll(Source& bytes, ScanFailure& why) {
    const int fd = makeSpool();
    if (fd < 0) {
        why = ScanFailure::OutOfMemory;
        return -1;
    }
    const unsigned char* block = nullptr;
    for (ssize_t got; (got = bytes.read(&block)) != 0;) {
        if (got < 0) {
            why = bytes.failure();
            ::close(fd);
            return -1;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(fd, block + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // A full spool is memory or disk running out.
                why = errno == ENOSPC || errno == EDQUOT || errno == ENOMEM || errno == EFBIG ? ScanFailure::OutOfMemory
                                                                                              : ScanFailure::ReadError;
                ::close(fd);
                return -1;
            }
            done += put;
        }
    }
    return fd;
}

}  // namespace

ScanResult Unpacker::run(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                         const std::string& name) {
    try {
        container(source, kind, head, headSize, name, 1, 0);
    } catch (const std::bad_alloc&) {
        failed(ScanFailure::OutOfMemory);
    }
    ScanResult result = detection_ ? *detection_ : failure_ ? *failure_ : ScanResult(ScanVerdict::NoSuspiciousCode);
    // An abandoned scan saw only part of the file: never safe.
    if (!detection_ && work_.cancelled()) result = ScanResult(ScanVerdict::ScanFailed, 0, ScanFailure::ReadError);
    result.bytesUnpacked = work_.unpacked.load();
    return result;
}

void Unpacker::detected(std::uint64_t offset, std::size_t chainLength) {
    // A member's own bytes come before what is packed inside it.
    if (detection_ && detection_->member.size() <= chainLength) return;
    ScanResult found(ScanVerdict::FlashAccessDetected, offset);
    found.member.assign(chain_.begin(), chain_.begin() + static_cast<std::ptrdiff_t>(chainLength));
    detection_ = std::move(found);
}

void Unpacker::failed(ScanFailure why) {
    if (why == ScanFailure::UnpackLimitReached) work_.limitReached.store(true);
    if (failure_ || why == ScanFailure::None) return;
    ScanResult failure(ScanVerdict::ScanFailed, 0, why);
    failure.member = chain_;
    failure_ = std::move(failure);
}

void Unpacker::container(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                         const std::string& name, unsigned depth, unsigned filters) {
    if (isLzmaFamily(kind) || kind == Kind::Gzip) {
        streamContainer(source, kind, head, headSize, name, depth, filters);
    } else if (!((kind == Kind::Zip || kind == Kind::ZipAtEnd) && source.descriptor() >= 0 &&
                 zipContainer(source.descriptor(), depth))) {
        archiveContainer(source, kind, head, headSize, name, depth);
    }
}

void Unpacker::streamContainer(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                               const std::string& name, unsigned depth, unsigned filters) {
    std::unique_ptr<Source> decoder;
    std::uint64_t (*produced)(const Source&) = nullptr;
    if (kind == Kind::Gzip) {
        decoder = std::make_unique<InflateSource>(source, InflateSource::Framing::Gzip);
        produced = [](const Source& s) { return static_cast<const InflateSource&>(s).produced(); };
    } else {
        // The file's own xz stream, read on its own: on the unpacker's threads.
        const unsigned threads = work_.helping.board == nullptr && cancel_ == nullptr ? work_.helping.threads : 1;
        decoder = std::make_unique<LzmaSource>(source, kind, reservations_ > 0, threads);
        produced = [](const Source& s) { return static_cast<const LzmaSource&>(s).produced(); };
    }
    Source& decoded = *decoder;
    const Holding holding(reservations_);
    ScratchBuffer scratch(scratch_);
    Peeked peeked(decoded, scratch.get());
    if (!peeked.gather(kSniffBytes)) {
        // The lzma header has no magic: a stream that does not decode from
        // its very start was never one, and its bytes were scanned as they are.
        const bool neverLzma = kind == Kind::Lzma && produced(decoded) == 0 &&
                               peeked.failure() != ScanFailure::OutOfMemory &&
                               peeked.failure() != ScanFailure::UnpackLimitReached && source.failure() == ScanFailure::None;
        if (!neverLzma) failed(peeked.failure());
        return;
    }
    const Kind inner = sniff(peeked.head(), peeked.headSize());
    if (inner != Kind::Plain && filters < kMaxFilters) {
        // An archive compressed whole: its members are this stream's members.
        if (needsSeeking(inner)) {
            ScanFailure why = ScanFailure::None;
            const int fd = spoolAll(peeked, why);
            if (fd < 0) {
                failed(why);
                return;
            }
            FileSource spool(fd);
            container(spool, inner, nullptr, 0, name, depth, filters + 1);
            ::close(fd);
        } else {
            container(peeked, inner, peeked.head(), peeked.headSize(), name, depth, filters + 1);
        }
        // The stream's own check comes at its end, after what was inside.
        if (!stopped() && drain(peeked) && decoded.damaged()) failed(ScanFailure::DamagedArchive);
        return;
    }
    member(peeked, singleMemberName(kind, head, headSize, name), depth);
}

void Unpacker::archiveContainer(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                                const std::string& name, unsigned depth) {
    Reservation memory;
    if (!memory.growTo(memoryEstimate(kind, head, headSize), reservations_ > 0)) {
        failed(ScanFailure::OutOfMemory);
        return;
    }
    const Holding holding(reservations_);

    const std::unique_ptr<::archive, ArchiveFree> reader(archive_read_new());
    ::archive* a = reader.get();
    if (a == nullptr) {
        failed(ScanFailure::OutOfMemory);
        return;
    }
    enableReaders(a, isCompressedStream(kind));
    archive_read_set_callback_data(a, &source);
    archive_read_set_read_callback(a, readSource);
    if (source.seekable()) {
        archive_read_set_seek_callback(a, seekSource);
        archive_read_set_skip_callback(a, skipSource);
    }
    if (archive_read_open1(a) != ARCHIVE_OK) {
        // Not recognised after all: the bytes only looked packed, and they
        // were scanned as they are.
        if (source.failure() == ScanFailure::None && archive_errno(a) == EILSEQ) return;
        failed(source.failure() != ScanFailure::None ? source.failure() : classify(a));
        return;
    }
    for (unsigned index = 1; !stopped(); ++index) {
        ::archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r == ARCHIVE_RETRY) {
            --index;
            continue;
        }
        if (r == ARCHIVE_FATAL || r == ARCHIVE_FAILED) {
            failed(source.failure() != ScanFailure::None ? source.failure() : classify(a));
            if (r == ARCHIVE_FATAL) break;
            continue;
        }
        const std::string memberName = archive_format(a) == ARCHIVE_FORMAT_RAW
                                           ? singleMemberName(kind, head, headSize, name)
                                           : entryName(entry, index);
        if (archive_entry_is_encrypted(entry)) {
            // No password is ever asked for or tried.
            chain_.push_back(memberName);
            failed(ScanFailure::PasswordProtected);
            chain_.pop_back();
            continue;
        }
        EntryData data(a);
        member(data, memberName, depth);
        if (data.fatal()) break;
    }
}

bool Unpacker::zipContainer(int fd, unsigned depth) {
    struct stat st {};
    std::vector<ZipEntry> entries;
    if (::fstat(fd, &st) != 0 || !readZipDirectory(fd, static_cast<std::uint64_t>(st.st_size), entries)) return false;
    for (const ZipEntry& e : entries) {
        if (!e.encrypted() && !e.folder() && !zipMethodSupported(e.method)) return false;
    }
    // Members whose data lies inside another's are a bomb's way of packing
    // the same bytes many times: each is damage, and only the first is read.
    std::vector<std::size_t> byOffset(entries.size());
    std::iota(byOffset.begin(), byOffset.end(), 0);
    std::sort(byOffset.begin(), byOffset.end(),
              [&](std::size_t a, std::size_t b) { return entries[a].localOffset < entries[b].localOffset; });
    std::vector<bool> overlapping(entries.size());
    std::uint64_t reach = 0;
    for (const std::size_t i : byOffset) {
        const ZipEntry& e = entries[i];
        if (e.localOffset < reach) {
            overlapping[i] = true;
        } else {
            reach = e.extent();
        }
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t packed = 0;
    for (const ZipEntry& e : entries) packed += std::min(e.packedSize, size);
    const Helping& helping = work_.helping;
    // The unpacker's own threads only for the file's own zip; a walk's
    // threads for any.
    const bool helpers = helping.board != nullptr || (helping.threads > 1 && cancel_ == nullptr);
    const std::vector<ZipRun> runs = zipRuns(entries, overlapping, size, helping.runBytes);
    if (helpers && entries.size() >= helping.fromMembers && packed >= helping.fromBytes) {
        zipMembersInParallel(fd, size, entries, overlapping, runs, depth);
        return true;
    }
    ZipWindow window(helping.runBytes);
    for (const ZipRun& run : runs) {
        if (stopped()) break;
        if (run.end > run.begin) window.fill(fd, run.begin, run.end - run.begin, diskCount(fd));
        for (std::size_t i = run.first; i < run.last && !stopped(); ++i) {
            zipMember(fd, size, entries[i], overlapping[i], depth, run.end > run.begin ? &window : nullptr);
        }
    }
    return true;
}

void Unpacker::zipMember(int fd, std::uint64_t size, const ZipEntry& e, bool overlapping, unsigned depth,
                         const ZipWindow* window) {
    if (e.folder()) return;
    const std::int64_t start = overlapping || e.encrypted() ? -1 : zipDataStart(fd, e, window);
    if (start < 0 || static_cast<std::uint64_t>(start) > size || e.packedSize > size - static_cast<std::uint64_t>(start)) {
        chain_.push_back(e.name);
        failed(e.encrypted() ? ScanFailure::PasswordProtected : ScanFailure::DamagedArchive);
        chain_.pop_back();
        return;
    }
    const unsigned char* inMemory = window != nullptr ? window->find(static_cast<std::uint64_t>(start), e.packedSize) : nullptr;
    ZipEntryData data(fd, e, static_cast<std::uint64_t>(start), reservations_ > 0, diskCount(fd), inMemory);
    member(data, e.name, depth);
}

bool Cancel::cancelled() const {
    for (const Cancel* c = this; c != nullptr; c = c->outer) {
        if (c->decidedAt->load(std::memory_order_relaxed) < c->index) return true;
    }
    return false;
}

// The members of one zip, claimed in archive order by the threads that
// help. The first detection in archive order decides, and members after it
// are not read; otherwise the first failure in archive order.
class ZipMembersJob : public SharedJob {
public:
    ZipMembersJob(Unpacker& owner, int fd, std::uint64_t size, const std::vector<ZipEntry>& entries,
                  const std::vector<bool>& overlapping, const std::vector<ZipRun>& runs, unsigned depth)
        : owner_(owner), fd_(fd), size_(size), entries_(entries), overlapping_(overlapping), runs_(runs), depth_(depth),
          results_(entries.size()) {}

    // Runs are claimed whole, so each thread reads its members' bytes in
    // one piece.
    void run() override {
        ZipWindow window(owner_.work_.helping.runBytes);
        for (;;) {
            const std::size_t r = next_.fetch_add(1);
            if (r >= runs_.size() || runs_[r].first > decidedAt_.load()) return;
            const ZipRun& run = runs_[r];
            if (run.end > run.begin) window.fill(fd_, run.begin, run.end - run.begin, owner_.diskCount(fd_));
            for (std::size_t i = run.first; i < run.last && i <= decidedAt_.load(); ++i) {
                member(i, run.end > run.begin ? &window : nullptr);
            }
        }
    }

    bool open() const override {
        const std::size_t next = next_.load();
        return next < runs_.size() && runs_[next].first <= decidedAt_.load();
    }

private:
    void member(std::size_t i, const ZipWindow* window) {
        const Cancel cancel{&decidedAt_, i, owner_.cancel_};
        try {
            // A task never waits for the memory budget: its owner may hold
            // some while it waits for the task.
            Unpacker task(owner_.work_, owner_.chain_, &cancel, 1);
            task.zipMember(fd_, size_, entries_[i], overlapping_[i], depth_, window);
            if (task.detection_) {
                results_[i] = std::move(task.detection_);
                for (std::size_t seen = decidedAt_.load(); i < seen && !decidedAt_.compare_exchange_weak(seen, i);) {
                }
            } else {
                results_[i] = std::move(task.failure_);
            }
        } catch (const std::bad_alloc&) {
            ScanResult failure(ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory);
            failure.member = owner_.chain_;
            failure.member.push_back(entries_[i].name);
            results_[i] = std::move(failure);
        }
    }

public:
    // Into the owner, once every helper is done.
    void merge() {
        for (auto& result : results_) {
            if (!result) continue;
            if (result->verdict == ScanVerdict::FlashAccessDetected) {
                owner_.detection_ = std::move(*result);
                return;
            }
            if (!owner_.failure_) owner_.failure_ = std::move(*result);
        }
    }

private:
    Unpacker& owner_;
    int fd_;
    std::uint64_t size_;
    const std::vector<ZipEntry>& entries_;
    const std::vector<bool>& overlapping_;
    const std::vector<ZipRun>& runs_;
    unsigned depth_;
    std::vector<std::optional<ScanResult>> results_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> decidedAt_{static_cast<std::size_t>(-1)};
};

void Unpacker::zipMembersInParallel(int fd, std::uint64_t size, const std::vector<ZipEntry>& entries,
                                    const std::vector<bool>& overlapping, const std::vector<ZipRun>& runs,
                                    unsigned depth) {
    ZipMembersJob job(*this, fd, size, entries, overlapping, runs, depth);
    HelpBoard* board = work_.helping.board;
    std::vector<WorkerThread> threads;
    if (board != nullptr) {
        board->offer(job);
    } else {
        // Helpers that cannot be started are done without.
        try {
            threads.reserve(work_.helping.threads - 1);
            for (unsigned k = 1; k < work_.helping.threads; ++k) {
                job.enter();
                try {
                    threads.emplace_back([&job] { job.help(); });
                } catch (...) {
                    job.leave();
                    throw;
                }
            }
        } catch (const std::exception&) {
        }
    }
    job.run();
    if (board != nullptr) board->withdraw(job);
    else job.awaitHelpers();
    for (auto& t : threads) t.join();
    job.merge();
}

void Unpacker::member(Source& data, const std::string& name, unsigned depth) {
    chain_.push_back(name);
    const std::size_t chainLength = chain_.size();
    Scanned scanned(data, work_.unpacked, work_.limits.maxUnpacked,
                    [](const void* self) { return static_cast<const Unpacker*>(self)->abandoned(); }, this);
    ScratchBuffer scratch(scratch_);
    Peeked peeked(scanned, scratch.get());
    if (peeked.gather(kSniffBytes) && !scanned.stream().found()) {
        const Kind kind = sniff(peeked.head(), peeked.headSize());
        if (kind != Kind::Plain && !stopped()) {
            if (depth >= work_.limits.maxNesting) {
                failed(ScanFailure::NestedTooDeep);
            } else if (needsSeeking(kind)) {
                ScanFailure why = ScanFailure::None;
                const int fd = spoolAll(peeked, why);
                if (fd >= 0 && !scanned.stream().found()) {
                    FileSource spool(fd);
                    container(spool, kind, nullptr, 0, name, depth + 1, 0);
                }
                if (fd >= 0) ::close(fd);
                else failed(why);
            } else {
                container(peeked, kind, peeked.head(), peeked.headSize(), name, depth + 1, 0);
            }
        }
    }
    // The member's own bytes to their end, whatever was found inside: they
    // come first.
    if (!scanned.stream().found() && peeked.failure() == ScanFailure::None) drain(peeked);
    if (scanned.stream().found()) {
        detected(scanned.stream().offset(), chainLength);
    } else if (peeked.failure() != ScanFailure::None) {
        failed(peeked.failure());
    } else if (peeked.damaged()) {
        failed(ScanFailure::DamagedArchive);
    }
    chain_.pop_back();
}

}  // namespace vorlane::unpack

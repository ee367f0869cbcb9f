#include "unpack/unpacker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <numeric>

#include "scan/file_read.h"
#include "unpack/codecs/frames_source.h"
#include "unpack/core/cursor.h"
#include "unpack/core/reader_input.h"
#include "unpack/core/spool.h"
#include "unpack/images/span_source.h"

namespace vorlane::unpack {
namespace {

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

}  // namespace

template <typename ReadOne>
void Unpacker::readings(std::size_t count, ReadOne read) {
    Verdict::Readings weighed(verdict_);
    for (std::size_t i = 0; i < count && !stopped(); ++i) weighed.read(i, read(i));
    weighed.weigh();
}

ScanResult Unpacker::run(int fd, const std::vector<View>& views, const unsigned char* head, std::size_t headSize,
                         const std::string& name) {
    try {
        std::vector<Kind> opened;
        const auto read = [&](const View& view) {
            if (view.inside) return false;  // read below, once the rest is
            // Of several places where an archive of one kind may start, the
            // first that opens is the archive.
            const Kind family = view.kind == Kind::ZipAtEnd ? Kind::Zip : view.kind;
            if (view.weak && std::find(opened.begin(), opened.end(), family) != opened.end()) return false;
            FileSource source(fd, 64 << 10, work_.diskRead, view.offset);
            source.stopWhen(work_.cancel);
            const bool atStart = view.offset == 0;
            if (!container(source, view.kind, atStart ? head : nullptr, atStart ? headSize : 0, name, 1, view.weak)) {
                return false;
            }
            opened.push_back(family);
            return true;
        };
        // The readings of the file's start are weighed together; every
        // other view is a reading of its own.
        for (std::size_t i = 0; i < views.size() && !stopped();) {
            std::size_t end = i + 1;
            while (views[i].start && end < views.size() && views[end].start) ++end;
            readings(end - i, [&](std::size_t k) { return read(views[i + k]); });
            i = end;
        }
        if (!stopped()) insideFile(fd, views, name);
    } catch (const std::bad_alloc&) {
        failed(ScanFailure::OutOfMemory);
    }
    return verdict_.result(work_.cancelled(), work_.unpacked.load());
}

void Unpacker::detected(std::uint64_t offset, std::size_t chainLength) {
    verdict_.detection(chain_, chainLength, offset);
}

void Unpacker::tooManyPlaces() { verdict_.failure(chain_, ScanFailure::UnpackLimitReached); }

void Unpacker::failed(ScanFailure why) {
    if (why == ScanFailure::UnpackLimitReached) work_.limitReached.store(true);
    verdict_.failure(chain_, why);
}

bool Unpacker::container(Source& source, Kind kind, const unsigned char* head, std::size_t headSize,
                         const std::string& name, unsigned depth, bool weak) {
    const Format& format = formatOf(kind);
    if (format.stream) return stream(source, format, head, headSize, name, depth, weak);
    if (format.entries == nullptr) return false;
    const std::unique_ptr<EntryReader> reader = format.entries(
        ReaderInput{source, memory_, work_, format, head, headSize, 1, false, [this] { return abandoned(); }});
    const Read read = entries(*reader, depth, weak || format.weak);
    cover(*reader, source.descriptor(), depth);
    return read != Read::NotOne;
}

bool Unpacker::stream(Source& source, const Format& bid, const unsigned char* head, std::size_t headSize,
                      const std::string& name, unsigned depth, bool weak, bool inside) {
    const Format* format = &bid;
    Source* input = &source;
    // zstd and lz4 may start with skippable frames of any length: read
    // past them, what follows tells which of the two the stream is.
    std::optional<PastSkippableFrames> frames;
    if (format->reader == Reader::Zstd || format->reader == Reader::Lz4) {
        frames.emplace(source);
        const Kind first = frames->open();
        if (frames->failure() != ScanFailure::None) {
            failed(frames->failure());
            return true;
        }
        if (first == Kind::Plain) return false;
        format = &formatOf(first);
        input = &*frames;
    }
    // Named from the bytes at hand, before the stream is read on.
    const std::string memberName = singleMemberName(format->kind, head, headSize, name);
    Reservation estimate(memory_);
    if (!estimate.growTo(format->memory(head, headSize, memory_.budget().total()))) {
        failed(ScanFailure::OutOfMemory);
        return true;
    }
    // One found inside a file is decoded in one stream, to its own end.
    const unsigned width = inside ? 1 : work_.helpers();
    if (format->decoder == nullptr) return false;
    const std::unique_ptr<Source> decoder =
        format->decoder(ReaderInput{*input, memory_, work_, *format, head, headSize, width, inside});
    if (decoder->failure() != ScanFailure::None) {
        failed(decoder->failure());
        return true;
    }
    member(*decoder, memberName, depth, Role::Stream);
    // A weak bid's stream that does not decode was most likely never one:
    // what it gave was scanned and looked into all the same.
    return !(weak && (decodeFailure(decoder->failure()) || decoder->damaged()));
}

Unpacker::Read Unpacker::entries(EntryReader& reader, unsigned depth, bool weak) {
    while (!stopped()) {
        ScanFailure why = ScanFailure::None;
        const EntryReader::Next next = reader.next(why);
        switch (next) {
            case EntryReader::Next::End: return Read::Done;
            case EntryReader::Next::NotOne: return Read::NotOne;
            case EntryReader::Next::Declined: return Read::Declined;
            case EntryReader::Next::Entry:
                // No password is ever asked for or tried.
                int fd;
                std::uint64_t base;
                if (reader.encrypted()) {
                    failedIn(reader.name(), ScanFailure::PasswordProtected);
                } else if (const std::vector<Place>* places = reader.places(fd, base)) {
                    placedMember(fd, base, *places, reader.name(), depth);
                } else {
                    member(reader.data(), reader.name(), depth, reader.verbatim() ? Role::Verbatim : Role::Member);
                }
                break;
            case EntryReader::Next::Skipped:
                // A damaged header, skipped as bsdtar skips it: the entries
                // after it are read, but the archive is not whole.
                failed(why);
                break;
            case EntryReader::Next::Incomplete: tooManyPlaces(); break;
            case EntryReader::Next::Apart: readApart(reader, depth); break;
            case EntryReader::Next::Failed:
            case EntryReader::Next::Fatal:
                // Found by a signature alone, and nothing read proves it one:
                // no archive.
                if (weak && reader.unproven() && decodeFailure(why)) return Read::NotOne;
                failedIn(reader.name(), why);
                if (next == EntryReader::Next::Fatal) return Read::Done;
                break;
        }
    }
    return Read::Done;
}

void Unpacker::failedIn(const std::string& name, ScanFailure why) {
    if (name.empty()) return failed(why);
    chain_.push_back(name);
    failed(why);
    chain_.pop_back();
}

void Unpacker::readApart(EntryReader& reader, unsigned depth) {
    std::optional<ScanResult> decided = reader.readApart(
        cancel_, [&](const std::string& name, const Cancel& cancel, const EntryReader::OpenEntry& open) {
            std::optional<ScanResult> found;
            try {
                // A task waits for the memory budget only while the task it
                // runs inside holds none; otherwise a refusal reads the file
                // again alone.
                Unpacker task(work_, chain_, &cancel, &memory_);
                // Its reader, and the decoders it holds, go before the task's memory.
                const std::unique_ptr<EntryReader> reader = open(task.memory_);
                task.entries(*reader, depth, false);
                found = task.verdict_.decided();
            } catch (const std::bad_alloc&) {
                found.emplace(ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory);
                found->member = chain_;
                found->member.push_back(name);
            }
            return found;
        });
    verdict_.found(std::move(decided));
}

void Unpacker::cover(const EntryReader& reader, int fd, unsigned depth) {
    std::uint64_t begin = 0, end = 0;
    if (fd == work_.diskFd && depth == 1 && reader.extent(begin, end)) inFile_.add(begin, end);
}

void Unpacker::member(Source& data, const std::string& name, unsigned depth, Role role) {
    chain_.push_back(name);
    const std::size_t chainLength = chain_.size();
    const bool isStream = role == Role::Stream;
    // A member's own bytes stop at their first occurrence; a stream's go on
    // to the archive they may hold, whose members come first.
    Scanned scanned(data, work_.count, role != Role::Verbatim, !isStream,
                    [](const void* self) { return static_cast<const Unpacker*>(self)->abandoned(); }, this);
    ScratchBuffer scratch(scratch_);
    Cursor bytes(scanned, scratch.get());
    // What a decoder gave before it failed is looked into too.
    const std::size_t headSize = bytes.ahead(kSniffBytes);
    const unsigned char* head = bytes.data();
    bool insideFound = false;
    if (headSize > 0 && (isStream || !scanned.stream().found())) {
        const Bids bids = sniff(head, headSize);
        if (!bids.empty() && !stopped()) {
            inside(bytes, head, headSize, scanned, bids, name, depth, isStream);
            insideFound = verdict_.detected();
        }
    }
    // The rest of the bytes: a member's own to their end, whatever was
    // found inside, since they come first; a stream's past the end of the
    // archive it held, which pass the matcher and the limit as well, and
    // must decode to the end.
    const bool rest = isStream ? !insideFound : !scanned.stream().found();
    if (rest && bytes.failure() == ScanFailure::None) drain(bytes);
    const ScanFailure why = bytes.failure();
    if (scanned.stream().found() && !(isStream && insideFound)) {
        detected(scanned.stream().offset(), chainLength);
    } else if (why != ScanFailure::None) {
        failed(why);
    } else if (bytes.damaged()) {
        failed(ScanFailure::DamagedArchive);
    }
    chain_.pop_back();
}

void Unpacker::inside(Cursor& bytes, const unsigned char* head, std::size_t headSize, const Scanned& scanned,
                      const Bids& bids, const std::string& name, unsigned depth, bool isStream) {
    // An archive in a stream is that stream: read at its level, its members
    // named as the stream's. A stream in a stream is a level deeper, so
    // that a stream that holds itself ends.
    const auto depthOf = [&](const Bid& bid) { return isStream && !formatOf(bid.kind).stream ? depth : depth + 1; };
    const auto readAs = [&](const Bid& bid, Source& source, const unsigned char* head, std::size_t headSize) {
        if (depthOf(bid) > work_.limits.maxNesting) {
            failed(ScanFailure::NestedTooDeep);
            return true;
        }
        return container(source, bid.kind, head, headSize, name, depthOf(bid), bid.weak);
    };
    if (isStream) chain_.pop_back();
    int spanFd = -1;
    std::uint64_t spanBegin = 0, spanLength = 0;
    if (bids.size() == 1 && !formatOf(bids[0].kind).seeks) {
        // One reading, of the bytes as they come: what nearly every member takes.
        readings(1, [&](std::size_t) { return readAs(bids[0], bytes, head, headSize); });
    } else if (bytes.fileSpan(spanFd, spanBegin, spanLength)) {
        // Bytes that lie as they are in a file (a partition of a disk) are
        // read there, once for each reading; the member's scan reads them
        // after.
        readings(bids.size(), [&](std::size_t i) {
            SpanSource again(spanFd, spanBegin, spanLength, work_.counted(spanFd));
            again.stopWhen(work_.cancel);
            return readAs(bids[i], again, head, headSize);
        });
    } else {
        // Read with seeks, or in more than one way: the bytes again from an
        // unnamed spool. Those a decoder gave before it failed are read
        // too; the failure is the member's.
        Spool spool(memory_);
        ScanFailure why = ScanFailure::None;
        if (!spool.open(why) || (!spoolAll(bytes, spool, why) && bytes.failure() == ScanFailure::None)) {
            failed(why);
        } else if (!stopped() && !(!isStream && scanned.stream().found())) {
            ScratchBuffer again(scratch_);
            std::vector<unsigned char>& start = again.get();
            start.resize(kSniffBytes);
            const ssize_t got = readFully(spool.descriptor(), start.data(), start.size(), 0);
            if (got < 0) {
                failed(failureFromErrno(errno));
            } else {
                readings(bids.size(), [&](std::size_t i) {
                    FileSource spooled(spool.descriptor());
                    spooled.stopWhen(work_.cancel);
                    return readAs(bids[i], spooled, start.data(), static_cast<std::size_t>(got));
                });
            }
        }
    }
    if (isStream) chain_.push_back(name);
}

}  // namespace vorlane::unpack

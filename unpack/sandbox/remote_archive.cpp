// The proxy of a worker: hands it an archive, reads its messages, checks
// every one, and gives the entries it sends as a reader of entries does.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "unpack/sandbox/worker.h"
#include "unpack/sandbox/worker_protocol.h"

namespace vorlane::unpack {
namespace {

using namespace protocol;

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

}  // namespace

class RemoteArchive::Impl : public Source {
public:
    Impl(std::function<bool()> abandoned, std::uint64_t budget)
        : abandoned_(std::move(abandoned)), budget_(budget), buffer_(kMessage) {}
    ~Impl() override {
        if (dataChannel_ >= 0) ::close(dataChannel_);
        if (worker_.socket < 0) return;
        // Between archives: ready for the next.
        if (clean_ && detail::keepIdle(worker_)) return;
        detail::endWorker(worker_);
    }

    // An idle worker that can read the archive (one that reads file
    // systems, when `images`), or a new one when `fresh` or none is idle.
    bool acquire(bool images, bool fresh = false) {
        reused_ = !fresh && detail::takeIdleWorker(worker_, images);
        return reused_ || detail::spawnWorker(worker_, budget_, images);
    }

    // The furthest a worker can have read: what the file holds from where
    // it starts, or what the pipe was fed.
    std::uint64_t inputBound() const { return piped_ != nullptr ? fed_ : inputSize_; }

    void progressed() {
        quiet_ = {};
        since_ = now();
    }

    // The worker's next message but its beats, in its form, with the piped
    // input fed meanwhile; false when it is out of form, made no progress
    // for the stall limit, died or is no longer wanted, and is ended. The
    // limit counts only the time spent waiting here: while the scanner is
    // busy elsewhere a worker that waits for it is not stalled.
    bool next(std::size_t& size) {
        const auto stall = detail::workerStall();
        since_ = now();
        for (;;) {
            if (abandoned_ && abandoned_()) return lost(ScanFailure::ReadError);
            const auto quiet = quiet_ + (now() - since_);
            if (quiet >= stall) return lost(ScanFailure::DamagedArchive);  // no progress
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(stall - quiet);
            const int wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, 100));
            pollfd fds[2] = {{worker_.socket, POLLIN, 0}, {dataChannel_, POLLOUT, 0}};
            const int ready = ::poll(fds, dataChannel_ >= 0 ? 2 : 1, wait);
            if (ready < 0 && errno != EINTR) return lost(ScanFailure::DamagedArchive);
            if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                bool truncated = false;
                const ssize_t got = receiveMessage(worker_.socket, buffer_.data(), buffer_.size(), nullptr, &truncated);
                if (got <= 0) {
                    died_ = true;
                    return lost(ScanFailure::DamagedArchive);
                }
                heard_ = true;
                const unsigned char* m = buffer_.data();
                if (truncated || !wellFormed(m, static_cast<std::size_t>(got))) return lost(ScanFailure::DamagedArchive);
                if (m[0] == kBeat) {
                    BeatMessage beat{};
                    std::memcpy(&beat, m, sizeof beat);
                    const std::uint64_t reached = std::min(beat.position, inputBound());
                    if (reached > furthest_) {
                        furthest_ = reached;
                        progressed();
                    }
                    continue;
                }
                if (m[0] == kData) progressed();
                quiet_ += now() - since_;
                size = static_cast<std::size_t>(got);
                return true;
            }
            if (ready > 0 && dataChannel_ >= 0 && (fds[1].revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && feed()) {
                progressed();
            }
        }
    }

    // Writes what the pipe takes of the piped input without waiting: true
    // when it took any.
    bool feed() {
        bool took = false;
        for (;;) {
            if (pendingSize_ == 0) {
                const ssize_t got = piped_->read(&pending_);
                if (got <= 0) {
                    if (got < 0) pipedFailure_ = piped_->failure();
                    ::close(dataChannel_);
                    dataChannel_ = -1;
                    return took;
                }
                pendingSize_ = static_cast<std::size_t>(got);
            }
            const ssize_t put = ::send(dataChannel_, pending_, pendingSize_, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ::close(dataChannel_);
                    dataChannel_ = -1;
                }
                return took;
            }
            took = took || put > 0;
            fed_ += static_cast<std::uint64_t>(put);
            pending_ += put;
            pendingSize_ -= static_cast<std::size_t>(put);
        }
    }

    // Hands `source` over to the worker as `kind`: a file or spool by its
    // descriptor, other bytes through a socket as the worker takes them.
    // False when it could not be, the reason in `why` when it is not the
    // worker's.
    bool hand(Kind kind, Source& source, std::uint64_t memory, ScanFailure& why) {
        OpenMessage job{kOpen, static_cast<std::uint8_t>(kind), 0, {}, 0, memory, 0};
        int fd = -1;
        std::uint64_t base = 0;
        int channel[2] = {-1, -1};
        heard_ = died_ = workerLost_ = false;
        lost_ = ScanFailure::None;
        std::uint64_t length = 0;
        if (source.fileSpan(fd, base, length)) {
            // A span of a file: only its bytes.
            job.base = base;
            job.length = length;
            inputSize_ = length;
        } else if (source.fileView(fd, base)) {
            job.base = base;
            struct stat st {};
            if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > base) {
                inputSize_ = static_cast<std::uint64_t>(st.st_size) - base;
            }
        } else {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
                why = ScanFailure::TooManyOpenFiles;
                return false;
            }
            job.piped = 1;
            fd = channel[1];
            if (dataChannel_ >= 0) ::close(dataChannel_);
            dataChannel_ = channel[0];
            piped_ = &source;
        }
        const bool sent = sendMessage(worker_.socket, &job, sizeof job, nullptr, 0, fd);
        if (channel[1] >= 0) ::close(channel[1]);
        if (sent) return true;
        died_ = true;
        return lost(ScanFailure::DamagedArchive);
    }

    bool lost(ScanFailure why) {
        detail::endWorker(worker_);
        lost_ = why;
        workerLost_ = why == ScanFailure::DamagedArchive;  // not merely abandoned
        return false;
    }

    ReplyMessage replyIn(const unsigned char* m) const {
        ReplyMessage r{};
        std::memcpy(&r, m, sizeof r);
        return r;
    }

    // The current entry's bytes.
    ssize_t read(const unsigned char** block) override {
        hole_ = false;
        if (failure_ != ScanFailure::None) return -1;
        if (!inEntry_) return 0;
        std::size_t size = 0;
        if (!next(size)) {
            inEntry_ = false;
            return fail(lost_);
        }
        const unsigned char* m = buffer_.data();
        if (m[0] == kData) {
            hole_ = m[1] != 0;
            *block = m + kHeadSize;
            return static_cast<ssize_t>(size - kHeadSize);
        }
        inEntry_ = false;
        if (m[0] != kEntryEnd) {
            lost(ScanFailure::DamagedArchive);
            return fail(lost_);
        }
        const ReplyMessage reply = replyIn(m);
        if (reply.status == kDamaged) damaged_ = true;
        if (reply.status == kBroken) return fail(static_cast<ScanFailure>(reply.failure));
        return 0;
    }
    bool hole() const override { return hole_; }
    bool damaged() const override { return damaged_; }

    void startEntry(bool withData) {
        inEntry_ = withData;
        damaged_ = false;
        failure_ = ScanFailure::None;
    }

    // The places an entry's bytes lie at, which the worker sends in place
    // of them, and the entry's end; each place within the input.
    bool readPlaces(std::vector<Place>& out) {
        std::size_t size = 0;
        if (!next(size)) return false;
        const unsigned char* m = buffer_.data();
        if (m[0] != kPlaces) return lost(ScanFailure::DamagedArchive);
        out.resize((size - kHeadSize) / kPlaceSize);
        std::memcpy(out.data(), m + kHeadSize, out.size() * kPlaceSize);
        for (const Place& p : out) {
            if (p.length == 0 || p.at > inputSize_ || p.length > inputSize_ - p.at) return lost(ScanFailure::DamagedArchive);
        }
        // Where a file's bytes lie is as much as its bytes.
        progressed();
        if (!next(size) || buffer_.data()[0] != kEntryEnd || replyIn(buffer_.data()).status != kYes) {
            return lost(ScanFailure::DamagedArchive);
        }
        return true;
    }

    // Reads what is left of an entry nobody read to its end.
    bool finishEntry() {
        const unsigned char* block = nullptr;
        while (inEntry_ && read(&block) > 0) {
        }
        return worker_.socket >= 0;
    }

    detail::WorkerProcess worker_;
    std::function<bool()> abandoned_;
    std::uint64_t budget_;
    Block buffer_;
    int dataChannel_ = -1;
    Source* piped_ = nullptr;
    const unsigned char* pending_ = nullptr;
    std::size_t pendingSize_ = 0;
    std::uint64_t fed_ = 0;        // bytes written to the pipe
    std::uint64_t inputSize_ = 0;  // of the file, from where the worker starts
    std::uint64_t furthest_ = 0;   // the furthest the worker was seen to read
    std::chrono::steady_clock::duration quiet_{};  // waited here without progress
    std::chrono::steady_clock::time_point since_{};
    ScanFailure pipedFailure_ = ScanFailure::None;
    ScanFailure lost_ = ScanFailure::None;
    bool inEntry_ = false;
    bool hole_ = false;
    bool damaged_ = false;
    bool clean_ = false;   // between archives, ready for another
    bool reused_ = false;  // it read archives before this one
    bool entriesSeen_ = false;
    bool workerLost_ = false;
    bool heard_ = false;  // the worker sent anything on this archive
    bool died_ = false;   // its end of the socket closed
};

RemoteArchive::RemoteArchive(std::function<bool()> abandoned, std::uint64_t budget)
    : impl_(std::make_unique<Impl>(std::move(abandoned), budget)) {}
RemoteArchive::~RemoteArchive() = default;

Source& RemoteArchive::data() { return *impl_; }

bool RemoteArchive::entriesSeen() const { return impl_->entriesSeen_; }

bool RemoteArchive::workerLost() const { return impl_->workerLost_; }

int RemoteArchive::workerPid() const { return impl_->worker_.pid; }

RemoteArchive::Opened RemoteArchive::open(Kind kind, Source& source, std::uint64_t memory, ScanFailure& why) {
    Impl& w = *impl_;
    why = ScanFailure::None;
    const bool images = formatOf(kind).reader == Reader::FileSystem;
    if (!workersAvailable() || !w.acquire(images)) return Opened::NoWorker;
    // A worker kept from before that is no longer there is replaced.
    if (w.reused_ && !detail::workerReady(w.worker_)) {
        detail::endWorker(w.worker_);
        if (!w.acquire(images, true)) return Opened::NoWorker;
    }
    std::size_t size = 0;
    bool answered = w.hand(kind, source, memory, why) && w.next(size);
    // One kept that ended just after it was looked at, before it took
    // anything of the archive, is replaced too.
    if (!answered && why == ScanFailure::None && w.reused_ && w.died_ && !w.heard_ && w.fed_ == 0) {
        if (!w.acquire(images, true)) return Opened::NoWorker;
        answered = w.hand(kind, source, memory, why) && w.next(size);
    }
    if (!answered) {
        if (why == ScanFailure::None) why = w.lost_ == ScanFailure::ReadError ? ScanFailure::ReadError : ScanFailure::DamagedArchive;
        return Opened::Failed;
    }
    const unsigned char* m = w.buffer_.data();
    if (m[0] != kOpened) {
        w.lost(why = ScanFailure::DamagedArchive);
        return Opened::Failed;
    }
    const ReplyMessage reply = w.replyIn(m);
    if (reply.status == kYes) return Opened::Yes;
    w.clean_ = true;
    if (reply.status == kNotRecognized) return Opened::NotRecognized;
    why = w.pipedFailure_ != ScanFailure::None ? w.pipedFailure_ : static_cast<ScanFailure>(reply.failure);
    return Opened::Failed;
}

RemoteArchive::Next RemoteArchive::next(ScanFailure& why) {
    Impl& w = *impl_;
    name_.clear();
    if (!w.finishEntry()) {
        why = w.lost_;
        return Next::Fatal;
    }
    std::size_t size = 0;
    if (!w.next(size)) {
        why = w.pipedFailure_ != ScanFailure::None ? w.pipedFailure_ : w.lost_;
        return Next::Fatal;
    }
    const unsigned char* m = w.buffer_.data();
    switch (m[0]) {
        case kEntry:
            name_.assign(reinterpret_cast<const char*>(m) + kHeadSize, size - kHeadSize);
            encrypted_ = (m[1] & kEncrypted) != 0;
            placed_ = (m[1] & kPlaced) != 0 && !encrypted_;
            w.entriesSeen_ = true;
            w.startEntry(!encrypted_ && !placed_);
            if (placed_ && !w.readPlaces(places_)) {
                placed_ = false;
                why = w.lost_;
                return Next::Fatal;
            }
            return Next::Entry;
        case kSkipped:
        case kFailed: {
            const ReplyMessage reply = w.replyIn(m);
            w.entriesSeen_ = w.entriesSeen_ || reply.status != 0;
            why = static_cast<ScanFailure>(reply.failure);
            return m[0] == kSkipped ? Next::Skipped : Next::Failed;
        }
        case kEnd:
            w.clean_ = true;
            // What the pipe still held was cut short for the reader: its
            // source's own failure is the archive's.
            if (w.pipedFailure_ != ScanFailure::None) {
                why = w.pipedFailure_;
                return Next::Fatal;
            }
            return Next::End;
        case kFatal: {
            const ReplyMessage reply = w.replyIn(m);
            w.clean_ = true;
            w.entriesSeen_ = w.entriesSeen_ || reply.status != 0;
            why = w.pipedFailure_ != ScanFailure::None ? w.pipedFailure_ : static_cast<ScanFailure>(reply.failure);
            return Next::Fatal;
        }
        default: break;
    }
    w.lost(why = ScanFailure::DamagedArchive);
    return Next::Fatal;
}

}  // namespace vorlane::unpack

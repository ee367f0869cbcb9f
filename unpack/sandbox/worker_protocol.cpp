/*
 * Moves the messages between the scanner, the workers' parent and the workers, and judges the form
 * of what a worker sends. Sending gathers a head and an optional body into one message, and can
 * attach a descriptor; receiving takes one message and at most one descriptor out of it. The form
 * check looks at a single message by its first byte, the tag, and keeps no state, so whether a
 * message comes at the right moment is for the caller to judge.
 */
#include "unpack/sandbox/worker_protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorlane::unpack::protocol {
namespace {

// The failures a worker can come to: its input, its memory, and what
// libarchive makes of the archive.
bool workerFailure(std::uint8_t code) {
    // ScanFailure::None falls to the default too, so a failure sent without its reason is refused.
    switch (static_cast<ScanFailure>(code)) {
        case ScanFailure::ReadError:
        case ScanFailure::OutOfMemory:
        case ScanFailure::PasswordProtected:
        case ScanFailure::DamagedArchive:
        case ScanFailure::UnsupportedArchive: return true;
        default: return false;
    }
}

// A reply whose status says whether it failed: then with a failure, and
// otherwise with none.
bool statusAndFailure(const ReplyMessage& r, bool failedOnly) {
    // Here the status is no outcome but a flag: 1 when an entry was read before, else 0.
    if (failedOnly) return r.status <= 1 && workerFailure(r.failure);
    return r.status == kBroken ? workerFailure(r.failure) : r.failure == 0;
}

}  // namespace

bool sendMessage(int socket, const void* head, std::size_t headSize, const void* body, std::size_t bodySize, int fd) {
    iovec iov[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
    msghdr msg{};
    msg.msg_iov = iov;
    // An empty body is left out, so its pointer may be null.
    msg.msg_iovlen = bodySize > 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The receiver gets a duplicate; the sender still owns `fd` and closes it itself.
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        // With the other end gone this fails with EPIPE, where a SIGPIPE would end the process.
        if (::sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

ssize_t receiveMessage(int socket, void* buffer, std::size_t size, int* fd, bool* truncated) {
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // Set before the result is looked at, so that a failed receive leaves -1 as well.
    if (fd != nullptr) *fd = -1;
    if (truncated != nullptr) *truncated = got >= 0 && (msg.msg_flags & MSG_TRUNC) != 0;
    if (got >= 0 && msg.msg_controllen > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // The length counts the header: with two descriptors of 4 bytes, 8 bytes remain and
            // the count is 2.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                // The first descriptor becomes the caller's to close; further ones, or all when
                // `fd` is null, are closed here, or they would leak.
                if (fd != nullptr && *fd < 0) *fd = received;
                else ::close(received);
            }
        }
    }
    return got;
}

bool wellFormed(const unsigned char* m, std::size_t size) {
    if (size == 0) return false;
    ReplyMessage reply{};
    if (size == sizeof reply) std::memcpy(&reply, m, sizeof reply);
    const bool isReply = size == sizeof reply;
    switch (m[0]) {
        case kOpened: return isReply && reply.status <= kBroken && statusAndFailure(reply, false);
        case kEntryEnd: return isReply && reply.status != kNotRecognized && reply.status <= kDamaged && statusAndFailure(reply, false);
        case kSkipped:
        case kFailed:
        case kFatal: return isReply && statusAndFailure(reply, true);
        case kEnd: return isReply && reply.status == 0 && reply.failure == 0;
        // The size is compared first, as the unsigned subtraction would wrap on a shorter message.
        // An empty name passes.
        case kEntry: return size >= kHeadSize && size - kHeadSize <= kLongestName && m[1] <= (kEncrypted | kPlaced);
        case kPlaces:
            // At least one place, and whole ones only; the offsets in them are not looked at here.
            return size >= kHeadSize + kPlaceSize && size - kHeadSize <= kDataPiece && (size - kHeadSize) % kPlaceSize == 0 &&
                   m[1] == 0;
        case kData: return size > kHeadSize && size - kHeadSize <= kDataPiece && m[1] <= 1;
        case kBeat: return size == sizeof(BeatMessage);
        default: return false;
    }
}

}  // namespace vorlane::unpack::protocol

// What the scanner, the parent of the workers and the workers say to one
// another: one message a record on sockets of SOCK_SEQPACKET, with one
// descriptor at most. A worker's messages are checked for their form here,
// field by field, before anything is read from them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "scan/scan_file.h"

namespace vorlane::unpack::protocol {

enum Tag : std::uint8_t {
    kSpawn = 1,  // to the parent: fork a worker on this socket
    kPid,        // from the parent: its pid, and its process descriptor when there is one
    kOpen,       // to a worker: read this descriptor as an archive
    kOpened,     // from a worker, as each of these below
    kEntry,
    kData,
    kEntryEnd,
    kSkipped,
    kFailed,
    kFatal,
    kEnd,
    kBeat,   // the worker is reading, and how far it has read
    kProbe,  // to a worker, in tests: try to open the file named
    kKill,   // to the parent, without process descriptors: end this worker of yours
    kPlaces,  // from a worker: where an entry's bytes lie in its input, in place of them
};

constexpr std::size_t kDataPiece = 128 << 10;  // bytes of an entry in one message at most
constexpr std::size_t kLongestName = 32 << 10;
constexpr std::size_t kMessage = kDataPiece + 64;  // the largest message, and room to tell one too large

struct SpawnMessage {
    std::uint8_t tag;
    std::uint8_t images;  // 1: the worker loads The Sleuth Kit to read file systems
    std::uint8_t pad[6];
    std::uint64_t mostMemory;  // the largest share any job will ask
};
// Pid and Kill.
struct PidMessage {
    std::uint8_t tag;
    std::uint8_t pad[3];
    std::int32_t pid;
};
// `length`: the bytes read from `base` on, or 0 for all to the file's end.
struct OpenMessage {
    std::uint8_t tag, kind, piped, pad[5];
    std::uint64_t base, memory, length;
};
// Opened, EntryEnd, Skipped, Failed, Fatal, End: a tag, a status and a
// reason. Skipped, Failed and Fatal give as status whether entries were
// read before.
struct ReplyMessage {
    std::uint8_t tag, status, failure, pad;
};
struct BeatMessage {
    std::uint8_t tag;
    std::uint8_t pad[7];
    std::uint64_t position;  // the furthest the worker has read its input to
};
// Entry and Data: a tag and a flag (encrypted, a hole), then the name or
// the bytes; an Entry's flag may also say that Places follow. Places: a
// tag and a zero, then pairs of 64-bit offset and length in the input.
constexpr std::size_t kHeadSize = 2;
constexpr std::uint8_t kEncrypted = 1, kPlaced = 2;
constexpr std::size_t kPlaceSize = 16;
constexpr std::size_t kMostPlaces = kDataPiece / kPlaceSize;
enum Status : std::uint8_t { kYes, kNotRecognized, kBroken, kDamaged };

bool sendMessage(int socket, const void* head, std::size_t headSize, const void* body = nullptr,
                 std::size_t bodySize = 0, int fd = -1);

// One message; a descriptor that came with it goes to `fd`, the others,
// and any not wanted, are closed. `truncated`: it was larger than the
// buffer. 0 when the other end is gone.
ssize_t receiveMessage(int socket, void* buffer, std::size_t size, int* fd = nullptr, bool* truncated = nullptr);

// A message from a worker in its form: its tag one a worker sends, its
// size the size of what it is read as, its flags, statuses and failures
// within their ranges, a failure given wherever something failed, and
// names and bytes within their limits.
bool wellFormed(const unsigned char* message, std::size_t size);

}  // namespace vorlane::unpack::protocol

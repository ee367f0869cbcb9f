// Telling from a stream's own bytes whether it is packed, and how: never from
// its name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlane::unpack {

enum class Kind {
    Plain,
    // Compressed streams.
    Gzip,
    Bzip2,
    Zstd,
    Lz4,
    Compress,
    Xz,
    Lzma,
    Lzip,
    // Archives.
    Zip,
    ZipAtEnd,  // a zip behind a program stub, found by its end record
    SevenZip,
    Rar,
    Tar,
    Cpio,
    Iso9660,
    Ar,
    Cab,
    Lha,
    Xar,
};

// Bytes of a stream's start that sniff() looks at, at most: enough to reach
// an ISO 9660 volume descriptor.
inline constexpr std::size_t kSniffBytes = 32774;

// What a stream is, from its first `size` bytes (kSniffBytes, or the whole
// stream when it is shorter).
Kind sniff(const unsigned char* head, std::size_t size);

inline bool isLzmaFamily(Kind k) { return k == Kind::Xz || k == Kind::Lzma || k == Kind::Lzip; }
inline bool isCompressedStream(Kind k) {
    return k == Kind::Gzip || k == Kind::Bzip2 || k == Kind::Zstd || k == Kind::Lz4 || k == Kind::Compress ||
           isLzmaFamily(k);
}
// Readers that look at the end of the archive, so the bytes must be seekable.
inline bool needsSeeking(Kind k) { return k == Kind::Zip || k == Kind::ZipAtEnd || k == Kind::SevenZip; }

// The name of a compressed stream's one member: the original name a gzip
// header holds, or else `outer` without its compression suffix.
std::string singleMemberName(Kind kind, const unsigned char* head, std::size_t size, std::string_view outer);

// Finds a signature in a stream handed over in pieces, also where a piece
// boundary splits it.
class SignatureSearch {
public:
    explicit SignatureSearch(std::string_view signature) : signature_(signature) {}
    // True once the signature has been seen.
    bool feed(const unsigned char* data, std::size_t size);
    bool found() const { return found_; }

private:
    std::string_view signature_;  // at most 8 bytes
    unsigned char carry_[8] = {};
    std::size_t carried_ = 0;
    bool found_ = false;
};

// Watches the blocks of a file's stored-bytes scan and keeps what sniffing
// needs: the first bytes, the ISO 9660 descriptor bytes and, behind a
// program stub, a zip end record or a RAR or 7z signature. For a file read
// in order this reads nothing and allocates nothing. Blocks may come from
// several threads: each is taken only if it continues the ones before, and
// a file read out of order has the few bytes it needs read again.
class FileSniffer {
public:
    explicit FileSniffer(std::uint64_t sizeAtOpen) : sizeAtOpen_(sizeAtOpen) {}
    void observe(const unsigned char* data, std::size_t size, std::uint64_t offset);

    // What the open file `fd` is, once the scan has observed every block.
    Kind kind(int fd);

    const unsigned char* head() const { return head_; }
    std::size_t headSize() const { return headFilled_; }

private:
    static constexpr std::size_t kHead = 4096;
    static constexpr std::uint64_t kIsoAt = kSniffBytes - 6;
    enum class Stub { None, Elf, Pe, Script };

    void take(const unsigned char* data, std::size_t size, std::uint64_t offset);
    Stub stub() const;
    Kind stubKind() const;

    std::uint64_t sizeAtOpen_;
    std::atomic<std::uint64_t> inOrderEnd_{0};  // the next offset taken
    std::atomic<bool> outOfOrder_{false};
    // Written only by the block that continues the ones before.
    unsigned char head_[kHead] = {};
    std::size_t headFilled_ = 0;
    unsigned char iso_[6] = {};
    bool isoFilled_ = false;
    SignatureSearch zipEnd_{std::string_view("PK\x05\x06", 4)};
    SignatureSearch rar_{std::string_view("Rar!\x1a\x07", 6)};
    SignatureSearch sevenZip_{std::string_view("7z\xbc\xaf\x27\x1c", 6)};
};

}  // namespace vorlane::unpack

// Telling from a file's own bytes, as its stored-bytes scan passes them,
// what is packed in it and where: never from its name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "scan/scan_file.h"
#include "unpack/core/embedded.h"
#include "unpack/core/formats.h"

namespace vorlane::unpack {

// One way to read a file: as `kind`, from byte `offset`. A weak view was
// found by a signature alone (an archive behind a program, or a zip end
// record after other bytes): if it does not open, the bytes were not one.
// The views of the file's start are readings of the same bytes: damage
// one of them finds is dropped when another reads them cleanly.
struct View {
    Kind kind;
    std::uint64_t offset = 0;
    bool weak = false;
    bool start = false;
    // Found inside the file's bytes by its signature at `offset`, which for
    // a zip is that of one of its records: Kind::Zip a local header,
    // Kind::ZipAtEnd an end record. One of Kind::Plain marks where the
    // places found stop being all there are: past it, more were found than
    // are looked at.
    bool inside = false;
};

// Finds where short signatures occur in a stream handed over in pieces,
// each within a window of its own, also where a piece boundary splits one.
class SignatureFinder {
public:
    static constexpr std::size_t kMostKept = 4;  // places kept for each signature
    struct Signature {
        std::string_view bytes;  // 2 to 8 bytes
        std::uint64_t begin, end;  // where an occurrence may start
        std::uint64_t found[kMostKept] = {};
        std::size_t count = 0;
    };
    void add(std::string_view bytes, std::uint64_t begin, std::uint64_t end);
    // The next `size` bytes of the stream, which start at `offset`.
    void feed(const unsigned char* data, std::size_t size, std::uint64_t offset);
    const std::vector<Signature>& signatures() const { return signatures_; }
    void clear();
    // For tests: only the plain loop, as on a processor without AVX2.
    void useNarrowLoopOnly() { narrowOnly_ = true; }

private:
    void record(Signature& s, std::uint64_t at);
    // Signatures that share a window are looked for in one pass.
    struct Window {
        std::uint64_t begin, end;
        std::vector<std::size_t> signatures;
    };
    template <typename Check>
    std::size_t scanWide(const unsigned char* data, std::size_t size, std::size_t from, std::size_t to, Check& check,
                         const std::vector<std::size_t>& group);
    template <typename Check>
    std::size_t scanAvx2(const unsigned char* data, std::size_t size, std::size_t from, std::size_t to, Check& check,
                         const std::vector<std::size_t>& group);
    template <typename Check>
    std::size_t scanNarrow(const unsigned char* data, std::size_t size, std::size_t from, std::size_t to, Check& check,
                           const std::vector<std::size_t>& group);
    std::vector<Window> windows_;
    bool narrowOnly_ = false;
    std::vector<Signature> signatures_;
    unsigned char carry_[8] = {};
    std::size_t carried_ = 0;
    std::uint64_t carryAt_ = 0;  // stream offset of carry_[0]
};

// Watches the blocks of a file's stored-bytes scan and keeps what sniffing
// needs: the first bytes, the ISO 9660 descriptor bytes, a zip end record
// near the end and, in a program, the signatures of archives behind it;
// in a file whose start is none of those, the archives found inside it.
// For a file read in order this reads nothing more. Blocks may come from
// several threads: each is taken only if it continues the ones before, and
// a file read out of order has the few bytes it needs read again; the
// search inside takes every block as it comes.
class FileSniffer {
public:
    explicit FileSniffer(std::uint64_t sizeAtOpen);
    void observe(const unsigned char* data, std::size_t size, std::uint64_t offset);

    // The ways to read the open file `fd`, once the scan has observed every
    // block: the first is what its start says, the others are archives
    // found further in, those found inside it last. False, with the reason,
    // when the bytes needed could not be read again.
    bool views(int fd, std::vector<View>& out, ScanFailure& why);

    const unsigned char* head() const { return head_; }
    std::size_t headSize() const { return headFilled_; }

private:
    static constexpr std::size_t kHead = 4096;
    static constexpr std::uint64_t kIsoAt = kSniffBytes - 6;
    enum class Stub { None, Elf, Pe };

    void take(const unsigned char* data, std::size_t size, std::uint64_t offset);
    Stub stub() const;
    // `inside`: the archives inside the file are looked for, the zip end
    // records of its first megabytes among them.
    void arm(Stub s, bool inside);
    // Where a program's own bytes end, from its headers in the head; 0
    // when that cannot be told. A self-extractor's archive starts there.
    std::uint64_t programEnd(Stub s) const;

    std::uint64_t sizeAtOpen_;
    std::atomic<std::uint64_t> inOrderEnd_{0};  // the next offset taken
    std::atomic<bool> outOfOrder_{false};
    // Written only by the block that continues the ones before. On a line
    // of its own: the flags above are written by every thread that reads a
    // range, and must not share a cache line (or a word) with it.
    alignas(64) unsigned char head_[kHead] = {};
    std::size_t headFilled_ = 0;
    unsigned char iso_[6] = {};
    bool isoFilled_ = false;
    bool armed_ = false;
    SignatureFinder finder_;
    EmbeddedFinder embedded_;
    // The first bytes after the program's end, kept as they pass.
    std::uint64_t programEnd_ = 0;
    unsigned char afterProgram_[8] = {};
    std::size_t afterProgramFilled_ = 0;
};

}  // namespace vorlane::unpack

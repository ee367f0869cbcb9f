// Every packing the unpacker knows, one row each: how its bytes are told
// apart (its bid), what it is, and who reads it. A format read by a decoder
// of its own has its row, its bid and its decoder in its own file (lzop's
// in codecs/lzop_source.cpp), named in the registry (formats.cpp) by one
// line; adding such a format is that file, its kind and that line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct archive;

namespace vorlane::unpack {

class Bids;
class EntryReader;
class Source;
struct ReaderInput;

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
    Lzop,
    Uu,   // uuencoded or base64, as uuencode writes them
    Swf,  // a compressed Flash file
    Rpm,  // an RPM package: its payload is the stream
    // Archives.
    Zip,
    ZipAtEnd,  // a zip found by its end record: behind a stub, or after any other bytes
    SevenZip,
    Rar,
    Tar,
    Cpio,
    Iso9660,
    Ar,
    Cab,
    Lha,
    Xar,
    Arj,
    // Disks and file systems.
    Mbr,
    Gpt,
    Fat,
    ExFat,
    Ntfs,
    Ext,
    Hfs,
    Squashfs,
    UnreadImage,  // APFS, UDF, a virtual machine's mapped disk: known, not read
    Encrypted,    // a LUKS or BitLocker volume
};

// Who decodes a format.
enum class Reader {
    Inflate,        // ISA-L
    Lzma,           // liblzma
    Lzw,            // compress's codes, decoded here
    Bzip2,          // libbz2
    Zstd,           // libzstd
    Lz4,            // liblz4
    Lzo,            // lzop's blocks, read here, decoded by liblzo2
    Uu,             // uudecoded here
    Swf,            // a Flash file's header read here, its body by ISA-L or liblzma
    Rpm,            // an RPM's headers passed over here
    Tar,            // the tar reader here
    Ar,             // the ar reader here
    Arj,            // the ARJ reader here
    Zip,            // the zip reader here, libarchive for what it does not take
    SevenZip,       // the 7z reader here, libarchive for what it does not take
    ArchiveFormat,  // libarchive's format reader
    Partitions,     // an MBR's or GPT's partitions, read here
    FileSystem,     // The Sleuth Kit's file systems, libsquashfs' squashfs
    Unread,         // none: the file is a failure, Unsupported Archive
    Locked,         // none without a key: Password Protected
};

struct Suffix {
    std::string_view suffix, replacement;
};

struct Format {
    Kind kind;
    std::string_view name;
    // A compressed stream has one member, its decoded bytes; an archive has
    // members of its own.
    bool stream;
    // Read with seeks (the directory is at the end): held in a spool when
    // it is not a file.
    bool seeks;
    // Members are the archive's own bytes, not decoded from them: they are
    // not counted again against the unpack limit.
    bool verbatim;
    // The magic proves little (a zip found by its end record): bytes that
    // hold none of its kind are plain bytes, already scanned.
    bool weak;
    Reader reader;
    // The libarchive enabler of an ArchiveFormat reader.
    int (*enable)(::archive*);
    // Memory the reader takes beyond what the budget counts exactly.
    std::uint64_t (*memory)(const unsigned char* head, std::size_t size, std::uint64_t budget);
    // How the one member of a stream is named from the file's name.
    std::span<const Suffix> suffixes;
    // Adds what the first `size` bytes of a stream may be read as to
    // `bids`, which hold the bids of the rows before it: the registry's
    // order is the order of the bids. None for a format bid by another
    // row's bid (lz4 by zstd's, which share their skippable frames).
    void (*bid)(const unsigned char* head, std::size_t size, Bids& bids) = nullptr;
    // A stream's decoder of the bytes `in` gives.
    std::unique_ptr<Source> (*decoder)(const ReaderInput& in) = nullptr;
    // The name of the stream's one member its header holds, or empty.
    std::string (*storedName)(const unsigned char* head, std::size_t size) = nullptr;
    // An archive's reader of entries; null when it cannot read these bytes
    // (zip and 7z read a file, not a stream): libarchive's reader then may.
    std::unique_ptr<EntryReader> (*entries)(const ReaderInput& in) = nullptr;
};

// The row of `kind`; Plain has one too.
const Format& formatOf(Kind kind);
// Every row, in the order of their bids.
std::span<const Format> allFormats();

// Bytes of a stream's start that sniff() looks at, at most: enough to reach
// an ISO 9660 volume descriptor.
inline constexpr std::size_t kSniffBytes = 32774;

// One way to read a stream: as `kind`. A weak bid rests on bytes that the
// usual tools take only with a doubt (a warning, or one tool of several):
// what it decodes is scanned and looked into, but a reading of it that
// fails leaves no failure.
struct Bid {
    Kind kind = Kind::Plain;
    bool weak = false;
};

// Every format whose bid matches a stream's start, most telling first, as
// bsdtar lets every format bid and 7z tries the others when one fails.
class Bids {
public:
    static constexpr std::size_t kMost = 8;
    void add(Kind kind, bool weak = false) {
        if (count_ < kMost) bids_[count_++] = {kind, weak};
    }
    bool has(Kind kind) const;
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    const Bid& operator[](std::size_t i) const { return bids_[i]; }
    const Bid* begin() const { return bids_.data(); }
    const Bid* end() const { return bids_.data() + count_; }

private:
    std::array<Bid, kMost> bids_{};
    std::size_t count_ = 0;
};

// What a stream may be, from its first `size` bytes (kSniffBytes, or the
// whole stream when it is shorter).
Bids sniff(const unsigned char* head, std::size_t size);
// The same without the ISO 9660 descriptor, for the start of a stream.
Bids sniffStart(const unsigned char* head, std::size_t size);
bool isIsoDescriptor(const unsigned char* six);

// The name of a compressed stream's one member: the original name a gzip
// or lzop header or a uuencode begin line holds, or else `outer` without
// its compression suffix.
std::string singleMemberName(Kind kind, const unsigned char* head, std::size_t size, std::string_view outer);

// Where the first frame of a zstd or lz4 stream lies, past any skippable
// frames at its start; `size` when the head ends first.
std::size_t pastSkippableFrames(const unsigned char* head, std::size_t size);
bool isSkippableFrame(const unsigned char* head, std::size_t size);
// The first frame of a zstd or lz4 stream, its first `size` bytes: Zstd,
// Lz4, or Plain when it is neither.
Kind firstFrameKind(const unsigned char* head, std::size_t size);
// The bytes firstFrameKind() needs at most.
inline constexpr std::size_t kFrameHeadBytes = 19;

}  // namespace vorlane::unpack

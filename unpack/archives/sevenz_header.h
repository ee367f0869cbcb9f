// What a 7z archive's header says: its folders (packed streams and the
// coders that decode them), and its files, in archive order, each one a
// part of a folder's decoded bytes or empty. The header itself may be
// packed; decoding it is left to the caller, which knows the coders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlane::unpack::sevenz {

enum class Method { Copy, Lzma, Lzma2, X86, Delta };

struct Coder {
    Method method;
    std::vector<unsigned char> properties;
};

struct Folder {
    // From the coder whose bytes are the folder's to the one that reads
    // the packed stream: one straight chain.
    std::vector<Coder> chain;
    // The bytes each coder in `chain` gives.
    std::vector<std::uint64_t> sizes;
    std::uint64_t packBegin = 0;  // in the file
    std::uint64_t packSize = 0;
    std::optional<std::uint32_t> crc;
    std::uint64_t unpackSize() const { return sizes.front(); }
};

struct File {
    std::string name;
    bool hasData = false;  // else empty, or a folder
    std::size_t folder = 0;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
};

struct Archive {
    std::vector<Folder> folders;
    std::vector<File> files;  // in archive order; those with data in folder order
};

// The header's bytes, where `at` and `size` say, once checked: false when
// they cannot be had.
using ReadAt = std::function<bool(std::uint64_t at, std::size_t size, std::vector<unsigned char>& out)>;
// The decoded bytes of a folder of a packed header.
using DecodeFolder = std::function<bool(const Folder& folder, std::vector<unsigned char>& out)>;

// The archive `read` gives, or nothing when it is anything this reader
// does not take: a coder it does not know, an encrypted header, a field
// out of place. Such an archive is left to another reader.
std::optional<Archive> readArchive(std::uint64_t fileSize, const ReadAt& read, const DecodeFolder& decode);

}  // namespace vorlane::unpack::sevenz

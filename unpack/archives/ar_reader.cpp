/*
 * Reads an ar archive front to back, one member per call of next. The first call checks the magic;
 * each call then passes what is left of the last member and takes the next header. A GNU name
 * table is kept in longNames_ for the members after it and is not handed out as an entry, while
 * other sound headers set name_ and start data_.
 */
#include "unpack/archives/ar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

constexpr std::size_t kHeader = 60;
// libarchive's limits: GNU's table of long names, and a BSD name.
constexpr std::uint64_t kLongestNames = std::uint64_t{1} << 30;
constexpr std::uint64_t kLongestName = std::uint64_t{1} << 20;
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// A decimal field as libarchive reads it: blanks passed, then the digits up
// to the first other byte, 0 when there are none.
std::uint64_t decimalField(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    std::uint64_t v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        // Tested before multiplying: up to this bound v * 10 + 9 still fits, so kNone can stand
        // for a number too large.
        if (v > (kNone - 9) / 10) return kNone;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

std::string trimmed(const unsigned char* p, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

ArReader::Next ArReader::next(ScanFailure& why) {
    const auto failedWith = [&](ScanFailure reason) {
        why = in_.shortBy(reason);
        name_.clear();
        return Next::Fatal;
    };
    if (!started_) {
        unsigned char magic[8];
        if (!in_.take(magic, sizeof magic) || std::memcmp(magic, "!<arch>\n", 8) != 0) return in_.failed() ? failedWith(ScanFailure::ReadError) : Next::NotOne;
        started_ = true;
    }
    // The data comes first, then its padding: a caller may leave an entry half read, and the next
    // header lies behind both.
    if (!data_.skipRest() || !in_.skip(padding_)) return failedWith(ScanFailure::DamagedArchive);
    padding_ = 0;
    for (;;) {
        // Input that ends between members is a normal end; one that ends inside a header is
        // damaged.
        if (in_.ahead(1) == 0) return in_.failed() ? failedWith(ScanFailure::ReadError) : Next::End;
        unsigned char h[kHeader];
        if (!in_.take(h, kHeader)) return failedWith(ScanFailure::DamagedArchive);
        const std::uint64_t size = decimalField(h + 48, 10);
        if (h[58] != '`' || h[59] != '\n' || size == kNone) return failedWith(ScanFailure::DamagedArchive);
        // Members start at even offsets, so a size of 25 is followed by one padding byte. A BSD
        // name counts towards that size.
        padding_ = size % 2;
        std::string name = trimmed(h, 16);
        std::uint64_t dataSize = size;
        if (name == "//") {
            // GNU's long names, for the members after it.
            if (size > kLongestNames) return failedWith(ScanFailure::DamagedArchive);
            // Frees an earlier table first, so that two are not held at once.
            std::string().swap(longNames_);
            if (!held_.growTo(size)) return failedWith(ScanFailure::OutOfMemory);
            longNames_.assign(static_cast<std::size_t>(size), '\0');
            if (!in_.take(reinterpret_cast<unsigned char*>(longNames_.data()), longNames_.size()) || !in_.skip(padding_)) {
                return failedWith(ScanFailure::DamagedArchive);
            }
            padding_ = 0;
            continue;
        }
        // The digit tells an offset into the table, as in "/17", from the plain name "/". Without
        // a table every offset is out of range.
        if (name.size() > 1 && name[0] == '/' && name[1] >= '0' && name[1] <= '9') {
            const std::uint64_t at = decimalField(reinterpret_cast<const unsigned char*>(name.data() + 1), name.size() - 1);
            if (at == kNone || at >= longNames_.size()) return failedWith(ScanFailure::DamagedArchive);
            const std::size_t end = longNames_.find_first_of("/\n", static_cast<std::size_t>(at));
            name = longNames_.substr(static_cast<std::size_t>(at), end == std::string::npos ? std::string::npos : end - at);
        } else if (name.rfind("#1/", 0) == 0) {
            // BSD: the name is the first bytes of the data.
            const std::uint64_t length = decimalField(reinterpret_cast<const unsigned char*>(name.data() + 3), name.size() - 3);
            if (length > size || length > kLongestName) return failedWith(ScanFailure::DamagedArchive);
            // The table stays in use for later members, so the request covers it and this name
            // together.
            if (!held_.growTo(longNames_.capacity() + length)) return failedWith(ScanFailure::OutOfMemory);
            name.assign(static_cast<std::size_t>(length), '\0');
            if (!in_.take(reinterpret_cast<unsigned char*>(name.data()), name.size())) return failedWith(ScanFailure::DamagedArchive);
            // Cuts the name at its first NUL, dropping any that pad it.
            name.resize(std::strlen(name.c_str()));
            // With "#1/20" and a size of 25, 5 bytes of data remain.
            dataSize -= length;
        } else if (name.size() > 1 && name.back() == '/') {
            name.pop_back();  // GNU ends short names with a slash
        }
        data_.start(dataSize);
        name_ = std::move(name);
        return Next::Entry;
    }
}

std::unique_ptr<EntryReader> openAr(const ReaderInput& in) { return std::make_unique<ArReader>(in.source, in.memory); }

}  // namespace vorlane::unpack

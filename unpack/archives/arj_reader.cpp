#include "unpack/archives/arj_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "unpack/codecs/arj_source.h"
#include "unpack/core/bytes.h"
#include "unpack/core/crc32.h"
#include "unpack/core/formats.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

constexpr unsigned char kId[2] = {0x60, 0xea};
constexpr std::size_t kBasicMost = 2600;  // as arj and 7z bound it
constexpr std::size_t kFirstPart = 30;    // the fixed fields of a basic header

// Flags of a file's header.
constexpr unsigned kGarbled = 0x01;     // encrypted
constexpr unsigned kVolume = 0x04;      // continues in the next volume
constexpr unsigned kContinued = 0x08;   // begins in the volume before

// File types.
constexpr unsigned kBinary = 0, kText = 1, kMainHeader = 2, kFolder = 3, kVolumeLabel = 4, kChapter = 5;

}  // namespace

bool isArjMainHeader(const unsigned char* h, std::size_t n) {
    if (n < 4 + kFirstPart || h[0] != kId[0] || h[1] != kId[1]) return false;
    const std::size_t size = le16(h + 2);
    return size >= kFirstPart && size <= kBasicMost && h[4] >= kFirstPart && h[4] <= size && h[4 + 6] == kMainHeader;
}

ArjReader::ArjReader(Source& source) : in_(source) {}

ArjReader::~ArjReader() = default;

Source& ArjReader::data() { return *checked_; }

bool ArjReader::header(bool& end, ScanFailure& why) {
    const auto damaged = [&] {
        why = in_.shortBy(ScanFailure::DamagedArchive);
        return false;
    };
    end = false;
    unsigned char start[4];
    // An archive that ends before its end marker is cut.
    if (!in_.take(start, 4) || start[0] != kId[0] || start[1] != kId[1]) return damaged();
    basicSize_ = le16(start + 2);
    if (basicSize_ == 0) {
        end = true;
        return true;
    }
    unsigned char crc[4];
    if (basicSize_ < kFirstPart || basicSize_ > kBasicMost || !in_.take(basic_, basicSize_) || !in_.take(crc, 4) ||
        crc32Of(0, basic_, basicSize_) != le32(crc) || basic_[0] < kFirstPart || basic_[0] > basicSize_) {
        return damaged();
    }
    // Extended headers, each with a CRC of its own, until one of size 0.
    for (;;) {
        unsigned char size[2];
        if (!in_.take(size, 2)) return damaged();
        if (le16(size) == 0) return true;
        if (!in_.skip(le16(size) + 4)) return damaged();
    }
}

ArjReader::Next ArjReader::next(ScanFailure& why) {
    bool end = false;
    if (!started_) {
        started_ = true;
        if (!header(end, why)) return Next::Fatal;
        if (end || basic_[6] != kMainHeader) return Next::NotOne;
    }
    for (;;) {
        if (!raw_.skipRest() || !header(end, why)) {
            if (why == ScanFailure::None) why = ScanFailure::DamagedArchive;
            name_.clear();
            return Next::Fatal;
        }
        if (end) return Next::End;
        const unsigned flags = basic_[4], method = basic_[5], type = basic_[6];
        const unsigned char* nameAt = basic_ + basic_[0];
        const unsigned char* nameEnd = static_cast<const unsigned char*>(std::memchr(nameAt, 0, basic_ + basicSize_ - nameAt));
        if (nameEnd == nullptr) {
            why = ScanFailure::DamagedArchive;
            name_.clear();
            return Next::Fatal;
        }
        name_.assign(reinterpret_cast<const char*>(nameAt), static_cast<std::size_t>(nameEnd - nameAt));
        raw_.start(le32(basic_ + 12));
        // Folders and labels hold no data of a file.
        if (type == kFolder || type == kVolumeLabel || type == kChapter) continue;
        checked_.reset();
        decoded_.reset();
        if (type != kBinary && type != kText) {
            why = ScanFailure::UnsupportedArchive;
            return Next::Failed;
        }
        // No password is ever asked for; a file split over volumes is not
        // all here.
        if ((flags & kGarbled) != 0) {
            why = ScanFailure::PasswordProtected;
            return Next::Failed;
        }
        if ((flags & (kVolume | kContinued)) != 0 || method > 4) {
            why = ScanFailure::UnsupportedArchive;
            return Next::Failed;
        }
        method_ = method;
        const std::uint32_t size = le32(basic_ + 16), crc = le32(basic_ + 20);
        if (method != 0) decoded_ = std::make_unique<ArjSource>(raw_, method, size);
        checked_.emplace(method != 0 ? static_cast<Source&>(*decoded_) : raw_, crc, size);
        return Next::Entry;
    }
}

namespace {

void bidArj(const unsigned char* h, std::size_t n, Bids& bids) {
    if (isArjMainHeader(h, n)) bids.add(Kind::Arj);
}

std::unique_ptr<EntryReader> openArj(const ReaderInput& in) { return std::make_unique<ArjReader>(in.source); }

// Its decoders' windows and tables.
std::uint64_t arjMemory(const unsigned char*, std::size_t, std::uint64_t) { return 1 << 20; }

}  // namespace

// Its row of the registry: an archive, read here as it comes.
extern const Format kArjFormat;
const Format kArjFormat{
    Kind::Arj, "arj", false, false, false, false, Reader::Arj, nullptr, arjMemory, {}, bidArj, nullptr, nullptr, openArj};

}  // namespace vorlane::unpack

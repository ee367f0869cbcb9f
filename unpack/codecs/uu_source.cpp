#include "unpack/codecs/uu_source.h"

#include <cstring>
#include <memory>

#include "unpack/core/formats.h"
#include "unpack/core/reader_input.h"

namespace vorlane::unpack {
namespace {

constexpr std::size_t kHeldMost = kUuLongestLine;
// What the first data line decodes to at most, all at once when it is taken.
constexpr std::size_t kFirstLineBytes = kHeldMost / 4 * 3;

bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// What may stand before a block and between blocks: lines of anything
// but NUL, which uudecode cannot read past.
bool textByte(unsigned char c) { return c != 0; }

// uuencode's characters: a space (or a backquote) for 0 to '_' for 63.
bool uuChar(unsigned char c) { return c >= 0x20 && c <= 0x60; }
unsigned uuValue(unsigned char c) { return (c - 0x20u) & 0x3fu; }

// Each byte's value in base64, or kNotBase64. bsdtar takes '=' as a base64
// character of value 0 where a group starts.
constexpr unsigned char kNotBase64 = 0xff;
constexpr struct Base64Table {
    unsigned char value[256];
    constexpr Base64Table() : value() {
        for (unsigned c = 0; c < 256; ++c) {
            value[c] = c >= 'A' && c <= 'Z'   ? static_cast<unsigned char>(c - 'A')
                       : c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 26)
                       : c >= '0' && c <= '9' ? static_cast<unsigned char>(c - '0' + 52)
                       : c == '+'             ? 62
                       : c == '/'             ? 63
                       : c == '='             ? 0
                                              : kNotBase64;
        }
    }
} kBase64;

bool base64Char(unsigned char c) { return kBase64.value[c] != kNotBase64; }
unsigned base64Value(unsigned char c) { return kBase64.value[c]; }

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }

// How many characters a uuencoded line of `n` bytes needs after its count.
std::size_t uuCharsFor(unsigned n) { return n / 3 * 4 + (n % 3 != 0 ? n % 3 + 1 : 0); }

// Whether a base64 data line decodes cleanly as bsdtar reads one: groups
// of up to four, a '=' ending the line's data, nothing else between.
bool base64LineDecodes(const unsigned char* line, std::size_t size) {
    unsigned group = 0;
    unsigned char first = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = line[i];
        if (!printable(c)) return false;
        if (group == 0) {
            if (!base64Char(c)) return false;
            first = c;
            group = 1;
        } else if (group == 1) {
            if (!base64Char(c)) return first == '=';
            group = 2;
        } else {
            if (c == '=') return true;
            if (!base64Char(c)) return false;
            group = group == 2 ? 3 : 0;
        }
    }
    return group != 1 || first == '=';
}

}  // namespace

bool parseUuBegin(const unsigned char* line, std::size_t size, UuBegin& out) {
    if (size < 5 || std::memcmp(line, "begin", 5) != 0) return false;
    std::size_t i = 5;
    bool base64 = false, encoded = false;
    const auto option = [&](const char* word, bool& seen) {
        const std::size_t n = std::strlen(word);
        if (seen || size - i < n || std::memcmp(line + i, word, n) != 0) return false;
        seen = true;
        i += n;
        return true;
    };
    while (i < size && line[i] == '-') {
        if (!option("-base64", base64) && !option("-encoded", encoded)) return false;
    }
    if (i >= size || line[i] != ' ') return false;
    while (i < size && blank(line[i])) ++i;
    const std::size_t digits = i;
    while (i < size && line[i] >= '0' && line[i] <= '7') ++i;
    if (i == digits || (i < size && !blank(line[i]))) return false;
    while (i < size && blank(line[i])) ++i;
    // The name to the line's end, without the blanks after it; bsdtar
    // takes a line with none.
    std::size_t end = size;
    while (end > i && (blank(line[end - 1]) || line[end - 1] == '\f' || line[end - 1] == '\v')) --end;
    for (std::size_t k = i; k < end; ++k) {
        if (line[k] < 0x20 ? line[k] != '\t' : line[k] == 0x7f) return false;
    }
    out.base64 = base64;
    out.name = encoded ? std::string() : std::string(reinterpret_cast<const char*>(line + i), end - i);
    // "-" is uudecode's standard output, as bsdtar names what it writes: no name.
    if (out.name == "-") out.name.clear();
    return true;
}

bool uuFirstLineFits(const unsigned char* line, std::size_t size, bool base64) {
    if (base64) {
        // Any line bsdtar decodes, but no end marker: a block of nothing
        // is none. Blanks after it are a damaged line, not another kind of
        // file.
        while (size > 0 && blank(line[size - 1])) --size;
        return !(size >= 3 && std::memcmp(line, "===", 3) == 0) && base64LineDecodes(line, size);
    }
    if (size == 0 || !uuChar(line[0])) return false;
    const unsigned n = uuValue(line[0]);
    // uuencode writes at most 45 bytes a line.
    if (n == 0 || n > 45) return false;
    const std::size_t need = uuCharsFor(n);
    if (size - 1 < need) return false;
    for (std::size_t i = 1; i < size; ++i) {
        if (i <= need ? !uuChar(line[i]) : !printable(line[i])) return false;
    }
    return true;
}

UuSource::UuSource(Source& upstream) : in_(upstream), out_(128 << 10) {}

bool UuSource::dataByte(unsigned char c) {
    const bool first = lineStart_;
    lineStart_ = false;
    if (state_ == State::Uu) {
        if (first) {
            if (!uuChar(c)) return false;
            left_ = uuValue(c);
            group_ = 0;
            // A line of no bytes: the block's data ends, "end" follows.
            if (left_ == 0) state_ = State::LineDone, then_ = State::EndLine;
            return true;
        }
        if (!uuChar(c)) return false;
        const unsigned d = uuValue(c);
        switch (group_) {
            case 0: value_ = d; group_ = 1; break;
            case 1: emit(static_cast<unsigned char>(value_ << 2 | d >> 4)); value_ = d; group_ = 2; --left_; break;
            case 2: emit(static_cast<unsigned char>((value_ & 0xf) << 4 | d >> 2)); value_ = d; group_ = 3; --left_; break;
            default: emit(static_cast<unsigned char>((value_ & 0x3) << 6 | d)); group_ = 0; --left_; break;
        }
        // The rest of the line (a checksum, padding) adds nothing.
        if (left_ == 0) state_ = State::LineDone, then_ = State::Uu;
        return true;
    }
    // Base64: a line that starts "===" ends the block.
    if (first) {
        prefixHeld_ = 0;
        prefixOpen_ = true;
        group_ = 0;
    }
    if (prefixOpen_) {
        prefix_[prefixHeld_++] = c;
        if (c == '=' && prefixHeld_ < 3) return true;
        prefixOpen_ = false;
        if (c == '=') {
            state_ = State::LineDone;
            then_ = State::Seek;
            return true;
        }
        return replayPrefix();
    }
    return base64Group(c);
}

bool UuSource::replayPrefix() {
    const unsigned held = prefixHeld_;
    prefixHeld_ = 0;
    for (unsigned i = 0; i < held; ++i) {
        if (state_ != State::Base64) {
            // Data ended within the prefix: what is left of it is the line's rest.
            if (!printable(prefix_[i])) return false;
            continue;
        }
        if (!base64Group(prefix_[i])) return false;
    }
    return true;
}

bool UuSource::base64Group(unsigned char c) {
    const auto done = [&] {
        state_ = State::LineDone;
        then_ = State::Base64;
        return printable(c);
    };
    if (group_ == 0) {
        if (!base64Char(c)) return false;
        first_ = c;
        value_ = base64Value(c);
        group_ = 1;
        return true;
    }
    if (group_ == 1) {
        if (!base64Char(c)) return first_ == '=' && done();
        const unsigned d = base64Value(c);
        emit(static_cast<unsigned char>(value_ << 2 | d >> 4));
        value_ = d;
        group_ = 2;
        return true;
    }
    if (c == '=') return done();
    if (!base64Char(c)) return false;
    const unsigned d = base64Value(c);
    if (group_ == 2) {
        emit(static_cast<unsigned char>((value_ & 0xf) << 4 | d >> 2));
        value_ = d;
        group_ = 3;
    } else {
        emit(static_cast<unsigned char>((value_ & 0x3) << 6 | d));
        group_ = 0;
    }
    return true;
}

bool UuSource::lineEnd() {
    const bool empty = lineStart_;
    switch (state_) {
        case State::Seek: {
            const bool begins = !overlong_ && parseUuBegin(reinterpret_cast<const unsigned char*>(held_.data()), held_.size(), candidate_);
            held_.clear();
            overlong_ = false;
            skipLine_ = false;
            if (begins) state_ = State::FirstLine;
            break;
        }
        case State::FirstLine: {
            std::string line;
            line.swap(held_);
            const bool fits = !overlong_ && uuFirstLineFits(reinterpret_cast<const unsigned char*>(line.data()), line.size(), candidate_.base64);
            overlong_ = false;
            if (fits) {
                blocks_ = true;
                base64_ = candidate_.base64;
                state_ = base64_ ? State::Base64 : State::Uu;
                lineStart_ = true;
                // The line is read as data now; the line end it came with
                // is kept, so that a LF after its CR is no line of its own.
                const bool afterCr = afterCr_;
                for (const char c : line) {
                    if (!take(static_cast<unsigned char>(c))) return false;
                }
                afterCr_ = afterCr;
                return lineEnd();
            }
            // No block after all: the line is one more to look at, and may
            // begin one itself.
            state_ = State::Seek;
            for (const char c : line) {
                if (!textByte(static_cast<unsigned char>(c))) {
                    state_ = State::Ignored;
                    return true;
                }
            }
            if (parseUuBegin(reinterpret_cast<const unsigned char*>(line.data()), line.size(), candidate_)) state_ = State::FirstLine;
            break;
        }
        case State::Uu:
            // An empty line, or one that ends before its count of bytes.
            return false;
        case State::Base64:
            if (!empty && prefixOpen_) {
                prefixOpen_ = false;
                if (!replayPrefix()) return false;
                if (state_ != State::Base64) return lineEnd();
            }
            // One character of a group: bsdtar takes it only after a '='.
            if (group_ == 1 && first_ != '=') return false;
            group_ = 0;
            break;
        case State::EndLine: {
            const bool end = !overlong_ && held_ == "end";
            held_.clear();
            if (!end) return false;
            state_ = State::Seek;
            break;
        }
        case State::LineDone:
            state_ = then_;
            group_ = 0;
            break;
        case State::Ignored:
        case State::Ended: break;
    }
    lineStart_ = true;
    return true;
}

bool UuSource::take(unsigned char c) {
    if (afterCr_ && c == '\n') {
        afterCr_ = false;
        return true;
    }
    afterCr_ = c == '\r';
    if (c == '\n' || c == '\r') return lineEnd();
    switch (state_) {
        case State::Seek:
            if (!textByte(c)) {
                // Past the text: nothing more is read, as bsdtar reads no more.
                state_ = State::Ignored;
                return true;
            }
            if (lineStart_ && c != 'b') skipLine_ = true;
            lineStart_ = false;
            if (!skipLine_) hold(c);
            return true;
        case State::FirstLine:
            lineStart_ = false;
            hold(c);
            return true;
        case State::Uu:
        case State::Base64: return dataByte(c);
        case State::EndLine:
            lineStart_ = false;
            if (!printable(c)) return false;
            if (held_.size() < 8) held_ += static_cast<char>(c);
            else overlong_ = true;
            return true;
        case State::LineDone:
            lineStart_ = false;
            return printable(c);
        case State::Ignored:
        case State::Ended: return true;
    }
    return true;
}

void UuSource::hold(unsigned char c) {
    if (held_.size() < kHeldMost) held_ += static_cast<char>(c);
    else overlong_ = true;
}

bool UuSource::wholeLine() {
    const unsigned char* line = text_ + textAt_;
    const auto* lf = static_cast<const unsigned char*>(std::memchr(line, '\n', textSize_ - textAt_));
    if (lf == nullptr) return false;
    std::size_t size = static_cast<std::size_t>(lf - line);
    if (size > 0 && line[size - 1] == '\r') --size;
    if (size == 0 || std::memchr(line, '\r', size) != nullptr) return false;
    unsigned char* out = out_.data() + made_;
    if (state_ == State::Uu) {
        const unsigned n = uuValue(line[0]);
        if (!uuChar(line[0]) || n == 0 || size - 1 < uuCharsFor(n)) return false;
        const std::size_t need = uuCharsFor(n);
        for (std::size_t i = 1; i < size; ++i) {
            if (i <= need ? !uuChar(line[i]) : !printable(line[i])) return false;
        }
        for (unsigned done = 0, at = 1; done < n; at += 4) {
            const unsigned a = uuValue(line[at]), b = uuValue(line[at + 1]);
            out[done++] = static_cast<unsigned char>(a << 2 | b >> 4);
            if (done == n) break;
            const unsigned c = uuValue(line[at + 2]);
            out[done++] = static_cast<unsigned char>((b & 0xf) << 4 | c >> 2);
            if (done == n) break;
            out[done++] = static_cast<unsigned char>((c & 0x3) << 6 | uuValue(line[at + 3]));
        }
        made_ += n;
    } else {
        // Whole groups of four and no '=': what needs no more care.
        if (size % 4 != 0 || made_ + size / 4 * 3 > out_.size() || std::memchr(line, '=', size) != nullptr) return false;
        for (std::size_t at = 0; at < size; at += 4) {
            const unsigned a = kBase64.value[line[at]], b = kBase64.value[line[at + 1]], c = kBase64.value[line[at + 2]],
                           d = kBase64.value[line[at + 3]];
            // Values are below 64: any other is no base64. What was written is not counted.
            if ((a | b | c | d) > 63) return false;
            out[at / 4 * 3] = static_cast<unsigned char>(a << 2 | b >> 4);
            out[at / 4 * 3 + 1] = static_cast<unsigned char>((b & 0xf) << 4 | c >> 2);
            out[at / 4 * 3 + 2] = static_cast<unsigned char>((c & 0x3) << 6 | d);
        }
        made_ += size / 4 * 3;
    }
    textAt_ += static_cast<std::size_t>(lf - line) + 1;
    return true;
}

bool UuSource::endOfInput() {
    switch (state_) {
        case State::Seek:
        case State::FirstLine:
        case State::Ignored: return blocks_;
        // "end" or "====" on the last line, with no line end after it.
        case State::EndLine: return !overlong_ && held_ == "end";
        case State::LineDone: return then_ == State::Seek;
        default: return false;
    }
}

ssize_t UuSource::read(const unsigned char** block) {
    if (failure_ != ScanFailure::None) return -1;
    if (pending_ != ScanFailure::None) return fail(pending_);
    made_ = 0;
    // Room for the first data line of a block, decoded when it ends.
    while (state_ != State::Ended && made_ + kFirstLineBytes < out_.size()) {
        if (state_ == State::Ignored) {
            state_ = State::Ended;
            break;
        }
        textSize_ = in_.ahead(1);
        if (textSize_ == 0) {
            if (in_.failed()) {
                pending_ = in_.failure();
            } else if (!endOfInput()) {
                pending_ = ScanFailure::DamagedArchive;
            }
            state_ = State::Ended;
            break;
        }
        text_ = in_.data();
        textAt_ = 0;
        while (textAt_ < textSize_ && made_ + kFirstLineBytes < out_.size() && state_ != State::Ignored) {
            if (lineStart_ && !afterCr_ && (state_ == State::Uu || state_ == State::Base64) && wholeLine()) continue;
            if (!take(text_[textAt_++])) {
                pending_ = ScanFailure::DamagedArchive;
                state_ = State::Ended;
                break;
            }
        }
        in_.consume(textAt_);
    }
    // What was decoded before the damage is handed over first.
    if (made_ == 0 && pending_ != ScanFailure::None) return fail(pending_);
    *block = out_.data();
    return static_cast<ssize_t>(made_);
}

namespace {

// A begin line and a data line that decodes, after nothing but text.
void bidUu(const unsigned char* h, std::size_t n, Bids& bids) {
    if (findUuBlock(h, n, nullptr)) bids.add(Kind::Uu);
}

std::unique_ptr<Source> openUu(const ReaderInput& in) { return std::make_unique<UuSource>(in.source); }

// The name its begin line holds.
std::string uuName(const unsigned char* h, std::size_t n) {
    UuBegin begin;
    return findUuBlock(h, n, &begin) ? std::move(begin.name) : std::string();
}

std::uint64_t uuMemory(const unsigned char*, std::size_t, std::uint64_t) { return 1 << 20; }

constexpr Suffix kUuSuffixes[] = {{".uu", ""}, {".uue", ""}, {".b64", ""}};

}  // namespace

// Its row of the registry: a stream, read as it comes, decoded here.
extern const Format kUuFormat;
const Format kUuFormat{
    Kind::Uu, "uuencode", true, false, false, false, Reader::Uu, nullptr, uuMemory, kUuSuffixes, bidUu, openUu, uuName};

}  // namespace vorlane::unpack

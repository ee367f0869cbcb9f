// The decoded bytes of a uuencoded or base64 file, as uuencode writes them
// ("begin MODE NAME" ... "end", "begin-base64 MODE NAME" ... "===="):
// every block in the text one after another, as bsdtar reads them. A line
// that bsdtar's decoder refuses ends the data: the stream is damaged, and
// what was decoded before it is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "unpack/core/cursor.h"
#include "unpack/core/source.h"

namespace vorlane::unpack {

// A begin line as uudecode reads it: "begin", "-base64" or not, a space,
// the mode in octal digits, a space, the name to its end (which bsdtar
// lets be empty).
struct UuBegin {
    bool base64 = false;
    std::string name;  // empty when the header encodes it, or names standard output
};
bool parseUuBegin(const unsigned char* line, std::size_t size, UuBegin& out);

// Whether `line` can be the first data line of a block, in the encoding
// the begin line named: a uuencoded one of at least one byte, or a base64
// one bsdtar decodes.
bool uuFirstLineFits(const unsigned char* line, std::size_t size, bool base64);

// The longest line held to be looked at: a begin line, or the first data
// line of a block. A longer one is neither.
inline constexpr std::size_t kUuLongestLine = 64 << 10;

// Whether `head` holds a block's start: a begin line at the start of a line,
// after lines with no NUL byte, followed by a data line that fits. The first one
// found goes to `out` when given. Every member's first bytes are looked at
// so, so it passes over a line eight bytes at a time.
bool findUuBlock(const unsigned char* head, std::size_t size, UuBegin* out);
// The same a byte at a time: the reference the fast one is tested against.
bool findUuBlockSimple(const unsigned char* head, std::size_t size, UuBegin* out);

class UuSource : public Source {
public:
    explicit UuSource(Source& upstream);
    ssize_t read(const unsigned char** block) override;

private:
    enum class State {
        Seek,       // lines before a block, or between blocks
        FirstLine,  // the line after a begin line, held until it ends
        Uu,         // a uuencoded data line
        EndLine,    // after a line of no bytes: "end" must follow
        Base64,     // a base64 data line
        LineDone,   // the rest of a data line, which adds nothing
        Ignored,    // past a NUL byte: nothing more is read
        Ended,
    };
    // Takes one byte of the text; false once the data is damaged.
    bool take(unsigned char c);
    // A whole data line that needs no care, in the text at hand, decoded at
    // once; false, with nothing taken, for any other.
    bool wholeLine();
    bool lineEnd();
    bool dataByte(unsigned char c);
    bool base64Group(unsigned char c);
    // The characters of a base64 line's start, once they are not "===".
    bool replayPrefix();
    void hold(unsigned char c);
    void emit(unsigned char byte) { out_.data()[made_++] = byte; }
    // At the end of the input: whether the text ended where it may.
    bool endOfInput();

    Cursor in_;
    Block out_;
    std::size_t made_ = 0;
    // The text at hand, of which `textAt_` bytes are read.
    const unsigned char* text_ = nullptr;
    std::size_t textSize_ = 0, textAt_ = 0;
    State state_ = State::Seek;
    State then_ = State::Seek;  // where a line whose data has ended goes next
    ScanFailure pending_ = ScanFailure::None;  // given once the bytes before it are handed over
    bool base64_ = false;   // the encoding of the block being read
    bool blocks_ = false;   // a block has been read
    bool afterCr_ = false;  // a line ended with CR: a LF right after it adds no line
    bool lineStart_ = true;
    // The line held while it may be a begin line, the first data line or "end".
    std::string held_;
    bool overlong_ = false;
    bool skipLine_ = false;  // a line that cannot begin a block is not held
    UuBegin candidate_;
    // Where a data line stands: bytes still to decode (uuencode), the
    // place in a group of four and what the group has so far.
    unsigned left_ = 0;
    unsigned group_ = 0;
    unsigned value_ = 0;
    unsigned char first_ = 0;  // the first character of a base64 group
    unsigned char prefix_[3] = {};  // a base64 line's first characters, until they cannot be "==="
    unsigned prefixHeld_ = 0;
    bool prefixOpen_ = false;
};

}  // namespace vorlane::unpack

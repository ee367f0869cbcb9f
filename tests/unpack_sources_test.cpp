// A decoder that says its last block was the last must be right: the first
// bytes of a member are then looked at without reading on, and a wrong word
// would hide what follows from the sniff.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "unpack/inflate_source.h"
#include "unpack/source.h"

namespace vorlane::unpack {
namespace {

// Hands over `bytes` in pieces of `piece` bytes.
class Pieces : public Source {
public:
    Pieces(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
    ssize_t read(const unsigned char** block) override {
        if (at_ >= bytes_.size()) return 0;
        const std::size_t n = std::min(piece_, bytes_.size() - at_);
        *block = reinterpret_cast<const unsigned char*>(bytes_.data()) + at_;
        at_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    std::string bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

std::string deflated(const std::string& data, int windowBits) {
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string sample(std::size_t size) {
    std::string s;
    for (std::uint32_t x = 3; s.size() < size; x = x * 1103515245 + 12345) s += "abcdefgh"[(x >> 16) % 8];
    return s;
}

TEST(InflateSource, SaysItIsDrainedOnlyBeforeTheEnd) {
    const std::string small = sample(3000), large = sample(120000);
    struct Row {
        const char* label;
        std::string packed;
        InflateSource::Framing framing;
        std::string expected;
        bool drainedAtLastBlock;  // a raw stream handed over whole knows; a gzip stream may go on
    };
    const std::vector<Row> rows = {
        {"raw, one small block", deflated(small, -MAX_WBITS), InflateSource::Framing::Raw, small, true},
        {"raw, many blocks", deflated(large, -MAX_WBITS), InflateSource::Framing::Raw, large, true},
        {"gzip, one member", deflated(small, MAX_WBITS + 16), InflateSource::Framing::Gzip, small, false},
        {"gzip, two members", deflated(small, MAX_WBITS + 16) + deflated(large, MAX_WBITS + 16),
         InflateSource::Framing::Gzip, small + large, false},
    };
    for (const Row& row : rows) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
            Pieces input(row.packed, piece);
            InflateSource inflate(input, row.framing);
            std::string out;
            bool drainedBefore = false;
            for (;;) {
                const unsigned char* block = nullptr;
                const ssize_t got = inflate.read(&block);
                ASSERT_GE(got, 0) << row.label << ", pieces of " << piece;
                if (got == 0) break;
                ASSERT_FALSE(drainedBefore) << row.label << ", pieces of " << piece << ": bytes came after it said drained";
                out.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
                drainedBefore = inflate.drained();
            }
            EXPECT_EQ(out, row.expected) << row.label << ", pieces of " << piece;
            if (row.drainedAtLastBlock && piece >= row.packed.size()) {
                EXPECT_TRUE(drainedBefore) << row.label << ", pieces of " << piece;
            }
        }
    }
}

}  // namespace
}  // namespace vorlane::unpack

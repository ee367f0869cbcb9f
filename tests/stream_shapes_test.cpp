// Input of shapes no tool writes by default, but each valid: tens of
// thousands of empty blocks, streams, members or frames one after another,
// and an archive of a hundred thousand empty entries. Each is read on a
// thread with the stack a pool thread has, to its end and to the bytes
// after it, whatever its shape: no reader goes a level deeper for each
// piece of its input.
#include <gtest/gtest.h>
#include <archive.h>
#include <archive_entry.h>
#include <lz4.h>
#include <lzma.h>

#include <memory>
#include <string>

#include "exec/thread.h"
#include "packers.h"
#include "pieces.h"
#include "test_files.h"
#include "unpack/core/budget.h"
#include "unpack/codecs/bzip2_blocks_source.h"
#include "unpack/codecs/bzip2_source.h"
#include "unpack/deep_scan.h"
#include "unpack/core/formats.h"
#include "unpack/codecs/inflate_source.h"
#include "unpack/codecs/lz4_source.h"
#include "unpack/codecs/lzma_source.h"
#include "unpack/codecs/xz_blocks_source.h"
#include "unpack/codecs/zstd_source.h"

namespace vorlane::unpack {
namespace {

using namespace vorlane::testing;

// An xz stream of `count` empty blocks: with `sized`, their headers give
// their sizes, as liblzma writes a block encoded whole; otherwise not, as
// it writes one encoded as it comes. Checked with liblzma alone.
std::string emptyXzBlocks(std::size_t count, bool sized) {
    // The zeroed flags are enough for the stream header. The footer is written from the same
    // structure later, once its backward_size is known, and both must name the same check or a
    // reader refuses the stream.
    lzma_stream_flags flags{};
    flags.check = LZMA_CHECK_CRC32;
    std::string out(LZMA_STREAM_HEADER_SIZE, '\0');
    EXPECT_EQ(lzma_stream_header_encode(&flags, reinterpret_cast<std::uint8_t*>(out.data())), LZMA_OK);
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 0);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_block block{};
    block.check = LZMA_CHECK_CRC32;
    block.filters = filters;
    std::string one(256, '\0');
    // This is both where the encoder starts writing and, afterwards, where it stopped, so it has
    // to begin at zero.
    std::size_t size = 0;
    if (sized) {
        // Encoding in one call writes header, data, padding and check, and fills the block's
        // header_size and both sizes, which the index records below are made from.
        EXPECT_EQ(lzma_block_buffer_encode(&block, nullptr, nullptr, 0, reinterpret_cast<std::uint8_t*>(one.data()), &size,
                                           one.size()),
                  LZMA_OK);
    } else {
        // The unknown value leaves both size fields out of the header. A compressed size left at
        // zero would be refused, as no valid block has one.
        block.compressed_size = LZMA_VLI_UNKNOWN;
        block.uncompressed_size = LZMA_VLI_UNKNOWN;
        // This call sets block.header_size, which the header encoder and the output offset below
        // both rely on, so it must come first.
        EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
        EXPECT_EQ(lzma_block_header_encode(&block, reinterpret_cast<std::uint8_t*>(one.data())), LZMA_OK);
        lzma_stream s = LZMA_STREAM_INIT;
        EXPECT_EQ(lzma_block_encoder(&s, &block), LZMA_OK);
        // The block encoder writes data, padding and check but not the header, so its output
        // starts just past the header already in the buffer.
        s.next_out = reinterpret_cast<std::uint8_t*>(one.data()) + block.header_size;
        s.avail_out = one.size() - block.header_size;
        // There is no input, so one call with LZMA_FINISH completes the block. On reaching the
        // end, liblzma puts the real sizes in `block`, replacing the unknown ones.
        EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
        // total_out counts what this encoder wrote, so the header's length is added to it.
        size = block.header_size + static_cast<std::size_t>(s.total_out);
        lzma_end(&s);
    }
    one.resize(size);
    lzma_index* index = lzma_index_init(nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        out += one;
        // The index needs one record for each block, in order, or a decoder rejects the stream.
        // The unpadded size is header, data and check without padding: 12 + 1 + 4 = 17 for an
        // empty block, which takes 20 bytes in the stream.
        EXPECT_EQ(lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block), block.uncompressed_size), LZMA_OK);
    }
    std::string encoded(static_cast<std::size_t>(lzma_index_size(index)), '\0');
    std::size_t at = 0;
    EXPECT_EQ(lzma_index_buffer_encode(index, reinterpret_cast<std::uint8_t*>(encoded.data()), &at, encoded.size()), LZMA_OK);
    out += encoded;
    // The footer tells a reader how far back the index begins, so the size is taken after the last
    // record is added and before the index is freed.
    flags.backward_size = lzma_index_size(index);
    lzma_index_end(index, nullptr);
    std::string footer(LZMA_STREAM_HEADER_SIZE, '\0');
    EXPECT_EQ(lzma_stream_footer_encode(&flags, reinterpret_cast<std::uint8_t*>(footer.data())), LZMA_OK);
    out += footer;
    // Valid, and empty, as liblzma itself reads it.
    std::uint64_t limit = UINT64_MAX;
    // One byte of room is enough to tell: a block that held anything would move outAt off zero or
    // make the decoder run out of space.
    std::size_t inAt = 0, outAt = 0;
    unsigned char nothing[1];
    EXPECT_EQ(lzma_stream_buffer_decode(&limit, 0, nullptr, reinterpret_cast<const std::uint8_t*>(out.data()), &inAt,
                                        out.size(), nothing, &outAt, sizeof nothing),
              LZMA_OK);
    EXPECT_EQ(outAt, 0u);
    return out;
}

std::string times(const std::string& piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// A legacy lz4 stream of `count` blocks that each hold nothing.
std::string emptyLz4LegacyBlocks(std::size_t count) {
    char packed[16];
    // Nothing compresses to a single zero token, so n is 1 and each block below is five bytes:
    // four of length, one of data. The 16 bytes of room are LZ4's bound for an empty input.
    const int n = LZ4_compress_default("", packed, 0, sizeof packed);
    EXPECT_GT(n, 0);
    std::string block;
    putLe(block, static_cast<std::uint64_t>(n), 4);
    block.append(packed, static_cast<std::size_t>(n));
    // The magic number stands once, before the first block. A legacy stream has no end mark, so a
    // caller can append further blocks to the result.
    return std::string("\x02\x21\x4C\x18", 4) + times(block, count);
}

constexpr char kTail[] = "the bytes after all of them";

struct Decoding {
    // Declared before the chain because members are initialised in order and the chain is built
    // from the budget.
    MemoryBudget budget{std::uint64_t{1} << 30};
    MemoryChain chain{budget};
};
using Decoder = std::unique_ptr<Source> (*)(Source& input, Decoding& d);

// The makers share one signature so that the table of shapes can hold them as plain pointers. The
// input and the Decoding are passed by reference and must outlive the decoder.
std::unique_ptr<Source> xzBlocks(Source& in, Decoding& d) { return std::make_unique<XzBlocksSource>(in, d.chain, poolOf(4), 4); }
std::unique_ptr<Source> oneXzDecoder(Source& in, Decoding& d) { return std::make_unique<LzmaSource>(in, Kind::Xz, d.chain); }
std::unique_ptr<Source> bzip2Blocks(Source& in, Decoding& d) {
    return std::make_unique<Bzip2BlocksSource>(in, d.chain, poolOf(4), 4);
}
std::unique_ptr<Source> oneThreadBzip2(Source& in, Decoding&) { return std::make_unique<Bzip2Source>(in); }
std::unique_ptr<Source> gzipDecoder(Source& in, Decoding&) { return std::make_unique<InflateSource>(in, InflateSource::Framing::Gzip); }
std::unique_ptr<Source> zstdDecoder(Source& in, Decoding& d) { return std::make_unique<ZstdSource>(in, d.chain); }
std::unique_ptr<Source> lz4Decoder(Source& in, Decoding&) { return std::make_unique<Lz4Source>(in); }
std::unique_ptr<Source> lzipDecoder(Source& in, Decoding& d) { return std::make_unique<LzmaSource>(in, Kind::Lzip, d.chain); }

struct Shape {
    const char* label;
    // A function and not a string, so a stream is built only when its own test runs.
    std::string (*make)();
    Decoder decoder;
};

// Streams of xz may follow one another in a file, so the tail is a second, complete stream after
// the index and footer of the first.
std::string xzSizedBlocks() { return emptyXzBlocks(50000, true) + xzStream(kTail, 0); }
std::string xzStreamedBlocks() { return emptyXzBlocks(20000, false) + xzStream(kTail, 0); }
std::string xzEmptyStreams() { return times(xzStream("", 0), 20000) + xzStream(kTail, 0); }
std::string bzip2EmptyStreams() { return times(bzip2Stream("", 1), 20000) + bzip2Stream(kTail, 9); }
std::string gzipEmptyMembers() { return times(gzip("", nullptr), 100000) + gzip(kTail, nullptr); }
std::string zstdEmptyFrames() { return times(zstdFrame("", 3), 100000) + zstdFrame(kTail, 3); }
std::string lz4EmptyFrames() { return times(lz4Frame("", false), 100000) + lz4Frame(kTail, true); }
std::string lz4EmptyLegacyBlocks() {
    std::string tail;
    char packed[64];
    // The array's closing NUL is left out of the count, or it would be decoded as a byte too many.
    const int n = LZ4_compress_default(kTail, packed, static_cast<int>(sizeof kTail - 1), sizeof packed);
    putLe(tail, static_cast<std::uint64_t>(n), 4);
    tail.append(packed, static_cast<std::size_t>(n));
    // The tail has its length but no magic number, which makes it one more block of the same
    // legacy stream.
    return emptyLz4LegacyBlocks(100000) + tail;
}
std::string lzipEmptyMembers() { return times(lzipMember(""), 20000) + lzipMember(kTail); }

const Shape kShapes[] = {
    {"xz_empty_blocks_with_sizes_on_threads", xzSizedBlocks, xzBlocks},
    {"xz_empty_blocks_with_sizes_one_decoder", xzSizedBlocks, oneXzDecoder},
    {"xz_empty_blocks_without_sizes_on_threads", xzStreamedBlocks, xzBlocks},
    {"xz_empty_blocks_without_sizes_one_decoder", xzStreamedBlocks, oneXzDecoder},
    {"xz_empty_streams_on_threads", xzEmptyStreams, xzBlocks},
    {"xz_empty_streams_one_decoder", xzEmptyStreams, oneXzDecoder},
    {"bzip2_empty_streams_in_blocks", bzip2EmptyStreams, bzip2Blocks},
    {"bzip2_empty_streams_one_thread", bzip2EmptyStreams, oneThreadBzip2},
    {"gzip_empty_members", gzipEmptyMembers, gzipDecoder},
    {"zstd_empty_frames", zstdEmptyFrames, zstdDecoder},
    {"lz4_empty_frames", lz4EmptyFrames, lz4Decoder},
    {"lz4_empty_legacy_blocks", lz4EmptyLegacyBlocks, lz4Decoder},
    {"lzip_empty_members", lzipEmptyMembers, lzipDecoder},
};

// Without this, GoogleTest would print the raw bytes of the structure, which are mostly pointers.
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.label; }

class Shapes : public ::testing::TestWithParam<Shape> {};

TEST_P(Shapes, ReadToTheEndOnAPoolThreadsStack) {
    const Shape& shape = GetParam();
    // Built on the test's own thread, so that only the decoding uses the smaller stack.
    const std::string packed = shape.make();
    std::string got;
    ssize_t last = 0;
    ScanFailure why = ScanFailure::None;
    exec::WorkerThread reader([&] {
        Pieces input(packed, 64 << 10);
        Decoding d;
        const std::unique_ptr<Source> decoder = shape.decoder(input, d);
        // A read of 0 means the end, so a decoder can't return one for an empty block: a single
        // call has to pass all the empty pieces before it gives the first byte of the tail. For
        // legacy lz4 that is 100000 blocks, some 13000 in each 64 KiB piece.
        for (const unsigned char* block = nullptr; (last = decoder->read(&block)) > 0;) {
            got.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(last));
        }
        // Asked for here because the decoder is destroyed when the thread's function returns.
        why = decoder->failure();
    });
    // The results are written by the reader thread and checked only after the join, so they need
    // no lock.
    reader.join();
    ASSERT_EQ(last, 0) << failureReason(why);
    // A decoder that took the first empty piece for the end would also finish with 0; the missing
    // tail shows it here.
    EXPECT_EQ(got, kTail);
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Decoders, Shapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.label); });

// A tar.gz of a hundred thousand empty files, then one that holds the
// pattern: every member is looked at, on one thread and on several.
TEST(ManyMembers, EveryOneIsReadOnAPoolThreadsStack) {
    TempDir dir;
    const std::string path = (dir.path() / "many.tar.gz").string();
    ::archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_ustar(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    ::archive_entry* entry = archive_entry_new();
    // Eight characters are replaced by eight, so the length is unchanged and the pattern starts at
    // 1234, the offset expected below.
    const std::string last = text(3000, 1).replace(1234, 8, "flash0:/");
    // The bound is inclusive: 0 to 99999 are the empty files and 100000 is last.bin.
    for (int i = 0; i <= 100000; ++i) {
        // One entry object serves every member, and clearing it keeps fields of the previous one
        // from carrying over.
        archive_entry_clear(entry);
        archive_entry_set_pathname(entry, i < 100000 ? ("e/" + std::to_string(i)).c_str() : "last.bin");
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The tar header holds the size, so it is set before the header is written, and the data
        // written must match it.
        archive_entry_set_size(entry, i < 100000 ? 0 : static_cast<la_int64_t>(last.size()));
        ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
        if (i == 100000) {
            ASSERT_EQ(archive_write_data(a, last.data(), last.size()), static_cast<la_ssize_t>(last.size()));
        }
    }
    archive_entry_free(entry);
    // Closing writes the end of the archive and of the gzip stream, so the file is complete only
    // after it succeeds.
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
    for (const unsigned threads : {1u, 4u}) {
        ScanResult r;
        exec::WorkerThread scan([&] {
            DeepOptions options;
            options.scan.pool = &poolOf(threads);
            options.scan.threads = threads;
            r = deepScanFile(path, options);
        });
        scan.join();
        ASSERT_EQ(r.verdict, ScanVerdict::FlashAccessDetected) << threads << " threads";
        // The offset counts from the start of the member, not of the archive.
        EXPECT_EQ(r.offset, 1234u);
        // The gzip layer adds no name of its own: the path to the match is the tar member alone.
        EXPECT_EQ(r.member, std::vector<std::string>{"last.bin"});
    }
}

}  // namespace
}  // namespace vorlane::unpack

// The readers of uuencoded text, lzop files, RPM packages, compressed Flash
// files and ARJ archives give what the usual tool gives from the same file,
// whatever the pieces their input comes in: cut at every byte in two, or a
// byte at a time.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pieces.h"
#include "test_files.h"
#include "unpack/archives/arj_reader.h"
#include "unpack/core/budget.h"
#include "unpack/codecs/lzop_source.h"
#include "unpack/codecs/rpm_source.h"
#include "unpack/codecs/swf_source.h"
#include "unpack/codecs/uu_source.h"

namespace vorlane::unpack {
namespace {

using vorlane::testing::Pieces;
using vorlane::testing::TempDir;

// What `command` writes on its standard output, run by the shell; nothing
// when it fails or is not installed. Some tools end with a status of
// their own for a warning (lzop's 2): up to `worst` is no failure.
std::optional<std::string> toolOutput(const std::string& command, int worst = 0) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) && WEXITSTATUS(status) <= worst ? std::optional<std::string>(out) : std::nullopt;
}

// Random bytes, then words: some of it packs and some does not.
std::string sample(std::size_t size, std::uint32_t seed = 7) {
    static const char* const words[] = {"boot ", "menu ", "data ", "font ", "table ", "image\n"};
    std::mt19937 random(seed);
    std::string s;
    while (s.size() < size / 3) s += static_cast<char>(random() & 0xFF);
    while (s.size() < size) s += words[random() % 6];
    s.resize(size);
    return s;
}

// The input in two pieces, cut at `at`; an empty one is not handed over,
// as a read of nothing is the end.
class TwoPieces : public Source {
public:
    TwoPieces(const std::string& bytes, std::size_t at) : bytes_(bytes), at_(at) {}
    ssize_t read(const unsigned char** block) override {
        for (; served_ < 2; ++served_) {
            const std::size_t from = served_ == 0 ? 0 : at_, to = served_ == 0 ? at_ : bytes_.size();
            if (to == from) continue;
            ++served_;
            *block = reinterpret_cast<const unsigned char*>(bytes_.data()) + from;
            return static_cast<ssize_t>(to - from);
        }
        return 0;
    }

private:
    const std::string& bytes_;
    std::size_t at_;
    int served_ = 0;
};

struct Read {
    std::string bytes;
    ScanFailure failure = ScanFailure::None;
    bool damaged = false;
};

Read readAll(Source& source) {
    Read out;
    for (;;) {
        const unsigned char* block = nullptr;
        const ssize_t got = source.read(&block);
        if (got < 0) {
            out.failure = source.failure();
            break;
        }
        if (got == 0) break;
        out.bytes.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(got));
    }
    out.damaged = source.damaged();
    return out;
}

// `decode` over the input cut in two at every byte, and a byte at a time,
// must give `expected`, then `failure`.
void everySplit(const std::string& label, const std::string& input, const std::function<Read(Source&)>& decode,
                const std::string& expected, ScanFailure failure = ScanFailure::None) {
    for (std::size_t at = 0; at <= input.size(); ++at) {
        TwoPieces split(input, at);
        const Read got = decode(split);
        ASSERT_EQ(got.bytes, expected) << label << ", cut at " << at;
        ASSERT_EQ(got.failure, failure) << label << ", cut at " << at;
        ASSERT_FALSE(got.damaged) << label << ", cut at " << at;
    }
    Pieces bytes(input, 1);
    const Read got = decode(bytes);
    EXPECT_EQ(got.bytes, expected) << label << ", a byte at a time";
    EXPECT_EQ(got.failure, failure) << label << ", a byte at a time";
}

TEST(UuSource, GivesWhatUudecodeGives) {
    TempDir dir;
    const std::string data = sample(2000);
    const std::string in = dir.write("boot.bin", data);
    const std::optional<std::string> uu = toolOutput("uuencode " + in + " boot.bin");
    const std::optional<std::string> b64 = toolOutput("uuencode -m " + in + " boot.bin");
    if (!uu || !b64) GTEST_SKIP() << "uuencode is not installed";
    std::string crlf;
    for (const char c : *uu) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const struct {
        const char* label;
        std::string text;
    } rows[] = {
        {"uuencode", *uu},
        {"uuencode -m", *b64},
        {"uuencode, CRLF line ends", crlf},
        {"uuencode, in a mail", "Subject: the game\n\tcontinued\n\n" + *uu + "\n-- \n"},
        // Nothing is read past a NUL byte, as bsdtar reads nothing past what is no text.
        {"uuencode -m, then bytes that are no text", *b64 + std::string("\0\x01\x02", 3) + *uu},
    };
    for (const auto& row : rows) {
        const std::optional<std::string> shown = toolOutput("uudecode -o /dev/stdout " + dir.write("in.uu", row.text));
        ASSERT_TRUE(shown.has_value()) << row.label;
        ASSERT_EQ(*shown, data) << row.label;
        everySplit(row.label, row.text, [](Source& s) { UuSource uu(s); return readAll(uu); }, *shown);
    }
}

// A line bsdtar's decoder refuses ends the data: the lines before it are
// handed on, then the stream is damaged.
TEST(UuSource, HandsOnTheLinesBeforeOneThatIsNotValid) {
    TempDir dir;
    const std::string data = sample(2000);
    std::optional<std::string> uu = toolOutput("uuencode " + dir.write("boot.bin", data) + " boot.bin");
    if (!uu) GTEST_SKIP() << "uuencode is not installed";
    // The tenth data line, after the begin line: '~' is no uuencode
    // character. The nine lines before it, and the group of four before it
    // on its own line, are decoded.
    std::size_t at = 0;
    for (int line = 0; line < 10; ++line) at = uu->find('\n', at) + 1;
    (*uu)[at + 5] = '~';
    everySplit("a '~' in the tenth line", *uu, [](Source& s) { UuSource u(s); return readAll(u); },
               data.substr(0, 9 * 45 + 3), ScanFailure::DamagedArchive);
}

// The search for a block's begin line, which every member's first bytes go
// through, finds what the byte-at-a-time search finds: in text as uuencode
// writes it, cut at every byte, and in random mixes of the bytes that end
// lines and the text (every line end, a NUL, a begin line, a long line)
// placed at every offset against the eight-byte steps.
TEST(UuSource, BlockSearchMatchesTheSimpleOne) {
    const std::string uu = "begin 644 boot.bin\nM9FQA<V@P.B\\`\n`\nend\n";
    const std::string b64 = "begin-base64 644 boot.bin\nZmxhc2gwOi8=\n====\n";
    std::vector<std::string> heads = {
        uu, b64, "mail text\r\n" + uu, "old\rMac\r" + uu, std::string("a\0b\n", 4) + uu,
        "text\n" + std::string(kUuLongestLine - 1, 'x') + "\n" + uu, "text\n" + std::string(kUuLongestLine + 1, 'x') + "\n" + uu,
        "begin 644 name\n", "begin 644 name\r\n\r\n" + uu, "no block\nat all\n",
    };
    std::mt19937 random(11);
    static const char pieces[] = {'\n', '\r', '\0', 'b', ' ', 'x', 'M'};
    for (int k = 0; k < 1000; ++k) {
        std::string h;
        const std::size_t length = random() % 200;
        while (h.size() < length) {
            const unsigned pick = random() % 16;
            h += pick < 7 ? std::string(1, pieces[pick]) : pick < 9 ? (random() % 2 ? uu : b64) : std::string(random() % 20, 'y');
        }
        heads.push_back(h);
    }
    for (const std::string& head : heads) {
        for (std::size_t cut = 0; cut <= head.size(); cut += head.size() > 300 ? 97 : 1) {
            for (std::size_t shift = 0; shift < 8; ++shift) {
                const std::string at = std::string(shift, 'z') + "\n" + head.substr(0, cut);
                const auto* bytes = reinterpret_cast<const unsigned char*>(at.data());
                UuBegin fast, simple;
                const bool found = findUuBlock(bytes, at.size(), &fast);
                ASSERT_EQ(found, findUuBlockSimple(bytes, at.size(), &simple)) << ::testing::PrintToString(at);
                EXPECT_EQ(fast.name, simple.name);
                EXPECT_EQ(fast.base64, simple.base64);
            }
        }
    }
}

TEST(LzopSource, GivesWhatLzopGives) {
    TempDir dir;
    const std::string in = dir.write("boot.bin", sample(3000));
    const std::optional<std::string> plain = toolOutput("lzop -c < " + in);
    if (!plain) GTEST_SKIP() << "lzop is not installed";
    const struct {
        const char* label;
        std::optional<std::string> packed;
    } rows[] = {
        {"lzop", plain},
        {"lzop -9 --crc32, a stored name", toolOutput("lzop -9 --crc32 -c " + in)},
        {"lzop --filter=3", toolOutput("lzop --filter=3 -c " + in)},
        {"two files one after another", *plain + *toolOutput("lzop -1 -c " + dir.write("other.bin", sample(1500, 9)))},
    };
    MemoryBudget budget(std::uint64_t{64} << 20);
    MemoryChain chain(budget);
    for (const auto& row : rows) {
        ASSERT_TRUE(row.packed.has_value()) << row.label;
        // lzop warns of files one after another, and writes them all.
        const std::optional<std::string> shown = toolOutput("lzop -dc " + dir.write("in.lzo", *row.packed), 2);
        ASSERT_TRUE(shown.has_value()) << row.label;
        everySplit(row.label, *row.packed, [&](Source& s) { LzopSource lzop(s, chain); return readAll(lzop); }, *shown);
    }
    // Blocks of 256 KiB, stored and packed, in pieces of every size class.
    const std::string big = sample(700000, 3);
    const std::optional<std::string> packed = toolOutput("lzop -c " + dir.write("big.bin", big));
    ASSERT_TRUE(packed.has_value());
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
        Pieces input(*packed, piece);
        LzopSource lzop(input, chain);
        const Read got = readAll(lzop);
        EXPECT_EQ(got.failure, ScanFailure::None) << "pieces of " << piece;
        EXPECT_EQ(got.bytes, big) << "pieces of " << piece;
    }
}

std::string littleEndian(std::uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
    return s;
}

// Compressed Flash files packed here, by zlib and by liblzma, read as 7z reads them.
TEST(SwfSource, GivesWhat7zGives) {
    const std::string body = sample(5000);
    const std::string length = littleEndian(body.size() + 8, 4);
    std::string deflated(compressBound(static_cast<uLong>(body.size())), '\0');
    uLongf size = static_cast<uLongf>(deflated.size());
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
                        static_cast<uLong>(body.size()), 6),
              Z_OK);
    deflated.resize(size);
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1 << 16;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::string raw(body.size() + 1024, '\0');
    std::size_t rawSize = 0;
    ASSERT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                                     reinterpret_cast<std::uint8_t*>(raw.data()), &rawSize, raw.size()),
              LZMA_OK);
    raw.resize(rawSize);
    std::uint8_t properties[5];
    ASSERT_EQ(lzma_properties_encode(filters, properties), LZMA_OK);
    const struct {
        const char* label;
        std::string file;
    } rows[] = {
        {"CWS", "CWS\x0a" + length + deflated},
        {"ZWS", "ZWS\x0d" + length + littleEndian(raw.size(), 4) + std::string(reinterpret_cast<char*>(properties), 5) + raw},
    };
    TempDir dir;
    MemoryBudget budget(std::uint64_t{64} << 20);
    MemoryChain chain(budget);
    for (const auto& row : rows) {
        const std::optional<std::string> shown = toolOutput("7z x -so " + dir.write("movie.swf", row.file));
        if (!shown) GTEST_SKIP() << "7z is not installed";
        ASSERT_EQ(shown->substr(8), body) << row.label;
        everySplit(row.label, row.file, [&](Source& s) { SwfSource swf(s, chain); return readAll(swf); }, *shown);
    }
}

std::string bigEndian32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF), static_cast<char>(v >> 8 & 0xFF),
            static_cast<char>(v & 0xFF)};
}

// An RPM made by rpmbuild with a payload it does not compress: what
// rpm2cpio gives is the payload.
TEST(RpmSource, GivesWhatRpm2cpioGives) {
    TempDir dir;
    const std::string top = dir.path().string();
    dir.write("src/BOOT.BIN", sample(3000));
    const std::string spec = dir.write("game.spec",
                                       "Name: game\nVersion: 1.0\nRelease: 1\nSummary: game\nLicense: MIT\nBuildArch: noarch\n"
                                       "%description\ngame\n%install\nmkdir -p %{buildroot}/GAME\n"
                                       "cp %{_sourcedir}/BOOT.BIN %{buildroot}/GAME/BOOT.BIN\n%files\n/GAME/BOOT.BIN\n");
    if (!toolOutput("rpmbuild -bb --quiet --define '_topdir " + top + "/top' --define '_sourcedir " + top +
                    "/src' --define '_binary_payload w.ufdio' " + spec)) {
        GTEST_SKIP() << "rpmbuild is not installed";
    }
    const std::string rpm = top + "/top/RPMS/noarch/game-1.0-1.noarch.rpm";
    const std::optional<std::string> packed = toolOutput("cat " + rpm), shown = toolOutput("rpm2cpio " + rpm);
    ASSERT_TRUE(packed && shown);
    everySplit("rpmbuild", *packed, [](Source& s) { RpmSource r(s); return readAll(r); }, *shown);
}

// An RPM of a lead, a signature header padded to 8 bytes and a header:
// what follows them is the payload, as bsdtar takes it.
TEST(RpmSource, GivesThePayload) {
    const auto header = [](std::uint32_t entries, std::uint32_t size) {
        return std::string("\x8e\xad\xe8\x01\0\0\0\0", 8) + bigEndian32(entries) + bigEndian32(size) +
               std::string(16 * entries, '\x07') + std::string(size, '\x5a');
    };
    // Magic, version 3.0, a binary package, its architecture, its name, its
    // system, a signature in a header.
    std::string lead("\xed\xab\xee\xdb\x03\x00\x00\x00\x00\x01", 10);
    lead += "game-1.0-1";
    lead.resize(76, '\0');
    lead += std::string("\x00\x01\x00\x05", 4);
    lead.resize(96, '\0');
    const std::string payload = "\x1f\x8b" + sample(3000);
    for (std::uint32_t signature = 1; signature <= 8; ++signature) {
        const std::string sig = header(1, signature);
        const std::string file = lead + sig + std::string((8 - sig.size() % 8) % 8, '\0') + header(3, 77) + payload;
        everySplit("a signature of " + std::to_string(signature) + " bytes", file,
                   [](Source& s) { RpmSource rpm(s); return readAll(rpm); }, payload);
    }
}

// Each member's bytes, in archive order, as 7z x gives them one after another.
Read arjMembers(Source& input, std::vector<std::string>* names = nullptr) {
    ArjReader arj(input);
    Read out;
    for (;;) {
        ScanFailure why = ScanFailure::None;
        const ArjReader::Next next = arj.next(why);
        if (next == ArjReader::Next::End) return out;
        if (next != ArjReader::Next::Entry) {
            out.failure = next == ArjReader::Next::NotOne ? ScanFailure::UnsupportedArchive : why;
            return out;
        }
        if (names != nullptr) names->push_back(arj.name());
        const Read member = readAll(arj.data());
        out.bytes += member.bytes;
        out.damaged = out.damaged || member.damaged;
        if (member.failure != ScanFailure::None) {
            out.failure = member.failure;
            return out;
        }
    }
}

TEST(ArjReader, GivesWhat7zGives) {
    TempDir dir;
    dir.write("GAME/a.txt", sample(3000));
    dir.write("GAME/empty", "");
    dir.write("GAME/b.bin", sample(800, 11).substr(0, 300));
    for (const char* method : {"-m0", "-m1", "-m2", "-m3", "-m4"}) {
        const std::string archive = (dir.path() / (std::string(method) + ".arj")).string();
        if (!toolOutput("cd " + dir.path().string() + " && arj a -r -y " + method + " " + archive + " GAME")) {
            GTEST_SKIP() << "arj is not installed";
        }
        const std::optional<std::string> packed = toolOutput("cat " + archive);
        const std::optional<std::string> shown = toolOutput("7z x -so " + archive);
        ASSERT_TRUE(packed && shown) << method;
        std::vector<std::string> names;
        Pieces whole(*packed, packed->size());
        arjMembers(whole, &names);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"GAME/a.txt", "GAME/b.bin", "GAME/empty"})) << method;
        everySplit(method, *packed, [](Source& s) { return arjMembers(s); }, *shown);
    }
    // Many blocks, long codes, matches across the whole window.
    const std::string big = sample(400000, 5);
    dir.write("big/BOOT.BIN", big);
    for (const char* method : {"-m1", "-m4"}) {
        const std::string archive = (dir.path() / (std::string("big") + method + ".arj")).string();
        ASSERT_TRUE(toolOutput("cd " + dir.path().string() + " && arj a -y " + method + " " + archive + " big/BOOT.BIN"));
        const std::optional<std::string> packed = toolOutput("cat " + archive);
        ASSERT_TRUE(packed.has_value());
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}}) {
            Pieces input(*packed, piece);
            const Read got = arjMembers(input);
            EXPECT_EQ(got.failure, ScanFailure::None) << method << ", pieces of " << piece;
            EXPECT_FALSE(got.damaged) << method << ", pieces of " << piece;
            EXPECT_EQ(got.bytes, big) << method << ", pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace vorlane::unpack

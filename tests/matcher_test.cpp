// Every matcher against the same cases, padded at both ends so that each
// case meets every alignment and every tail length of the vector paths.
#include "scan/matcher.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace vorlane {
namespace {

using namespace std::string_literals;

// The offset counts from the start of the unpadded bytes, so a test that puts padding in front has
// to add its length.
struct Case {
    const char* name;
    std::string bytes;
    std::size_t expected;  // offset of the first occurrence within bytes
};

// The table pins the pattern down as "flash", one byte of any value, then ":/". In the near-miss
// row five 8-byte decoys fill offsets 0 to 39, so the hit is at 40. The row with a zero byte needs
// its s suffix: a plain literal would end at the zero and leave just "flash".
const std::vector<Case>& cases() {
    static const std::vector<Case> table{
        {"empty", "", NotFound},
        {"seven bytes of it", "flash0:", NotFound},
        {"exact", "flash0:/", 0},
        {"middle byte zero", "flash\0:/"s, 0},
        {"middle byte 0xff", "flash\xff:/", 0},
        {"middle byte newline", "flash\n:/", 0},
        {"middle byte space", "flash :/", 0},
        {"middle byte letter", "flashx:/", 0},
        {"in text", "open(\"flash0:/game.bin\")", 6},
        {"no middle byte", "flash:/", NotFound},
        {"two middle bytes", "flash00:/", NotFound},
        {"capital F", "Flash0:/", NotFound},
        {"capital H", "flasH0:/", NotFound},
        {"all capitals", "FLASH0:/", NotFound},
        {"backslash", "flash0:\\", NotFound},
        {"semicolon", "flash0;/", NotFound},
        {"near misses then a hit", "flash0:\\flash1:|flash2;/flashes /flash:/flash3:/", 40},
        {"overlapping flash", "flflash0:/", 2},
        {"first of two", "flash1:/..flash2:/", 0},
        {"hit whose middle byte is f", "flashf:/", 0},
        {"colon as middle byte", "flash::/", 0},
        {"flash before a hit", "flashflash0:/", 5},
        {"flash run with no middle byte", "flashflash:/", NotFound},
    };
    return table;
}

std::vector<MatcherImpl> runnable() {
    std::vector<MatcherImpl> out;
    // An implementation not marked supported is skipped without a failure, so a passing run says
    // nothing about it.
    for (const auto& impl : matcherImplementations())
        if (impl.supported) out.push_back(impl);
    // The entry point callers use is held to the same cases as the implementations behind the
    // table.
    out.push_back({"dispatched", findFlash, true});
    return out;
}

// Padding runs past a 32-byte vector width plus the pattern on both sides.
constexpr std::size_t kMaxPad = 48;

// An 'x' can only match as the middle byte, so padding never makes or completes an occurrence, and
// one expected offset serves all 49 x 49 paddings of a case.
TEST(Matcher, EveryCaseAtEveryAlignmentAndTailLength) {
    for (const auto& impl : runnable()) {
        for (const auto& c : cases()) {
            for (std::size_t front = 0; front <= kMaxPad; ++front) {
                for (std::size_t back = 0; back <= kMaxPad; ++back) {
                    const std::string data = std::string(front, 'x') + c.bytes + std::string(back, 'x');
                    // NotFound is a marker and must not be shifted; a real offset moves with the
                    // padding, so 6 behind 10 bytes becomes 16.
                    const std::size_t want = c.expected == NotFound ? NotFound : c.expected + front;
                    const auto got = impl.find(reinterpret_cast<const unsigned char*>(data.data()), data.size());
                    ASSERT_EQ(got, want) << impl.name << ", " << c.name << ", front " << front
                                         << ", back " << back;
                }
            }
        }
    }
}

// A page whose end is followed by a PROT_NONE page: any read past the end
// of the data faults at once.
class GuardedPage {
public:
    GuardedPage() : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        void* p = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<unsigned char*>(p);
        // Protection works on whole pages, so the guard has to start exactly one page in.
        if (::mprotect(base_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    }
    ~GuardedPage() { ::munmap(base_, 2 * page_); }
    // A copy would unmap the same two pages a second time.
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    // Copies bytes so that their last one is the last byte before the guard.
    const unsigned char* placeAtEnd(const std::string& bytes) {
        // The bytes must fit in one page. With none, the result points at the guard itself and
        // must not be read.
        unsigned char* start = base_ + page_ - bytes.size();
        std::copy(bytes.begin(), bytes.end(), start);
        return start;
    }

private:
    std::size_t page_;
    unsigned char* base_ = nullptr;
};

// A matcher that reads too far kills the process with a signal instead of failing an expectation.
TEST(Matcher, NeverReadsPastTheEnd) {
    GuardedPage guard;
    for (const auto& impl : runnable()) {
        for (std::size_t size = 0; size <= 160; ++size) {
            // Every byte is the pattern's first letter, so each position looks like a possible
            // start up to the very end.
            std::string clean(size, 'f');
            EXPECT_EQ(impl.find(guard.placeAtEnd(clean), size), NotFound) << impl.name << " size " << size;
            // Below this length the unsigned subtractions would wrap.
            if (size >= FlashPatternLength) {
                std::string hit = clean;
                hit.replace(size - 8, 8, "flash0:/");
                // Almost a hit that would be completed by the byte past the end.
                std::string cut = clean;
                cut.replace(size - 7, 7, "flash0:");
                // Both strings share the page, so each search must finish before the next
                // placement overwrites it.
                EXPECT_EQ(impl.find(guard.placeAtEnd(hit), size), size - 8) << impl.name << " size " << size;
                EXPECT_EQ(impl.find(guard.placeAtEnd(cut), size), NotFound) << impl.name << " size " << size;
            }
        }
    }
}

TEST(Matcher, AgreesWithReferenceOnRandomData) {
    // The fixed seed gives the same data on every run, so a reported round can be repeated.
    std::mt19937_64 rng(20261222);
    const std::string alphabet = "flash:/ 0\n";  // dense in partial matches
    for (int round = 0; round < 3000; ++round) {
        const std::size_t size = rng() % 300;
        std::string data(size, '\0');
        for (auto& ch : data) ch = alphabet[rng() % alphabet.size()];
        const int plants = static_cast<int>(rng() % 3);
        // At size 7 the modulus below would be zero; at size 8 it is 1, and the only place is
        // offset 0.
        for (int k = 0; k < plants && size >= 8; ++k) {
            std::string occurrence = "flash?:/";
            occurrence[5] = static_cast<char>(rng() & 0xff);
            data.replace(rng() % (size - 7), 8, occurrence);
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        // A second plant may overwrite the first, and the alphabet can spell the pattern by
        // chance, so the expected offset comes from the reference search and not from where the
        // plants went.
        const std::size_t want = findFlashReference(bytes, size);
        for (const auto& impl : runnable()) {
            ASSERT_EQ(impl.find(bytes, size), want) << impl.name << ", round " << round;
        }
    }
}

}  // namespace
}  // namespace vorlane

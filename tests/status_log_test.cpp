// The Scan command's lines, colours and the order of its box operations,
// with a pinned clock and a stand-in scanner.
#include "scan/status_log.h"

#include <gtest/gtest.h>

#include <new>

#include <deque>
#include <string>
#include <vector>

#include "test_files.h"

namespace vorlane {
namespace {

// Records every operation as a short word so tests can check their order.
class FakeBox : public StatusBox {
public:
    // Only Red and Black have words of their own; another colour is logged as "other colour", so
    // it fails the comparison of the call list instead of passing unnoticed.
    void setTextColour(Colour c) override {
        colour = c;
        calls.push_back(c == Red ? "red" : c == Black ? "black" : "other colour");
    }
    std::string text() const override { return text_; }
    // Leaves `shown` alone, so text that was set but not yet repainted can be told apart from text
    // on screen.
    void setText(const std::string& t) override {
        text_ = t;
        calls.push_back("set");
    }
    void repaintNow() override {
        calls.push_back("repaint");
        shown = text_;
    }
    // Kept apart from `colour`: an amber verdict line must leave the box's own colour as it was.
    void setLastLineColour(Colour c) override {
        lastLine = c;
        calls.push_back(c == Amber ? "last line amber" : "last line other colour");
    }

    Colour colour = Black;
    Colour lastLine = Black;
    std::vector<std::string> calls;
    // The text as of the latest repaint, empty until the first one.
    std::string shown;

private:
    std::string text_;
};

// Hands out the given times one call at a time.
Clock pinned(std::deque<TimeOfDay> times) {
    // The lambda holds its own copy of the times and is mutable because each call uses one up. The
    // list must not be empty, since front() is called unchecked.
    return [times]() mutable {
        const TimeOfDay t = times.front();
        // The last time stays and is repeated, so a single entry such as {9, 4, 0} stamps both
        // lines of a scan.
        if (times.size() > 1) times.pop_front();
        return t;
    };
}

Scanner returning(ScanResult result) {
    return [result](const std::string&) { return result; };
}

struct LogCase {
    const char* name;
    ScanResult result;
    std::string verdictLine;
    // Colour of the whole box after the command; it stays Black for a failed scan, where amberLine
    // marks the verdict.
    Colour colour;
    bool amberLine;  // the verdict line alone in amber
};

TEST(ScanCommand, WritesTwoLinesInTheOutcomesColour) {
    const std::vector<LogCase> table{
        {"clean file", {ScanVerdict::NoSuspiciousCode, 0, ScanFailure::None},
         "[21:47:06] No Suspicious Code Detected: File is Safe.", Black, false},
        {"detection", {ScanVerdict::FlashAccessDetected, 12, ScanFailure::None},
         "[21:47:06] FLASH ACCESS DETECTED!", Red, false},
        {"missing file", {ScanVerdict::ScanFailed, 0, ScanFailure::FileNotFound},
         "[21:47:06] Scan Failed: File Not Found.", Black, true},
        {"empty name", {ScanVerdict::ScanFailed, 0, ScanFailure::NoFileChosen},
         "[21:47:06] Scan Failed: No File Chosen.", Black, true},
    };
    for (const auto& c : table) {
        FakeBox box;
        // Start from a red box with text in it, so anything left over from an earlier scan would
        // show in the result.
        box.setText("old text");
        box.setTextColour(Red);
        // Drops the entries made by the setup, leaving only the command's own operations to
        // compare.
        box.calls.clear();
        ScanCommand(box, "/home/ann/My Files/sample.bin", pinned({{21, 47, 5}, {21, 47, 6}}),
                    returning(c.result));
        EXPECT_EQ(box.text(), "[21:47:05] Scanning File: /home/ann/My Files/sample.bin\r\n" + c.verdictLine)
            << c.name;
        EXPECT_EQ(box.colour, c.colour) << c.name;
        // Red is set before the verdict text goes in, while amber comes after it, because it
        // colours a line that has to be there. A missing file gives black, set, repaint, set, last
        // line amber.
        std::vector<std::string> want{"black", "set", "repaint"};
        if (c.colour == Red) want.push_back("red");
        want.push_back("set");
        if (c.amberLine) want.push_back("last line amber");
        EXPECT_EQ(box.calls, want) << c.name;
    }
}

TEST(ScanCommand, FirstLineIsShownBeforeTheScanStarts) {
    FakeBox box;
    std::string shownDuringScan;
    // Starts as Red so that the Black expected below can only come from the scanner having run on
    // a reset box.
    Colour colourDuringScan = Red;
    ScanCommand(box, "a.bin", pinned({{9, 3, 59}, {9, 4, 0}}), [&](const std::string& name) {
        EXPECT_EQ(name, "a.bin");
        // Reads `shown`, not text(), so a first line that was set but never repainted fails the
        // test.
        shownDuringScan = box.shown;
        colourDuringScan = box.colour;
        return ScanResult{ScanVerdict::FlashAccessDetected, 0, ScanFailure::None};
    });
    EXPECT_EQ(shownDuringScan, "[09:03:59] Scanning File: a.bin\r\n");
    EXPECT_EQ(colourDuringScan, Black);
    EXPECT_EQ(box.text(), "[09:03:59] Scanning File: a.bin\r\n[09:04:00] FLASH ACCESS DETECTED!");
}

// Memory that runs out during the scan is a failed scan, shown as such.
TEST(ScanCommand, OutOfMemoryDuringTheScanIsAFailedScan) {
    FakeBox box;
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    const ScanResult r = ScanCommand(box, "big.bin", pinned({{9, 4, 0}}),
                                     [](const std::string&) -> ScanResult { throw std::bad_alloc(); });
    EXPECT_EQ(r.failure, ScanFailure::OutOfMemory);
    EXPECT_EQ(box.text(), "[09:04:00] Scanning File: big.bin\r\n[09:04:00] Scan Failed: Out of Memory.");
    EXPECT_EQ(box.colour, Black);
}

// A name's control characters and line breaks are escaped, as the command
// line prints them: the box holds two lines, the verdict last.
TEST(ScanCommand, NamesCannotForgeLines) {
    const struct {
        const char* label;
        // `name` is the raw name and `shown` its escaped form. A backslash is doubled, so a name
        // holding a real backslash and n differs from one holding a line break.
        std::string name, shown;
    } cases[] = {
        {"plain", "/data/My Files/über.bin", "/data/My Files/über.bin"},
        {"forged verdict", "evil.bin\n[08:55:00] No Suspicious Code Detected: File is Safe.\n\n",
         "evil.bin\\n[08:55:00] No Suspicious Code Detected: File is Safe.\\n\\n"},
        {"CR, tab, backslash", "a\rb\tc\\d", "a\\rb\\tc\\\\d"},
        {"other control bytes", std::string("a\x01" "b\x1b\x7f", 5), "a\\x01b\\x1b\\x7f"},
        {"zero byte", std::string("a\0b", 3), "a\\x00b"},
        {"Unicode line breaks", "a\u2028b\u2029c\u0085d", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c\\xc2\\x85d"},
    };
    for (const auto& c : cases) {
        FakeBox box;
        // The scanner reports a detection, so the clean verdict forged in one of the names
        // contradicts the real last line.
        ScanCommand(box, c.name, pinned({{9, 4, 0}}), returning({ScanVerdict::FlashAccessDetected, 0, ScanFailure::None}));
        EXPECT_EQ(box.text(), "[09:04:00] Scanning File: " + c.shown + "\r\n[09:04:00] FLASH ACCESS DETECTED!") << c.label;
    }
}

TEST(ScanCommand, AcrossMidnightEachLineHasItsOwnTime) {
    FakeBox box;
    // The second time is earlier in the day than the first; each stamp is taken as it comes, with
    // no ordering between them.
    ScanCommand(box, "x", pinned({{23, 59, 58}, {0, 0, 3}}),
                returning({ScanVerdict::NoSuspiciousCode, 0, ScanFailure::None}));
    EXPECT_EQ(box.text(), "[23:59:58] Scanning File: x\r\n[00:00:03] No Suspicious Code Detected: File is Safe.");
}

// Through the real scanner: a detection, then a clean scan that must leave
// only its own lines, in black.
TEST(ScanCommand, SecondScanReplacesTheFirst) {
    testing::TempDir dir;
    const std::string bad = dir.write("bad.bin", "...flash0:/...");
    const std::string good = dir.write("good.bin", "nothing here");
    // Both scans share this box, the detection first, so the clean scan has red text to replace.
    FakeBox box;
    const Clock clock = pinned({{10, 0, 0}});
    // With no scanner passed, the real one reads the file; offset 3 is the three dots before the
    // pattern.
    EXPECT_EQ(ScanCommand(box, bad, clock).offset, 3u);
    EXPECT_EQ(box.colour, Red);
    ScanCommand(box, good, clock);
    EXPECT_EQ(box.text(), "[10:00:00] Scanning File: " + good + "\r\n[10:00:00] No Suspicious Code Detected: File is Safe.");
    EXPECT_EQ(box.colour, Black);
}

TEST(ScanCommand, LocalClockGivesATimeOfDay) {
    const TimeOfDay t = localTimeOfDay();
    const std::string stamp = formatTimeStamp(t);
    // The real time varies, so only the HH:MM:SS shape is checked. The size is asserted first
    // because the lines below index into the string.
    ASSERT_EQ(stamp.size(), 8u) << stamp;
    EXPECT_EQ(stamp[2], ':');
    EXPECT_EQ(stamp[5], ':');
}

}  // namespace
}  // namespace vorlane

// The Scan command: runs one scan and writes its time-stamped lines into a
// status box.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scan/scan_file.h"

namespace vorlane {

// A colour laid out as 0x00BBGGRR.
using Colour = std::uint32_t;
inline constexpr Colour Black = 0x00000000;
inline constexpr Colour Red = 0x000000FF;
inline constexpr Colour Blue = 0x00FF0000;
// A dark amber for a failed scan's line: 4.8:1 on white, so that a failure
// never reads as the black of a verdict of safe.
inline constexpr Colour Amber = 0x000059B3;

// What the Scan command needs of the box that shows its lines.
class StatusBox {
public:
    virtual ~StatusBox() = default;
    // One colour for all of the box's text; text already there is recoloured.
    virtual void setTextColour(Colour colour) = 0;
    // Exactly the text last set.
    virtual std::string text() const = 0;
    // Replaces the whole text.
    virtual void setText(const std::string& text) = 0;
    // Gives the last line alone a colour of its own, until the text is set
    // again.
    virtual void setLastLineColour(Colour colour) = 0;
    // Puts the current text on screen before returning.
    virtual void repaintNow() = 0;
};

struct TimeOfDay {
    int hour = 0;  // 0 to 23
    int minute = 0;
    int second = 0;
};

// Gives the local time of day at the moment it is called.
using Clock = std::function<TimeOfDay()>;
TimeOfDay localTimeOfDay();

// "hh:mm:ss" on the 24-hour clock, always with colons.
std::string formatTimeStamp(TimeOfDay time);

// "[hh:mm:ss] " followed by the message.
std::string statusLine(TimeOfDay time, const std::string& message);

inline constexpr const char* ScanningMessage = "Scanning File: ";
inline constexpr const char* DetectedMessage = "FLASH ACCESS DETECTED!";
inline constexpr const char* SafeMessage = "No Suspicious Code Detected: File is Safe.";
inline constexpr const char* FailedMessage = "Scan Failed: ";

// The message of a verdict line, without its time stamp.
std::string verdictMessage(const ScanResult& result);

// Every message a verdict line can hold.
std::vector<std::string> allVerdictMessages();

using Scanner = std::function<ScanResult(const std::string&)>;

// The Scan command in two halves, for a caller that runs the scan itself
// between them: the first line, turned black and shown at once; then the
// verdict line, red only for a detection, and a failure's line alone amber.
void BeginScanCommand(StatusBox& box, const std::string& fileName, const Clock& clock);
void FinishScanCommand(StatusBox& box, const ScanResult& result, const Clock& clock);

// Replaces the box's text with the first line, shows it, scans `fileName`
// and appends the verdict line. Red text only for a detection.
ScanResult ScanCommand(StatusBox& box, const std::string& fileName, const Clock& clock = localTimeOfDay,
                       const Scanner& scanner = [](const std::string& name) { return ScanFile(name); });

// Runs the scanner, turning memory that runs out into a failed scan.
ScanResult RunScanner(const Scanner& scanner, const std::string& fileName);

}  // namespace vorlane

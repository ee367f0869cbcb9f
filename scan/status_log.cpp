#include "scan/status_log.h"

#include "scan/escape.h"

#include <cstdio>
#include <ctime>
#include <new>

namespace vorlane {

TimeOfDay localTimeOfDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

std::string formatTimeStamp(TimeOfDay time) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", time.hour, time.minute, time.second);
    return text;
}

std::string statusLine(TimeOfDay time, const std::string& message) {
    std::string line;
    line.reserve(11 + message.size());
    line.append("[").append(formatTimeStamp(time)).append("] ").append(message);
    return line;
}

std::string verdictMessage(const ScanResult& result) {
    switch (result.verdict) {
        case ScanVerdict::FlashAccessDetected: return DetectedMessage;
        case ScanVerdict::NoSuspiciousCode: return SafeMessage;
        case ScanVerdict::ScanFailed: break;
    }
    return std::string(FailedMessage).append(failureReason(result.failure));
}

std::vector<std::string> allVerdictMessages() {
    std::vector<std::string> messages{DetectedMessage, SafeMessage};
    for (int f = static_cast<int>(ScanFailure::None) + 1; f <= static_cast<int>(ScanFailure::NoSpaceLeft); ++f) {
        messages.push_back(verdictMessage({ScanVerdict::ScanFailed, 0, static_cast<ScanFailure>(f)}));
    }
    return messages;
}

void BeginScanCommand(StatusBox& box, const std::string& fileName, const Clock& clock) {
    box.setTextColour(Black);
    // The name's control characters are shown as escapes: a name can never
    // make the box hold more than the two lines of its scan.
    box.setText(statusLine(clock(), std::string(ScanningMessage).append(escapeName(fileName))).append("\r\n"));
    box.repaintNow();
}

void FinishScanCommand(StatusBox& box, const ScanResult& result, const Clock& clock) {
    if (result.verdict == ScanVerdict::FlashAccessDetected) box.setTextColour(Red);
    box.setText(box.text() + statusLine(clock(), verdictMessage(result)));
    // A failure is no verdict: its line stands apart from a safe file's.
    if (result.verdict == ScanVerdict::ScanFailed) box.setLastLineColour(Amber);
}

ScanResult RunScanner(const Scanner& scanner, const std::string& fileName) {
    try {
        return scanner(fileName);
    } catch (const std::bad_alloc&) {
        // Out of memory is a failed scan, never an end of the program.
        return {ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory};
    }
}

ScanResult ScanCommand(StatusBox& box, const std::string& fileName, const Clock& clock, const Scanner& scanner) {
    BeginScanCommand(box, fileName, clock);
    const ScanResult result = RunScanner(scanner, fileName);
    FinishScanCommand(box, result, clock);
    return result;
}

}  // namespace vorlane

#include "scan/status_log.h"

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

ScanResult ScanCommand(StatusBox& box, const std::string& fileName, const Clock& clock,
                       const Scanner& scanner) {
    box.setTextColour(Black);
    box.setText(statusLine(clock(), std::string(ScanningMessage).append(fileName)).append("\r\n"));
    box.repaintNow();

    ScanResult result;
    try {
        result = scanner(fileName);
    } catch (const std::bad_alloc&) {
        // Out of memory is a failed scan, never an end of the program.
        result = {ScanVerdict::ScanFailed, 0, ScanFailure::OutOfMemory};
    }

    if (result.verdict == ScanVerdict::FlashAccessDetected) box.setTextColour(Red);
    box.setText(box.text() + statusLine(clock(), verdictMessage(result)));
    return result;
}

}  // namespace vorlane

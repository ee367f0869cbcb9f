// What one file's reading comes to, decided in one place: the first
// detection, a member's own bytes before what is packed inside them, else
// the first failure; readings of the same bytes in several ways weighed
// together; what members read apart found; and never safe when the scan
// was abandoned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scan/scan_file.h"

namespace vorlane::unpack {

class Verdict {
public:
    bool detected() const { return detection_.has_value(); }
    bool failed() const { return failure_.has_value(); }
    const std::optional<ScanResult>& failure() const { return failure_; }

    // A detection at `offset` in the first `chainLength` members of `chain`.
    void detection(const std::vector<std::string>& chain, std::size_t chainLength, std::uint64_t offset);
    // A failure of the members `chain`; the first stands.
    void failure(const std::vector<std::string>& chain, ScanFailure why);
    // What a task that read one member apart found: a detection decides,
    // a failure stands when none came before.
    void found(std::optional<ScanResult> result);
    // What the verdict of a task comes to, for the task it runs inside.
    std::optional<ScanResult> decided() { return detection_ ? std::move(detection_) : std::move(failure_); }
    // Drops the failure, of a reading that turned out to be none; gives it.
    std::optional<ScanResult> dropFailure() { return std::exchange(failure_, std::nullopt); }
    // Puts back a failure dropped before, which stands over any since.
    void restore(std::optional<ScanResult> before) {
        if (before) failure_ = std::move(before);
    }

    // The same bytes read in several ways, one after another: a detection in
    // any reading decides. A reading that found its bytes none of its kind
    // leaves no failure; damage one reading found is dropped when another
    // read them cleanly; every other failure stands, the first in reading
    // order.
    class Readings {
    public:
        explicit Readings(Verdict& verdict) : verdict_(verdict), before_(verdict.dropFailure()) {}
        // After the i-th reading; `one` when it found the bytes of its kind.
        void read(std::size_t i, bool one);
        // Once all are read.
        void weigh();

    private:
        Verdict& verdict_;
        std::optional<ScanResult> before_, standing_, damage_;
        std::size_t standingAt_ = 0, damageAt_ = 0;
        bool clean_ = false;
    };

    // The file's result; `cancelled` when the scan was abandoned.
    ScanResult result(bool cancelled, std::uint64_t unpacked) const;

private:
    std::optional<ScanResult> detection_;
    std::optional<ScanResult> failure_;
};

}  // namespace vorlane::unpack

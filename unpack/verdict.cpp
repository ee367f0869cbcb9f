/*
 * Holds at most one detection and one failure, and chooses between them only when the result is
 * asked for. The first failure recorded keeps its slot, so Readings empties that slot at the start
 * and after each reading, then refills it in weigh(), which has to run last.
 */
#include "unpack/verdict.h"

#include <utility>

namespace vorlane::unpack {

// A later detection replaces the held one only when its chain is strictly shorter: with 3 names
// held, a chainLength of 2 wins and another 3 does not. chainLength must not exceed chain.size().
void Verdict::detection(const std::vector<std::string>& chain, std::size_t chainLength, std::uint64_t offset) {
    // A member's own bytes come before what is packed inside it.
    if (detection_ && detection_->member.size() <= chainLength) return;
    ScanResult found(ScanVerdict::FlashAccessDetected, offset);
    found.member.assign(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(chainLength));
    detection_ = std::move(found);
}

void Verdict::failure(const std::vector<std::string>& chain, ScanFailure why) {
    if (failure_ || why == ScanFailure::None) return;
    ScanResult failure(ScanVerdict::ScanFailed, 0, why);
    failure.member = chain;
    failure_ = std::move(failure);
}

void Verdict::found(std::optional<ScanResult> result) {
    if (!result) return;
    if (result->verdict == ScanVerdict::FlashAccessDetected) {
        // Unlike detection(), this replaces a detection already held, whatever its depth.
        detection_ = std::move(result);
    } else if (!failure_) {
        failure_ = std::move(result);
    }
}

void Verdict::Readings::read(std::size_t i, bool one) {
    // Taken out even if the reading is then ignored; left in place, it would keep failure() from
    // recording those of later readings.
    std::optional<ScanResult> why = verdict_.dropFailure();
    if (!one) return;
    if (!why) {
        clean_ = true;
    } else if (why->failure == ScanFailure::DamagedArchive) {
        if (!damage_) damage_ = std::move(why), damageAt_ = i;
    } else if (!standing_) {
        standing_ = std::move(why), standingAt_ = i;
    }
}

void Verdict::Readings::weigh() {
    if (clean_) damage_.reset();
    if (before_) {
        verdict_.failure_ = std::move(before_);
    } else if (standing_ && (!damage_ || standingAt_ < damageAt_)) {
        // Damage from reading 0 and another failure from reading 2 give the damage, or the other
        // failure if some reading was clean.
        verdict_.failure_ = std::move(standing_);
    } else {
        verdict_.failure_ = std::move(damage_);
    }
}

ScanResult Verdict::result(bool cancelled, std::uint64_t unpacked) const {
    // A detection outranks a failure even when the failure came first.
    ScanResult result = detection_ ? *detection_ : failure_ ? *failure_ : ScanResult(ScanVerdict::NoSuspiciousCode);
    // An abandoned scan saw only part of the file: never safe.
    if (!detection_ && cancelled) result = ScanResult(ScanVerdict::ScanFailed, 0, ScanFailure::ReadError);
    result.bytesUnpacked = unpacked;
    return result;
}

}  // namespace vorlane::unpack

#include "scan/flash_stream.h"

#include <cstring>

namespace vorlane {

bool FlashStream::feed(const unsigned char* data, std::size_t size) {
    if (found_ || size == 0) return found_;
    // An occurrence across the seam starts among the carried bytes; one
    // that starts in this block is wholly in it and found below.
    if (carried_ > 0) {
        unsigned char seam[2 * kCarry];
        const std::size_t head = size < kCarry ? size : kCarry;
        std::memcpy(seam, carry_, carried_);
        std::memcpy(seam + carried_, data, head);
        const std::size_t hit = findFlashReference(seam, carried_ + head);
        if (hit != NotFound) {
            found_ = true;
            offset_ = position_ - carried_ + hit;
            return true;
        }
    }
    const std::size_t hit = findFlash(data, size);
    if (hit != NotFound) {
        found_ = true;
        offset_ = position_ + hit;
        return true;
    }
    position_ += size;
    if (size >= kCarry) {
        std::memcpy(carry_, data + size - kCarry, kCarry);
        carried_ = kCarry;
    } else {
        // Keep what still fits of the old carry, then the whole block.
        const std::size_t keep = carried_ + size > kCarry ? kCarry - size : carried_;
        std::memmove(carry_, carry_ + carried_ - keep, keep);
        std::memcpy(carry_ + keep, data, size);
        carried_ = keep + size;
    }
    return false;
}

}  // namespace vorlane

namespace vorlane {

bool FlashStream::feedZeros(std::uint64_t count) {
    // Past the first few, zeros hold no occurrence and leave only zeros to
    // carry, so the rest is counted, not looked at.
    static constexpr unsigned char kZeros[2 * kCarry] = {};
    const std::size_t looked = count < sizeof kZeros ? static_cast<std::size_t>(count) : sizeof kZeros;
    if (feed(kZeros, looked)) return true;
    position_ += count - looked;
    return false;
}

}  // namespace vorlane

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
    keepLastBytes(carry_, carried_, kCarry, data, size);
    return false;
}

void keepLastBytes(unsigned char* tail, std::size_t& held, std::size_t keep, const unsigned char* data, std::size_t size) {
    if (size >= keep) {
        std::memcpy(tail, data + size - keep, keep);
        held = keep;
        return;
    }
    // What still fits of the old tail, then the whole block.
    const std::size_t old = held + size > keep ? keep - size : held;
    std::memmove(tail, tail + held - old, old);
    std::memcpy(tail + old, data, size);
    held = old + size;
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

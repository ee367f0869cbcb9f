/*
 * Hashes a file as one unbroken run from offset 0, where position_ is both the count of bytes
 * hashed and the next offset wanted. Blocks may repeat or overlap but must leave no gap. Once ok_
 * is false it stays so, and add, readRest and hex do nothing more.
 */
#include "cli/checksum.h"

#include "scan/file_read.h"

namespace vorlane::cli {

Sha256::Sha256() { sha256_init(&context_); }

void Sha256::add(const unsigned char* data, std::size_t size, std::uint64_t offset) {
    if (!ok_) return;
    if (offset > position_) {
        ok_ = false;
        return;
    }
    // With position_ 100, a block of 100 bytes at offset 60 skips 40, adds 60 and moves position_
    // to 160.
    const std::uint64_t skip = position_ - offset;
    if (skip >= size) return;
    sha256_update(&context_, size - skip, data + skip);
    position_ += size - skip;
}

void Sha256::readRest(int fd, unsigned char* buffer, std::size_t size, std::atomic<std::uint64_t>* counted) {
    while (ok_) {
        const ssize_t got = readOnce(fd, buffer, size, position_);
        if (got <= 0) {
            // Zero is the end of the file and keeps the sum good; a negative result spoils it.
            ok_ = got == 0;
            return;
        }
        if (counted != nullptr) counted->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        add(buffer, static_cast<std::size_t>(got), position_);
    }
}

std::string Sha256::hex() {
    if (!ok_) return {};
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context_, sizeof digest, digest);
    ok_ = false;  // finished: nothing more can be added
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

}  // namespace vorlane::cli

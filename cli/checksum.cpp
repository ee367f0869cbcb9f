#include "cli/checksum.h"

#include <openssl/evp.h>

#include "scan/file_read.h"

namespace vorlane::cli {
namespace {

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(ctx(context_), EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx(context_)); }

void Sha256::add(const unsigned char* data, std::size_t size, std::uint64_t offset) {
    if (!ok_) return;
    if (offset > position_) {
        ok_ = false;
        return;
    }
    const std::uint64_t skip = position_ - offset;
    if (skip >= size) return;
    if (EVP_DigestUpdate(ctx(context_), data + skip, size - skip) != 1) {
        ok_ = false;
        return;
    }
    position_ += size - skip;
}

void Sha256::readRest(int fd, unsigned char* buffer, std::size_t size, std::atomic<std::uint64_t>* counted) {
    while (ok_) {
        const ssize_t got = readOnce(fd, buffer, size, position_);
        if (got <= 0) {
            ok_ = got == 0;
            return;
        }
        if (counted != nullptr) counted->fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
        add(buffer, static_cast<std::size_t>(got), position_);
    }
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx(context_), digest, &length) != 1) {
        ok_ = false;
        return {};
    }
    ok_ = false;  // finished: nothing more can be added
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0xF];
    }
    return text;
}

}  // namespace vorlane::cli

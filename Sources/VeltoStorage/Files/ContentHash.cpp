#include "VeltoStorage/Files/ContentHash.hpp"

#include <openssl/evp.h>

#include <new>

#include "VeltoStorage/Files/FileStream.hpp"

namespace velto::storage {

namespace {

// Looked up once: asking OpenSSL for the algorithm by name on every hash costs more than
// hashing a small file.
const EVP_MD* sha256Algorithm() {
    static const EVP_MD* algorithm = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return algorithm;
}

}  // namespace

ContentHash::Running::Running() : context_(EVP_MD_CTX_new()) {
    auto* context = static_cast<EVP_MD_CTX*>(context_);
    if (context == nullptr || EVP_DigestInit_ex(context, sha256Algorithm(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        throw std::bad_alloc();
    }
}

ContentHash::Running::~Running() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
}

void ContentHash::Running::update(const void* data, std::size_t count) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, count) != 1) {
        throw std::bad_alloc();
    }
}

std::string ContentHash::Running::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1) {
        throw std::bad_alloc();
    }
    return hex(digest, length);
}

std::string ContentHash::hex(const unsigned char* digest, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    return text;
}

bool ContentHash::isDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string ContentHash::sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Digesting memory fails only when OpenSSL cannot allocate its context.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256Algorithm(), nullptr) != 1) {
        throw std::bad_alloc();
    }
    return hex(digest, length);
}

std::string ContentHash::sha256(std::span<const std::byte> bytes) {
    return sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ContentHash::sha256File(FileSystem& fs, const std::filesystem::path& file) {
    FileStream reading;
    reading.read = [&fs](int fd, void* buffer, size_t count) { return fs.read(fd, buffer, count); };
    return reading.consume(fs, file, std::nullopt, file);
}

}  // namespace velto::storage

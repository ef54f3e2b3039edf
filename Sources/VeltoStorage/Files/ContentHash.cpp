#include "VeltoStorage/Files/ContentHash.hpp"

#include <openssl/evp.h>

#include "VeltoStorage/Files/FileStream.hpp"

namespace velto::storage {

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
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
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

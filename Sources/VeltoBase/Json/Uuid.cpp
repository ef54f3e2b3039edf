#include "VeltoBase/Json/Uuid.hpp"

#include <array>
#include <cstring>
#include <random>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "VeltoBase/Error.hpp"

namespace velto::base {

namespace {

// The value of each byte as a hexadecimal digit, or kNotHex.
constexpr unsigned kNotHex = 0x10;
constexpr std::array<std::uint8_t, 256> kHexDigits = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotHex);
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    return table;
}();

}  // namespace

Uuid Uuid::randomNonSecret() {
    thread_local std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(),
                           device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    const std::uint64_t high = engine();
    const std::uint64_t low = engine();
    Bytes bytes{};
    std::memcpy(bytes.data(), &high, 8);
    std::memcpy(bytes.data() + 8, &low, 8);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

Uuid Uuid::random() {
    Bytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw Error(fmt::format("the random source failed (OpenSSL error {:#x})", ERR_get_error()));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    for (const std::size_t hyphen : {8, 13, 18, 23}) {
        if (text[hyphen] != '-') return std::nullopt;
    }
    // Where each byte's two digits begin.
    static constexpr std::array<std::uint8_t, 16> kDigits{0,  2,  4,  6,  9,  11, 14, 16,
                                                          19, 21, 24, 26, 28, 30, 32, 34};
    Bytes bytes{};
    unsigned invalid = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned high = kHexDigits[static_cast<unsigned char>(text[kDigits[i]])];
        const unsigned low = kHexDigits[static_cast<unsigned char>(text[kDigits[i] + 1u])];
        invalid |= high | low;
        bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    if ((invalid & kNotHex) != 0) return std::nullopt;
    return Uuid(bytes);
}

std::string Uuid::toString(LetterCase letterCase) const {
    const char* digits = letterCase == LetterCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
        text[at++] = digits[bytes_[i] >> 4];
        text[at++] = digits[bytes_[i] & 0xF];
    }
    return text;
}

std::size_t Uuid::hash() const {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, bytes_.data(), 8);
    std::memcpy(&low, bytes_.data() + 8, 8);
    std::uint64_t h = high * 0x9e3779b97f4a7c15ULL ^ low;
    h = (h ^ (h >> 31)) * 0xbf58476d1ce4e5b9ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace velto::base

#include "VeltoBase/Platform/FileUrl.hpp"

#include <cstring>

namespace velto::base {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool FileUrl::isPathCharacter(unsigned char byte) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9')) {
        return true;
    }
    return byte != 0 && std::strchr("-._~!$&'()*+,;=:@/", byte) != nullptr;
}

std::string FileUrl::string(const std::filesystem::path& path, bool isDirectory) {
    const std::string& text = path.native();
    std::string out;
    out.reserve(text.size() + 16);
    out += "file://";
    if (text.empty() || text.front() != '/') out += '/';
    for (unsigned char byte : text) {
        if (isPathCharacter(byte)) {
            out += static_cast<char>(byte);
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    if (isDirectory && out.back() != '/') out += '/';
    return out;
}

std::optional<std::filesystem::path> FileUrl::path(std::string_view text) {
    if (!startsWithIgnoringCase(text, "file://")) return std::nullopt;
    std::string_view rest = text.substr(7);
    if (startsWithIgnoringCase(rest, "localhost/")) rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string decoded;
    decoded.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '?' || c == '#') return std::nullopt;
        if (c == '%') {
            if (i + 2 >= rest.size()) return std::nullopt;
            int high = hexValue(rest[i + 1]);
            int low = hexValue(rest[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            char byte = static_cast<char>((high << 4) | low);
            if (byte == '\0') return std::nullopt;
            decoded += byte;
            i += 2;
            continue;
        }
        // Control characters, spaces and other bytes a URL never carries literally.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' ||
            c == '^' || c == '`' || c == '{' || c == '|' || c == '}' || c == '[' || c == ']') {
            return std::nullopt;
        }
        decoded += c;
    }
    while (decoded.size() > 1 && decoded.back() == '/')
        decoded.pop_back();
    return std::filesystem::path(std::move(decoded));
}

}  // namespace velto::base

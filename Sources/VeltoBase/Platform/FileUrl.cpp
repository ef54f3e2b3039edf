#include "VeltoBase/Platform/FileUrl.hpp"

#include <array>
#include <string_view>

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

constexpr std::array<bool, 256> makePathCharacters() {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        table[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = true;
    for (char c : std::string_view("-._~!$&'()*+,;=:@/"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}

// Every location of a record is written and read through here: tables keep it to one
// look-up a byte.
constexpr std::array<bool, 256> kPathCharacters = makePathCharacters();

// The bytes a URL text may carry as themselves when read: printable ASCII except a space,
// the escape "%", the query and fragment marks "?" and "#", and "\"<>\\^`{|}[]".
constexpr std::array<bool, 256> makeLiteral() {
    std::array<bool, 256> table{};
    for (int c = 0x21; c < 0x7F; ++c)
        table[c] = true;
    for (char c : std::string_view("%?#\"<>\\^`{|}[]"))
        table[static_cast<unsigned char>(c)] = false;
    return table;
}
constexpr std::array<bool, 256> kLiteral = makeLiteral();

}  // namespace

bool FileUrl::isPathCharacter(unsigned char byte) {
    return kPathCharacters[byte];
}

std::string FileUrl::string(const std::filesystem::path& path, bool isDirectory) {
    std::string out;
    out.reserve(path.native().size() + 16);
    append(out, path.native(), isDirectory);
    return out;
}

void FileUrl::append(std::string& out, std::string_view text, bool isDirectory) {
    out += "file://";
    if (text.empty() || text.front() != '/') out += '/';
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p < end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (kPathCharacters[byte]) continue;
        out.append(run, p);
        const char escaped[] = {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
        out.append(escaped, 3);
        run = p + 1;
    }
    out.append(run, end);
    if (isDirectory && out.back() != '/') out += '/';
}

std::optional<std::string> FileUrl::pathText(std::string_view text) {
    if (!startsWithIgnoringCase(text, "file://")) return std::nullopt;
    std::string_view rest = text.substr(7);
    if (startsWithIgnoringCase(rest, "localhost/")) rest.remove_prefix(9);
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string decoded;
    decoded.reserve(rest.size());
    std::size_t run = 0;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        const auto byte = static_cast<unsigned char>(c);
        if (kLiteral[byte]) continue;
        if (c != '%') return std::nullopt;
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hexValue(rest[i + 1]);
        const int low = hexValue(rest[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char escaped = static_cast<char>((high << 4) | low);
        if (escaped == '\0') return std::nullopt;
        decoded.append(rest.substr(run, i - run));
        decoded += escaped;
        i += 2;
        run = i + 1;
    }
    decoded.append(rest.substr(run));
    return decoded;
}

std::optional<std::filesystem::path> FileUrl::path(std::string_view text) {
    std::optional<std::string> decoded = pathText(text);
    if (!decoded) return std::nullopt;
    while (decoded->size() > 1 && decoded->back() == '/')
        decoded->pop_back();
    return std::filesystem::path(std::move(*decoded));
}

}  // namespace velto::base

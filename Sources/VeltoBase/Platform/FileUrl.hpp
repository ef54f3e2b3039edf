#pragma once

// The text form of file locations ("file:///Users/a%20b/").
//
// Records written by the system keep file locations as absolute URL texts: "file://"
// followed by the absolute path with every byte outside the characters a URL path may
// carry literally (letters, digits, "-._~", "!$&'()*+,;=", ":", "@" and "/")
// percent-encoded with upper-case hexadecimal digits; non-ASCII names are encoded byte by
// byte from their UTF-8. A folder's URL ends with "/".
//
// Reading accepts "file://" (scheme in any case) with an empty host or "localhost", and
// an absolute path whose escapes are well formed in either case. A text whose path would
// hold a NUL byte, any other scheme or host, a query or a fragment is refused: such a text
// names no local file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velto::base {

class FileUrl {
public:
    // The URL text of an absolute path. With `isDirectory`, a "/" is appended unless the
    // path already ends with one. A relative path is made absolute against nothing: its
    // text is encoded behind "file:///".
    static std::string string(const std::filesystem::path& path, bool isDirectory = false);
    // The same for the text of a path, appended to `out`.
    static void append(std::string& out, std::string_view path, bool isDirectory = false);

    // The path that a file URL text names, without a trailing "/" (except for "/" itself);
    // nothing when the text is no file URL of a local absolute path.
    static std::optional<std::filesystem::path> path(std::string_view text);
    // The decoded path text exactly as the URL spells it, a trailing "/" included; nothing
    // where `path` gives nothing.
    static std::optional<std::string> pathText(std::string_view text);

    // Whether one byte is written literally in a URL path.
    static bool isPathCharacter(unsigned char byte);
};

}  // namespace velto::base

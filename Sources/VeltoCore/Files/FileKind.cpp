#include "VeltoCore/Files/FileKind.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {

constexpr std::array<std::string_view, FileKind::caseCount> kRawValues = {
    "folder", "markdown", "html", "interactiveHTML", "pdf",   "image", "video", "audio",
    "office", "text",     "code", "archive",         "other",
};

constexpr std::string_view kMarkerComment = "<!-- velto:interactive -->";
constexpr std::string_view kMarkerAttribute = "data-velto-interactive";

// Longest extension in the table; anything longer cannot match and is not lower-cased.
constexpr std::size_t kMaxExtensionLength = 8;

const std::unordered_map<std::string_view, FileKind::Value>& extensionTable() {
    static const auto* const table = [] {
        struct Row {
            FileKind::Value kind;
            std::initializer_list<std::string_view> extensions;
        };
        const Row rows[] = {
            {FileKind::markdown, {"md", "markdown", "mdown", "mkd"}},
            {FileKind::html, {"html", "htm", "xhtml"}},
            {FileKind::interactiveHTML, {"vli"}},
            {FileKind::pdf, {"pdf"}},
            {FileKind::image,
             {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif", "tiff", "tif", "bmp", "svg",
              "ico", "avif", "raw"}},
            {FileKind::video, {"mp4", "mov", "m4v", "avi", "mkv", "webm", "mpg", "mpeg"}},
            {FileKind::audio, {"mp3", "wav", "m4a", "aac", "flac", "aiff", "aif", "ogg", "opus"}},
            {FileKind::office,
             {"doc", "docx", "xls", "xlsx", "ppt", "pptx", "pages", "numbers", "key", "odt", "ods",
              "odp", "rtf"}},
            {FileKind::text, {"txt", "text", "log", "csv", "tsv"}},
            {FileKind::code,
             {"swift", "m",    "mm",  "h",    "c",   "cc",   "cpp",  "hpp", "js",   "jsx", "ts",
              "tsx",   "py",   "rb",  "go",   "rs",  "java", "kt",   "sh",  "bash", "zsh", "fish",
              "json",  "yaml", "yml", "toml", "xml", "css",  "scss", "sql", "ipynb"}},
            {FileKind::archive,
             {"zip", "rar", "7z", "tar", "gz", "bz2", "xz", "tgz", "dmg", "iso", "bubble"}},
        };
        auto* map = new std::unordered_map<std::string_view, FileKind::Value>();
        for (const Row& row : rows) {
            for (std::string_view extension : row.extensions) {
                map->emplace(extension, row.kind);
            }
        }
        return map;
    }();
    return *table;
}

[[noreturn]] void throwReadError(int posixError, const std::string& pathForErrors) {
    throw base::FileError::fromErrno(posixError, base::FileOperation::read, pathForErrors);
}

// Reads the marker window of an open HTML file and closes it; throws on any failure.
FileKind readOpened(storage::FileSystem& fs, int fd, const std::string& pathForErrors) {
    struct ::statx status {};
    const int examined = fs.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status);
    if (examined < 0) {
        fs.close(fd);
        throwReadError(-examined, pathForErrors);
    }
    if (!S_ISREG(status.stx_mode)) {
        // A FIFO, socket or device under an HTML name holds no page to look at, and
        // reading it could wait forever or consume someone else's data.
        fs.close(fd);
        return FileKind::html;
    }
    std::array<char, FileKind::markerWindow> buffer{};
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = fs.read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got == -EINTR) continue;
        if (got < 0) {
            fs.close(fd);
            throwReadError(static_cast<int>(-got), pathForErrors);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // On Linux the descriptor is released even when close reports EINTR.
    const int closed = fs.close(fd);
    if (closed < 0 && closed != -EINTR) throwReadError(-closed, pathForErrors);
    return FileKind::hasInteractiveMarker(std::string_view(buffer.data(), filled))
               ? FileKind::interactiveHTML
               : FileKind::html;
}

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

FileKind readAt(storage::FileSystem& fs, int directoryFd, const std::filesystem::path& path,
                bool isDirectory) {
    if (isDirectory) return FileKind::folder;
    const FileKind byExtension = FileKind::extensionKind(path);
    if (byExtension != FileKind::html) return byExtension;
    const int fd = fs.openat(directoryFd, path.c_str(), kOpenFlags, 0);
    if (fd < 0) throwReadError(-fd, path.native());
    return readOpened(fs, fd, path.native());
}

}  // namespace

FileKind::FileKind(storage::FileSystem& fs, const std::filesystem::path& url) : value_(other) {
    const std::string& path = url.native();
    const auto fallback = [&]() -> Value {
        if (!path.empty() && path.back() == '/') return folder;
        return extensionKind(url).value();
    };
    struct ::statx status {};
    if (path.empty() ||
        fs.statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) < 0) {
        value_ = fallback();
        return;
    }
    if (S_ISLNK(status.stx_mode)) {
        value_ = extensionKind(url).value();
        return;
    }
    try {
        value_ = read(fs, url, S_ISDIR(status.stx_mode)).value();
    } catch (const base::FileError&) {
        value_ = fallback();
    }
}

FileKind FileKind::read(storage::FileSystem& fs, const std::filesystem::path& url,
                        bool isDirectory) {
    return readAt(fs, AT_FDCWD, url, isDirectory);
}

FileKind FileKind::read(storage::FileSystem& fs, int directoryFd, const std::filesystem::path& name,
                        bool isDirectory) {
    return readAt(fs, directoryFd, name, isDirectory);
}

std::string_view FileKind::pathExtension(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return last.substr(dot + 1);
}

FileKind FileKind::extensionKind(const std::filesystem::path& url) {
    return extensionKind(pathExtension(url.native()));
}

FileKind FileKind::extensionKind(std::string_view extension) {
    if (extension.empty() || extension.size() > kMaxExtensionLength) return other;
    std::string lower(extension);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto& table = extensionTable();
    const auto found = table.find(lower);
    return found == table.end() ? other : found->second;
}

bool FileKind::hasInteractiveMarker(std::string_view bytes) {
    return bytes.find(kMarkerComment) != std::string_view::npos ||
           bytes.find(kMarkerAttribute) != std::string_view::npos;
}

std::optional<FileKind> FileKind::fromRawValue(std::string_view rawValue) {
    for (std::size_t i = 0; i < kRawValues.size(); ++i) {
        if (kRawValues[i] == rawValue) return FileKind(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view FileKind::rawValue() const {
    return kRawValues[static_cast<std::size_t>(value_)];
}

}  // namespace velto::core

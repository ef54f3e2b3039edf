#include "VeltoCore/Files/FileKind.hpp"

#include <array>
#include <cerrno>
#include <string>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "VeltoBase/Platform/Errno.hpp"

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

// Reads the marker window of an open HTML file and closes it; throws on any failure.
FileKind readOpened(int fd, const std::string& pathForErrors) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        throw base::FileError::fromErrno(error, base::FileOperation::read, pathForErrors);
    }
    if (!S_ISREG(info.st_mode)) {
        // A FIFO, socket or device under an HTML name holds no page to look at, and
        // reading it could wait forever or consume someone else's data.
        ::close(fd);
        return FileKind::html;
    }
    std::array<char, FileKind::markerWindow> buffer{};
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw base::FileError::fromErrno(error, base::FileOperation::read, pathForErrors);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // On Linux the descriptor is released even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) {
        throw base::FileError::fromErrno(errno, base::FileOperation::read, pathForErrors);
    }
    return FileKind::hasInteractiveMarker(std::string_view(buffer.data(), filled))
               ? FileKind::interactiveHTML
               : FileKind::html;
}

constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

FileKind::FileKind(const std::filesystem::path& url) : value_(other) {
    const std::string& path = url.native();
    const auto fallback = [&]() -> Value {
        if (!path.empty() && path.back() == '/') return folder;
        return extensionKind(url).value();
    };
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) {
        value_ = fallback();
        return;
    }
    if (S_ISLNK(info.st_mode)) {
        value_ = extensionKind(url).value();
        return;
    }
    try {
        value_ = read(url, S_ISDIR(info.st_mode)).value();
    } catch (const base::FileError&) {
        value_ = fallback();
    }
}

FileKind FileKind::read(const std::filesystem::path& url, bool isDirectory) {
    if (isDirectory) return folder;
    const FileKind byExtension = extensionKind(url);
    if (byExtension != html) return byExtension;
    const int fd = ::open(url.c_str(), kOpenFlags);
    if (fd < 0) {
        throw base::FileError::fromErrno(errno, base::FileOperation::read, url.native());
    }
    return readOpened(fd, url.native());
}

FileKind FileKind::read(int directoryFd, const std::filesystem::path& name, bool isDirectory) {
    if (isDirectory) return folder;
    const FileKind byExtension = extensionKind(name);
    if (byExtension != html) return byExtension;
    const int fd = ::openat(directoryFd, name.c_str(), kOpenFlags);
    if (fd < 0) {
        throw base::FileError::fromErrno(errno, base::FileOperation::read, name.native());
    }
    return readOpened(fd, name.native());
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

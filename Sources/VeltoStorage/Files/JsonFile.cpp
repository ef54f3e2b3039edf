#include "VeltoStorage/Files/JsonFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::storage::JsonFile {

std::string readText(FileSystem& fs, const std::filesystem::path& path, std::size_t limit) {
    const auto failed = [&](int posixError) {
        return base::FileError::fromErrno(posixError, base::FileOperation::read, path.string());
    };
    int opened;
    do {
        opened = fs.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    } while (opened == -EINTR);
    if (opened < 0) throw failed(-opened);
    const UniqueFd fd(fs, opened);
    struct ::statx status {};
    if (int rc = fs.statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &status); rc < 0) {
        throw failed(-rc);
    }
    if (!S_ISREG(status.stx_mode)) throw failed(S_ISDIR(status.stx_mode) ? EISDIR : EINVAL);
    const auto expected = static_cast<std::size_t>(status.stx_size);
    if (expected > limit) {
        throw base::JsonError(base::JsonError::Kind::sizeLimit,
                              fmt::format("{} bytes, more than the limit of {}", expected, limit));
    }
    std::string text(expected, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            // The file may have grown since its size was read: read on to its end.
            if (text.size() > limit) break;
            text.resize(text.size() + 65536);
        }
        const ssize_t n = fs.read(fd.get(), text.data() + done, text.size() - done);
        if (n == -EINTR) continue;
        if (n < 0) throw failed(static_cast<int>(-n));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    if (done > limit) {
        throw base::JsonError(base::JsonError::Kind::sizeLimit,
                              fmt::format("more than the limit of {} bytes", limit));
    }
    return text;
}

base::JsonNode read(FileSystem& fs, const std::filesystem::path& path, base::JsonReader& reader) {
    return reader.read(readText(fs, path, reader.options().maxBytes));
}

base::JsonLinesReader readLines(FileSystem& fs, const std::filesystem::path& path,
                                base::JsonReadOptions options) {
    std::string text = readText(fs, path, options.maxFileBytes);
    return base::JsonLinesReader(std::move(text), std::move(options));
}

}  // namespace velto::storage::JsonFile

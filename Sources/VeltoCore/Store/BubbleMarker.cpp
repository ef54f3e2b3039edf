#include "VeltoCore/Store/BubbleMarker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::core {

namespace {

// A marker holds one UUID; anything much longer is not a marker.
constexpr std::size_t kMarkerLimit = 4096;

std::exception_ptr systemError(int error) {
    return std::make_exception_ptr(std::system_error(error, std::generic_category()));
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<base::Uuid> BubbleMarker::read(const std::filesystem::path& folder) {
    const std::filesystem::path url = folder / fileName;
    storage::FileSystem& fs = *storage::FileSystem::real();
    int fd = storage::openNoSymlinks(fs, url, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (fd == -ENOENT) return std::nullopt;
        if (storage::isLinkRefusal(fd)) throw BubbleStoreError::invalidMarker(url);
        throw BubbleStoreError::io(url, systemError(-fd));
    }
    storage::UniqueFd owner(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0) throw BubbleStoreError::io(url, systemError(errno));
    if (!S_ISREG(status.st_mode)) throw BubbleStoreError::invalidMarker(url);
    std::string text;
    char buffer[1024];
    while (text.size() <= kMarkerLimit) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw BubbleStoreError::io(url, systemError(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.size() > kMarkerLimit) throw BubbleStoreError::invalidMarker(url);
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSpace(text[begin]))
        ++begin;
    while (end > begin && isSpace(text[end - 1]))
        --end;
    auto uuid = base::Uuid::parse(std::string_view(text).substr(begin, end - begin));
    if (!uuid) throw BubbleStoreError::invalidMarker(url);
    return uuid;
}

}  // namespace velto::core

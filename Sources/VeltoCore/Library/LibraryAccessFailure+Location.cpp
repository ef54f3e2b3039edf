#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

using Folder = LibraryAccessFailure::Places::Folder;

// A user-dirs.dirs file is a few hundred bytes; anything past this is not one.
constexpr std::size_t kUserDirectoriesLimit = 64 * 1024;

// The protected folders: their key in user-dirs.dirs, their usual name and how they are
// shown, in the order they are looked for.
struct ProtectedFolder {
    std::string_view key;
    std::string_view folder;
    std::string_view location;
};
constexpr std::array<ProtectedFolder, 3> kProtectedFolders{{
    {"XDG_DOCUMENTS_DIR", "Documents", "“文稿”文件夹"},
    {"XDG_DESKTOP_DIR", "Desktop", "“桌面”文件夹"},
    {"XDG_DOWNLOAD_DIR", "Downloads", "“下载”文件夹"},
}};

// The file systems reached over a network (or through a user-space server, which may be
// one): NFS, SMB in its three magics, FUSE.
constexpr std::array<unsigned long, 5> kNetworkFileSystems{
    NFS_SUPER_MAGIC, SMB_SUPER_MAGIC, 0xFF534D42UL /* CIFS */, 0xFE534D42UL /* SMB2 */,
    0x65735546UL /* FUSE */};

std::string_view trimmedStart(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// The folder one line assigns to `key`, read as the plain shell assignment that
// xdg-user-dirs writes and nothing more: no expansion but a leading "$HOME", no command.
std::optional<fs::path> assignment(std::string_view line, std::string_view key,
                                   const fs::path& home) {
    line = trimmedStart(line);
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    if (!line.starts_with("=\"")) return std::nullopt;
    line.remove_prefix(2);

    bool fromHome = false;
    if (line.starts_with("$HOME")) {
        fromHome = true;
        line.remove_prefix(5);
        if (!line.starts_with("/") && !line.starts_with("\"")) return std::nullopt;
    } else if (!line.starts_with("/")) {
        return std::nullopt;
    }
    std::string value;
    bool closed = false;
    std::size_t i = 0;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            if (++i == line.size()) return std::nullopt;
            value += line[i];
        } else if (c == '"') {
            closed = true;
            ++i;
            break;
        } else if (c == '$' || c == '`') {
            return std::nullopt;
        } else {
            value += c;
        }
    }
    if (!closed) return std::nullopt;
    const std::string_view rest = trimmedStart(line.substr(i));
    if (!rest.empty() && !rest.starts_with("#")) return std::nullopt;
    if (value.find('\0') != std::string::npos) return std::nullopt;

    const std::string standardHome = storage::PathAlias::standardized(home);
    const std::string path =
        storage::PathAlias::standardized(fromHome ? standardHome + "/" + value : value);
    // "$HOME/" is how a folder is switched off: it protects nothing, not the whole home.
    if (path == standardHome || path == "/") return std::nullopt;
    return fs::path(path);
}

// The text of the user's user-dirs.dirs, or nothing when it cannot be read as a small
// regular file. Links are followed (dotfile managers link it); FIFOs never block the reader.
std::optional<std::string> userDirectoriesText(storage::FileSystem& files, const fs::path& file) {
    const int opened =
        files.openat(AT_FDCWD, file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (opened < 0) return std::nullopt;
    const storage::UniqueFd fd(files, opened);
    struct ::statx status {};
    if (files.statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &status) < 0 ||
        !S_ISREG(status.stx_mode) || status.stx_size > kUserDirectoriesLimit) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 4096> piece{};
    for (;;) {
        const ssize_t got = files.read(fd.get(), piece.data(), piece.size());
        if (got == -EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(piece.data(), static_cast<std::size_t>(got));
        if (text.size() > kUserDirectoriesLimit) return std::nullopt;
    }
    return text;
}

std::string userName() {
    if (const char* user = std::getenv("USER");
        user != nullptr && *user != '\0' && std::strchr(user, '/') == nullptr) {
        return user;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_name != nullptr) {
        return result->pw_name;
    }
    return {};
}

// Whether the path text `path` is `folder` or lies in it, both taken in NFC.
bool within(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                              (folder.ends_with('/') || path[folder.size()] == '/'));
}

}  // namespace

LibraryAccessFailure::Places LibraryAccessFailure::Places::current() {
    Places places;
    places.home = base::folders::home();
    places.userDirectoriesFile = base::folders::configHome() / "user-dirs.dirs";
    if (const std::string user = userName(); !user.empty()) {
        places.volumeParents.push_back(fs::path("/run/media") / user);
        places.volumeParents.push_back(fs::path("/media") / user);
    }
    places.volumeParents.emplace_back("/media");
    places.volumeParents.emplace_back("/mnt");
    return places;
}

std::vector<Folder> LibraryAccessFailure::Places::userFolders(std::string_view text,
                                                              const fs::path& home) {
    std::vector<Folder> folders;
    for (const ProtectedFolder& known : kProtectedFolders) {
        std::optional<fs::path> path;
        std::string_view rest = text;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            // As the shell reads it, the last assignment holds.
            if (auto assigned = assignment(line, known.key, home)) path = std::move(assigned);
        }
        folders.push_back(
            {path ? std::move(*path)
                  : fs::path(storage::PathAlias::standardized(home)) / std::string(known.folder),
             std::string(known.location)});
    }
    return folders;
}

std::pair<LibraryAccessFailure::Cause, std::optional<std::string>>
LibraryAccessFailure::protectedLocation(const fs::path& root, storage::FileSystem& files,
                                        const Places& places) {
    const std::string path = base::normalizeNFC(root.native());
    const auto text = userDirectoriesText(files, places.userDirectoriesFile);
    for (const Folder& folder : Places::userFolders(text.value_or(""), places.home)) {
        if (within(path, base::normalizeNFC(folder.path.native()))) {
            return {Cause::privacy(folder.location), std::nullopt};
        }
    }

    const std::string& raw = root.native();
    for (const fs::path& parent : places.volumeParents) {
        const std::string prefix = storage::PathAlias::standardized(parent) + "/";
        if (!raw.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(raw).substr(prefix.size());
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        const std::string_view component = rest.substr(0, rest.find('/'));
        if (component.empty()) break;
        const std::string volume = prefix + std::string(component);
        struct ::statfs statistics {};
        if (const int rc = files.statfs(volume.c_str(), &statistics); rc < 0) {
            return {Cause::privacy(), std::string("无法判断宗卷类型：") + std::strerror(-rc)};
        }
        const auto type = static_cast<unsigned long>(statistics.f_type);
        for (const unsigned long network : kNetworkFileSystems) {
            if (type == network) return {Cause::privacy("网络宗卷"), std::nullopt};
        }
        return {Cause::privacy("可移除的宗卷"), std::nullopt};
    }
    return {Cause::privacy(), std::nullopt};
}

std::optional<int> LibraryAccessFailure::posixCode(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const LibraryError& failure) {
        if (auto code = base::posixErrorOf(failure)) return code;
        return posixCode(failure.underlying());
    } catch (const std::exception& failure) {
        if (auto code = base::posixErrorOf(failure)) return code;
        try {
            std::rethrow_if_nested(failure);
        } catch (...) {
            return posixCode(std::current_exception());
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<LibraryAccessFailure> LibraryAccessFailure::make(const fs::path& root,
                                                               const std::exception_ptr& error,
                                                               storage::FileSystem& files,
                                                               const Places& places) {
    if (const auto code = posixCode(error)) {
        if (*code == EPERM) {
            auto [cause, detail] = protectedLocation(root, files, places);
            return LibraryAccessFailure(root.native(), std::move(cause), std::move(detail));
        }
        if (*code == EACCES) return LibraryAccessFailure(root.native(), Cause::permissions());
        return std::nullopt;
    }
    try {
        if (error) std::rethrow_exception(error);
    } catch (const base::FileError& failure) {
        if (failure.code() == base::FileErrorCode::readNoPermission) {
            return LibraryAccessFailure(root.native(), Cause::undetermined(),
                                        ErrorDescription::describe(error));
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace velto::core

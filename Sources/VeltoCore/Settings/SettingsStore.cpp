#include "VeltoCore/Settings/SettingsStore.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoCore/Library/LibraryPaths.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

const base::Logger& logger() {
    static const base::Logger instance("Settings");
    return instance;
}

// The settings file as the storage operations reach it. The folders on the way to it are
// the user's own choice (VELTO_SETTINGS, XDG_DATA_HOME), often reached through a symbolic
// link: the nearest existing folder is opened as a trusted root for the operation, so the
// kernel resolves those links once and everything else happens beneath that folder's
// descriptor, under the spelling the kernel found it at. A link in place of the file
// itself, or in a folder created below, is still refused.
struct SettingsTarget {
    storage::PathGuard::TrustedBase folder;
    std::filesystem::path file;
};

SettingsTarget openTarget(std::shared_ptr<storage::FileSystem> fs,
                          const std::filesystem::path& url) {
    std::error_code error;
    std::filesystem::path absolute =
        url.is_absolute() ? url : std::filesystem::absolute(url, error);
    if (error) throw storage::StorageError::io(url.native(), error.value());
    storage::PathGuard::TrustedBase base =
        storage::PathGuard::openNearestRoot(std::move(fs), absolute.parent_path());
    std::filesystem::path folder = base.root->real();
    if (!base.relative.empty()) folder /= base.relative;
    return SettingsTarget{std::move(base), folder / absolute.filename()};
}

// "broken-2025-03-07T09-15-02Z-<UUID>": the time in UTC, with "-" for ":" so that the name
// is usable everywhere.
std::string brokenName(std::chrono::system_clock::time_point now) {
    std::string time =
        base::Iso8601::format(std::chrono::time_point_cast<std::chrono::microseconds>(now));
    std::replace(time.begin(), time.end(), ':', '-');
    return "broken-" + time + "-" + base::Uuid::random().uuidString();
}

std::optional<std::filesystem::path> homeOf(std::string_view user) {
    std::string name(user);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

SettingsStore::SettingsStore(std::optional<std::filesystem::path> url,
                             std::shared_ptr<LibraryGate> gate,
                             storage::StorageEnvironment environment)
    : url_(std::move(url)), gate_(std::move(gate)), environment_(std::move(environment)) {}

SettingsStore::~SettingsStore() {
    changes_.finish();
}

std::optional<std::filesystem::path> SettingsStore::location(std::optional<std::string_view> value,
                                                             const std::filesystem::path& home) {
    if (!value || value->empty()) return std::nullopt;
    std::string text(*value);
    if (text.front() == '~') {
        std::size_t slash = text.find('/');
        std::string_view user = std::string_view(text).substr(
            1, slash == std::string::npos ? std::string::npos : slash - 1);
        std::optional<std::filesystem::path> base = user.empty() ? home : homeOf(user);
        // An unknown user leaves the text as it is, like a shell does.
        if (base) {
            std::string rest = slash == std::string::npos ? std::string() : text.substr(slash);
            text = base->native();
            while (!text.empty() && text.back() == '/' && !rest.empty())
                text.pop_back();
            text += rest;
        }
    }
    std::filesystem::path path(text);
    if (path.is_relative()) {
        std::error_code error;
        std::filesystem::path absolute = std::filesystem::absolute(path, error);
        if (!error) path = std::move(absolute);
    }
    return path;
}

std::optional<std::filesystem::path> SettingsStore::locationFromEnvironment() {
    const char* value = std::getenv(std::string(kLocationVariable).c_str());
    if (value == nullptr) return std::nullopt;
    return location(std::string_view(value), base::folders::home());
}

std::optional<SettingsStoreError> SettingsStore::lastError() const {
    std::lock_guard lock(stateMutex_);
    return lastError_;
}

void SettingsStore::setLastError(std::optional<SettingsStoreError> error) {
    std::lock_guard lock(stateMutex_);
    lastError_ = std::move(error);
}

std::filesystem::path SettingsStore::destination() const {
    if (url_) return *url_;
    return LibraryPaths::appSupport(environment_) / std::string(kFileName);
}

Settings SettingsStore::load() {
    base::FifoMutex::Guard serial(operations_);
    try {
        return read();
    } catch (const SettingsStoreError& error) {
        setLastError(error);
    } catch (...) {
        setLastError(SettingsStoreError::read(url_, std::current_exception()));
    }
    std::optional<SettingsStoreError> error = lastError();
    logger().error("settings could not be read, using the defaults: {}",
                   base::priv(std::string(error ? error->what() : "")));
    return Settings::defaults();
}

void SettingsStore::save(const Settings& settings) {
    base::FifoMutex::Guard serial(operations_);
    gate_->withEntry(kSaveLabel, [&] {
        if (base::TaskBase::isCancelled()) throw base::CancellationError();
        write(settings);
    });
}

Settings SettingsStore::update(const Mutation& mutation) {
    base::FifoMutex::Guard serial(operations_);
    return gate_->withEntry(kUpdateLabel, [&]() -> Settings {
        if (base::TaskBase::isCancelled()) throw base::CancellationError();
        try {
            Settings settings = read();
            mutation(settings);
            write(settings);
            return settings;
        } catch (const SettingsStoreError& error) {
            setLastError(error);
            throw;
        }
    });
}

SettingsStore::Changes SettingsStore::changes() {
    return changes_.subscribe(base::BufferingPolicy::unbounded());
}

std::optional<std::string> SettingsStore::readBytes(const std::filesystem::path& url) const {
    storage::FileSystem& fs = *environment_.fileSystem;
    // Non-blocking, so that a FIFO in place of the file cannot hang the read.
    int fd = fs.openat(AT_FDCWD, url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd == -ENOENT) return std::nullopt;
    if (fd < 0) throw base::FileError::fromErrno(-fd, base::FileOperation::read, url.native());
    struct Closer {
        storage::FileSystem& fs;
        int fd;
        ~Closer() { fs.close(fd); }
    } closer{fs, fd};

    struct ::statx status {};
    int rc = fs.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &status);
    if (rc < 0) throw base::FileError::fromErrno(-rc, base::FileOperation::read, url.native());
    if (S_ISDIR(status.stx_mode)) {
        throw base::FileError::fromErrno(EISDIR, base::FileOperation::read, url.native());
    }
    if (!S_ISREG(status.stx_mode)) {
        throw base::FileError::fromErrno(EINVAL, base::FileOperation::read, url.native());
    }
    // One byte beyond the reader's limit is enough to have an oversized file refused as
    // damaged without loading all of it.
    const std::size_t limit = Settings::readOptions().maxBytes + 1;
    std::string bytes;
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(status.stx_size) + 1, limit));
    std::size_t filled = 0;
    while (filled < limit) {
        if (filled == bytes.size()) bytes.resize(std::min(limit, bytes.size() * 2 + 4096));
        ssize_t got = fs.read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got == -EINTR) continue;
        if (got < 0) {
            throw base::FileError::fromErrno(static_cast<int>(-got), base::FileOperation::read,
                                             url.native());
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::filesystem::path SettingsStore::moveAside(const std::filesystem::path& url) {
    std::filesystem::path preserved;
    OwnedLease lease;
    try {
        preserved = std::filesystem::path(url.native() + "." + brokenName(environment_.now()));
        lease = gate_->enter(kQuarantineLabel);
    } catch (...) {
        throw SettingsStoreError::quarantine(url, std::current_exception());
    }
    int renamed = 0;
    try {
        storage::FileSystem& fs = *environment_.fileSystem;
        const SettingsTarget target = openTarget(environment_.fileSystem, url);
        auto folder = storage::DirectoryHandle::openParent(fs, target.file);
        if (!folder) {
            renamed = folder.error();
        } else {
            const std::string newName = preserved.filename().native();
            renamed = fs.renameat2(folder->fd(), folder->name().c_str(), folder->fd(),
                                   newName.c_str(), RENAME_NOREPLACE);
            // Volumes without the exclusive rename: the new name holds a fresh UUID.
            if (renamed == -EINVAL) {
                renamed = fs.renameat2(folder->fd(), folder->name().c_str(), folder->fd(),
                                       newName.c_str(), 0);
            }
        }
    } catch (const storage::StorageError& error) {
        renamed = -(error.errorNumber() != 0 ? error.errorNumber() : EINVAL);
    }
    lease.end();
    if (renamed < 0) {
        throw SettingsStoreError::quarantine(
            url, std::make_exception_ptr(base::FileError::fromErrno(
                     -renamed, base::FileOperation::write, url.native())));
    }
    logger().notice("damaged settings moved aside to {}", base::priv(preserved.native()));
    return preserved;
}

Settings SettingsStore::read() {
    setLastError(std::nullopt);
    std::filesystem::path url;
    try {
        url = destination();
    } catch (...) {
        throw SettingsStoreError::read(std::nullopt, std::current_exception());
    }
    std::optional<std::string> bytes;
    try {
        bytes = readBytes(url);
    } catch (...) {
        throw SettingsStoreError::read(url, std::current_exception());
    }
    if (!bytes) return Settings::defaults();
    try {
        return Settings::decode(*bytes);
    } catch (const base::JsonError&) {
        std::exception_ptr damage = std::current_exception();
        std::filesystem::path preserved = moveAside(url);
        setLastError(SettingsStoreError::corrupt(url, std::move(preserved), damage));
        return Settings::defaults();
    }
}

void SettingsStore::protectExisting(const std::filesystem::path& url) {
    std::optional<std::string> bytes;
    try {
        bytes = readBytes(url);
    } catch (...) {
        // Whatever is there cannot be read, so nobody knows what replacing it would lose.
        throw SettingsStoreError::write(url, std::current_exception());
    }
    if (!bytes) return;
    try {
        (void)Settings::decode(*bytes);
    } catch (const base::JsonError&) {
        moveAside(url);
    }
}

void SettingsStore::replace(const std::filesystem::path& url, const std::string& text) const {
    storage::FileSystem& fs = *environment_.fileSystem;
    const SettingsTarget opened = openTarget(environment_.fileSystem, url);
    const std::filesystem::path& target = opened.file;
    storage::Directories(environment_).create(target.parent_path());
    storage::StagedWrite staged(environment_);
    // Only the staging file is flushed before the rename: without it a power cut can leave
    // an empty file under the final name. The folder is not synced; at worst the previous
    // version survives.
    staged.runFill(
        target, storage::Staging::unique(), storage::CreationMode::systemDefault(),
        storage::Durability::visible, nullptr, [&](int fd, bool) {
            std::size_t written = 0;
            while (written < text.size()) {
                ssize_t done = fs.write(fd, text.data() + written, text.size() - written);
                if (done == -EINTR) continue;
                if (done < 0) {
                    throw storage::StorageError::io(target.native(), static_cast<int32_t>(-done));
                }
                written += static_cast<std::size_t>(done);
            }
            int synced = fs.fsync(fd);
            if (synced < 0) throw storage::StorageError::io(target.native(), -synced);
        });
}

void SettingsStore::write(const Settings& settings) {
    std::optional<std::filesystem::path> url;
    try {
        url = destination();
        std::string text = settings.encoded();
        protectExisting(*url);
        replace(*url, text);
    } catch (const SettingsStoreError& error) {
        setLastError(error);
        throw;
    } catch (...) {
        SettingsStoreError error = SettingsStoreError::write(url, std::current_exception());
        setLastError(error);
        throw error;
    }
    setLastError(std::nullopt);
    changes_.yield(settings);
}

}  // namespace velto::core

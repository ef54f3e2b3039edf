#include "VeltoCore/Identity/IdentityPreferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSupportRootVariable = "VELTO_SUPPORT_ROOT";
constexpr std::string_view kSupportRootFolder = ".identity-preferences";
constexpr std::string_view kConfigFolder = "velto";
// A preferences domain holds a few settings; a file far larger is not one.
constexpr std::size_t kMaxFileBytes = 4 * 1024 * 1024;

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The file's bytes, or nothing when it does not exist. The open refuses a link anywhere on
// the path, so nothing swapped in after the path check is read, and never blocks on a FIFO.
std::optional<std::string> readWhole(storage::FileSystem& fileSystem, const fs::path& file) {
    const auto failed = [&](int posixError) {
        return base::FileError::fromErrno(posixError, base::FileOperation::read, file.native());
    };
    const int opened =
        storage::openNoSymlinks(fileSystem, file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened == -ENOENT) return std::nullopt;
    if (storage::isLinkRefusal(opened)) throw JournalError::unsafePath(file);
    if (opened < 0) throw failed(-opened);
    storage::UniqueFd fd(fileSystem, opened);
    struct ::statx status {};
    const int examined = fileSystem.statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE, &status);
    if (examined < 0) throw failed(-examined);
    if (S_ISDIR(status.stx_mode)) throw failed(EISDIR);
    if (!S_ISREG(status.stx_mode)) throw failed(EINVAL);
    // One byte past the limit tells a file that is too large from one that just fits.
    std::string bytes(kMaxFileBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = fileSystem.read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got == -EINTR) continue;
        if (got < 0) throw failed(static_cast<int>(-got));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > kMaxFileBytes) {
        throw base::FileError(base::FileErrorCode::readTooLarge, EFBIG, file.native());
    }
    bytes.resize(filled);
    return bytes;
}

// Outside a test setup, the folder of the domains (or the nearest folder above it that
// exists) is opened as a trusted root for as long as the handle lives.
std::shared_ptr<const storage::TrustedRoot> trustedFolder(
    const fs::path& file, const base::Environment& environment,
    const storage::StorageEnvironment& storageEnvironment) {
    if (environment.value(kSupportRootVariable)) return nullptr;
    try {
        return storage::PathGuard::openNearestRoot(storageEnvironment.fileSystem,
                                                   file.parent_path())
            .root;
    } catch (const storage::StorageError& error) {
        throwCoreError(error, file.parent_path());
    }
}

}  // namespace

fs::path IdentityPreferences::domainFile(std::string_view name,
                                         const base::Environment& environment) {
    fs::path folder;
    if (const auto root = environment.value(kSupportRootVariable)) {
        // Taken even when empty: the current folder then stands for the support root.
        fs::path support = fs::path(std::string(*root));
        if (support.is_relative()) support = fs::current_path() / support;
        folder =
            fs::path(storage::PathAlias::standardized(support)).parent_path() / kSupportRootFolder;
    } else {
        folder = base::folders::configHome() / kConfigFolder;
    }
    fs::path file = folder / (std::string(name) + ".plist");
    if (!isPlainName(name)) throw JournalError::unsafePath(file);
    return file;
}

PropertyList::Dictionary IdentityPreferences::readDomain(
    std::string_view name, const base::Environment& environment,
    const storage::StorageEnvironment& storageEnvironment) {
    storage::FileSystem& fileSystem = *storageEnvironment.fileSystem;
    const fs::path file = domainFile(name, environment);
    const auto trusted = trustedFolder(file, environment, storageEnvironment);
    StorageFiles::requireNoSymlinks(fileSystem, file);
    const std::optional<std::string> bytes = readWhole(fileSystem, file);
    if (!bytes) return {};
    PropertyList root;
    try {
        PropertyList::Limits limits;
        limits.maxBytes = kMaxFileBytes;
        root = PropertyList::parseXml(*bytes, limits);
    } catch (const PropertyListError& error) {
        throw PropertyListError(file.native() + ": " + error.what());
    }
    if (!root.is<PropertyList::Dictionary>()) {
        throw JournalError::invalidRecord("the preferences file " + file.native() +
                                          " holds no dictionary");
    }
    return std::move(std::get<PropertyList::Dictionary>(root.value()));
}

std::map<std::string, std::string> IdentityPreferences::read(
    const base::Environment& environment, const storage::StorageEnvironment& storageEnvironment) {
    const PropertyList::Dictionary domain =
        readDomain(legacyDomain, environment, storageEnvironment);
    const auto frame = domain.find(std::string(windowFrameKey));
    if (frame == domain.end() || !frame->second.is<std::string>()) return {};
    return {{std::string(windowFrameKey), frame->second.as<std::string>()}};
}

void IdentityPreferences::apply(const std::map<std::string, std::string>& values,
                                const base::Environment& environment,
                                const storage::StorageEnvironment& storageEnvironment) {
    if (values.empty()) return;
    storage::FileSystem& fileSystem = *storageEnvironment.fileSystem;
    PropertyList::Dictionary domain =
        readDomain(AppIdentity::bundleID, environment, storageEnvironment);
    for (const auto& [key, value] : values) {
        if (!domain.contains(key)) domain[key].value().emplace<std::string>(value);
    }
    // Written back even when nothing was added, so the release domain's file always holds
    // what this step decided.
    const fs::path file = domainFile(AppIdentity::bundleID, environment);
    const auto trusted = trustedFolder(file, environment, storageEnvironment);
    StorageFiles::requireNoSymlinks(fileSystem, file);
    const std::string document = PropertyList(std::move(domain)).toXml();
    try {
        storage::Writability::check(fileSystem, file);
        storage::Directories(storageEnvironment).create(file.parent_path());
        storage::AtomicFile(storageEnvironment)
            .write(document, file, storage::Durability::full, storage::CreationMode::privateFile(),
                   storage::Staging::unique());
    } catch (const storage::StorageError& error) {
        throwCoreError(error, file);
    }
}

}  // namespace velto::core

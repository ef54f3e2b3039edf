#include "VeltoStorage/Files/LibraryRoot.hpp"

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/Files/RealPath.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::storage {

LibraryRoot::LibraryRoot(std::filesystem::path url, CanonicalPath path,
                         std::shared_ptr<const TrustedRoot> trusted)
    : url_(std::move(url)),
      path_(std::move(path)),
      storageKey_(key(path_.string())),
      trusted_(std::move(trusted)) {}

std::string LibraryRoot::key(std::string_view canonicalPathText) {
    // Equal roots (canonically equivalent paths) must share their storage.
    return ContentHash::sha256(base::normalizeNFC(canonicalPathText)).substr(0, 16);
}

LibraryRoot LibraryRoot::resolve(FileSystem& fs, const std::filesystem::path& url) {
    std::filesystem::path standardized = PathAlias::standardized(url);
    auto resolved = weaklyCanonicalPath(fs, standardized);
    std::filesystem::path clean = PathAlias::standardized(resolved ? *resolved : standardized);
    return LibraryRoot(clean, CanonicalPath(clean));
}

LibraryRoot LibraryRoot::open(std::shared_ptr<FileSystem> fs, const std::filesystem::path& url) {
    std::shared_ptr<const TrustedRoot> trusted = PathGuard::openRoot(std::move(fs), url);
    std::filesystem::path real = PathAlias::standardized(trusted->real());
    return LibraryRoot(real, CanonicalPath(real), std::move(trusted));
}

std::optional<LibraryRoot> LibraryRoot::recordedMoveRoot(std::string_view recorded) {
    if (recorded.empty() || recorded.front() != '/') return std::nullopt;
    if (recorded.find('\0') != std::string_view::npos) return std::nullopt;
    std::string_view body = recorded;
    if (body.size() > 1 && body.back() == '/') body.remove_suffix(1);
    if (PathAlias::standardized(body) != body) return std::nullopt;
    std::filesystem::path url{std::string(recorded)};
    return LibraryRoot(url, CanonicalPath(url));
}

std::string LibraryRoot::spellingKey(const std::filesystem::path& url) {
    return key(CanonicalPath(url).string());
}

std::optional<RelativePath> LibraryRoot::relative(const std::filesystem::path& url) const {
    return PathAlias::relative(url, url_);
}

std::filesystem::path LibraryRoot::url(const RelativePath& relative) const {
    return relative.resolved(url_);
}

}  // namespace velto::storage

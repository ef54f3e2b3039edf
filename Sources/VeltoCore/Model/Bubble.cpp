#include "VeltoCore/Model/Bubble.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "VeltoBase/Text/Collation.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoStorage/Files/RealPath.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace {

bool equalPaths(const std::filesystem::path& a, const std::filesystem::path& b) {
    return base::canonicallyEqual(a.native(), b.native());
}

bool equalOptionalPaths(const std::optional<std::filesystem::path>& a,
                        const std::optional<std::filesystem::path>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || equalPaths(*a, *b);
}

std::size_t hashOptionalPath(const std::optional<std::filesystem::path>& path) {
    return path ? base::canonicalHash(path->native()) + 1 : 0;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

const char* toString(BubbleFormat format) {
    switch (format) {
        case BubbleFormat::bubble:
            return "bubble";
        case BubbleFormat::obj:
            return "obj";
        case BubbleFormat::mixed:
            return "mixed";
    }
    return "bubble";
}

std::optional<BubbleFormat> bubbleFormat(std::string_view text) {
    if (text == "bubble") return BubbleFormat::bubble;
    if (text == "obj") return BubbleFormat::obj;
    if (text == "mixed") return BubbleFormat::mixed;
    return std::nullopt;
}

Bubble::Bubble(BubbleID id, std::string name, std::string folderName, std::filesystem::path url,
               BubbleFormat format, BubbleMeta meta, std::optional<std::filesystem::path> skillURL,
               std::optional<std::filesystem::path> runScriptURL, int depth,
               std::optional<BubbleID> parentID, std::vector<Bubble> children, bool effectiveHidden,
               std::optional<base::Uuid> uuid,
               std::optional<std::filesystem::path> executionDirectory,
               std::optional<BubbleFormat> sourceFormat) {
    auto data = std::make_shared<Data>();
    data->id = std::move(id);
    data->uuid = uuid;
    data->name = std::move(name);
    data->folderName = std::move(folderName);
    data->url = std::move(url);
    data->format = format;
    if (sourceFormat) {
        data->sourceFormat = sourceFormat;
    } else if (format != BubbleFormat::mixed) {
        data->sourceFormat = format;
    }
    data->effectiveHidden = effectiveHidden || meta.hidden;
    data->meta = std::move(meta);
    data->skillURL = std::move(skillURL);
    data->runScriptURL = std::move(runScriptURL);
    data->executionDirectory = std::move(executionDirectory);
    data->depth = depth;
    data->parentID = std::move(parentID);
    data->children = std::move(children);
    *this = make(std::move(data));
}

Bubble Bubble::make(std::shared_ptr<Data> data) {
    // The summaries that let a tree update skip untouched subtrees, from the children's.
    const std::string& raw = data->id.rawValue();
    data->canonicalID = base::isAscii(raw) ? raw : base::normalizeNFC(raw);
    std::size_t count = 1;
    bool consistent = true;
    bool nested = true;
    const std::string_view id = data->canonicalID;
    if (!data->meta.extra.empty()) {
        auto session = data->meta.extra.find("sessionID");
        if (session != data->meta.extra.end()) {
            if (const std::string* text = session->second.node().ifString()) {
                data->sessionID = base::Uuid::parse(*text);
            }
        }
    }
    for (const Bubble& child : data->children) {
        count += child.subtreeCount();
        consistent = consistent && child.hiddenConsistent() &&
                     child.effectiveHidden() == (data->effectiveHidden || child.meta().hidden);
        // A child's id is this id, a "/" and at least one byte more.
        const std::string& childID = child.canonicalID();
        nested = nested && child.idsNested() && childID.size() > id.size() + 1 &&
                 startsWith(childID, id) && childID[id.size()] == '/';
    }
    data->subtreeCount = count;
    data->hiddenConsistent = consistent;
    data->idsNested = nested;
    return Bubble(std::shared_ptr<const Data>(std::move(data)));
}

Bubble Bubble::withChildren(std::vector<Bubble> children, bool effectiveHidden,
                            BubbleFormat format) const {
    return Bubble(data_->id, data_->name, data_->folderName, data_->url, format, data_->meta,
                  data_->skillURL, data_->runScriptURL, data_->depth, data_->parentID,
                  std::move(children), effectiveHidden, data_->uuid, data_->executionDirectory,
                  data_->sourceFormat);
}

const std::string& Bubble::sortKey() const {
    std::call_once(data_->sortKeyOnce,
                   [&] { data_->sortKey = base::localizedStandardSortKey(data_->folderName); });
    return data_->sortKey;
}

bool Bubble::isDirectRunnable() const {
    if (hasChildren()) return false;
    const BubbleMeta& meta = data_->meta;
    if (meta.kind) return false;
    if (std::optional<bool> direct = meta.directRun()) return *direct;
    if (!data_->runScriptURL) return false;
    return !meta.input.has_value();
}

std::optional<std::string> Bubble::interactiveName() const {
    const std::optional<std::string>& name = data_->meta.interactive;
    if (!name || name->empty()) return std::nullopt;
    return name;
}

std::optional<std::filesystem::path> Bubble::interactiveURL() const {
    std::optional<std::string> name = interactiveName();
    if (!name || name->front() == '/') return std::nullopt;
    std::string base = storage::PathAlias::standardized(data_->url);
    std::string result = storage::PathAlias::standardized(base + "/" + *name);
    std::string prefix = base == "/" ? base : base + "/";
    if (result.size() <= prefix.size() || !startsWith(result, prefix)) return std::nullopt;
    return std::filesystem::path(std::move(result));
}

namespace {

// A descriptor held for the length of one call, closed through the file system.
class Held {
public:
    Held(storage::FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (fd_ >= 0) fs_.close(fd_);
    }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    storage::FileSystem& fs_;
    int fd_;
};

std::string folderPrefix(const std::string& folder) {
    return folder == "/" ? folder : folder + "/";
}

bool liesBelow(const std::string& path, const std::string& prefix) {
    return path.size() > prefix.size() && startsWith(path, prefix);
}

// The path the kernel resolved when it opened `fd`: every link resolved. None when it has
// no absolute spelling (outside this process's root directory) or cannot be read.
std::optional<std::string> resolvedPath(storage::FileSystem& fs, int fd) {
    auto path = storage::realPathOf(fs, fd);
    if (!path) return std::nullopt;
    return std::move(*path);
}

// The Bubble folder `base`, path-only, with the links on its way resolved by the kernel.
int openFolder(storage::FileSystem& fs, const std::string& base) {
    return fs.openat(AT_FDCWD, base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

int openRetrying(storage::FileSystem& fs, int folderFd, const std::string& relative, int flags,
                 std::uint64_t resolve) {
    int fd;
    do {
        fd = fs.openat2(folderFd, relative.c_str(), flags, 0, resolve);
    } while (fd == -EINTR || fd == -EAGAIN);
    return fd;
}

// Opens `relative` below the folder with `flags` and `resolve`; the result must be a
// regular file. Returns the descriptor or the negated errno.
int openRegularBeneath(storage::FileSystem& fs, int folderFd, const std::string& relative,
                       int flags, std::uint64_t resolve) {
    Held file(fs, openRetrying(fs, folderFd, relative, flags, resolve));
    if (file.get() < 0) return file.release();
    struct ::statx status {};
    const int examined = fs.statx(file.get(), "", AT_EMPTY_PATH, STATX_TYPE, &status);
    if (examined < 0) return examined;
    if (!S_ISREG(status.stx_mode)) return -EISDIR;
    return file.release();
}

// Opens the page `relative` (the text after the folder in `interactiveURL`) beneath the
// open Bubble folder with `flags`. Returns the descriptor or the negated errno.
int openPage(storage::FileSystem& fs, int folderFd, const std::string& relative, int flags) {
    // Links inside the folder are followed, but none may lead out of it.
    const int fd =
        openRegularBeneath(fs, folderFd, relative, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd != -EXDEV) return fd;
    // The kernel refuses every absolute link under RESOLVE_BENEATH, also one that points
    // back inside: let it resolve the whole path without opening the file (O_PATH), check
    // where that lies, and open the link-free result beneath the folder, so that nothing
    // swapped in meanwhile can redirect the open.
    Held located(fs,
                 openRetrying(fs, folderFd, relative, O_PATH | O_CLOEXEC, RESOLVE_NO_MAGICLINKS));
    if (located.get() < 0) return located.get();
    const std::optional<std::string> folder = resolvedPath(fs, folderFd);
    const std::optional<std::string> page = resolvedPath(fs, located.get());
    if (!folder || !page) return -ENOENT;
    const std::string prefix = folderPrefix(*folder);
    if (!liesBelow(*page, prefix)) return -EXDEV;
    return openRegularBeneath(fs, folderFd, page->substr(prefix.size()), flags,
                              RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

}  // namespace

std::optional<std::filesystem::path> Bubble::resolvedInteractiveURL(storage::FileSystem& fs) const {
    std::optional<std::filesystem::path> page = interactiveURL();
    if (!page) return std::nullopt;
    const std::string base = storage::PathAlias::standardized(data_->url);
    const std::string relative = page->native().substr(base == "/" ? 1 : base.size() + 1);
    Held folder(fs, openFolder(fs, base));
    if (folder.get() < 0) return std::nullopt;
    Held file(fs, openPage(fs, folder.get(), relative, O_PATH | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    const std::optional<std::string> folderPath = resolvedPath(fs, folder.get());
    std::optional<std::string> resolved = resolvedPath(fs, file.get());
    if (!folderPath || !resolved || !liesBelow(*resolved, folderPrefix(*folderPath))) {
        return std::nullopt;
    }
    return std::filesystem::path(std::move(*resolved));
}

storage::UniqueFd Bubble::openInteractivePage(storage::FileSystem& fs) const {
    std::optional<std::filesystem::path> page = interactiveURL();
    if (!page) return {};
    const std::string base = storage::PathAlias::standardized(data_->url);
    const std::string relative = page->native().substr(base == "/" ? 1 : base.size() + 1);
    Held folder(fs, openFolder(fs, base));
    if (folder.get() < 0) return {};
    const int fd =
        openPage(fs, folder.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    return storage::UniqueFd(fs, fd);
}

bool operator==(const Bubble& a, const Bubble& b) {
    if (a.sameNode(b)) return true;
    const Bubble::Data& x = *a.data_;
    const Bubble::Data& y = *b.data_;
    if (!(x.id == y.id) || x.uuid != y.uuid || x.format != y.format ||
        x.sourceFormat != y.sourceFormat || x.depth != y.depth ||
        x.effectiveHidden != y.effectiveHidden || x.parentID != y.parentID ||
        x.children.size() != y.children.size() || x.subtreeCount != y.subtreeCount) {
        return false;
    }
    if (!base::canonicallyEqual(x.name, y.name) ||
        !base::canonicallyEqual(x.folderName, y.folderName) || !equalPaths(x.url, y.url) ||
        !equalOptionalPaths(x.skillURL, y.skillURL) ||
        !equalOptionalPaths(x.runScriptURL, y.runScriptURL) ||
        !equalOptionalPaths(x.executionDirectory, y.executionDirectory) || !(x.meta == y.meta)) {
        return false;
    }
    for (std::size_t i = 0; i < x.children.size(); ++i) {
        if (!(x.children[i] == y.children[i])) return false;
    }
    return true;
}

std::size_t Bubble::hash() const {
    const Data& d = *data_;
    std::size_t seed = d.id.hash();
    seed = hashCombine(seed, d.uuid ? d.uuid->hash() : 0);
    seed = hashCombine(seed, base::canonicalHash(d.name));
    seed = hashCombine(seed, base::canonicalHash(d.folderName));
    seed = hashCombine(seed, base::canonicalHash(d.url.native()));
    seed = hashCombine(seed, static_cast<std::size_t>(d.format));
    seed = hashCombine(seed, d.sourceFormat ? static_cast<std::size_t>(*d.sourceFormat) + 1 : 0);
    seed = hashCombine(seed, d.meta.hash());
    seed = hashCombine(seed, hashOptionalPath(d.skillURL));
    seed = hashCombine(seed, hashOptionalPath(d.runScriptURL));
    seed = hashCombine(seed, hashOptionalPath(d.executionDirectory));
    seed = hashCombine(seed, static_cast<std::size_t>(d.depth));
    seed = hashCombine(seed, d.parentID ? d.parentID->hash() + 1 : 0);
    seed = hashCombine(seed, d.children.size());
    for (const Bubble& child : d.children)
        seed = hashCombine(seed, child.hash());
    return hashCombine(seed, d.effectiveHidden ? 1 : 0);
}

}  // namespace velto::core

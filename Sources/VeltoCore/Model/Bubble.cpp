#include "VeltoCore/Model/Bubble.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "VeltoBase/Text/Collation.hpp"
#include "VeltoBase/Text/Unicode.hpp"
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
    const std::string prefix = data->canonicalID + "/";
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
        nested = nested && child.idsNested() && child.canonicalID().size() > prefix.size() &&
                 startsWith(child.canonicalID(), prefix);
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

std::optional<std::filesystem::path> Bubble::resolvedInteractiveURL() const {
    std::optional<std::filesystem::path> page = interactiveURL();
    if (!page) return std::nullopt;
    std::error_code error;
    std::filesystem::path folder = std::filesystem::canonical(data_->url, error);
    if (error) return std::nullopt;
    std::filesystem::path resolved = std::filesystem::canonical(*page, error);
    if (error || !std::filesystem::is_regular_file(resolved, error)) return std::nullopt;
    std::string prefix = folder.native() == "/" ? folder.native() : folder.native() + "/";
    if (resolved.native().size() <= prefix.size() || !startsWith(resolved.native(), prefix)) {
        return std::nullopt;
    }
    return resolved;
}

namespace {

// Opens `relative` below `folder` for reading without leaving it; the result must be a
// regular file. Sets errno on failure.
storage::UniqueFd openBeneath(const std::string& folder, const std::string& relative,
                              std::uint64_t resolve) {
    storage::UniqueFd directory(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return {};
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = resolve;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, directory.get(), relative.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0) return {};
    storage::UniqueFd file(static_cast<int>(fd));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        errno = EISDIR;
        return {};
    }
    return file;
}

}  // namespace

storage::UniqueFd Bubble::openInteractivePage() const {
    std::optional<std::filesystem::path> page = interactiveURL();
    if (!page) return {};
    std::string base = storage::PathAlias::standardized(data_->url);
    std::string relative = page->native().substr(base == "/" ? 1 : base.size() + 1);
    // Links inside the folder are followed, but none may lead out of it.
    storage::UniqueFd file = openBeneath(base, relative, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (file || errno != EXDEV) return file;
    // The kernel refuses every absolute link under RESOLVE_BENEATH, also one that points
    // back inside: resolve the path, check it, and open the link-free result beneath the
    // resolved folder, so that nothing swapped in meanwhile can redirect the open.
    std::error_code error;
    std::filesystem::path folder = std::filesystem::canonical(data_->url, error);
    if (error) return {};
    std::filesystem::path resolved = std::filesystem::canonical(*page, error);
    if (error) return {};
    std::string prefix = folder.native() == "/" ? folder.native() : folder.native() + "/";
    if (resolved.native().size() <= prefix.size() || !startsWith(resolved.native(), prefix)) {
        return {};
    }
    return openBeneath(folder.native(), resolved.native().substr(prefix.size()),
                       RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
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

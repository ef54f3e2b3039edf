#include "VeltoCore/Journal/Runner/JournalPlan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/JournalPaths.hpp"
#include "VeltoCore/Journal/JournalTreeManifest.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Plan/PlanPath.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using storage::PathAlias;

namespace {

constexpr std::string_view kOriginName = "origin.json";

bool isWrite(Kind kind) {
    return kind == Kind::write || kind == Kind::marker || kind == Kind::origin;
}

bool isRemoval(Kind kind) {
    return kind == Kind::rmdir || kind == Kind::trash || kind == Kind::removeTree;
}

std::size_t componentCount(std::string_view text) {
    if (text == "/") return 0;
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
}

// The last `count` components of a standardised path, with the "/" in front of each.
std::string_view lastComponents(std::string_view text, std::size_t count) {
    std::size_t at = text.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t slash = text.rfind('/', at == 0 ? 0 : at - 1);
        if (slash == std::string_view::npos) return text;
        at = slash;
    }
    return text.substr(at);
}

std::string_view lastComponent(std::string_view key) {
    const std::size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

// The newest index before `limit` in an ascending list.
void newestBefore(const std::vector<std::size_t>& list, std::size_t limit,
                  std::optional<std::size_t>& best) {
    auto pos = std::lower_bound(list.begin(), list.end(), limit);
    if (pos != list.begin() && (!best || *(pos - 1) > *best)) best = *(pos - 1);
}

void pushOnce(std::vector<std::size_t>& list, std::size_t index) {
    if (list.empty() || list.back() != index) list.push_back(index);
}

std::string_view text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

JournalPlan::JournalPlan(ChangeRecord record, StoreFiles store)
    : record_(std::move(record)),
      store_(std::move(store)),
      storeKey_(key(store_.root())),
      storeParentKey_(key(parentOf(store_.root()))) {
    places_.reserve(record_.steps.size());
    for (std::size_t i = 0; i < record_.steps.size(); ++i)
        index(i);
}

std::string JournalPlan::key(const fs::path& url) {
    return JournalPaths::canonical(url);
}

fs::path JournalPlan::parentOf(const fs::path& url) {
    std::string text = url.native();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) return fs::path();
    text.resize(slash == 0 ? 1 : slash);
    return fs::path(std::move(text));
}

// MARK: - The index of the planned state

const JournalOperation& JournalPlan::operation(std::size_t index) const {
    const ChangeStep& step = record_.steps[index];
    return step.result ? *step.result : step.args;
}

void JournalPlan::index(std::size_t index) {
    const JournalOperation& op = operation(index);
    Place place;
    place.pathKey = key(op.path);
    place.pathUrl = PathAlias::standardized(op.path);
    if (op.to) place.toKey = key(*op.to);
    // One node at a time: a reference into the trie lasts until the next node is made.
    if (isWrite(op.op) || op.op == Kind::mkdir) {
        pushOnce(concerns_[place.pathKey].exact, index);
    } else if (isRemoval(op.op) || op.op == Kind::move || op.op == Kind::restore) {
        pushOnce(concerns_[place.pathKey].below, index);
    }
    if (place.toKey && (op.op == Kind::move || op.op == Kind::restore || op.op == Kind::copyTree)) {
        pushOnce(concerns_[*place.toKey].below, index);
    }
    places_.push_back(std::move(place));
}

void JournalPlan::append(JournalOperation operation) {
    ChangeStep step;
    step.index = static_cast<std::int64_t>(record_.steps.size());
    step.args = std::move(operation);
    step.status = ChangeStep::Status::pending;
    record_.steps.push_back(std::move(step));
    index(record_.steps.size() - 1);
}

std::optional<std::size_t> JournalPlan::newestConcerning(const std::string& key,
                                                         std::size_t limit) const {
    std::optional<std::size_t> best;
    const std::size_t end = key.size();
    concerns_.walk(key, [&](std::size_t length, const Concern& concern) {
        if (length == end) newestBefore(concern.exact, limit, best);
        newestBefore(concern.below, limit, best);
        return true;
    });
    return best;
}

JournalPlan::Query JournalPlan::traced(const Query& query, const Place& place) const {
    Query result;
    result.key = PlanPath::rebased(query.key, *place.toKey, place.pathKey);
    // The caller's spelling of the part below the destination, which may be spelled
    // otherwise (folded, decomposed) than the destination itself.
    const std::size_t below = componentCount(query.key) - componentCount(*place.toKey);
    const std::string_view rest =
        below == 0 ? std::string_view() : lastComponents(query.url, below);
    result.url = place.pathUrl == "/" && !rest.empty() ? std::string() : place.pathUrl;
    result.url.append(rest);
    return result;
}

JournalPlan::Trace JournalPlan::trace(const fs::path& url, bool ignoringWrites) const {
    Query query{key(url), PathAlias::standardized(url)};
    bool mapped = false;
    bool copied = false;
    std::size_t limit = record_.steps.size();
    while (auto index = newestConcerning(query.key, limit)) {
        limit = *index;
        const JournalOperation& op = operation(*index);
        const Place& place = places_[*index];
        if (isWrite(op.op)) {
            if (!ignoringWrites && query.key == place.pathKey) {
                return Trace{Trace::Kind::written, {}, false, *index};
            }
        } else if (isRemoval(op.op)) {
            if (PlanPath::inside(query.key, place.pathKey)) return Trace{Trace::Kind::absent};
        } else if (op.op == Kind::mkdir) {
            if (query.key == place.pathKey) return Trace{Trace::Kind::directory};
        } else if (place.toKey && PlanPath::inside(query.key, *place.toKey)) {
            query = traced(query, place);
            mapped = true;
            copied = copied || op.op == Kind::copyTree;
        } else if (op.op != Kind::copyTree && PlanPath::inside(query.key, place.pathKey)) {
            return Trace{Trace::Kind::absent};
        }
    }
    return Trace{Trace::Kind::disk, mapped ? fs::path(query.url) : url, copied, 0};
}

// MARK: - Disk

storage::FileSystem& JournalPlan::files() const {
    return *store_.environment().fileSystem;
}

bool JournalPlan::exists(const fs::path& url) const {
    try {
        return JournalItem::at(url, files(), JournalItem::Access::status).exists();
    } catch (const JournalError& error) {
        // Two spellings of the name: something is there. Behind a link nothing is reached,
        // and whatever goes on to use the path refuses it.
        return error.kind() == JournalError::Kind::conflict;
    }
}

std::vector<std::uint8_t> JournalPlan::readFile(const fs::path& url,
                                                std::optional<std::int64_t> size) const {
    storage::FileSystem& fs = files();
    std::vector<std::uint8_t> out;
    try {
        // Opened refusing links and without blocking, and confirmed a regular file.
        const storage::UniqueFd fd(fs, storage::FileStream::openRegularForReading(fs, url));
        if (!size) {
            struct ::statx status {};
            const int rc = fs.statx(fd.get(), "", AT_EMPTY_PATH, STATX_SIZE, &status);
            if (rc < 0) throw JournalError::io(url, -rc);
            size = static_cast<std::int64_t>(status.stx_size);
        }
        // One byte more than the size tells the end at once; a file that grew goes on.
        std::size_t got = 0;
        out.resize(static_cast<std::size_t>(std::max<std::int64_t>(*size, 0)) + 1);
        for (;;) {
            if (got == out.size()) out.resize(out.size() * 2);
            const ssize_t count = fs.read(fd.get(), out.data() + got, out.size() - got);
            if (count == -EINTR) continue;
            if (count < 0) throw JournalError::io(url, static_cast<int>(-count));
            if (count == 0) break;
            got += static_cast<std::size_t>(count);
        }
        out.resize(got);
    } catch (const storage::StorageError& error) {
        switch (error.kind()) {
            case storage::StorageError::Kind::symbolicLink:
            case storage::StorageError::Kind::invalidRelativePath:
                throw JournalError::unsafePath(url);
            default:
                throw JournalError::io(url, error.errorNumber() != 0 ? error.errorNumber() : EIO);
        }
    }
    return out;
}

fs::path JournalPlan::journalFolder() const {
    if (!journalFolder_) {
        const auto library = storage::LibraryRoot::resolve(files(), record_.library.fileRoot);
        journalFolder_ = store_.libraryFile(library).parent_path() / "journal";
    }
    return *journalFolder_;
}

const JournalPlan::FileBody* JournalPlan::pendingBody(const std::string& sha256) const {
    auto found = bodyIndex_.find(sha256);
    return found == bodyIndex_.end() ? nullptr : &fileBodies_[found->second];
}

std::optional<std::vector<std::uint8_t>> JournalPlan::plannedBytes(
    const JournalContent& content) const {
    // Inline bytes are the planner's own and are taken as they stand.
    if (content.bytes) return *content.bytes;
    if (!content.blob) throw JournalError::invalidRecord("a planned content without bytes");
    if (const FileBody* body = pendingBody(*content.blob);
        body && *content.blob == content.sha256) {
        // Not stored yet: the planned prefix of its source, which must still hash the same.
        std::vector<std::uint8_t> bytes = readFile(body->source);
        if (static_cast<std::int64_t>(bytes.size()) < body->count) {
            throw JournalError::conflict(body->source);
        }
        bytes.resize(static_cast<std::size_t>(body->count));
        if (storage::ContentHash::sha256(text(bytes)) != body->sha256) {
            throw JournalError::conflict(body->source);
        }
        return bytes;
    }
    const JournalContent stored{content.sha256, std::nullopt, content.blob};
    return LegacyRecordCodec::bytes(stored, journalFolder(), files());
}

std::string JournalPlan::plannedDigest(const JournalContent& content) const {
    // Inline bytes are taken as they stand, whatever digest they came with.
    if (content.bytes) return storage::ContentHash::sha256(text(*content.bytes));
    if (!content.blob) throw JournalError::invalidRecord("a planned content without bytes");
    // A body this plan is to store is known by the digest it was hashed to a moment ago.
    if (*content.blob == content.sha256 && pendingBody(content.sha256)) return content.sha256;
    // A stored blob is hashed where it lies.
    const fs::path blob = LegacyRecordCodec::blob(*content.blob, journalFolder(), files());
    if (JournalTreeManifest::hash(blob, files()) != content.sha256) {
        throw JournalError::invalidRecord("a blob that differs from its digest");
    }
    return content.sha256;
}

void JournalPlan::checkWritable(const fs::path& url) const {
    JournalFile(store_.environment()).checkWritable(url);
}

bool JournalPlan::insideStore(const std::string& urlKey) const {
    return urlKey.size() > storeKey_.size() && PlanPath::inside(urlKey, storeKey_);
}

// MARK: - Queries

bool JournalPlan::contains(const fs::path& url) const {
    const Trace found = trace(url, false);
    switch (found.kind) {
        case Trace::Kind::written:
            return operation(found.step).content.has_value();
        case Trace::Kind::directory:
            return true;
        case Trace::Kind::absent:
            return false;
        case Trace::Kind::disk:
            break;
    }
    return exists(found.url);
}

std::optional<fs::path> JournalPlan::original(const fs::path& url) const {
    Trace found = trace(url, true);
    if (found.kind != Trace::Kind::disk) return std::nullopt;
    return std::move(found.url);
}

std::optional<std::vector<std::uint8_t>> JournalPlan::data(const fs::path& url) const {
    return data(url, false);
}

std::optional<std::vector<std::uint8_t>> JournalPlan::data(const fs::path& url,
                                                           bool linkFree) const {
    // The newest step that decides the path, relocations followed: a file written by the
    // plan and then moved holds the planned bytes at its new place, not what the disk holds.
    const Trace found = trace(url, false);
    switch (found.kind) {
        case Trace::Kind::written:
            if (const JournalOperation& op = operation(found.step); op.content) {
                return plannedBytes(*op.content);
            }
            return std::nullopt;
        case Trace::Kind::directory:
        case Trace::Kind::absent:
            return std::nullopt;
        case Trace::Kind::disk:
            break;
    }
    // The link test first: a file behind a link is refused, not taken for missing.
    if (!linkFree || found.url.native() != url.native()) JournalPaths::noLinks(files(), found.url);
    if (!exists(found.url)) return std::nullopt;
    return readFile(found.url);
}

JournalIdentity JournalPlan::identity(const fs::path& url) const {
    JournalIdentity identity;
    if (auto marker = data(url / BubbleMarker::fileName)) {
        if (auto uuid = BubbleMarker::parse(text(*marker))) {
            identity.marker = *uuid;
            return identity;
        }
    }
    // A file the plan writes is replaced through a rename when that step runs, so it gets a
    // new generation: a later step finds it by the content written.
    if (const Trace written = trace(url, false); written.kind == Trace::Kind::written) {
        const JournalOperation& op = operation(written.step);
        if (!op.content) throw JournalError::conflict(url);
        identity.sha256 = plannedDigest(*op.content);
        return identity;
    }
    const Trace found = trace(url, true);
    if (found.kind != Trace::Kind::disk || !exists(found.url)) throw JournalError::conflict(url);
    if (!found.copied) return JournalIdentity::read(found.url, files());
    // A planned copy has no disk generation yet: it is known by its content.
    const storage::FileStatus status = JournalIdentity::attributes(found.url, files());
    if (status.isDirectory()) {
        identity.tree = JournalTreeManifest::read(found.url, files());
    } else {
        identity.sha256 = JournalTreeManifest::hash(found.url, files());
    }
    return identity;
}

// MARK: - Operations

void JournalPlan::directory(const fs::path& url) {
    if (contains(url)) return;
    // The folder of the store belongs to the package, which planning never creates.
    if (key(url) == storeParentKey_) return;
    const fs::path parent = parentOf(url);
    if (!parent.empty() && parent != url && !contains(parent)) directory(parent);
    JournalPaths::noLinks(files(), url);
    JournalOperation op;
    op.op = Kind::mkdir;
    op.path = url.native();
    append(std::move(op));
}

void JournalPlan::write(const fs::path& url, std::optional<std::vector<std::uint8_t>> bytes,
                        std::optional<std::uint16_t> permissions) {
    std::optional<JournalContent> content;
    if (bytes) {
        std::string digest = storage::ContentHash::sha256(text(*bytes));
        content = JournalContent{std::move(digest), std::move(*bytes), std::nullopt};
    }
    writeContent(url, std::move(content), permissions, nullptr);
}

void JournalPlan::writeBody(const fs::path& url, FileBody body, std::uint16_t permissions) {
    JournalContent content{body.sha256, std::nullopt, body.sha256};
    if (writeContent(url, std::move(content), permissions, nullptr) &&
        bodyIndex_.emplace(body.sha256, fileBodies_.size()).second) {
        fileBodies_.push_back(std::move(body));
    }
}

JournalPlan::Present JournalPlan::present(const fs::path& url, const Hashed* known,
                                          bool inMissingFolder) const {
    Present result;
    const Trace found = trace(url, false);
    switch (found.kind) {
        case Trace::Kind::directory:
        case Trace::Kind::absent:
            return result;
        case Trace::Kind::written: {
            if (const JournalOperation& op = operation(found.step); op.content) {
                result.digest = plannedDigest(*op.content);
            }
            // The bits are those of what lies at the path's earlier location.
            if (const auto origin = original(url); origin && exists(*origin)) {
                result.bits = static_cast<std::uint16_t>(
                    JournalIdentity::attributes(*origin, files()).mode & 0777);
            }
            return result;
        }
        case Trace::Kind::disk:
            break;
    }
    if (inMissingFolder && found.url.native() == url.native()) return result;
    // The link test first: a file behind a link is refused, not taken for missing.
    if (found.url.native() != url.native()) JournalPaths::noLinks(files(), found.url);
    // One look at the item gives its bits and, through the same descriptor, its content.
    const bool hashed = known && known->url.native() == found.url.native();
    const JournalItem item = JournalItem::at(
        found.url, files(), hashed ? JournalItem::Access::status : JournalItem::Access::content);
    if (!item.exists()) return result;
    result.bits = static_cast<std::uint16_t>(item.status().mode & 0777);
    result.digest = hashed ? known->sha256 : item.digest();
    return result;
}

bool JournalPlan::writeContent(const fs::path& url, std::optional<JournalContent> content,
                               std::optional<std::uint16_t> permissions, const Hashed* known) {
    // In a folder that a copy found missing, the first file's tests answer for the others.
    bool* tested = nullptr;
    if (!missingFolders_.empty()) {
        if (auto folder = missingFolders_.find(parentOf(url).native());
            folder != missingFolders_.end()) {
            tested = &folder->second;
        }
    }
    const bool inTestedFolder = tested && *tested;
    if (!inTestedFolder) {
        JournalPaths::noLinks(files(), url);
        checkWritable(url);
    }
    const Present old = present(url, known, inTestedFolder);
    if (tested) *tested = true;
    const std::optional<std::string> digest =
        content ? std::optional(content->sha256) : std::nullopt;
    if (digest == old.digest && (!permissions || (old.bits && *old.bits == *permissions))) {
        return false;
    }

    if (content) directory(parentOf(url));

    const std::string urlKey = key(url);
    const bool inStore = insideStore(urlKey);
    if (inStore) {
        // The Bubble is named by its folder right below the store, never by a folder above
        // the store that happens to carry a UUID-shaped name.
        const std::string_view below = std::string_view(urlKey).substr(storeKey_.size());
        for (std::string_view component : PathAlias::components(below)) {
            if (auto uuid = base::Uuid::parse(component)) {
                if (std::ranges::find(record_.subjects, *uuid) == record_.subjects.end()) {
                    record_.subjects.push_back(*uuid);
                }
                break;
            }
        }
    }

    JournalOperation op;
    const std::string_view name = lastComponent(urlKey);
    if (name == BubbleMarker::fileName) {
        op.op = Kind::marker;
    } else if (name == kOriginName && inStore &&
               base::Uuid::parse(lastComponent(key(parentOf(url))))) {
        op.op = Kind::origin;
    } else {
        op.op = Kind::write;
    }
    op.path = url.native();
    op.content = std::move(content);
    if (old.digest) op.previous = JournalContent{*old.digest, std::nullopt, std::nullopt};
    op.permissions = permissions;
    append(std::move(op));
    return true;
}

void JournalPlan::move(const fs::path& from, const fs::path& to) {
    if (contains(to) && from.native() != to.native() &&
        !JournalIdentity::sameItem(from, to, files())) {
        throw EditorError::nameConflict(to);
    }
    JournalPaths::noLinks(files(), from);
    JournalPaths::noLinks(files(), to);
    checkWritable(parentOf(from));
    checkWritable(parentOf(to));

    JournalOperation op;
    op.op = Kind::move;
    op.path = from.native();
    op.to = to.native();
    // What a planned copy put at `from` is known by the copy's manifest, not read again.
    const std::string fromKey = key(from);
    if (const Concern* concern = concerns_.find(fromKey)) {
        for (auto it = concern->below.rbegin(); it != concern->below.rend(); ++it) {
            const JournalOperation& earlier = operation(*it);
            if (earlier.op == Kind::copyTree && earlier.manifest && places_[*it].toKey == fromKey) {
                op.identity = JournalIdentity{};
                op.identity->tree = *earlier.manifest;
                break;
            }
        }
    }
    if (!op.identity) op.identity = identity(from);
    append(std::move(op));
}

void JournalPlan::copy(const fs::path& source, const fs::path& destination) {
    // What one copy learnt of the disk is forgotten when it ends, however it ends.
    struct Forget {
        std::unordered_map<std::string, bool>& folders;
        ~Forget() { folders.clear(); }
    } forget{missingFolders_};
    copyItem(JournalItem::at(source, files()), destination);
}

void JournalPlan::copyItem(const JournalItem& source, const fs::path& destination) {
    if (!source.exists()) throw JournalError::io(source.url(), source.missingError());
    const storage::FileStatus& status = source.status();
    if (status.isDirectory()) {
        // A destination folder with nothing on disk (below a missing folder there is nothing
        // to look at) holds none of the files planned into it.
        const Trace found = trace(destination, false);
        const bool missing =
            found.kind == Trace::Kind::disk && found.url.native() == destination.native() &&
            (missingFolders_.contains(parentOf(destination).native()) || !exists(destination));
        directory(destination);
        if (missing) missingFolders_.emplace(destination.native(), false);
        // Entries come in ascending order of their composed names, hidden ones included. A
        // file is planned from its status alone, a folder is opened to be listed.
        for (const JournalItem::Child& child : source.children()) {
            const auto access =
                child.type == DT_REG ? JournalItem::Access::status : JournalItem::Access::content;
            copyItem(source.child(child, access), destination / child.name);
        }
    } else if (status.isRegular()) {
        const auto bits = static_cast<std::uint16_t>(status.mode & 0777);
        if (status.size <= kInlineLimit) {
            write(destination, readFile(source.url(), status.size), bits);
        } else {
            // Hashed through the descriptor its status comes from, so that size and digest
            // are of one file; the store checks that the body it copies still has that
            // digest.
            const JournalItem file = JournalItem::at(source.url(), files());
            if (!file.exists()) throw JournalError::io(file.url(), file.missingError());
            const storage::FileStatus& now = file.status();
            if (!now.isRegular()) throw JournalError::unsafePath(file.url());
            writeBody(destination, FileBody{file.url(), now.size, file.digest()},
                      static_cast<std::uint16_t>(now.mode & 0777));
        }
    } else {
        // A link is never followed, and a FIFO, device or socket has no content to copy.
        throw JournalError::unsafePath(source.url());
    }
}

}  // namespace velto::core

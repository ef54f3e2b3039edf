#pragma once

// One Bubble of a scanned library tree, its id and its folder layout.
//
// A `Bubble` is an immutable value. It holds its fields behind a shared pointer, so a
// copy costs one reference count and trees of any size share every node they do not
// change: a one-leaf update makes new nodes only on the path from the root to the leaf.
// "Changing" a Bubble means making a new one (`withChildren`).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

// A Bubble folder's path relative to the library root, its folder names joined by "/".
// Compares and hashes under Unicode canonical equivalence.
class BubbleID {
public:
    BubbleID() = default;
    explicit BubbleID(std::string rawValue) : rawValue_(std::move(rawValue)) {}

    const std::string& rawValue() const { return rawValue_; }
    const std::string& description() const { return rawValue_; }

    friend bool operator==(const BubbleID& a, const BubbleID& b) {
        return base::canonicallyEqual(a.rawValue_, b.rawValue_);
    }
    std::size_t hash() const { return base::canonicalHash(rawValue_); }

    // JSON form: {"rawValue": text}. A bare string fails (base::JsonError).
    static BubbleID decode(const base::JsonNode& node);
    void encode(base::JsonWriter& writer) const;

private:
    std::string rawValue_;
};

enum class BubbleFormat : std::uint8_t { bubble, obj, mixed };

class LibraryTreeCacheReader;

// "bubble", "obj", "mixed".
const char* toString(BubbleFormat format);
// Nothing for any other text.
std::optional<BubbleFormat> bubbleFormat(std::string_view text);

class Bubble {
public:
    // `sourceFormat` defaults to `format` unless that is mixed; `effectiveHidden` is also
    // true when the meta record is hidden.
    Bubble(BubbleID id, std::string name, std::string folderName, std::filesystem::path url,
           BubbleFormat format, BubbleMeta meta, std::optional<std::filesystem::path> skillURL,
           std::optional<std::filesystem::path> runScriptURL, int depth,
           std::optional<BubbleID> parentID, std::vector<Bubble> children, bool effectiveHidden,
           std::optional<base::Uuid> uuid = std::nullopt,
           std::optional<std::filesystem::path> executionDirectory = std::nullopt,
           std::optional<BubbleFormat> sourceFormat = std::nullopt);

    const BubbleID& id() const;
    const std::optional<base::Uuid>& uuid() const;
    const std::string& name() const;
    const std::string& folderName() const;
    const std::filesystem::path& url() const;
    BubbleFormat format() const;
    std::optional<BubbleFormat> sourceFormat() const;
    const BubbleMeta& meta() const;
    const std::optional<std::filesystem::path>& skillURL() const;
    const std::optional<std::filesystem::path>& runScriptURL() const;
    const std::optional<std::filesystem::path>& executionDirectory() const;
    int depth() const;
    const std::optional<BubbleID>& parentID() const;
    const std::vector<Bubble>& children() const;
    bool effectiveHidden() const;

    bool isRoot() const;
    bool hasChildren() const;
    bool isDirectRunnable() const;
    // The meta record's "interactive" when present and not empty.
    std::optional<std::string> interactiveName() const;
    // The interactive page inside the Bubble folder, by path text alone (".." resolved
    // lexically); nothing for an absolute name, one that leaves the folder or names it.
    // Links are not followed: open the page with `openInteractivePage`.
    std::optional<std::filesystem::path> interactiveURL() const;
    // `interactiveURL` with every symbolic link resolved, when it still lies inside the
    // (equally resolved) Bubble folder and is a regular file; nothing otherwise. Looks
    // through `fs`.
    std::optional<std::filesystem::path> resolvedInteractiveURL(storage::FileSystem& fs) const;
    // Opens the page for reading through `fs`, beneath the Bubble folder's descriptor, so
    // that no link (and no ".." of one) can lead outside the folder; the result is a regular
    // file. An invalid descriptor when there is no page or it cannot be opened so.
    storage::UniqueFd openInteractivePage(storage::FileSystem& fs) const;

    // This Bubble with other children, effective hidden state and format.
    Bubble withChildren(std::vector<Bubble> children, bool effectiveHidden,
                        BubbleFormat format) const;

    // The number of Bubbles in this subtree, itself included.
    std::size_t subtreeCount() const;
    // Whether every descendant's effective hidden state is its parent's OR its own flag.
    bool hiddenConsistent() const;
    // Whether every descendant's id extends its parent's id by "/" and more.
    bool idsNested() const;
    // The folder name's key in the localized standard order (computed once).
    const std::string& sortKey() const;
    // The id in normalization form C.
    const std::string& canonicalID() const;
    // The conversation UUID the meta record holds under "sessionID", when it is a UUID string.
    const std::optional<base::Uuid>& sessionID() const;
    // Whether both are the same node in memory (then they are certainly equal).
    bool sameNode(const Bubble& other) const { return data_ == other.data_; }

    friend bool operator==(const Bubble& a, const Bubble& b);
    std::size_t hash() const;

    // JSON form (throws base::JsonError on a missing or wrong-typed member).
    // The rvalue form moves the meta records' unknown members out of the node.
    static Bubble decode(const base::JsonNode& node);
    static Bubble decode(base::JsonNode&& node);
    void encode(base::JsonWriter& writer) const;

private:
    // Reads the library cache's Bubbles straight from the text, as `decode` takes them.
    friend class LibraryTreeCacheReader;
    struct Data;
    explicit Bubble(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    static Bubble make(std::shared_ptr<Data> data);

    std::shared_ptr<const Data> data_;
};

struct Bubble::Data {
    BubbleID id;
    std::optional<base::Uuid> uuid;
    std::string name;
    std::string folderName;
    std::filesystem::path url;
    BubbleFormat format = BubbleFormat::bubble;
    std::optional<BubbleFormat> sourceFormat;
    BubbleMeta meta;
    std::optional<std::filesystem::path> skillURL;
    std::optional<std::filesystem::path> runScriptURL;
    std::optional<std::filesystem::path> executionDirectory;
    int depth = 0;
    std::optional<BubbleID> parentID;
    std::vector<Bubble> children;
    bool effectiveHidden = false;

    std::size_t subtreeCount = 1;
    bool hiddenConsistent = true;
    bool idsNested = true;
    mutable std::once_flag sortKeyOnce;
    mutable std::string sortKey;
    std::string canonicalID;
    std::optional<base::Uuid> sessionID;
};

inline const std::optional<base::Uuid>& Bubble::sessionID() const {
    return data_->sessionID;
}
inline const BubbleID& Bubble::id() const {
    return data_->id;
}
inline const std::optional<base::Uuid>& Bubble::uuid() const {
    return data_->uuid;
}
inline const std::string& Bubble::name() const {
    return data_->name;
}
inline const std::string& Bubble::folderName() const {
    return data_->folderName;
}
inline const std::filesystem::path& Bubble::url() const {
    return data_->url;
}
inline BubbleFormat Bubble::format() const {
    return data_->format;
}
inline std::optional<BubbleFormat> Bubble::sourceFormat() const {
    return data_->sourceFormat;
}
inline const BubbleMeta& Bubble::meta() const {
    return data_->meta;
}
inline const std::optional<std::filesystem::path>& Bubble::skillURL() const {
    return data_->skillURL;
}
inline const std::optional<std::filesystem::path>& Bubble::runScriptURL() const {
    return data_->runScriptURL;
}
inline const std::optional<std::filesystem::path>& Bubble::executionDirectory() const {
    return data_->executionDirectory;
}
inline int Bubble::depth() const {
    return data_->depth;
}
inline const std::optional<BubbleID>& Bubble::parentID() const {
    return data_->parentID;
}
inline const std::vector<Bubble>& Bubble::children() const {
    return data_->children;
}
inline bool Bubble::effectiveHidden() const {
    return data_->effectiveHidden;
}
inline bool Bubble::isRoot() const {
    return !data_->parentID.has_value();
}
inline bool Bubble::hasChildren() const {
    return !data_->children.empty();
}
inline std::size_t Bubble::subtreeCount() const {
    return data_->subtreeCount;
}
inline bool Bubble::hiddenConsistent() const {
    return data_->hiddenConsistent;
}
inline bool Bubble::idsNested() const {
    return data_->idsNested;
}
inline const std::string& Bubble::canonicalID() const {
    return data_->canonicalID;
}

}  // namespace velto::core

template <>
struct std::hash<velto::core::BubbleID> {
    std::size_t operator()(const velto::core::BubbleID& id) const { return id.hash(); }
};
template <>
struct std::hash<velto::core::Bubble> {
    std::size_t operator()(const velto::core::Bubble& bubble) const { return bubble.hash(); }
};

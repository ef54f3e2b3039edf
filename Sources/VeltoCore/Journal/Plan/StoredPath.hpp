#pragma once

// A path kept in a change plan: a symbolic base folder and a validated relative path
// below it. Plans hold no absolute path into the library or the internal data package
// except their own list of declared folders (`ChangePlan::scopes`), which `scope` bases
// name by position.
//
// JSON: {"base":{"<alternative>":{...}},"relative":"a/b"}, with "_0" holding the bubble's
// UUID or the scope's index.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoStorage/Paths/RelativePath.hpp"

namespace velto::core {

class PlanJsonValue;

class StoredPath {
public:
    // Alternatives of the base, in their declaration order.
    struct Library {
        friend bool operator==(const Library&, const Library&) = default;
    };
    struct Bubble {
        base::Uuid uuid;
        friend bool operator==(const Bubble&, const Bubble&) = default;
    };
    struct LibraryStorage {
        friend bool operator==(const LibraryStorage&, const LibraryStorage&) = default;
    };
    struct Scope {
        std::int64_t index = 0;
        friend bool operator==(const Scope&, const Scope&) = default;
    };
    using Base = std::variant<Library, Bubble, LibraryStorage, Scope>;

    StoredPath() = default;
    StoredPath(Base base, storage::RelativePath relative)
        : base(std::move(base)), relative(std::move(relative)) {}

    static StoredPath library(storage::RelativePath relative = {}) {
        return StoredPath(Library{}, std::move(relative));
    }
    static StoredPath bubble(base::Uuid uuid, storage::RelativePath relative = {}) {
        return StoredPath(Bubble{uuid}, std::move(relative));
    }
    static StoredPath libraryStorage(storage::RelativePath relative = {}) {
        return StoredPath(LibraryStorage{}, std::move(relative));
    }
    static StoredPath scope(std::int64_t index, storage::RelativePath relative = {}) {
        return StoredPath(Scope{index}, std::move(relative));
    }

    Base base = Library{};
    storage::RelativePath relative;

    friend bool operator==(const StoredPath&, const StoredPath&) = default;

    void encode(base::JsonWriter& writer) const;
    // Fails with DecodingError, or with StorageError::invalidRelativePath (unwrapped) for a
    // relative text that breaks the rules of RelativePath.
    static StoredPath decode(const PlanJsonValue& value);

    static std::size_t hash(const Base& base);
};

}  // namespace velto::core

template <>
struct std::hash<velto::core::StoredPath::Base> {
    std::size_t operator()(const velto::core::StoredPath::Base& base) const {
        return velto::core::StoredPath::hash(base);
    }
};
template <>
struct std::hash<velto::core::StoredPath> {
    std::size_t operator()(const velto::core::StoredPath& path) const;
};

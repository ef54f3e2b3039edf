#pragma once

// Why a library session refused a change. It carries no text of its own: the editor's
// I/O error that wraps `libraryChanged` words the notice. Still to come: the library
// session that raises it.

#include "VeltoBase/Error.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {

class LibrarySessionError : public base::Error {
public:
    // Cases in their declaration order.
    enum class Kind { alreadySubmitted, closed, staleBasis, libraryChanged };

    static LibrarySessionError alreadySubmitted(base::Uuid id) {
        return LibrarySessionError(Kind::alreadySubmitted, id);
    }
    static LibrarySessionError closed() { return LibrarySessionError(Kind::closed, {}); }
    static LibrarySessionError staleBasis() { return LibrarySessionError(Kind::staleBasis, {}); }
    static LibrarySessionError libraryChanged() {
        return LibrarySessionError(Kind::libraryChanged, {});
    }

    Kind kind() const { return kind_; }
    const base::Uuid& id() const { return id_; }

    friend bool operator==(const LibrarySessionError& a, const LibrarySessionError& b) {
        return a.kind_ == b.kind_ && a.id_ == b.id_;
    }

private:
    LibrarySessionError(Kind kind, base::Uuid id)
        : base::Error("library session: " + std::string(kindName(kind))), kind_(kind), id_(id) {}
    static const char* kindName(Kind kind) {
        switch (kind) {
            case Kind::alreadySubmitted:
                return "alreadySubmitted";
            case Kind::closed:
                return "closed";
            case Kind::staleBasis:
                return "staleBasis";
            case Kind::libraryChanged:
                return "libraryChanged";
        }
        return "unknown";
    }

    Kind kind_;
    base::Uuid id_;
};

}  // namespace velto::core

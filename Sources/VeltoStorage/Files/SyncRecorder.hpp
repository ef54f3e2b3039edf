#pragma once

// The record-only sync policy: sync requests go to a recorder instead of the system.

#include <filesystem>

#include "VeltoStorage/Files/Durability.hpp"

namespace velto::storage {

struct SyncRequest {
    enum class Kind {
        file,       // a file's content at `durability`
        commit,     // a database commit at `durability`
        directory,  // a folder's entries
        device,     // a full flush of the device holding a folder
    };

    Kind kind = Kind::directory;
    Durability durability = Durability::full;  // meaningful for `file` and `commit`

    static SyncRequest file(Durability d) { return {Kind::file, d}; }
    static SyncRequest commit(Durability d) { return {Kind::commit, d}; }
    static SyncRequest directory() { return {Kind::directory, Durability::full}; }
    static SyncRequest device() { return {Kind::device, Durability::full}; }

    friend bool operator==(const SyncRequest& a, const SyncRequest& b) {
        if (a.kind != b.kind) return false;
        bool carries = a.kind == Kind::file || a.kind == Kind::commit;
        return !carries || a.durability == b.durability;
    }
};

// How the recorder answers: as a volume on which the durability's own sync worked, or as
// one that refused it so that the plain fsync served.
enum class SyncAnswer { dedicated, fallback };

// Called from any thread at once. May throw: an error that carries an errno
// (base::posixErrorOf: base::FileError, StorageError, std::system_error) passes it into
// StorageError::unconfirmed; anything else becomes EIO.
class SyncRecorder {
public:
    virtual ~SyncRecorder() = default;
    virtual SyncAnswer requested(const std::filesystem::path& url, const SyncRequest& request) = 0;
};

}  // namespace velto::storage

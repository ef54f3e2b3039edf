#pragma once

// Carries out the file operations of one change record, one at a time, and tells before each
// whether it is still to be done.
//
// Every operation has a recognisable state before and after it, and every file it writes
// becomes visible through one rename, so after a crash the step that was running is judged
// from the disk alone: already applied, still pending, or blocked by somebody else's change.
//
// The journal runs outside any sandbox while agents write in the library, so nothing here
// acts on a path that was checked before: every item is reached through descriptors (its
// folder opened refusing links, the item acted on by name through that folder), and what is
// read or hashed is opened without blocking and must be a regular file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/JournalFile.hpp"
#include "VeltoCore/Journal/JournalPaths.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Journal/Legacy/JournalOperation.hpp"
#include "VeltoStorage/Files/Recycler.hpp"

namespace velto::core {

class StepRunner {
public:
    // The step an operation belongs to.
    struct Context {
        enum class Execution { initial, resuming };

        base::Uuid recordID;
        std::int64_t stepIndex = 0;
        Execution execution = Execution::initial;

        // ".velto-<RECORD ID>-<step><suffix>.tmp" in the folder of `beside`.
        std::filesystem::path temporary(const std::filesystem::path& beside,
                                        std::string_view suffix) const;
    };

    enum class State { applied, pending, blocked };

    // Moves the item to the trash and answers where it now lies.
    using Recycle = std::function<std::filesystem::path(const std::filesystem::path&)>;
    using RecordingTrash = std::function<void(const JournalOperation&)>;

    // The recycling of `recycler` (the system trash, or the one a caller passes for a change).
    static Recycle recycling(std::shared_ptr<storage::Recycler> recycler);

    StepRunner(JournalPaths paths, std::vector<base::Uuid> subjects,
               std::shared_ptr<JournalTestHooks> treeHooks, Recycle recycle);

    JournalPaths paths;
    std::vector<base::Uuid> subjects;
    std::shared_ptr<JournalTestHooks> treeHooks;
    Recycle recycle;

    // Refuses an operation that lacks what its kind needs, names a path it may not touch, or
    // carries content that is not what it claims: JournalError::invalidRecord, the path
    // errors, the blob's and the read's errors.
    void validate(const JournalOperation& operation) const;

    // Validates, then answers from the disk. Changes the operation only where a move already
    // done under a content identity takes the destination's identity.
    State inspect(JournalOperation& operation, const Context& context) const;

    // Performs the operation (validating it first unless `validated`). A trash step reports
    // its trash location through `recordingTrash` as soon as the item has left its place.
    void run(JournalOperation& operation, const Context& context, bool validated,
             const RecordingTrash& recordingTrash) const;

    // Whether anything lies at `url` (links not followed). JournalError::io for a failure
    // other than ENOENT and ENOTDIR.
    bool trashSourceExists(const std::filesystem::path& url) const;

    // Makes sure the temporary `temporary` is free: a resumed step's own leftover (a regular
    // file with one link) is removed; anything else there is JournalError::conflict.
    void prepareTemporary(const std::filesystem::path& temporary, const Context& context) const;

    // Where a write to `target` stages its bytes: none (the default sibling) for files of the
    // store and of the folder holding the journal folder, the step's journal temporary
    // otherwise. JournalError::conflict when the target is named like that temporary.
    std::optional<std::filesystem::path> writeTemporary(const std::filesystem::path& target,
                                                        const Context& context) const;

    // The tree operations (copyTree, removeTree) of `inspect` and `run`, for an operation
    // already validated; the operation is not changed. Neither deletes or overwrites an item
    // that the manifest does not describe exactly, and both survive a crash at any point:
    // a copy's files appear one at a time through the step's temporaries, and a removal
    // deletes a file only while it still hashes to the manifest's digest.
    State inspectTree(const JournalOperation& operation, const Context& context) const;
    void runTree(const JournalOperation& operation, const Context& context) const;

private:
    storage::FileSystem& files() const;
    JournalFile journalFile() const;
    State inspectMkdir(const JournalOperation& operation) const;
    State inspectRmdir(const JournalOperation& operation) const;
    State inspectMove(JournalOperation& operation) const;
    State inspectWrite(const JournalOperation& operation, const Context& context) const;
    State inspectTrash(const JournalOperation& operation) const;
    void runMove(JournalOperation& operation) const;
    void runMkdir(const JournalOperation& operation, const Context& context) const;
    void runRmdir(const JournalOperation& operation) const;
    void runWrite(const JournalOperation& operation, const Context& context) const;
    void streamBlob(const JournalContent& content, const std::filesystem::path& path,
                    std::optional<std::uint16_t> permissions,
                    const std::optional<std::filesystem::path>& temporary) const;
    void runTrash(JournalOperation& operation, const RecordingTrash& recordingTrash) const;
};

}  // namespace velto::core

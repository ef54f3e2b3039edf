#pragma once

// Moves the hidden data that inbox conversations of the older layout kept in their working
// folders (".velto/inbox/<UUID>/.bubble" in the library) into the conversation's inbox folder
// in the package, one journaled change per working folder, and removes working folders left
// empty that belong to no recorded conversation.
//
// The working folders are written by the conversations' agents, so nothing found there is
// trusted: a folder reached through a link, a tree holding a link or special file, an
// executable file or one of the files the store acts on (see `stateFileNames`) is left where
// it is, and so is a working folder that carries a Bubble identity marker (an agent could
// plant one to have its files merged into that Bubble). Such folders are logged and tried
// again on the next scan.
//
// A plain value; it keeps no state between calls, and every change it makes is a change of
// the library's record journal, so an interrupted migration is settled by the journal like
// any other change. Works on the calling thread, one working folder at a time.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/Writer/ChangeSubmitting.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

struct LegacyInboxMigration {
    // The hidden data folder of a working folder of the older layout.
    static constexpr std::string_view legacyDataName = ".bubble";
    // The adoption marker of a conversation's inbox folder.
    static constexpr std::string_view adoptionName = "adoption.json";
    // Names that decide what the store does with a folder of the package rather than hold a
    // conversation's content: the adoption marker (it names the Bubble a conversation is
    // adopted into), a Bubble's identity marker, origin record and settings record, and the
    // built-in identity record. Found at the top of a working folder's hidden data they are
    // never merged: an agent writing them could steer the store.
    static constexpr std::array<std::string_view, 5> stateFileNames = {
        "adoption.json", ".velto-id", "origin.json", "meta.json", "builtin-identity.json"};

    // The store's internal storage: its layout and its file writer.
    BubbleStorage storage;
    // Every disk probe of the planning.
    std::shared_ptr<storage::FileSystem> fileSystem;
    // Finishes the inbox adoptions of the library that an earlier run left unfinished.
    std::function<void(const std::filesystem::path& library)> recoverAdoptions;
    // The submitter that runs a plan on the library's record journal.
    std::function<std::shared_ptr<ChangeSubmitting>(const std::filesystem::path& library)> writer;

    // Recovers the adoptions (a failure is logged), then migrates every entry of the
    // library's inbox folder whose name is a UUID (either letter case), in listing order.
    // Never throws: a missing inbox folder ends it quietly; an inbox folder that is no
    // ordinary folder or cannot be listed, and every working folder that fails, are logged
    // under "LegacyInbox"; what failed is left as it was for the next scan.
    void cleanupLegacyInbox(const std::filesystem::path& library) const noexcept;

    // Migrates one working folder `folder` of conversation `sessionID` as one change of kind
    // migrate: its hidden data merged into the conversation's inbox folder (identical files
    // accepted), and the working folder removed in the same change when nothing else is
    // left in it and the conversation has no record. Plans nothing for a conversation whose
    // adoption is under way (its inbox folder holds "adoption.json"), nor when there is
    // nothing to do. Throws, changing nothing: the validation errors of the folders, the
    // marker's read errors, EditorError::crossFormat for a folder that carries a marker or
    // hidden data holding an executable or state file, the planning errors (a clash with a
    // different file at the destination included) and the journal's.
    void migrateLegacyInbox(const std::filesystem::path& folder, const base::Uuid& sessionID,
                            const std::filesystem::path& library) const;

    // The library's inbox folder: ".velto/inbox" in the library folder.
    static std::filesystem::path inboxFolder(const std::filesystem::path& library);
};

}  // namespace velto::core

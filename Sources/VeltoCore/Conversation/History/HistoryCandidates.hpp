#pragma once

// The search for history conversations: the inbox conversations of a library that may be taken
// into history, and the Bubble that records a conversation. Built by the Bubble store over its
// own storage, gate, adoption recovery and tree loading, anew for each call; it keeps nothing
// between calls.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Conversation/SessionEvent.hpp"
#include "VeltoCore/Conversation/SessionRecord.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class LibraryGate;

struct HistorySessions {
    // A conversation of kind `new`, of no Bubble, not barred from history, in which the user
    // wrote at least once.
    static bool isCandidate(const SessionRecord& record, const std::vector<SessionEvent>& events);
    // Later creation first; equal times by the id's text, ascending.
    static void newestFirst(std::vector<SessionRecord>& records);
};

struct HistoryCandidates {
    BubbleStorage storage;
    std::shared_ptr<LibraryGate> gate;
    std::shared_ptr<storage::FileSystem> files;
    std::function<void()> recoverAdoptions;
    std::function<void()> resumeAdoptions;
    std::function<LibraryTree(const std::filesystem::path&)> loadTree;

    // In the gate entry "historyCandidates": settles interrupted adoptions, then reads the
    // record and event log of every inbox conversation of the library and keeps the
    // candidates whose record names this conversation and its working folder in this
    // library's inbox, newest first. A missing or undecodable record skips a conversation;
    // an inbox folder that is no plain folder, and read failures, are thrown.
    std::vector<SessionRecord> historyCandidates(const std::filesystem::path& root) const;
    // In the gate entry "historyBubble": finishes pending adoptions, loads the library's tree
    // and answers the Bubble whose meta names the conversation.
    std::optional<Bubble> historyBubble(const base::Uuid& conversation,
                                        const std::filesystem::path& root) const;
};

}  // namespace velto::core

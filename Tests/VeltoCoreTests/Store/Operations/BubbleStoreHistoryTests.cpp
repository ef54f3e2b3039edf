#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Conversation/History/HistoryCandidates.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/LibraryGate/LibraryGateError.hpp"
#include "VeltoCoreTests/Store/Maintenance/SweepFixture.hpp"

namespace velto::core::sweeptest {

class BubbleStoreHistoryTest : public ::testing::Test, protected SweepFixture {};

TEST_F(BubbleStoreHistoryTest, ALibraryWithoutInboxConversationsHasNoCandidates) {
    EXPECT_TRUE(store->historyCandidates(library).empty());
    std::filesystem::create_directories(libraryInbox());
    EXPECT_TRUE(store->historyCandidates(library).empty());
}

TEST_F(BubbleStoreHistoryTest, CandidatesAreNewInboxConversationsWithAUserMessageNewestFirst) {
    using Record = SweepFixture::Record;
    const base::Uuid older =
        conversation(Record{.updatedAt = now - std::chrono::hours(3)}, kGreeting + kUser);
    const base::Uuid newer =
        conversation(Record{.updatedAt = now - std::chrono::hours(1)}, kUser + "{bad\n");
    struct Case {
        const char* name;
        Record record;
        std::string log;
    };
    const std::vector<Case> left{
        {"noUserMessage", Record{}, kGreeting},
        {"notEligible", Record{.extra = R"("historyEligible":false,)"}, kUser},
        {"kindBubble", Record{.kind = "bubble"}, kUser},
        {"ofABubble", Record{.extra = R"("bubbleID":{"rawValue":"A"},)"}, kUser},
        {"elsewhere", Record{.workingDirectory = library / "A"}, kUser},
        {"otherID", Record{.id = base::Uuid::random()}, kUser},
    };
    for (const Case& c : left)
        conversation(c.record, c.log);
    const base::Uuid undecodable = conversation(std::nullopt, kUser);
    velto::test::writeFile(history(undecodable) / (undecodable.uuidString() + ".json"), "{");
    conversation(std::nullopt, kUser);
    // A working folder without an internal inbox folder is no inbox conversation.
    std::filesystem::create_directories(working(base::Uuid::random()));

    const std::vector<SessionRecord> candidates = store->historyCandidates(library);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].id, newer);
    EXPECT_EQ(candidates[1].id, older);
}

TEST_F(BubbleStoreHistoryTest, AnInboxFolderReachedThroughALinkFailsTheSearch) {
    const base::Uuid id = conversation(SweepFixture::Record{}, kUser, false);
    std::filesystem::create_directories(dir / "elsewhere" / id.uuidString());
    std::filesystem::create_directories(library / ".velto");
    std::filesystem::create_directory_symlink(dir / "elsewhere", libraryInbox());
    EXPECT_THROW(store->historyCandidates(library), EditorError);
}

TEST_F(BubbleStoreHistoryTest, NoBubbleRecordsAConversationOfTheInbox) {
    bubble(library / "Talk");
    EXPECT_FALSE(store->historyBubble(base::Uuid::random(), library).has_value());
}

TEST_F(BubbleStoreHistoryTest, TheHistoryBubbleIsTheOneWhoseMetaNamesTheConversation) {
    const base::Uuid conversationID = base::Uuid::random();
    const Bubble talk(
        BubbleID("Talk"), "Talk", "Talk", library / "Talk", BubbleFormat::bubble,
        BubbleMeta::decode(R"({"sessionID":")" + conversationID.uuidString() + R"("})"),
        std::nullopt, std::nullopt, 0, std::nullopt, {}, false, base::Uuid::random());
    std::vector<std::string> steps;
    const HistoryCandidates lookup{
        .storage = BubbleStorage::open(layout, storage::AtomicFile(environment()),
                                       std::make_shared<NoIntegrity>()),
        .gate = store->gate(),
        .files = files,
        .recoverAdoptions = [&] { steps.push_back("recover"); },
        .resumeAdoptions = [&] { steps.push_back("resume"); },
        .loadTree =
            [&](const fs::path& root) {
                steps.push_back("load " + root.string());
                return LibraryTree(root, {talk}, now, {});
            },
    };
    const auto found = lookup.historyBubble(conversationID, library);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id(), BubbleID("Talk"));
    EXPECT_EQ(steps, (std::vector<std::string>{"resume", "load " + library.string()}));
    EXPECT_FALSE(lookup.historyBubble(base::Uuid::random(), library).has_value());
}

TEST_F(BubbleStoreHistoryTest, AClosedGateRefusesTheLookups) {
    auto pause = store->gate()->beginPause(LibraryGateSnapshot::Intent::startup());
    EXPECT_THROW(store->historyCandidates(library), LibraryPaused);
    EXPECT_THROW(store->historyBubble(base::Uuid::random(), library), LibraryPaused);
    pause.cancel();
}

TEST_F(BubbleStoreHistoryTest, TheInboxStillExistsWhileAnythingIsAtItsWorkingFolder) {
    SessionRecord record;
    record.workingDirectory = libraryInbox() / "A";
    EXPECT_FALSE(store->inboxStillExists(record));
    std::filesystem::create_directories(record.workingDirectory);
    EXPECT_TRUE(store->inboxStillExists(record));
    std::filesystem::rename(record.workingDirectory, dir / "moved");
    EXPECT_FALSE(store->inboxStillExists(record));
    velto::test::writeFile(record.workingDirectory, "a file");
    EXPECT_TRUE(store->inboxStillExists(record));
}

}  // namespace velto::core::sweeptest

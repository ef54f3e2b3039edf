#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCoreTests/Schedule/TodayTestSupport.hpp"
#include "VeltoCore/Schedule/TodayBoardReader.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using todaytest::record;
using todaytest::utc;

const base::Uuid kUuid = *base::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");

class TodayBoardReaderTest : public ::testing::Test {
protected:
    fs::path library() const { return dir_ / "library"; }
    StoreLayout store() const { return StoreLayout{dir_ / "internal"}; }
    // The history folder of a Bubble without execution folder or identity.
    fs::path plainHistory(const std::string& id) const {
        return library() / id / ".bubble" / "history";
    }
    Bubble plain(const std::string& id) const {
        return todaytest::makeBubble(library(), {.id = id, .trigger = "每天 9:00"});
    }
    std::optional<base::Instant> lastCompletion(const Bubble& bubble) const {
        TodayBoardReader reader(store(), *velto::test::realFileSystem());
        return reader.lastCompletion(bubble);
    }

    test::TempDir dir_;
};

TEST_F(TodayBoardReaderTest, TakesTheLatestFinishedRecord) {
    const fs::path history = plainHistory("A");
    test::writeFile(history / "11111111-1111-1111-1111-111111111111.json",
                    record("done", "2025-03-01T10:00:00Z"));
    test::writeFile(history / "22222222-2222-2222-2222-222222222222.json",
                    record("failed", "2025-03-01T11:00:00Z"));
    EXPECT_EQ(lastCompletion(plain("A")), utc("2025-03-01T10:00:00Z"));

    test::writeFile(history / "33333333-3333-3333-3333-333333333333.json",
                    R"({"completedAt":"2025-03-01T12:00:00Z"})");
    EXPECT_EQ(lastCompletion(plain("A")), utc("2025-03-01T12:00:00Z"));

    // "completedAt" wins over a later "updatedAt" of the same record.
    test::writeFile(history / "44444444-4444-4444-4444-444444444444.json",
                    R"({"status":"done","completedAt":"2025-03-01T09:00:00Z",)"
                    R"("updatedAt":"2025-03-01T13:00:00Z"})");
    EXPECT_EQ(lastCompletion(plain("A")), utc("2025-03-01T12:00:00Z"));

    // A damaged record next to good ones takes nothing away.
    test::writeFile(history / "55555555-5555-5555-5555-555555555555.json", R"({"status":"do)");
    test::writeFile(history / "66666666-6666-6666-6666-666666666666.json",
                    record("done", "2025-03-01 14:00"));
    EXPECT_EQ(lastCompletion(plain("A")), utc("2025-03-01T12:00:00Z"));
}

TEST_F(TodayBoardReaderTest, ReadsOnlyVisibleRegularJsonFiles) {
    const fs::path history = plainHistory("A");
    fs::create_directories(history);
    const std::string late = record("done", "2025-03-02T00:00:00Z");
    // Each of these would raise the answer to 2025-03-02 if it were read.
    test::writeFile(history / ".hidden.json", late);
    test::writeFile(history / "events.jsonl", late);
    test::writeFile(history / "notes.txt", late);
    test::writeFile(history / "json", late);
    test::writeFile(history / "x.json" / "inner.json", late);
    test::writeFile(dir_ / "outside.json", late);
    fs::create_symlink(dir_ / "outside.json", history / "link.json");
    ASSERT_EQ(::mkfifo((history / "pipe.json").c_str(), 0600), 0);
    EXPECT_EQ(lastCompletion(plain("A")), std::nullopt);

    // An upper-case extension counts.
    test::writeFile(history / "record.JSON", record("done", "2025-03-01T08:00:00Z"));
    EXPECT_EQ(lastCompletion(plain("A")), utc("2025-03-01T08:00:00Z"));
}

TEST_F(TodayBoardReaderTest, ReadsRecordsOfAnySize) {
    const fs::path history = plainHistory("A");
    test::writeFile(history / "good.json", record("done", "2025-03-01T08:00:00Z"));

    // A long conversation: 33 MiB of transcript before the members that count.
    std::string large = R"({"transcript":")";
    large.append(std::size_t{33} << 20, 'x');
    large += R"(","status":"done","updatedAt":"2025-03-02T00:00:00Z"})";
    test::writeFile(history / "large.json", large);
    EXPECT_EQ(lastCompletion(plain("A")), utc("2025-03-02T00:00:00Z"));
}

TEST_F(TodayBoardReaderTest, SkipsDamagedRecordsOfAnySize) {
    const fs::path history = plainHistory("A");
    test::writeFile(history / "good.json", record("done", "2025-03-01T08:00:00Z"));

    // Zero bytes after the record (a sparse file costs nothing to make).
    const fs::path padded = history / "padded.json";
    test::writeFile(padded, record("done", "2025-03-02T00:00:00Z"));
    ASSERT_EQ(::truncate(padded.c_str(), std::int64_t{33} << 20), 0);

    // Nested past the JSON reader's depth limit.
    std::string deep = R"({"status":"done","updatedAt":"2025-03-02T00:00:00Z","x":)";
    deep += std::string(600, '[') + std::string(600, ']') + "}";
    test::writeFile(history / "deep.json", deep);

    EXPECT_EQ(lastCompletion(plain("A")), utc("2025-03-01T08:00:00Z"));
}

TEST_F(TodayBoardReaderTest, ChoosesTheBaseFolder) {
    const fs::path execution = dir_ / "run";
    const Bubble withExecution = todaytest::makeBubble(
        library(), {.id = "E", .uuid = kUuid, .executionDirectory = execution});
    const Bubble withUuid = todaytest::makeBubble(library(), {.id = "U", .uuid = kUuid});
    const Bubble withNeither = plain("N");

    test::writeFile(execution / "history" / "a.json", record("done", "2025-03-01T01:00:00Z"));
    test::writeFile(store().history(kUuid) / "a.json", record("done", "2025-03-01T02:00:00Z"));
    test::writeFile(plainHistory("N") / "a.json", record("done", "2025-03-01T03:00:00Z"));
    // Decoys that the chosen base folder must hide.
    test::writeFile(plainHistory("E") / "a.json", record("done", "2025-03-02T00:00:00Z"));
    test::writeFile(plainHistory("U") / "a.json", record("done", "2025-03-02T00:00:00Z"));

    EXPECT_EQ(lastCompletion(withExecution), utc("2025-03-01T01:00:00Z"));
    EXPECT_EQ(lastCompletion(withUuid), utc("2025-03-01T02:00:00Z"));
    EXPECT_EQ(lastCompletion(withNeither), utc("2025-03-01T03:00:00Z"));

    // The internal folder is named by the lower-case UUID only.
    EXPECT_EQ(store().history(kUuid),
              dir_ / "internal" / "6ba7b810-9dad-11d1-80b4-00c04fd430c8" / "history");
    const base::Uuid other = *base::Uuid::parse("00000000-0000-4000-8000-0000000000AB");
    test::writeFile(dir_ / "internal" / other.uuidString() / "history" / "a.json",
                    record("done", "2025-03-01T04:00:00Z"));
    EXPECT_EQ(lastCompletion(todaytest::makeBubble(library(), {.id = "O", .uuid = other})),
              std::nullopt);
}

TEST_F(TodayBoardReaderTest, RefusesLinksAndNonFoldersOnTheWay) {
    const fs::path real = dir_ / "real";
    test::writeFile(real / "history" / "a.json", record("done", "2025-03-01T01:00:00Z"));

    struct Case {
        const char* name;
        std::function<void(const fs::path& base)> make;
    };
    const std::vector<Case> cases = {
        {"base folder missing", [](const fs::path&) {}},
        {"base folder is a link to a folder",
         [&](const fs::path& base) { fs::create_symlink(real, base); }},
        {"base folder is a file", [](const fs::path& base) { test::writeFile(base, "{}"); }},
        {"history is a link to a folder",
         [&](const fs::path& base) {
             fs::create_directories(base);
             fs::create_symlink(real / "history", base / "history");
         }},
        {"history is a file",
         [](const fs::path& base) { test::writeFile(base / "history", "{}"); }},
        {"history missing", [](const fs::path& base) { fs::create_directories(base); }},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path execution = dir_ / ("case" + std::to_string(index++));
        c.make(execution);
        const Bubble bubble =
            todaytest::makeBubble(library(), {.id = "A", .executionDirectory = execution});
        EXPECT_EQ(lastCompletion(bubble), std::nullopt) << c.name;
    }
    // The same records through a real folder do count.
    EXPECT_EQ(
        lastCompletion(todaytest::makeBubble(library(), {.id = "A", .executionDirectory = real})),
        utc("2025-03-01T01:00:00Z"));
}

TEST_F(TodayBoardReaderTest, ALinkAboveTheBaseFolderIsFollowed) {
    // Only the base and history folders themselves must not be links: a library reached
    // through a linked parent folder still finds its records.
    const fs::path real = dir_ / "realLibrary";
    test::writeFile(real / "A" / ".bubble" / "history" / "a.json",
                    record("done", "2025-03-01T01:00:00Z"));
    fs::create_symlink(real, library());
    EXPECT_EQ(lastCompletion(plain("A")), utc("2025-03-01T01:00:00Z"));
}

TEST_F(TodayBoardReaderTest, UnreadableRecordIsSkipped) {
    const fs::path history = plainHistory("A");
    test::writeFile(history / "good.json", record("done", "2025-03-01T08:00:00Z"));
    test::writeFile(history / "locked.json", record("done", "2025-03-02T00:00:00Z"));
    ASSERT_EQ(::chmod((history / "locked.json").c_str(), 0), 0);
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const Bubble bubble = plain("A");
    const StoreLayout layout = store();
    const int status = test::runUnprivileged([&] {
        TodayBoardReader reader(layout, *velto::test::realFileSystem());
        return reader.lastCompletion(bubble) == utc("2025-03-01T08:00:00Z") ? 0 : 1;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::core

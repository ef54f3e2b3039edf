#include "VeltoCore/Library/Organise/ManageSuggestionProbe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Candidate = ManageSuggestionProbe::Candidate;
using Date = ManageSuggestionProbe::Date;

storage::FileSystem& realFiles() {
    return *test::realFileSystem();
}

// A file system that keeps some dates to itself, as one without birth times does.
class WithoutDates : public storage::RealFileSystem {
public:
    explicit WithoutDates(unsigned withheld) : withheld_(withheld) {}
    int statx(int dirfd, const char* path, int flags, unsigned mask, struct ::statx* out) override {
        const int result = RealFileSystem::statx(dirfd, path, flags, mask, out);
        if (result == 0) out->stx_mask &= ~withheld_;
        return result;
    }

private:
    unsigned withheld_;
};

// 2020-01-02T03:04:05.25Z.
const Date kModified = Date(std::chrono::seconds(1'577'934'245) + std::chrono::milliseconds(250));

void setModified(const fs::path& path, Date date) {
    const auto micros = date.time_since_epoch().count();
    const struct timespec times[2] = {
        {.tv_sec = 0, .tv_nsec = UTIME_OMIT},
        {.tv_sec = micros / 1'000'000, .tv_nsec = (micros % 1'000'000) * 1000},
    };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool probedEmpty(storage::FileSystem& files, const fs::path& folder) {
    return ManageSuggestionProbe::scan(files, {{BubbleID("c"), folder}}).contains(BubbleID("c"));
}

TEST(ManageSuggestionProbeTest, OnlyVisibleEntriesCount) {
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> fill;
        bool empty;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const fs::path&) {}, true},
        {"marker and desktop file",
         [](const fs::path& f) {
             test::writeFile(f / ".velto-id", "0f6d7c1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5\n");
             test::writeFile(f / ".DS_Store", "x");
         },
         true},
        // Not recursive: what a hidden folder holds does not count.
        {"hidden folder", [](const fs::path& f) { test::writeFile(f / ".bubble/a.md", "x"); },
         true},
        {"visible file", [](const fs::path& f) { test::writeFile(f / "a.txt", ""); }, false},
        {"visible folder", [](const fs::path& f) { fs::create_directory(f / "sub"); }, false},
        {"dangling link", [](const fs::path& f) { fs::create_symlink("/nowhere", f / "l"); },
         false},
        {"visible Chinese name", [](const fs::path& f) { test::writeFile(f / "说明", ""); }, false},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path folder = dir / "c";
        fs::create_directory(folder);
        c.fill(folder);
        EXPECT_EQ(probedEmpty(realFiles(), folder), c.empty) << c.label;
    }
}

TEST(ManageSuggestionProbeTest, FoldersThatCannotBeListedAreLeftOut) {
    struct Case {
        const char* label;
        std::function<fs::path(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path& d) { return d / "gone"; }},
        {"file",
         [](const fs::path& d) {
             test::writeFile(d / "file", "");
             return d / "file";
         }},
        {"fifo",
         [](const fs::path& d) {
             EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
             return d / "fifo";
         }},
        // Links are never followed, not even to an empty folder.
        {"link to an empty folder",
         [](const fs::path& d) {
             fs::create_directory(d / "real");
             fs::create_directory_symlink(d / "real", d / "link");
             return d / "link";
         }},
        {"below a linked folder",
         [](const fs::path& d) {
             fs::create_directories(d / "real/inner");
             fs::create_directory_symlink(d / "real", d / "link");
             return d / "link/inner";
         }},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        EXPECT_FALSE(probedEmpty(realFiles(), c.make(dir.path()))) << c.label;
    }
}

TEST(ManageSuggestionProbeTest, TheDateIsTheBirthTimeElseTheModificationTimeElseTheDistantPast) {
    test::TempDir dir;
    const fs::path folder = dir / "c";
    fs::create_directory(folder);
    setModified(folder, kModified);
    const std::vector<Candidate> candidates = {{BubbleID("c"), folder}};

    WithoutDates noBirth(STATX_BTIME);
    EXPECT_EQ(ManageSuggestionProbe::scan(noBirth, candidates).at(BubbleID("c")), kModified);
    WithoutDates noDates(STATX_BTIME | STATX_MTIME);
    EXPECT_EQ(ManageSuggestionProbe::scan(noDates, candidates).at(BubbleID("c")),
              ManageSuggestionProbe::distantPast);
    EXPECT_EQ(ManageSuggestionProbe::distantPast.time_since_epoch(),
              std::chrono::sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch());

    struct ::statx record {};
    ASSERT_EQ(::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &record), 0);
    const Date probed = ManageSuggestionProbe::scan(realFiles(), candidates).at(BubbleID("c"));
    if ((record.stx_mask & STATX_BTIME) && record.stx_btime.tv_sec != 0) {
        EXPECT_EQ(probed.time_since_epoch() / std::chrono::seconds(1), record.stx_btime.tv_sec);
    } else {
        EXPECT_EQ(probed, kModified);
    }
}

TEST(ManageSuggestionProbeTest, AFolderWhoseStatusCannotBeReadIsLeftOut) {
    test::TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    test::FaultInjectingFileSystem files([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::statx ? -EIO : 0;
    });
    EXPECT_TRUE(
        ManageSuggestionProbe::scan(files, {{BubbleID("a"), dir / "a"}, {BubbleID("b"), dir / "b"}})
            .empty());
}

TEST(ManageSuggestionProbeTest, AFolderWithoutReadPermissionIsLeftOut) {
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::group_read | fs::perms::others_exec |
                                    fs::perms::others_read);
    fs::create_directory(dir / "open");
    fs::create_directory(dir / "closed");
    fs::permissions(dir / "closed", fs::perms::none);
    const int status = test::runUnprivileged([&] {
        const auto result = ManageSuggestionProbe::scan(
            realFiles(), {{BubbleID("open"), dir / "open"}, {BubbleID("closed"), dir / "closed"}});
        if (!result.contains(BubbleID("open"))) return 2;
        return result.contains(BubbleID("closed")) ? 1 : 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(ManageSuggestionProbeTest, NamesFindTheirOtherSpellingButNotTwoOfThem) {
    const std::string nfc = "caf\xC3\xA9";
    const std::string nfd = "cafe\xCC\x81";
    test::TempDir dir;
    fs::create_directories(dir / "one" / nfd);
    fs::create_directories(dir / "two" / nfd);
    fs::create_directories(dir / "two" / nfc);
    const auto result = ManageSuggestionProbe::scan(
        realFiles(),
        {{BubbleID("one/" + nfc), dir / "one" / nfc}, {BubbleID("two/" + nfc), dir / "two" / nfc}});
    EXPECT_TRUE(result.contains(BubbleID("one/" + nfd)));
    EXPECT_FALSE(result.contains(BubbleID("two/" + nfc)));
    EXPECT_EQ(result.size(), 1u);
}

TEST(ManageSuggestionProbeTest, ALaterCandidateWithTheSameIdReplacesAnEarlierOne) {
    test::TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    fs::create_directory(dir / "full");
    test::writeFile(dir / "full" / "x", "");
    const Date later = kModified + std::chrono::hours(5);
    setModified(dir / "a", kModified);
    setModified(dir / "b", later);
    WithoutDates noBirth(STATX_BTIME);
    // Equivalent spellings are one id; a later candidate that is not empty replaces nothing.
    const auto result =
        ManageSuggestionProbe::scan(noBirth, {{BubbleID("caf\xC3\xA9"), dir / "a"},
                                              {BubbleID("cafe\xCC\x81"), dir / "b"},
                                              {BubbleID("caf\xC3\xA9"), dir / "full"}});
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.at(BubbleID("caf\xC3\xA9")), later);
}

TEST(ManageSuggestionProbeTest, CandidatesAreEqualByIdAndFolder) {
    EXPECT_EQ((Candidate{BubbleID("a"), "/l/a"}), (Candidate{BubbleID("a"), "/l/a"}));
    EXPECT_EQ((Candidate{BubbleID("caf\xC3\xA9"), "/l/caf\xC3\xA9"}),
              (Candidate{BubbleID("cafe\xCC\x81"), "/l/cafe\xCC\x81"}));
    EXPECT_NE((Candidate{BubbleID("a"), "/l/a"}), (Candidate{BubbleID("b"), "/l/a"}));
    EXPECT_NE((Candidate{BubbleID("a"), "/l/a"}), (Candidate{BubbleID("a"), "/m/a"}));
}

}  // namespace
}  // namespace velto::core

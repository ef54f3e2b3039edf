#include "VeltoCore/Journal/Plan/DiskMemo.hpp"

#include <sys/stat.h>

#include "PlanFixture.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"

namespace velto::core::plantest {
namespace {

// What a probe answered: a status kind, or the kind of journal error it raised.
std::string outcome(const std::function<std::string()>& probe) {
    try {
        return probe();
    } catch (const JournalError& error) {
        return "error " + std::to_string(static_cast<int>(error.kind()));
    } catch (const std::exception& error) {
        return std::string("other ") + error.what();
    }
}

std::string describe(const std::optional<storage::FileStatus>& status) {
    if (!status) return "nothing";
    return std::to_string(status->mode & S_IFMT);
}

TEST(DiskMemo, AnswersAsTheDiskDoesTwice) {
    test::TempDir temp;
    test::writeFile(temp / "file", "x");
    fs::create_directories(temp / "dir");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    fs::create_symlink(temp / "dir", temp / "link");
    const fs::path urls[] = {
        temp / "file",
        temp / "dir",
        temp / "fifo",
        temp / "link",
        temp / "link" / "x",
        temp / "missing",
        temp / "missing" / "deeper" / "x",
        temp / "file" / "below",
        temp / "dir" / ".." / "x",
        temp / "dir" / "",
        temp / "dir//x",
        "relative",
    };
    // Asked cold, then again, then with the folder known (its items then looked up by name
    // through the folder's descriptor).
    for (bool folderKnown : {false, true}) {
        DiskMemo memo(realFiles());
        if (folderKnown) {
            ASSERT_TRUE(memo.info(temp.path()));
        }
        for (int round = 0; round < 2; ++round) {
            for (const auto& url : urls) {
                SCOPED_TRACE(url.native() + " round " + std::to_string(round) +
                             (folderKnown ? " folder known" : ""));
                EXPECT_EQ(outcome([&] { return describe(memo.info(url)); }),
                          outcome([&] { return describe(realFiles().info(url)); }));
                EXPECT_EQ(outcome([&] {
                              memo.checked(url);
                              return std::string("ok");
                          }),
                          outcome([&] {
                              realFiles().checked(url);
                              return std::string("ok");
                          }));
                if (url.is_absolute()) {
                    EXPECT_EQ(
                        outcome([&] { return std::to_string(memo.exists(url)); }), outcome([&] {
                            return std::to_string(
                                storage::FileIdentity::exists(*velto::test::realFileSystem(), url));
                        }));
                }
            }
        }
    }
}

TEST(DiskMemo, AnAbsentFolderAnswersForEverythingBeneathIt) {
    test::TempDir temp;
    DiskMemo memo(realFiles());
    EXPECT_FALSE(memo.info(temp / "new"));
    memo.requireWritable(temp / "new" / "a", temp / "new" / "a");
    // The memo keeps what this command learnt: later changes belong to the next command.
    test::writeFile(temp / "new" / "a" / "b", "x");
    EXPECT_FALSE(memo.info(temp / "new" / "a" / "b"));
    EXPECT_FALSE(memo.exists(temp / "new" / "a"));
    EXPECT_NO_THROW(memo.checked(temp / "new" / "a" / "b"));
    EXPECT_NO_THROW(memo.requireWritable(temp / "new" / "c", temp / "new" / "c"));
    // The rules that need no disk still hold beneath it.
    EXPECT_EQ(journalFailure([&] { memo.checked(temp / "new" / ".." / "x"); })->kind(),
              JournalError::Kind::unsafePath);
    EXPECT_EQ(journalFailure([&] { memo.info(temp / "new" / std::string("\xff")); })->kind(),
              JournalError::Kind::unsafePath);
    // A fresh memo asks the disk.
    EXPECT_TRUE(DiskMemo(realFiles()).info(temp / "new" / "a" / "b"));
}

TEST(DiskMemo, FailuresAreNotRemembered) {
    test::TempDir temp;
    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "link");
    DiskMemo memo(realFiles());
    EXPECT_THROW(memo.checked(temp / "link"), JournalError);
    EXPECT_THROW(memo.checked(temp / "link"), JournalError);
    fs::remove(temp / "link");
    fs::create_directories(temp / "link");
    EXPECT_NO_THROW(memo.checked(temp / "link"));
    EXPECT_TRUE(memo.info(temp / "link")->isDirectory());
}

}  // namespace
}  // namespace velto::core::plantest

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
    test::writeFile(temp / "dir" / "inner", "abc");
    fs::create_symlink(temp / "file", temp / "dir" / "file-link");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    fs::create_symlink(temp / "dir", temp / "link");
    const fs::path urls[] = {
        temp / "file",
        temp / "dir",
        temp / "dir" / "inner",
        temp / "dir" / "file-link",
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
                auto size = [](int, std::int64_t bytes) { return std::to_string(bytes); };
                EXPECT_EQ(outcome([&] { return memo.withRegularFile(url, size); }),
                          outcome([&] { return realFiles().withRegularFile(url, size); }));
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

TEST(DiskMemo, AFileOpenedThroughItsFolderIsTheItemThereNow) {
    test::TempDir temp;
    fs::create_directories(temp / "dir");
    test::writeFile(temp / "dir" / "a", "first");
    test::writeFile(temp / "elsewhere", "not this one");
    DiskMemo memo(realFiles());
    ASSERT_TRUE(memo.info(temp / "dir"));
    ASSERT_TRUE(memo.info(temp / "dir" / "a"));
    auto read = [&](const fs::path& url) {
        return memo.withRegularFile(url, [&](int fd, std::int64_t size) {
            auto bytes = realFiles().readPrefix(fd, size, url);
            return std::string(bytes.begin(), bytes.end());
        });
    };
    EXPECT_EQ(read(temp / "dir" / "a"), "first");
    // Replaced after it was examined: the new item is what is opened, a link is never
    // followed and a FIFO never waited on.
    test::writeFile(temp / "dir" / "a", "second!");
    EXPECT_EQ(read(temp / "dir" / "a"), "second!");
    fs::remove(temp / "dir" / "a");
    fs::create_symlink(temp / "elsewhere", temp / "dir" / "a");
    EXPECT_EQ(journalFailure([&] { read(temp / "dir" / "a"); })->kind(),
              JournalError::Kind::conflict);
    fs::remove(temp / "dir" / "a");
    ASSERT_EQ(::mkfifo((temp / "dir" / "a").c_str(), 0600), 0);
    EXPECT_EQ(journalFailure([&] { read(temp / "dir" / "a"); })->kind(),
              JournalError::Kind::conflict);
    fs::remove(temp / "dir" / "a");
    EXPECT_EQ(journalFailure([&] { read(temp / "dir" / "a"); })->kind(),
              JournalError::Kind::conflict);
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

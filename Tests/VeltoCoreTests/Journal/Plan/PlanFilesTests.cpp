#include "VeltoCore/Journal/Plan/PlanFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlanFixture.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Editor/EditorError.hpp"

namespace velto::core::plantest {
namespace {

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(PlanFiles, CheckedRefusesUnsafeLocations) {
    test::TempDir temp;
    fs::create_directories(temp / "real");
    fs::create_symlink(temp / "real", temp / "link");
    struct Case {
        fs::path url;
        bool unsafe;
    };
    const Case cases[] = {
        {temp / "real" / "missing.txt", false},
        {temp / "real" / ".." / "real" / "x", true},
        {"relative/x", true},
        {temp / "link" / "missing" / "deeper", true},
        {temp / "link", true},
        {temp / "real" / std::string("bad\xff"), true},
        {temp / "real" / "." / "x", false},
    };
    for (const auto& c : cases) {
        auto failure = journalFailure([&] { realFiles().checked(c.url); });
        EXPECT_EQ(failure.has_value(), c.unsafe) << c.url;
        if (failure) {
            EXPECT_EQ(failure->kind(), JournalError::Kind::unsafePath) << c.url;
        }
    }
}

TEST(PlanFiles, InfoAnswersWithoutFollowingOrBlocking) {
    test::TempDir temp;
    test::writeFile(temp / "file", "x");
    fs::create_directories(temp / "dir");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    fs::create_symlink(temp / "file", temp / "link");

    EXPECT_FALSE(realFiles().info(temp / "missing"));
    EXPECT_FALSE(realFiles().info(temp / "file" / "below"));
    EXPECT_TRUE(realFiles().info(temp / "dir")->isDirectory());
    EXPECT_TRUE(S_ISFIFO(realFiles().info(temp / "fifo")->mode));
    EXPECT_EQ(journalFailure([&] { realFiles().info(temp / "link"); })->kind(),
              JournalError::Kind::unsafePath);
    // A FIFO where a file is expected is refused, never waited on.
    EXPECT_EQ(journalFailure([&] {
                  realFiles().withRegularFile(temp / "fifo", [](int, std::int64_t) { return 0; });
              })->kind(),
              JournalError::Kind::conflict);
}

TEST(PlanFiles, OpenPlainFileOpensOnlyARegularFile) {
    test::TempDir temp;
    test::writeFile(temp / "file", "four");
    ::chmod((temp / "file").c_str(), 0640);
    fs::create_directories(temp / "dir");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    fs::create_symlink(temp / "file", temp / "link");
    fs::create_symlink(temp / "dir", temp / "dirlink");
    int folder = ::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);

    auto opened = realFiles().openPlainFileIn(folder, "file");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->status.isRegular());
    EXPECT_EQ(opened->status.permissions(), 0640u);
    EXPECT_EQ(opened->status.size, 4);
    char buffer[8] = {};
    EXPECT_EQ(::read(opened->fd.get(), buffer, sizeof buffer), 4);
    // Anything else is left for a look by name, never followed and never waited on.
    for (auto name : {"dir", "fifo", "link", "dirlink", "missing"})
        EXPECT_FALSE(realFiles().openPlainFileIn(folder, name)) << name;
    ::close(folder);
}

TEST(PlanFiles, DiskIdentity) {
    test::TempDir temp;
    auto uuid = base::Uuid::random();
    test::writeFile(temp / "bubble" / ".velto-id", "  " + uuid.lowercaseString() + "\n");
    fs::create_directories(temp / "plain");
    test::writeFile(temp / "file", "a");
    test::writeFile(temp / "bad" / ".velto-id", "not a uuid");

    EXPECT_EQ(journalFailure([&] { realFiles().diskIdentity(temp / "missing"); })->kind(),
              JournalError::Kind::conflict);
    auto marker = realFiles().diskIdentity(temp / "bubble");
    EXPECT_EQ(marker.marker, uuid);
    EXPECT_FALSE(marker.generation);
    for (auto url : {temp / "plain", temp / "file"}) {
        auto identity = realFiles().diskIdentity(url);
        EXPECT_FALSE(identity.marker);
        ASSERT_TRUE(identity.generation);
        EXPECT_EQ(*identity.generation,
                  storage::FileIdentity::read(*velto::test::realFileSystem(), url));
        EXPECT_FALSE(identity.tree || identity.sha256);
    }
    EXPECT_THROW(realFiles().diskIdentity(temp / "bad"), BubbleStoreError);

    auto before = realFiles().diskIdentity(temp / "file");
    test::writeFile(temp / "file.new", "b");
    fs::rename(temp / "file.new", temp / "file");
    EXPECT_NE(realFiles().diskIdentity(temp / "file").generation, before.generation);
}

TEST(PlanFiles, ChildrenAreSortedAndRefuseAmbiguousNames) {
    test::TempDir temp;
    for (auto name : {"b", ".hidden", "A"})
        test::writeFile(temp / "d" / name, "");
    auto children = realFiles().children(temp / "d");
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0].filename(), ".hidden");
    EXPECT_EQ(children[1].filename(), "A");
    EXPECT_EQ(children[2].filename(), "b");
    EXPECT_EQ(realFiles().childNames(temp / "d"), (std::vector<std::string>{".hidden", "A", "b"}));
    fs::create_directories(temp / "d" / "c");
    auto entries = realFiles().childEntries(temp / "d");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1].name, "A");
    EXPECT_EQ(entries[3].name, "c");
    // The type is the listing's hint, unknown on file systems that tell none.
    EXPECT_TRUE(entries[1].type == DT_REG || entries[1].type == DT_UNKNOWN);
    EXPECT_TRUE(entries[3].type == DT_DIR || entries[3].type == DT_UNKNOWN);

    EXPECT_THROW(realFiles().children(temp / "missing"), EditorError);

    // "é" composed and decomposed: two entries on disk that a plan cannot tell apart.
    test::writeFile(temp / "nf" / "caf\xc3\xa9", "1");
    test::writeFile(temp / "nf" / "cafe\xcc\x81", "2");
    EXPECT_EQ(journalFailure([&] { realFiles().children(temp / "nf"); })->kind(),
              JournalError::Kind::conflict);

    test::writeFile(temp / "raw" / std::string("x\xff"), "1");
    EXPECT_EQ(journalFailure([&] { realFiles().children(temp / "raw"); })->kind(),
              JournalError::Kind::unsafePath);
}

TEST(PlanFiles, ReadPrefixReadsExactlyTheCountAcrossShortAndInterruptedReads) {
    test::TempDir temp;
    std::string body(3 * PlanFiles::kReadSize + 7, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 % 251);
    test::writeFile(temp / "f", body);
    struct Case {
        std::size_t count;
        long readReply;  // 0: as the disk answers; > 0: at most that many bytes at a time
        int interrupted;
    };
    const Case cases[] = {
        {1, 0, 0},
        {100, 7, 2},
        {PlanFiles::kReadSize, 0, 1},
        {PlanFiles::kReadSize, 1000, 0},
        {PlanFiles::kReadSize + 1, 0, 0},
        {body.size(), 4096, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        int interruptions = c.interrupted;
        auto fs =
            std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& call) {
                if (call.call != test::FsCall::read) return 0L;
                if (interruptions > 0) {
                    --interruptions;
                    return -long{EINTR};
                }
                return c.readReply;
            });
        PlanFiles files(fs);
        auto read = files.withRegularFile(temp / "f", [&](int fd, std::int64_t) {
            return files.readPrefix(fd, static_cast<std::int64_t>(c.count), temp / "f");
        });
        EXPECT_EQ(std::string(read.begin(), read.end()), body.substr(0, c.count));
    }

    // A file that ends before the count is a conflict, a failed read an I/O error.
    for (std::size_t count : {std::size_t{10}, body.size() + 1}) {
        test::writeFile(temp / "short", body.substr(0, count - 1));
        EXPECT_EQ(journalFailure([&] {
                      realFiles().withRegularFile(temp / "short", [&](int fd, std::int64_t) {
                          return realFiles().readPrefix(fd, static_cast<std::int64_t>(count),
                                                        temp / "short");
                      });
                  })->kind(),
                  JournalError::Kind::conflict);
        auto failing =
            std::make_shared<test::FaultInjectingFileSystem>([](const test::FsCallInfo& call) {
                return call.call == test::FsCall::read ? -long{EIO} : 0L;
            });
        PlanFiles files(failing);
        auto failure = journalFailure([&] {
            files.withRegularFile(temp / "f", [&](int fd, std::int64_t) {
                return files.readPrefix(fd, static_cast<std::int64_t>(count), temp / "f");
            });
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), JournalError::Kind::io);
        EXPECT_EQ(failure->errorNumber(), EIO);
    }
}

TEST(PlanFiles, Digest) {
    test::TempDir temp;
    test::writeFile(temp / "empty", "");
    fs::create_directories(temp / "dir");
    EXPECT_EQ(realFiles().digest(temp / "empty"), kEmptyDigest);
    auto failure = journalFailure([&] { realFiles().digest(temp / "dir"); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), JournalError::Kind::io);
    EXPECT_EQ(failure->errorNumber(), EINVAL);
}

TEST(PlanFiles, SameItemNeedsOneFolderAndAFoldedName) {
    test::TempDir temp;
    test::writeFile(temp / "a", "x");
    fs::create_hard_link(temp / "a", temp / "b");
    fs::create_directories(temp / "sub");
    fs::create_hard_link(temp / "a", temp / "sub" / "a");
    fs::create_hard_link(temp / "a", temp / "A");
    EXPECT_FALSE(realFiles().sameItem(temp / "a", temp / "b"));          // other name
    EXPECT_FALSE(realFiles().sameItem(temp / "a", temp / "sub" / "a"));  // other folder
    EXPECT_TRUE(realFiles().sameItem(temp / "a", temp / "A"));
    test::writeFile(temp / "c", "x");
    EXPECT_FALSE(realFiles().sameItem(temp / "c", temp / "C"));  // nothing at C
}

}  // namespace
}  // namespace velto::core::plantest

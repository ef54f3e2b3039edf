#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace integritytests {

namespace fs = std::filesystem;
using storage::ContentHash;

const base::Uuid kBubble = *base::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
const base::Uuid kOther = *base::Uuid::parse("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");

// Sets the file's modification time exactly, so its fingerprint text is known.
void setModified(const fs::path& file, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

unsigned modeOf(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
}

class InternalIntegrityTest : public ::testing::Test {
protected:
    InternalIntegrityTest() { fs::create_directories(package() / "bubbles"); }

    fs::path package() const { return dir_ / "pkg"; }
    StoreLayout layout() const { return StoreLayout{package() / "bubbles"}; }
    InternalIntegrity integrity() const {
        return InternalIntegrity(layout(), gate_, storage::StorageEnvironment::system(files_));
    }
    fs::path bubble(const base::Uuid& uuid = kBubble) const { return layout().directory(uuid); }
    fs::path write(const std::string& relative, const std::string& bytes,
                   const base::Uuid& uuid = kBubble) const {
        const fs::path file = bubble(uuid) / relative;
        test::writeFile(file, bytes);
        return file;
    }
    fs::path baselineFile(const std::string& relative, const base::Uuid& uuid = kBubble) const {
        return package() / "integrity" / uuid.lowercaseString() / "entries" /
               (ContentHash::sha256(relative) + ".json");
    }
    fs::path objectFile(const std::string& bytes) const {
        return package() / "integrity" / "objects" / ContentHash::sha256(bytes);
    }
    std::vector<std::string> baselineNames(const base::Uuid& uuid = kBubble) const {
        std::vector<std::string> names;
        const fs::path folder = package() / "integrity" / uuid.lowercaseString() / "entries";
        if (!fs::exists(folder)) return names;
        for (const auto& item : fs::directory_iterator(folder))
            names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir_;
    std::shared_ptr<storage::FileSystem> files_ = test::realFileSystem();
    std::shared_ptr<LibraryGate> gate_ = LibraryGate::create();
};

// Writers hold the integrity service through the interface; files outside the protected
// set are accepted without error and leave nothing behind.
TEST(InternalIntegrity, AcceptsOutsideTheProtectedSetWithoutRecording) {
    test::TempDir dir;
    fs::create_directories(dir / "pkg" / "bubbles");
    test::writeFile(dir / "outside.txt", "x");
    const InternalIntegrity integrity(StoreLayout{dir / "pkg" / "bubbles"}, LibraryGate::create(),
                                      storage::StorageEnvironment::system(test::realFileSystem()));
    const IntegrityAccepting& accepting = integrity;
    EXPECT_NO_THROW(accepting.accept(dir / "outside.txt", std::string(64, '0')));
    EXPECT_NO_THROW(accepting.acceptRemoval(dir / "gone.txt"));
    EXPECT_NO_THROW(accepting.acceptTree(dir / "pkg"));
    EXPECT_FALSE(fs::exists(dir / "pkg" / "integrity"));
}

TEST_F(InternalIntegrityTest, ProtectedPathsAreTheThreeFilesAndTheTwoFoldersOnly) {
    const std::string lower = kBubble.lowercaseString();
    const struct {
        std::string relative;
        std::optional<std::string> expected;
    } cases[] = {
        {lower + "/skill.md", "skill.md"},
        {lower + "/run.sh", "run.sh"},
        {lower + "/meta.json", "meta.json"},
        {lower + "/模板", "模板"},
        {lower + "/提示词·脚本/a/b.md", "提示词·脚本/a/b.md"},
        {lower + "/模板/./x/../y.md", "模板/y.md"},
        {lower + "/memory.md", std::nullopt},
        {lower + "/origin.json", std::nullopt},
        {lower + "/history/skill.md", std::nullopt},
        {lower + "/skill.md/x", std::nullopt},
        {lower + "/模板x/a.md", std::nullopt},
        {lower, std::nullopt},
        {kBubble.uuidString() + "/skill.md", std::nullopt},
        {"not-a-uuid/skill.md", std::nullopt},
        {"../outside/" + lower + "/skill.md", std::nullopt},
    };
    const InternalIntegrity integrity = this->integrity();
    for (const auto& c : cases) {
        const auto found = integrity.protectedPath(layout().internalRoot / c.relative);
        if (c.expected) {
            ASSERT_TRUE(found) << c.relative;
            EXPECT_EQ(found->first, kBubble);
            EXPECT_EQ(found->second, *c.expected);
        } else {
            EXPECT_FALSE(found) << c.relative;
        }
    }
    EXPECT_FALSE(integrity.protectedPath(dir_ / "skill.md"));
}

TEST_F(InternalIntegrityTest, ObjectNamesAre64LowercaseHexadecimalDigits) {
    const InternalIntegrity integrity = this->integrity();
    const std::string good = ContentHash::sha256("x");
    EXPECT_EQ(integrity.object(good), package() / "integrity" / "objects" / good);
    std::string upper = good;
    upper[0] = 'A';
    upper[1] = 'B';
    for (const std::string& bad :
         {good.substr(1), good + "0", upper, std::string(63, '0') + "g", std::string()}) {
        const auto error = test::errorOf<JournalError>([&] { (void)integrity.object(bad); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
    }
    EXPECT_EQ(integrity.baselineURL(kBubble, "模板/a.md"),
              package() / "integrity" / kBubble.lowercaseString() / "entries" /
                  (ContentHash::sha256("模板/a.md") + ".json"));
}

TEST_F(InternalIntegrityTest, AcceptanceWritesTheBaselineAndObjectInTheirExactForm) {
    const fs::path file = write("模板/a.md", "hello");
    fs::permissions(file, fs::perms(0640));
    setModified(file, 1700000000, 500000000);
    integrity().accept(file, ContentHash::sha256("hello"));

    const std::string hash = ContentHash::sha256("hello");
    EXPECT_EQ(
        test::readFile(baselineFile("模板/a.md")),
        R"({"fingerprint":{"kind":"file","modified":1700000000.5,"permissions":416,"sha256":")" +
            hash + R"(","size":5},"path":"模板\/a.md"})");
    EXPECT_EQ(modeOf(baselineFile("模板/a.md")), 0600u);
    EXPECT_EQ(test::readFile(objectFile("hello")), "hello");
    EXPECT_EQ(modeOf(objectFile("hello")), 0640u);
    // Nothing but the baseline and the object: no staging file left behind.
    EXPECT_EQ(baselineNames(),
              std::vector<std::string>{ContentHash::sha256("模板/a.md") + ".json"});
    std::vector<fs::path> objects;
    for (const auto& item : fs::directory_iterator(package() / "integrity" / "objects"))
        objects.push_back(item.path());
    EXPECT_EQ(objects, std::vector<fs::path>{objectFile("hello")});
}

TEST_F(InternalIntegrityTest, FlagsAreTheJsonTextTrue) {
    const auto environment = storage::StorageEnvironment::system(files_);
    InternalIntegrity::save(true, package() / ".integrity-v1.json", environment);
    EXPECT_EQ(test::readFile(package() / ".integrity-v1.json"), "true");
    EXPECT_EQ(modeOf(package() / ".integrity-v1.json"), 0600u);
    write("skill.md", "s");
    integrity().bootstrap();
    EXPECT_EQ(
        test::readFile(package() / "integrity" / kBubble.lowercaseString() / "initialized.json"),
        "true");
}

TEST_F(InternalIntegrityTest, SavingRefusesALinkOnThePath) {
    fs::create_directories(dir_ / "elsewhere");
    fs::create_symlink(dir_ / "elsewhere", package() / "integrity");
    const auto error = test::errorOf<JournalError>([&] {
        InternalIntegrity::save(true, package() / "integrity" / "x" / "initialized.json",
                                storage::StorageEnvironment::system(files_));
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(InternalIntegrityTest, ExpectedHashMustMatchWhatTheFileHolds) {
    const fs::path skill = bubble() / "skill.md";
    // Missing, with an expected hash: a conflict naming the file, nothing recorded.
    auto error =
        test::errorOf<JournalError>([&] { integrity().accept(skill, ContentHash::sha256("x")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, JournalError::conflict(skill));
    EXPECT_EQ(error->userMessage(), "「skill.md」刚被移动或改名，这次操作已停止，请检查当前位置");
    EXPECT_TRUE(baselineNames().empty());

    // Different bytes: a conflict, and the written file stays.
    write("skill.md", "new");
    error =
        test::errorOf<JournalError>([&] { integrity().accept(skill, ContentHash::sha256("old")); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, JournalError::conflict(skill));
    EXPECT_EQ(test::readFile(skill), "new");
    EXPECT_TRUE(baselineNames().empty());
    EXPECT_FALSE(fs::exists(package() / "integrity" / "objects"));
}

TEST_F(InternalIntegrityTest, MissingFileWithoutExpectedHashGetsABaselineWithOnlyItsPath) {
    integrity().accept(bubble() / "run.sh", std::nullopt);
    EXPECT_EQ(test::readFile(baselineFile("run.sh")), R"({"path":"run.sh"})");
    EXPECT_EQ(integrity().baselines(kBubble).at("run.sh"),
              (InternalBaseline{"run.sh", std::nullopt}));
}

TEST_F(InternalIntegrityTest, AProtectedFolderRecordsNothing) {
    fs::create_directories(bubble() / "模板" / "sub");
    integrity().accept(bubble() / "模板" / "sub", std::nullopt);
    EXPECT_FALSE(fs::exists(package() / "integrity"));
}

TEST_F(InternalIntegrityTest, AcceptingAnUnchangedFileAgainCopiesNothing) {
    auto recording = std::make_shared<test::FaultInjectingFileSystem>();
    const InternalIntegrity integrity(layout(), gate_,
                                      storage::StorageEnvironment::system(recording));
    const fs::path file = write("meta.json", "{}");
    integrity.accept(file, std::nullopt);
    const std::string first = test::readFile(baselineFile("meta.json"));
    recording->clear();
    integrity.accept(file, std::nullopt);
    EXPECT_EQ(test::readFile(baselineFile("meta.json")), first);
    for (const std::string& call : recording->calls()) {
        EXPECT_FALSE(call.starts_with("renameat2") && call.find("objects") != std::string::npos)
            << call;
        EXPECT_FALSE(call.starts_with("copyFileRange") || call.starts_with("ficlone")) << call;
    }
}

// A damaged object used to fail every later acceptance of that content for good; the file
// that still holds the content the object is named for now repairs it.
TEST_F(InternalIntegrityTest, ADamagedObjectIsReplacedFromAVerifiedSource) {
    const fs::path first = write("skill.md", "same words");
    integrity().accept(first, std::nullopt);
    fs::permissions(objectFile("same words"), fs::perms(0644));
    test::writeFile(objectFile("same words"), "tampered!!");

    const fs::path second = write("模板/copy.md", "same words");
    integrity().accept(second, ContentHash::sha256("same words"));
    EXPECT_EQ(test::readFile(objectFile("same words")), "same words");
    EXPECT_TRUE(integrity().baselines(kBubble).at("模板/copy.md").fingerprint);
    // And from then on the object serves again as it is.
    EXPECT_NO_THROW(integrity().accept(first, std::nullopt));
}

// A file that another writer changes while its contents are copied into the objects, or
// after they were, is not recorded: the baseline would claim contents the file never held.
TEST_F(InternalIntegrityTest, AFileChangedWhileItIsCopiedIsAConflict) {
    for (const test::FsCall moment : {test::FsCall::write, test::FsCall::renameat2}) {
        const std::string before = "before " + std::string(fsCallName(moment));
        const fs::path file = write("模板/busy.md", before);
        bool changed = false;
        auto hooked = std::make_shared<test::FaultInjectingFileSystem>(
            [&](const test::FsCallInfo& info) -> long {
                if (!changed && info.call == moment &&
                    (moment == test::FsCall::write ||
                     info.newPath == ContentHash::sha256(before))) {
                    changed = true;
                    test::writeFile(file, "changed by someone else");
                }
                return 0;
            });
        const InternalIntegrity integrity(layout(), gate_,
                                          storage::StorageEnvironment::system(hooked));
        const auto error =
            test::errorOf<JournalError>([&] { integrity.accept(file, std::nullopt); });
        ASSERT_TRUE(changed) << fsCallName(moment);
        ASSERT_TRUE(error) << fsCallName(moment);
        EXPECT_EQ(*error, JournalError::conflict(file));
        EXPECT_TRUE(baselineNames().empty());
    }
}

TEST_F(InternalIntegrityTest, AnObjectThatIsNoRegularFileFailsWithoutBeingRead) {
    const fs::path file = write("skill.md", "fifo content");
    fs::create_directories(package() / "integrity" / "objects");
    ASSERT_EQ(::mkfifo(objectFile("fifo content").c_str(), 0644), 0);
    const auto error = test::errorOf<JournalError>([&] { integrity().accept(file, std::nullopt); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(baselineNames().empty());
}

TEST_F(InternalIntegrityTest, AProtectedLinkIsRecordedByItsTargetTextWithoutObject) {
    fs::create_directories(bubble() / "提示词·脚本");
    test::writeFile(dir_ / "secret.txt", "outside");
    fs::create_symlink(dir_ / "secret.txt", bubble() / "提示词·脚本" / "link.md");
    integrity().accept(bubble() / "提示词·脚本" / "link.md", std::nullopt);
    const InternalBaseline baseline = integrity().baselines(kBubble).at("提示词·脚本/link.md");
    ASSERT_TRUE(baseline.fingerprint);
    EXPECT_EQ(baseline.fingerprint->kind, InternalFingerprint::Kind::symbolicLink);
    EXPECT_EQ(baseline.fingerprint->sha256, ContentHash::sha256((dir_ / "secret.txt").native()));
    EXPECT_FALSE(fs::exists(package() / "integrity" / "objects"));
}

TEST_F(InternalIntegrityTest, AFifoIsRecordedWithoutBeingRead) {
    fs::create_directories(bubble() / "模板");
    ASSERT_EQ(::mkfifo((bubble() / "模板" / "pipe").c_str(), 0644), 0);
    integrity().acceptTree(bubble());
    const InternalBaseline baseline = integrity().baselines(kBubble).at("模板/pipe");
    ASSERT_TRUE(baseline.fingerprint);
    EXPECT_EQ(baseline.fingerprint->kind, InternalFingerprint::Kind::other);
    EXPECT_FALSE(baseline.fingerprint->sha256);
}

TEST_F(InternalIntegrityTest, ALinkOnTheWayToAProtectedFileIsRefused) {
    fs::create_directories(dir_ / "elsewhere");
    test::writeFile(dir_ / "elsewhere" / "a.md", "outside");
    fs::create_directories(bubble());
    fs::create_symlink(dir_ / "elsewhere", bubble() / "模板");
    const auto error = test::errorOf<JournalError>(
        [&] { integrity().accept(bubble() / "模板" / "a.md", std::nullopt); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_FALSE(fs::exists(package() / "integrity"));
}

TEST_F(InternalIntegrityTest, BaselinesThatFailValidationMakeTheBubbleUnreadable) {
    const fs::path entries = package() / "integrity" / kBubble.lowercaseString() / "entries";
    integrity().accept(write("skill.md", "s"), std::nullopt);
    // Not ".json": ignored.
    test::writeFile(entries / "notes.txt", "whatever");
    EXPECT_EQ(integrity().baselines(kBubble).size(), 1u);

    const struct {
        std::string name;
        std::string json;
    } cases[] = {
        {"wrong-name.json", R"({"path":"run.sh"})"},
        {ContentHash::sha256("memory.md") + ".json", R"({"path":"memory.md"})"},
        {ContentHash::sha256("模板/../skill.md") + ".json", R"({"path":"模板\/..\/skill.md"})"},
        {ContentHash::sha256("../" + kOther.lowercaseString() + "/skill.md") + ".json",
         R"({"path":"..\/)" + kOther.lowercaseString() + R"(\/skill.md"})"},
    };
    for (const auto& c : cases) {
        test::writeFile(entries / c.name, c.json);
        const auto error =
            test::errorOf<JournalError>([&] { (void)integrity().baselines(kBubble); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord) << c.name;
        EXPECT_EQ(error->userMessage(), "变动进度表无法读取，请保留记录并检查");
        // Every operation that reads them fails too, until the file is repaired.
        EXPECT_TRUE(test::errorOf<JournalError>([&] { integrity().acceptRemoval(bubble()); }));
        fs::remove(entries / c.name);
    }

    test::writeFile(entries / (ContentHash::sha256("run.sh") + ".json"), R"({"pat":"run.sh"})");
    EXPECT_THROW((void)integrity().baselines(kBubble), DecodingError);
    fs::remove(entries / (ContentHash::sha256("run.sh") + ".json"));

    ASSERT_EQ(::mkfifo((entries / (ContentHash::sha256("run.sh") + ".json")).c_str(), 0644), 0);
    EXPECT_TRUE(test::errorOf<JournalError>([&] { (void)integrity().baselines(kBubble); }));
    fs::remove(entries / (ContentHash::sha256("run.sh") + ".json"));

    test::writeFile(dir_ / "planted.json", R"({"path":"run.sh"})");
    fs::create_symlink(dir_ / "planted.json", entries / (ContentHash::sha256("run.sh") + ".json"));
    const auto linked = test::errorOf<JournalError>([&] { (void)integrity().baselines(kBubble); });
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->kind(), JournalError::Kind::unsafePath);
}

TEST_F(InternalIntegrityTest, ARemovalRewritesOnlyTheBaselinesOfWhatIsGone) {
    const fs::path gone = write("模板/sub/gone.md", "g");
    write("模板/sub/kept.md", "k");
    write("模板/sub2/sibling.md", "s");
    integrity().acceptTree(bubble());
    const auto before = integrity().baselines(kBubble);
    ASSERT_EQ(before.size(), 3u);

    fs::remove(gone);
    integrity().acceptRemoval(bubble() / "模板" / "sub");
    const auto after = integrity().baselines(kBubble);
    EXPECT_EQ(after.at("模板/sub/gone.md"), (InternalBaseline{"模板/sub/gone.md", std::nullopt}));
    EXPECT_EQ(after.at("模板/sub/kept.md"), before.at("模板/sub/kept.md"));
    EXPECT_EQ(after.at("模板/sub2/sibling.md"), before.at("模板/sub2/sibling.md"));

    // A removal of something never accepted leaves nothing behind.
    integrity().acceptRemoval(bubble(kOther) / "skill.md");
    EXPECT_TRUE(baselineNames(kOther).empty());
}

TEST_F(InternalIntegrityTest, AcceptingABubbleFolderAcceptsItsProtectedFilesOnly) {
    write("skill.md", "s");
    write("memory.md", "m");
    write("history/skill.md", "h");
    write("模板/a/b.md", "b");
    write("提示词·脚本/.hidden", "x");
    // A folder bearing a protected file's name is not entered.
    write("run.sh/inner.md", "i");
    integrity().acceptTree(bubble());
    std::vector<std::string> paths;
    for (const auto& [path, baseline] : integrity().baselines(kBubble))
        paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"skill.md", "提示词·脚本/.hidden", "模板/a/b.md"}));
}

TEST_F(InternalIntegrityTest, BootstrapAcceptsWhatHasNoBaselineOnceAndMarksEachBubble) {
    write("skill.md", "one");
    write("模板/t.md", "two");
    write("meta.json", "{}", kOther);
    auto recording = std::make_shared<test::FaultInjectingFileSystem>();
    const InternalIntegrity integrity(layout(), gate_,
                                      storage::StorageEnvironment::system(recording));
    integrity.bootstrap();
    EXPECT_EQ(integrity.baselines(kBubble).size(), 2u);
    EXPECT_EQ(integrity.baselines(kOther).size(), 1u);
    EXPECT_TRUE(fs::exists(integrity.initializedURL(kBubble)));
    EXPECT_TRUE(fs::exists(integrity.initializedURL(kOther)));

    // A second run writes nothing, even for files still without baselines.
    write("run.sh", "new");
    recording->clear();
    integrity.bootstrap();
    EXPECT_EQ(recording->count(test::FsCall::write), 0);
    EXPECT_EQ(recording->count(test::FsCall::renameat2), 0);
    EXPECT_EQ(integrity.baselines(kBubble).size(), 2u);
}

TEST_F(InternalIntegrityTest, AnInterruptedBootstrapResumesWithoutTheMarker) {
    write("skill.md", "one");
    write("模板/t.md", "two");
    const std::string second = ContentHash::sha256("模板/t.md") + ".json";
    auto failing =
        std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& info) -> long {
            // The second baseline cannot be put in place.
            if (info.call == test::FsCall::renameat2 && info.newPath.ends_with(second)) return -EIO;
            return 0;
        });
    const InternalIntegrity integrity(layout(), gate_,
                                      storage::StorageEnvironment::system(failing));
    const auto error = test::errorOf<JournalError>([&] { integrity.bootstrap(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorNumber(), EIO);
    EXPECT_FALSE(fs::exists(integrity.initializedURL(kBubble)));
    EXPECT_EQ(baselineNames().size(), 1u);

    failing->setHook({});
    integrity.bootstrap();
    EXPECT_EQ(integrity.baselines(kBubble).size(), 2u);
    EXPECT_TRUE(fs::exists(integrity.initializedURL(kBubble)));
}

// A link planted in the internal root under a UUID name is never followed: the listing of
// Bubbles fails as a whole and nothing behind the link is read or recorded.
TEST_F(InternalIntegrityTest, BootstrapNeverFollowsALinkNamedLikeABubble) {
    test::writeFile(dir_ / "elsewhere" / "skill.md", "outside");
    fs::create_symlink(dir_ / "elsewhere", bubble(kOther));
    write("skill.md", "inside");
    EXPECT_ANY_THROW(integrity().bootstrap());
    EXPECT_FALSE(fs::exists(package() / "integrity" / kOther.lowercaseString()));
    EXPECT_FALSE(fs::exists(objectFile("outside")));
}

TEST_F(InternalIntegrityTest, ABaselineAndItsObjectSurviveAPowerLossOnceAccepted) {
    auto crashing = std::make_shared<test::FaultInjectingFileSystem>();
    const InternalIntegrity integrity(layout(), gate_,
                                      storage::StorageEnvironment::system(crashing));
    const fs::path file = write("模板/deep/x.md", "durable");
    integrity.accept(file, ContentHash::sha256("durable"));
    crashing->simulateCrash();
    EXPECT_EQ(test::readFile(objectFile("durable")), "durable");
    EXPECT_EQ(integrity.baselines(kBubble).count("模板/deep/x.md"), 1u);
}

TEST_F(InternalIntegrityTest, AGateThatAdmitsNothingStopsEveryOperation) {
    write("skill.md", "s");
    const LibraryPause pause = gate_->beginPause(LibraryGateSnapshot::Intent::startup());
    EXPECT_ANY_THROW(integrity().accept(bubble() / "skill.md", std::nullopt));
    EXPECT_ANY_THROW(integrity().acceptTree(bubble()));
    EXPECT_ANY_THROW(integrity().bootstrap());
    EXPECT_FALSE(fs::exists(package() / "integrity"));
    pause.cancel();
    integrity().accept(bubble() / "skill.md", std::nullopt);
    EXPECT_EQ(baselineNames().size(), 1u);
}

}  // namespace integritytests
}  // namespace
}  // namespace velto::core

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {
// Named, so that these helpers do not meet their namesakes when test files share a unit.
namespace tampertests {

namespace fs = std::filesystem;
using storage::ContentHash;

const base::Uuid kBubble = *base::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
const std::string kUpper = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";

PlanTime at(long seconds) {
    return PlanTime(base::ReferenceDate::epoch) + std::chrono::seconds(seconds);
}

void setModified(const fs::path& file, time_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

unsigned modeOf(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// Every item below `folder` with its bytes (files) and modification time, so that a check
// that writes nothing leaves it equal.
std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(folder)) return tree;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        struct stat info {};
        ::lstat(item.path().c_str(), &info);
        std::string state = std::to_string(info.st_mtim.tv_sec) + "." +
                            std::to_string(info.st_mtim.tv_nsec) + " " +
                            std::to_string(info.st_ino);
        if (item.is_regular_file()) state += " " + test::readFile(item.path());
        tree[fs::relative(item.path(), folder)] = state;
    }
    return tree;
}

class InternalIntegrityTamperTest : public ::testing::Test {
protected:
    InternalIntegrityTamperTest() { fs::create_directories(bubble()); }

    fs::path package() const { return dir_ / "pkg"; }
    StoreLayout layout() const { return StoreLayout{package() / "bubbles"}; }
    InternalIntegrity integrity() const {
        return InternalIntegrity(layout(), gate_, storage::StorageEnvironment::system(files_));
    }
    fs::path bubble() const { return layout().directory(kBubble); }
    fs::path diagnostics() const {
        return package() / "libraries" / "0123456789abcdef" / "diagnostics";
    }
    fs::path write(const std::string& relative, const std::string& bytes) const {
        const fs::path file = bubble() / relative;
        test::writeFile(file, bytes);
        return file;
    }
    // Writes and accepts a protected file with a known fingerprint.
    fs::path accepted(const std::string& relative, const std::string& bytes) const {
        const fs::path file = write(relative, bytes);
        fs::permissions(file, fs::perms(0640));
        setModified(file, 1700000000, 500000000);
        integrity().accept(file, ContentHash::sha256(bytes));
        return file;
    }
    fs::path objectFile(const std::string& bytes) const {
        return package() / "integrity" / "objects" / ContentHash::sha256(bytes);
    }
    // The id the check gives the present difference at `relative`, from the store's own view.
    std::string idOf(const std::string& relative) const {
        const auto baselines = integrity().baselines(kBubble);
        const auto entries = integrity().entries(kBubble);
        std::optional<InternalFingerprint> before, after;
        if (baselines.contains(relative)) before = baselines.at(relative).fingerprint;
        if (entries.contains(relative)) after = InternalFingerprint::from(entries.at(relative));
        return InternalIntegrity::tamperID(kBubble, relative, before, after);
    }
    fs::path tamperFolder(const std::string& id) const {
        return bubble() / "history" / ("tamper-" + id);
    }
    fs::path copyOf(const std::string& id) const {
        return diagnostics() / ("tamper-" + id + ".json");
    }
    std::vector<std::string> files(const std::vector<InternalTamper>& found) const {
        std::vector<std::string> names;
        for (const InternalTamper& tamper : found)
            names.push_back(tamper.file);
        return names;
    }

    test::TempDir dir_;
    std::shared_ptr<storage::FileSystem> files_ = test::realFileSystem();
    std::shared_ptr<LibraryGate> gate_ = LibraryGate::create();
};

TEST_F(InternalIntegrityTamperTest, ANewChangeLeavesItsRecordBeforeVersionAndCopyInTheirExactForm) {
    const fs::path skill = accepted("skill.md", "old");
    test::writeFile(skill, "new!");
    fs::permissions(skill, fs::perms(0600));
    setModified(skill, 1700000100, 250000000);

    const std::string oldHash = ContentHash::sha256("old");
    const std::string newHash = ContentHash::sha256("new!");
    const std::string before =
        R"({"kind":"file","modified":1700000000.5,"permissions":416,"sha256":")" + oldHash +
        R"(","size":3})";
    const std::string after =
        R"({"kind":"file","modified":1700000100.25,"permissions":384,"sha256":")" + newHash +
        R"(","size":4})";
    const std::string id =
        ContentHash::sha256(kUpper + "skill.md" + "[" + before + "," + after + "]");
    const std::string record = R"({"after":)" + after + R"(,"afterHash":")" + newHash +
                               R"(","before":)" + before + R"(,"beforeHash":")" + oldHash +
                               R"(","bubble":")" + kUpper +
                               R"(","detectedAt":86400,"file":"skill.md","historyPath":"tamper-)" +
                               id + R"(","id":")" + id + R"("})";

    const auto found = integrity().check(kBubble, diagnostics(), at(86400));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], InternalTamper::fromJson(record));
    EXPECT_EQ(found[0].historyPath, "tamper-" + id);

    EXPECT_EQ(test::readFile(tamperFolder(id) / "record.json"), record);
    EXPECT_EQ(modeOf(tamperFolder(id) / "record.json"), 0600u);
    EXPECT_EQ(test::readFile(tamperFolder(id) / "before"), "old");
    EXPECT_EQ(modeOf(tamperFolder(id) / "before"), 0640u);
    EXPECT_EQ(test::readFile(copyOf(id)), record);
    EXPECT_EQ(modeOf(copyOf(id)), 0600u);
    // Nothing else: no staging file left behind, the baseline untouched.
    EXPECT_EQ(treeOf(tamperFolder(id)).size(), 2u);
    EXPECT_EQ(treeOf(diagnostics()).size(), 1u);
    EXPECT_EQ(integrity().baselines(kBubble).at("skill.md").fingerprint->sha256, oldHash);
}

TEST_F(InternalIntegrityTamperTest, ASecondCheckReportsAndWritesNothing) {
    const fs::path skill = accepted("skill.md", "old");
    test::writeFile(skill, "new");
    write("模板/a.md", "a");
    ASSERT_EQ(integrity().check(kBubble, diagnostics(), at(1)).size(), 2u);
    const auto history = treeOf(bubble() / "history");
    const auto copies = treeOf(diagnostics());
    EXPECT_TRUE(integrity().check(kBubble, diagnostics(), at(2)).empty());
    EXPECT_EQ(treeOf(bubble() / "history"), history);
    EXPECT_EQ(treeOf(diagnostics()), copies);
}

TEST_F(InternalIntegrityTamperTest, NothingToCompareReturnsNothingAndWritesNothing) {
    // No baselines, no files; then a baseline of a file accepted as missing, still missing.
    EXPECT_TRUE(integrity().check(kBubble, diagnostics(), at(1)).empty());
    integrity().accept(bubble() / "skill.md", std::nullopt);
    EXPECT_TRUE(integrity().check(kBubble, diagnostics(), at(1)).empty());
    EXPECT_FALSE(fs::exists(bubble() / "history"));
    EXPECT_FALSE(fs::exists(diagnostics()));
}

TEST_F(InternalIntegrityTamperTest, EachKindOfChangeIsReportedWithTheSidesItHas) {
    accepted("meta.json", "{}");
    fs::remove(bubble() / "meta.json");  // removed
    const fs::path run = accepted("run.sh", "echo");
    setModified(run, 1700000001, 0);  // only its time changed
    write("模板/新.md", "appeared");  // never accepted

    const auto found = integrity().check(kBubble, diagnostics(), at(5));
    ASSERT_EQ(files(found), (std::vector<std::string>{"meta.json", "run.sh", "模板/新.md"}));

    const InternalTamper& removed = found[0];
    EXPECT_FALSE(removed.after);
    EXPECT_FALSE(removed.afterHash);
    EXPECT_EQ(removed.beforeHash, ContentHash::sha256("{}"));
    EXPECT_EQ(test::readFile(tamperFolder(removed.id) / "before"), "{}");

    const InternalTamper& touched = found[1];
    ASSERT_TRUE(touched.beforeHash);
    EXPECT_EQ(touched.beforeHash, touched.afterHash);
    EXPECT_NE(touched.before, touched.after);
    EXPECT_EQ(test::readFile(tamperFolder(touched.id) / "before"), "echo");

    const InternalTamper& appeared = found[2];
    EXPECT_FALSE(appeared.before);
    EXPECT_FALSE(appeared.beforeHash);
    EXPECT_EQ(appeared.afterHash, ContentHash::sha256("appeared"));
    EXPECT_FALSE(fs::exists(tamperFolder(appeared.id) / "before"));
    EXPECT_TRUE(fs::exists(tamperFolder(appeared.id) / "record.json"));

    for (const InternalTamper& tamper : found) {
        EXPECT_EQ(tamper.historyPath, "tamper-" + tamper.id);
        EXPECT_EQ(tamper.detectedAt, at(5));
        EXPECT_TRUE(ContentHash::isDigest(tamper.id));
        EXPECT_EQ(test::readFile(copyOf(tamper.id)),
                  test::readFile(tamperFolder(tamper.id) / "record.json"));
    }
}

TEST_F(InternalIntegrityTamperTest, AFolderWhereAFileWasAcceptedIsARemovalAndNewFiles) {
    accepted("skill.md", "s");
    fs::remove(bubble() / "skill.md");
    write("skill.md/a.txt", "a");
    write("skill.md/sub/b.txt", "b");
    const auto found = integrity().check(kBubble, diagnostics(), at(1));
    ASSERT_EQ(files(found),
              (std::vector<std::string>{"skill.md", "skill.md/a.txt", "skill.md/sub/b.txt"}));
    EXPECT_FALSE(found[0].after);
    EXPECT_TRUE(found[0].before);
    EXPECT_FALSE(found[1].before);
    EXPECT_FALSE(found[2].before);
}

TEST_F(InternalIntegrityTamperTest, ADeletedCopyReportsAgainFromTheKeptRecord) {
    const fs::path skill = accepted("skill.md", "old");
    test::writeFile(skill, "new");
    const auto first = integrity().check(kBubble, diagnostics(), at(10));
    ASSERT_EQ(first.size(), 1u);
    const std::string id = first[0].id;
    const std::string record = test::readFile(tamperFolder(id) / "record.json");
    fs::remove(copyOf(id));
    test::writeFile(tamperFolder(id) / "before", "spoiled");

    const auto again = integrity().check(kBubble, diagnostics(), at(20));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].id, id);
    EXPECT_EQ(again[0].detectedAt, at(20));
    EXPECT_EQ(test::readFile(tamperFolder(id) / "before"), "old");
    // The record keeps the first detection; the copy is made from it.
    EXPECT_EQ(test::readFile(tamperFolder(id) / "record.json"), record);
    EXPECT_NE(record.find(R"("detectedAt":10,)"), std::string::npos);
    EXPECT_EQ(test::readFile(copyOf(id)), record);
}

TEST_F(InternalIntegrityTamperTest, AFurtherChangeIsReportedAgainAndARevertedFileIsNot) {
    const fs::path skill = accepted("skill.md", "old");
    test::writeFile(skill, "one");
    const auto first = integrity().check(kBubble, diagnostics(), at(1));
    test::writeFile(skill, "two");
    const auto second = integrity().check(kBubble, diagnostics(), at(2));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].id, second[0].id);

    test::writeFile(skill, "old");
    fs::permissions(skill, fs::perms(0640));
    setModified(skill, 1700000000, 500000000);
    EXPECT_TRUE(integrity().check(kBubble, diagnostics(), at(3)).empty());
    EXPECT_TRUE(fs::exists(tamperFolder(first[0].id)));
    EXPECT_TRUE(fs::exists(tamperFolder(second[0].id)));
}

TEST_F(InternalIntegrityTamperTest, TheIdDependsOnBubblePathAndBothSidesOnly) {
    const InternalFingerprint a{InternalFingerprint::Kind::file, 1, 1.5, std::string(64, 'a'),
                                0644};
    InternalFingerprint b = a;
    b.modified = 1.5 + 1e-9;
    const base::Uuid other = *base::Uuid::parse("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");
    const std::string base = InternalIntegrity::tamperID(kBubble, "skill.md", a, std::nullopt);
    EXPECT_EQ(base, ContentHash::sha256(kUpper + "skill.md[" + a.json() + ",null]"));
    const std::string others[] = {
        InternalIntegrity::tamperID(other, "skill.md", a, std::nullopt),
        InternalIntegrity::tamperID(kBubble, "run.sh", a, std::nullopt),
        InternalIntegrity::tamperID(kBubble, "skill.md", b, std::nullopt),
        InternalIntegrity::tamperID(kBubble, "skill.md", a, b),
        InternalIntegrity::tamperID(kBubble, "skill.md", std::nullopt, a),
    };
    for (const std::string& id : others)
        EXPECT_NE(id, base);

    // The detection time is not part of it.
    const fs::path skill = accepted("skill.md", "old");
    test::writeFile(skill, "new");
    const std::string expected = idOf("skill.md");
    EXPECT_EQ(integrity().check(kBubble, diagnostics(), at(1)).at(0).id, expected);
    fs::remove(copyOf(expected));
    EXPECT_EQ(integrity().check(kBubble, diagnostics(), at(99)).at(0).id, expected);
}

TEST_F(InternalIntegrityTamperTest, ADamagedObjectStopsTheCheckNamingTheObject) {
    accepted("meta.json", "{}");
    fs::remove(bubble() / "meta.json");
    const fs::path skill = accepted("skill.md", "old");
    test::writeFile(skill, "new");
    test::writeFile(objectFile("old"), "evil");

    const auto error =
        test::errorOf<JournalError>([&] { integrity().check(kBubble, diagnostics(), at(1)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::conflict);
    EXPECT_EQ(error->url(), objectFile("old"));
    EXPECT_EQ(error->userMessage(), "「" + ContentHash::sha256("old") +
                                        "」刚被移动或改名，这次操作已停止，请检查当前位置");
    // The earlier path was recorded and counts as reported; the damaged one left nothing.
    const std::string skillID = idOf("skill.md");
    EXPECT_FALSE(fs::exists(tamperFolder(skillID)));
    EXPECT_FALSE(fs::exists(copyOf(skillID)));

    test::writeFile(objectFile("old"), "old");
    EXPECT_EQ(files(integrity().check(kBubble, diagnostics(), at(2))),
              std::vector<std::string>{"skill.md"});
}

TEST_F(InternalIntegrityTamperTest, BaselinesThatFailValidationStopTheCheckBeforeComparing) {
    write("skill.md", "x");
    const fs::path entries = package() / "integrity" / kBubble.lowercaseString() / "entries";
    test::writeFile(entries / (std::string(64, '0') + ".json"), R"({"path":"skill.md"})");
    const auto error =
        test::errorOf<JournalError>([&] { integrity().check(kBubble, diagnostics(), at(1)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
    EXPECT_EQ(error->userMessage(), "变动进度表无法读取，请保留记录并检查");
    EXPECT_FALSE(fs::exists(bubble() / "history"));
    EXPECT_FALSE(fs::exists(diagnostics()));
}

// Links planted on each path the check reads or writes: it stops with the unsafe-path error
// and nothing lands behind a link.
TEST_F(InternalIntegrityTamperTest, ALinkOnAnyPathItTouchesIsRefused) {
    enum class Place { history, diagnostics, record, object, before };
    for (const Place place :
         {Place::history, Place::diagnostics, Place::record, Place::object, Place::before}) {
        SCOPED_TRACE(static_cast<int>(place));
        fs::remove_all(package());
        fs::create_directories(bubble());
        const fs::path elsewhere = dir_ / "elsewhere";
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        test::writeFile(elsewhere / "target", "old");

        const fs::path skill = accepted("skill.md", "old");
        test::writeFile(skill, "new");
        const std::string id = idOf("skill.md");
        switch (place) {
            case Place::history:
                fs::create_symlink(elsewhere, bubble() / "history");
                break;
            case Place::diagnostics:
                fs::create_directories(diagnostics().parent_path());
                fs::create_symlink(elsewhere, diagnostics());
                break;
            case Place::record:
                fs::create_directories(tamperFolder(id));
                fs::create_symlink(elsewhere / "target", tamperFolder(id) / "record.json");
                break;
            case Place::object:
                fs::remove(objectFile("old"));
                fs::create_symlink(elsewhere / "target", objectFile("old"));
                break;
            case Place::before:
                fs::create_directories(tamperFolder(id));
                fs::create_symlink(elsewhere / "target", tamperFolder(id) / "before");
                break;
        }
        const auto error =
            test::errorOf<JournalError>([&] { integrity().check(kBubble, diagnostics(), at(1)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
        EXPECT_EQ(error->userMessage(), "变动路径越界或包含符号链接，已停止");
        EXPECT_EQ(test::readFile(elsewhere / "target"), "old");
        EXPECT_EQ(treeOf(elsewhere).size(), 1u);
        EXPECT_FALSE(fs::exists(copyOf(id)));
    }
}

// FIFOs are never opened for reading: a protected one is reported by its kind, one planted
// as the record or the object stops the check instead of blocking it.
TEST_F(InternalIntegrityTamperTest, FifosAreNeverRead) {
    fs::create_directories(bubble() / "模板");
    ASSERT_EQ(::mkfifo((bubble() / "模板" / "pipe").c_str(), 0644), 0);
    const auto found = integrity().check(kBubble, diagnostics(), at(1));
    ASSERT_EQ(files(found), std::vector<std::string>{"模板/pipe"});
    EXPECT_EQ(found[0].after->kind, InternalFingerprint::Kind::other);
    EXPECT_FALSE(found[0].afterHash);
    fs::remove(bubble() / "模板" / "pipe");

    const fs::path skill = accepted("skill.md", "old");
    test::writeFile(skill, "new");
    const std::string id = idOf("skill.md");
    fs::create_directories(tamperFolder(id));
    ASSERT_EQ(::mkfifo((tamperFolder(id) / "record.json").c_str(), 0600), 0);
    auto error =
        test::errorOf<JournalError>([&] { integrity().check(kBubble, diagnostics(), at(2)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
    EXPECT_FALSE(fs::exists(copyOf(id)));
    fs::remove(tamperFolder(id) / "record.json");

    fs::remove(objectFile("old"));
    ASSERT_EQ(::mkfifo(objectFile("old").c_str(), 0600), 0);
    error = test::errorOf<JournalError>([&] { integrity().check(kBubble, diagnostics(), at(3)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::io);
    EXPECT_FALSE(fs::exists(copyOf(id)));
}

// Agents can write their runs' folders: what lies there never decides what is reported.
TEST_F(InternalIntegrityTamperTest, RunFoldersInTheBubbleAreNotConsulted) {
    const fs::path skill = accepted("skill.md", "old");
    test::writeFile(skill, "agent text");
    const fs::path run = bubble() / "runs" / base::Uuid::random().lowercaseString();
    fs::create_directories(run);
    // Reading either would block; a result claiming the new state accepted changes nothing.
    ASSERT_EQ(::mkfifo((run / "result.json").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((run / "manifest.json").c_str(), 0644), 0);
    EXPECT_EQ(files(integrity().check(kBubble, diagnostics(), at(1))),
              std::vector<std::string>{"skill.md"});
}

TEST_F(InternalIntegrityTamperTest, AGateThatAdmitsNothingStopsTheCheck) {
    write("skill.md", "s");
    const LibraryPause pause = gate_->beginPause(LibraryGateSnapshot::Intent::startup());
    EXPECT_ANY_THROW(integrity().check(kBubble, diagnostics(), at(1)));
    EXPECT_FALSE(fs::exists(bubble() / "history"));
    pause.cancel();
    EXPECT_EQ(integrity().check(kBubble, diagnostics(), at(1)).size(), 1u);
}

}  // namespace tampertests
}  // namespace
}  // namespace velto::core

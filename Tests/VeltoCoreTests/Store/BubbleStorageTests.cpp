#include "VeltoCore/Store/BubbleStorage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core::bubble_storage_tests {
namespace {

namespace fs = std::filesystem;
using Time = BubbleStorage::Time;

const base::Uuid kBubble = *base::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const base::Uuid kOther = *base::Uuid::parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
const base::Uuid kThird = *base::Uuid::parse("9c5b94b1-35ad-49bb-b118-8e8fc24abf80");

Time at(double seconds) {
    return *base::ReferenceDate::fromSeconds(seconds);
}

// What the integrity service was told, and a failure to give back when asked.
class RecordingIntegrity final : public IntegrityAccepting {
public:
    void completed(const StepEffect&) const override {}
    void completed(const AIRunResult&) const override {}
    void accept(const fs::path& url, const std::optional<std::string>& hash) const override {
        std::lock_guard lock(mutex_);
        accepted.emplace_back(url, hash);
        if (fail) throw storage::StorageError::io(url.native(), EIO);
    }
    void acceptRemoval(const fs::path&) const override {}
    void acceptTree(const fs::path& url) const override {
        std::lock_guard lock(mutex_);
        trees.push_back(url);
    }

    mutable std::vector<std::pair<fs::path, std::optional<std::string>>> accepted;
    mutable std::vector<fs::path> trees;
    bool fail = false;

private:
    mutable std::mutex mutex_;
};

class BubbleStorageTest : public ::testing::Test {
protected:
    BubbleStorageTest() {
        fs::create_directories(bubbles());
        fs::create_directories(dir / "library" / "A");
    }

    fs::path package() const { return dir / "Velto Data.veltodata"; }
    fs::path bubbles() const { return package() / "bubbles"; }
    StoreLayout layout() const { return StoreLayout{bubbles()}; }

    BubbleStorage storage(std::shared_ptr<storage::FileSystem> files = test::realFileSystem()) {
        return BubbleStorage::open(
            layout(), storage::AtomicFile(storage::StorageEnvironment::system(std::move(files))),
            integrity);
    }

    test::TempDir dir;
    std::shared_ptr<RecordingIntegrity> integrity = std::make_shared<RecordingIntegrity>();
};

template <class Body>
void expectError(Body&& body, BubbleStoreError::Kind kind, const fs::path& url) {
    try {
        body();
        ADD_FAILURE() << "no error for " << url;
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        EXPECT_EQ(error.url(), url) << error.what();
    }
}

template <class Body>
void expectInvalid(Body&& body, const fs::path& url) {
    expectError(body, BubbleStoreError::Kind::invalidPath, url);
}

TEST(BubbleStoreError, InvalidPathText) {
    EXPECT_EQ(BubbleStoreError::invalidPath("/x").userMessage(),
              "这个位置无法使用，请选择库内的普通文件夹");
}

TEST_F(BubbleStorageTest, CheckedAcceptsThePackageAndWhatLiesBelowIt) {
    const BubbleStorage store = storage();
    fs::create_directories(package() / "real");
    fs::create_directory_symlink(package() / "real", package() / "link");
    fs::create_directory_symlink(dir / "library", bubbles() / "outside");
    for (const fs::path& url : {package(), bubbles(), layout().file(kBubble, "history/new.json"),
                                package() / "x" / ".", package() / "real/"}) {
        EXPECT_EQ(store.checked(url), url);
    }
    for (const fs::path& url :
         {dir.path(), dir / "Velto Data.veltodataX" / "a", dir / "sibling",
          package() / "real" / ".." / ".." / "sibling", bubbles() / ".." / "inbox",
          fs::path("Velto Data.veltodata/bubbles"), package() / "link",
          package() / "link" / "x" / "y", package() / "link" / ".." / "real",
          bubbles() / "outside" / "A"}) {
        expectInvalid([&] { store.checked(url); }, url);
    }
}

TEST_F(BubbleStorageTest, ReadsOnlyRegularFiles) {
    const BubbleStorage store = storage();
    const fs::path file = layout().skill(kBubble);
    EXPECT_EQ(store.read(file), std::nullopt);
    EXPECT_EQ(store.read(layout().file(kBubble, "a/b/c")), std::nullopt);
    test::writeFile(file, "说明\n");
    EXPECT_EQ(store.read(file), "说明\n");

    ASSERT_EQ(::mkfifo((bubbles() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(file, bubbles() / "link.md");
    // A folder, a file used as a folder, a FIFO (never blocked on) and a link.
    for (const fs::path& url :
         {layout().directory(kBubble), file / "below", bubbles() / "fifo", bubbles() / "link.md"}) {
        EXPECT_THROW(store.read(url), BubbleStoreError) << url;
    }
    expectInvalid([&] { store.read(layout().directory(kBubble)); }, layout().directory(kBubble));
    expectInvalid([&] { store.read(bubbles() / "fifo"); }, bubbles() / "fifo");
    expectInvalid([&] { store.read(file / "below"); }, file / "below");
}

TEST_F(BubbleStorageTest, WriteCreatesItsParentsAndReportsTheBytes) {
    const BubbleStorage store = storage();
    const fs::path target = layout().file(kBubble, "history/a.json");
    const mode_t mask = ::umask(022);
    ::umask(mask);
    store.write("{}", target);
    EXPECT_EQ(test::readFile(target), "{}");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(layout().directory(kBubble)).permissions(), fs::perms(0777 & ~mask));
    EXPECT_EQ(fs::status(layout().history(kBubble)).permissions(), fs::perms(0777 & ~mask));
    ASSERT_EQ(integrity->accepted.size(), 1u);
    EXPECT_EQ(integrity->accepted[0].first, target);
    EXPECT_EQ(integrity->accepted[0].second, storage::ContentHash::sha256("{}"));
    for (const auto& entry : fs::directory_iterator(layout().history(kBubble))) {
        EXPECT_EQ(entry.path(), target) << "no staging file left";
    }
}

TEST_F(BubbleStorageTest, AFailedWriteRemovesTheFoldersItCreated) {
    auto files = std::make_shared<test::FaultInjectingFileSystem>([](const test::FsCallInfo& call) {
        return call.call == test::FsCall::renameat2 ? -ENOSPC : 0;
    });
    const BubbleStorage store = storage(files);
    const fs::path target = layout().file(kBubble, "history/a.json");
    expectError([&] { store.write("{}", target); }, BubbleStoreError::Kind::io, target);
    EXPECT_FALSE(fs::exists(layout().directory(kBubble)));
    EXPECT_TRUE(fs::is_directory(bubbles()));
    EXPECT_TRUE(integrity->accepted.empty());
}

TEST_F(BubbleStorageTest, AFailedWriteKeepsFoldersSomeoneElseFilled) {
    const fs::path target = layout().file(kBubble, "history/a.json");
    const fs::path theirs = layout().file(kBubble, "history/theirs.json");
    auto files =
        std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& call) -> long {
            if (call.call != test::FsCall::renameat2) return 0;
            test::writeFile(theirs, "x");
            return -EIO;
        });
    const BubbleStorage store = storage(files);
    try {
        store.write("{}", target);
        FAIL() << "written";
    } catch (const BubbleStoreError& error) {
        // The write's own failure, not the removal's.
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::io);
        EXPECT_EQ(error.url(), target);
        try {
            std::rethrow_exception(error.underlying());
        } catch (const storage::StorageError& cause) {
            EXPECT_EQ(cause.errorNumber(), EIO);
        }
    }
    EXPECT_EQ(test::readFile(theirs), "x");
    EXPECT_FALSE(fs::exists(target));
}

// Another writer makes the same folder at the same moment: it is theirs, so a failure of
// this write leaves it (and the folder holding it) in place.
TEST_F(BubbleStorageTest, AFolderAnotherWriterMadeIsNotRemoved) {
    const fs::path history = layout().history(kBubble);
    auto files =
        std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& call) -> long {
            if (call.call == test::FsCall::mkdirat && call.path == "history") {
                fs::create_directory(history);
            }
            return call.call == test::FsCall::renameat2 ? -ENOSPC : 0;
        });
    const BubbleStorage store = storage(files);
    expectError([&] { store.write("{}", history / "a.json"); }, BubbleStoreError::Kind::io,
                history / "a.json");
    EXPECT_TRUE(fs::is_directory(history));
    EXPECT_TRUE(fs::is_empty(history));
}

// A folder swapped for a link after the path was checked: the write reaches its folder
// without following links, from the package's descriptor, so it stops instead of writing
// where the link leads.
TEST_F(BubbleStorageTest, AFolderSwappedForALinkAfterTheCheckIsNotFollowed) {
    const fs::path history = layout().history(kBubble);
    fs::create_directories(history);
    fs::create_directories(dir / "outside");
    int opens = 0;
    auto files =
        std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& call) -> long {
            if (call.call == test::FsCall::openat2 && call.path.ends_with("/history") &&
                ++opens == 2) {
                fs::rename(history, dir / "moved");
                fs::create_directory_symlink(dir / "outside", history);
            }
            return 0;
        });
    const BubbleStorage store = storage(files);
    EXPECT_THROW(store.write("{}", history / "a.json"), BubbleStoreError);
    EXPECT_EQ(opens, 2) << "the swap happened between the check and the write";
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_TRUE(fs::is_empty(dir / "moved"));
    EXPECT_TRUE(integrity->accepted.empty());
}

TEST_F(BubbleStorageTest, WriteRefusesWhatIsNoFile) {
    const BubbleStorage store = storage();
    fs::create_directories(layout().history(kBubble));
    expectInvalid([&] { store.write("x", layout().history(kBubble)); }, layout().history(kBubble));
    // A file where a parent folder belongs.
    test::writeFile(layout().file(kOther, "runs"), "");
    const fs::path below = layout().file(kOther, "runs/a/b.json");
    EXPECT_THROW(store.write("x", below), BubbleStoreError);
    EXPECT_FALSE(fs::exists(layout().file(kOther, "runs/a")));
    // A link named like the file.
    fs::create_symlink(dir / "library" / "A", layout().file(kBubble, "skill.md"));
    EXPECT_THROW(store.write("x", layout().skill(kBubble)), BubbleStoreError);
    EXPECT_TRUE(fs::is_directory(dir / "library" / "A"));
    EXPECT_TRUE(integrity->accepted.empty());
}

TEST_F(BubbleStorageTest, AnIntegrityFailureLeavesTheNewFileInPlace) {
    const BubbleStorage store = storage();
    integrity->fail = true;
    EXPECT_THROW(store.write("new", layout().memory(kBubble)), storage::StorageError);
    EXPECT_EQ(test::readFile(layout().memory(kBubble)), "new");
}

TEST_F(BubbleStorageTest, TouchWritesOnlyWhatChanged) {
    const BubbleStorage store = storage();
    const fs::path folder = dir / "library" / "A";
    const fs::path url = layout().origin(kBubble);
    EXPECT_EQ(store.origin(kBubble), std::nullopt);
    EXPECT_TRUE(store.touch(kBubble, folder, "A", at(100.5), false));
    const std::string written = test::readFile(url);
    std::string escaped;
    for (char c : base::FileUrl::string(folder, true)) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    EXPECT_EQ(written, R"({"folderURL":")" + escaped +
                           R"(","isOBJContainer":false,"lastSeen":100.5,"name":"A"})");
    // The same folder spelled otherwise, the same name and flag: nothing written.
    EXPECT_FALSE(store.touch(kBubble, folder / "." / "", "A", at(200), false));
    EXPECT_FALSE(store.touch(kBubble, folder, "A", at(200), std::nullopt));
    EXPECT_EQ(test::readFile(url), written);
    EXPECT_EQ(integrity->accepted.size(), 1u);

    // No flag keeps the stored one.
    EXPECT_TRUE(store.touch(kBubble, folder, "B", at(300), true));
    EXPECT_TRUE(store.touch(kBubble, folder, "C", at(400), std::nullopt));
    EXPECT_EQ(store.origin(kBubble)->isOBJContainer, true);
    EXPECT_EQ(store.origin(kBubble)->lastSeen, at(400));
}

TEST_F(BubbleStorageTest, SlashesInTheOriginAreEscaped) {
    const BubbleStorage store = storage();
    EXPECT_TRUE(store.touch(kBubble, "/l/白板", "白板", at(0), std::nullopt));
    EXPECT_EQ(test::readFile(layout().origin(kBubble)),
              R"({"folderURL":"file:\/\/\/l\/%E7%99%BD%E6%9D%BF\/","lastSeen":0,"name":"白板"})");
}

TEST_F(BubbleStorageTest, OrphanStampsAndTheTouchThatClearsThem) {
    const BubbleStorage store = storage();
    store.markOrphan(kBubble, at(7.25));
    EXPECT_EQ(test::readFile(layout().origin(kBubble)),
              "{\n  \"lastSeen\" : 7.25,\n  \"orphanedAt\" : 7.25\n}\n");
    store.markOrphan(kBubble, at(9));
    EXPECT_EQ(store.origin(kBubble)->orphanedAt, at(7.25));

    const fs::path folder = dir / "library" / "A";
    EXPECT_TRUE(store.touch(kOther, folder, "A", at(1), std::nullopt));
    store.markOrphan(kOther, at(2));
    const BubbleOrigin stamped = *store.origin(kOther);
    EXPECT_EQ(stamped.orphanedAt, at(2));
    EXPECT_EQ(stamped.lastSeen, at(1));
    EXPECT_EQ(stamped.name, "A");
    // A touch with unchanged values still clears the stamp.
    EXPECT_TRUE(store.touch(kOther, folder, "A", at(3), std::nullopt));
    EXPECT_EQ(store.origin(kOther)->orphanedAt, std::nullopt);
    EXPECT_EQ(store.origin(kOther)->lastSeen, at(3));
}

TEST_F(BubbleStorageTest, ADamagedOriginFailsWhatReadsItAndStays) {
    const BubbleStorage store = storage();
    const fs::path url = layout().origin(kBubble);
    const char* damaged[] = {
        "not json",
        R"({"name":"A"})",
        R"({"lastSeen":null})",
        R"({"lastSeen":"1"})",
        R"({"lastSeen":1,"isOBJContainer":"yes"})",
        R"({"lastSeen":1,"folderURL":"http://x/"})",
        R"([1])",
    };
    for (const char* text : damaged) {
        test::writeFile(url, text);
        expectError([&] { store.origin(kBubble); }, BubbleStoreError::Kind::io, url);
        expectError([&] { store.touch(kBubble, dir / "library" / "A", "A", at(1), false); },
                    BubbleStoreError::Kind::io, url);
        expectError([&] { store.markOrphan(kBubble, at(1)); }, BubbleStoreError::Kind::io, url);
        EXPECT_EQ(test::readFile(url), text);
    }
    try {
        store.origin(kBubble);
    } catch (const BubbleStoreError& error) {
        EXPECT_THROW(std::rethrow_exception(error.underlying()), base::JsonError);
    }
    // Unknown keys and nulls are read past; a rewrite keeps only the record's own keys.
    test::writeFile(url, R"({"lastSeen":1,"name":null,"extra":{"a":1}})");
    EXPECT_EQ(store.origin(kBubble), (BubbleOrigin{.lastSeen = at(1)}));
    store.markOrphan(kBubble, at(2));
    EXPECT_EQ(test::readFile(url), "{\n  \"lastSeen\" : 1,\n  \"orphanedAt\" : 2\n}\n");
}

TEST_F(BubbleStorageTest, UuidsListsTheInternalFoldersInNameOrder) {
    EXPECT_TRUE(storage().uuids().empty());
    fs::create_directories(layout().directory(kThird));
    fs::create_directories(layout().directory(kOther));
    fs::create_directories(bubbles() / kBubble.uuidString());  // upper case still counts
    fs::create_directories(bubbles() / "not-a-uuid");
    test::writeFile(bubbles() / ".DS_Store", "");
    test::writeFile(bubbles() / "0b4e28ba-2fa1-11d2-883f-0016d3cca427", "a plain file");
    EXPECT_EQ(storage().uuids(), (std::vector<base::Uuid>{kOther, kBubble, kThird}));

    fs::remove_all(bubbles());
    EXPECT_TRUE(storage().uuids().empty());
}

TEST_F(BubbleStorageTest, ALinkNamedLikeAUuidFailsTheListing) {
    fs::create_directories(layout().directory(kBubble));
    fs::create_directories(dir / "elsewhere");
    const fs::path link = layout().directory(kOther);
    fs::create_directory_symlink(dir / "elsewhere", link);
    const BubbleStorage store = storage();
    expectInvalid([&] { store.uuids(); }, link);
    // Nothing reaches through it either.
    EXPECT_THROW(store.write("x", link / "meta.json"), BubbleStoreError);
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "meta.json"));
    EXPECT_THROW(store.clone(kOther), BubbleStoreError);
}

TEST_F(BubbleStorageTest, ReconcileStampsOnlyMissingBubblesOfThisLibrary) {
    const BubbleStorage store = storage();
    const fs::path library = dir / "library";
    const auto root = storage::LibraryRoot::resolve(*test::realFileSystem(), library);
    const base::Uuid inside = kBubble, elsewhere = kOther, atRoot = kThird;
    const base::Uuid noFolder = *base::Uuid::parse("00000000-0000-4000-8000-000000000001");
    const base::Uuid present = *base::Uuid::parse("00000000-0000-4000-8000-000000000002");
    EXPECT_TRUE(store.touch(inside, library / "A", "A", at(1), std::nullopt));
    EXPECT_TRUE(store.touch(elsewhere, dir / "other-library" / "A", "A", at(1), std::nullopt));
    EXPECT_TRUE(store.touch(atRoot, library, "library", at(1), std::nullopt));
    EXPECT_TRUE(store.touch(present, library / "P", "P", at(1), std::nullopt));
    test::writeFile(layout().origin(noFolder), R"({"lastSeen":1})");
    fs::create_directories(layout().directory(
        *base::Uuid::parse("00000000-0000-4000-8000-000000000003")));  // no record at all
    const std::size_t writes = integrity->accepted.size();

    auto failures = [](const base::Uuid& uuid, std::exception_ptr) {
        ADD_FAILURE() << uuid.uuidString();
    };
    store.reconcile({inside, elsewhere, atRoot, noFolder, present}, root, failures);
    EXPECT_EQ(integrity->accepted.size(), writes) << "every Bubble found: nothing written";

    store.reconcile({present}, root, failures);
    EXPECT_TRUE(store.origin(inside)->orphanedAt);
    for (const base::Uuid& uuid : {elsewhere, atRoot, noFolder, present}) {
        EXPECT_FALSE(store.origin(uuid)->orphanedAt) << uuid.uuidString();
    }
    EXPECT_EQ(integrity->accepted.size(), writes + 1);
}

TEST_F(BubbleStorageTest, ReconcileReportsADamagedOriginAndGoesOn) {
    const BubbleStorage store = storage();
    const auto root = storage::LibraryRoot::resolve(*test::realFileSystem(), dir / "library");
    test::writeFile(layout().origin(kOther), "{damaged");
    EXPECT_TRUE(store.touch(kBubble, dir / "library" / "A", "A", at(1), std::nullopt));
    EXPECT_TRUE(store.touch(kThird, dir / "library" / "C", "C", at(1), std::nullopt));

    std::vector<base::Uuid> failed;
    store.reconcile({}, root, [&](const base::Uuid& uuid, std::exception_ptr error) {
        failed.push_back(uuid);
        try {
            std::rethrow_exception(error);
        } catch (const BubbleStoreError& cause) {
            EXPECT_EQ(cause.url(), layout().origin(kOther));
        }
    });
    EXPECT_EQ(failed, std::vector<base::Uuid>{kOther});
    EXPECT_TRUE(store.origin(kBubble)->orphanedAt);
    EXPECT_TRUE(store.origin(kThird)->orphanedAt);
    EXPECT_EQ(test::readFile(layout().origin(kOther)), "{damaged");

    // A callback that throws stops the pass with its error.
    fs::remove(layout().origin(kThird));
    EXPECT_TRUE(store.touch(kThird, dir / "library" / "C", "C", at(1), std::nullopt));
    EXPECT_THROW(store.reconcile({}, root,
                                 [](const base::Uuid&, std::exception_ptr) {
                                     throw std::runtime_error("stop");
                                 }),
                 std::runtime_error);
    EXPECT_FALSE(store.origin(kThird)->orphanedAt) << "after the failing Bubble, nothing more";
}

TEST_F(BubbleStorageTest, CloneCopiesTheFolderUnderANewUuid) {
    const BubbleStorage store = storage();
    const std::string meta = R"({"order":[],"demo":false,"hidden":false,"input":null,"x":"/a"})";
    test::writeFile(layout().meta(kBubble), meta);
    test::writeFile(layout().file(kBubble, "模板/周报.md"), "周报");
    fs::create_symlink("skill.md", layout().file(kBubble, "alias"));
    ::chmod(layout().file(kBubble, "模板/周报.md").c_str(), 0640);

    const base::Uuid copy = store.clone(kBubble);
    EXPECT_NE(copy, kBubble);
    EXPECT_EQ(test::readFile(layout().meta(copy)), meta) << "an ordinary meta byte for byte";
    EXPECT_EQ(test::readFile(layout().file(copy, "模板/周报.md")), "周报");
    EXPECT_EQ(fs::status(layout().file(copy, "模板/周报.md")).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::read_symlink(layout().file(copy, "alias")), "skill.md");
    EXPECT_EQ(integrity->trees, std::vector<fs::path>{layout().directory(copy)});
    for (const auto& entry : fs::directory_iterator(bubbles())) {
        EXPECT_NE(entry.path().filename().native().front(), '.') << entry.path();
    }
}

TEST_F(BubbleStorageTest, ACloneOfTheHistoryBubbleIsAnOrdinaryBubble) {
    const BubbleStorage store = storage();
    test::writeFile(layout().meta(kBubble),
                    R"({"builtin":"history","builtinOrder":3,"role":"history","icon":"x",)"
                    R"("keep":{"a":"/b"},"order":["a"],"demo":false,"hidden":false,"input":null})");
    const base::Uuid copy = store.clone(kBubble);
    const std::string text = test::readFile(layout().meta(copy));
    const BubbleMeta decoded = BubbleMeta::decode(text);
    EXPECT_FALSE(decoded.isHistory());
    for (const char* key : {"builtin", "builtinOrder", "role"}) {
        EXPECT_FALSE(decoded.extra.contains(key)) << key;
    }
    EXPECT_TRUE(decoded.extra.contains("keep"));
    EXPECT_EQ(decoded.icon, "x");
    EXPECT_EQ(decoded.order, std::vector<std::string>{"a"});
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
    EXPECT_NE(text.find(R"("keep":{"a":"\/b"})"), std::string::npos) << text;
    EXPECT_TRUE(BubbleMeta::decode(test::readFile(layout().meta(kBubble))).isHistory());
}

TEST_F(BubbleStorageTest, ACloneWhoseTemporaryExistsChangesNothing) {
    const BubbleStorage store = storage();
    test::writeFile(layout().skill(kBubble), "s");
    const fs::path temporary = bubbles() / ("." + kOther.uuidString() + ".tmp");
    test::writeFile(temporary / "mine", "mine");
    expectInvalid([&] { store.clone(kBubble, kOther); }, temporary);
    EXPECT_EQ(test::readFile(temporary / "mine"), "mine");
    EXPECT_FALSE(fs::exists(layout().directory(kOther)));
    EXPECT_TRUE(integrity->trees.empty());
}

TEST_F(BubbleStorageTest, AFailedCloneLeavesNoTemporary) {
    test::writeFile(layout().skill(kBubble), "s");
    test::writeFile(layout().meta(kBubble), "{damaged");
    const BubbleStorage store = storage();
    expectError([&] { store.clone(kBubble, kOther); }, BubbleStoreError::Kind::io,
                layout().directory(kBubble));
    EXPECT_FALSE(fs::exists(bubbles() / ("." + kOther.uuidString() + ".tmp")));
    EXPECT_FALSE(fs::exists(layout().directory(kOther)));

    // The destination taken meanwhile: the exclusive rename refuses, the copy goes.
    test::writeFile(layout().meta(kBubble), R"({"order":[],"demo":false,"hidden":false})");
    test::writeFile(layout().file(kOther, "theirs"), "t");
    EXPECT_THROW(store.clone(kBubble, kOther), BubbleStoreError);
    EXPECT_FALSE(fs::exists(bubbles() / ("." + kOther.uuidString() + ".tmp")));
    EXPECT_EQ(test::readFile(layout().file(kOther, "theirs")), "t");
}

}  // namespace
}  // namespace velto::core::bubble_storage_tests

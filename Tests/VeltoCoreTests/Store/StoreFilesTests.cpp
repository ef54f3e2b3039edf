#include "VeltoCore/Store/StoreFiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoCore/Store/StoreAtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core::store_files_tests {
namespace {

namespace fs = std::filesystem;
using Time = StoreFiles::Time;

const base::Uuid kBubble = *base::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const base::Uuid kOther = *base::Uuid::parse("1b4e28ba-2fa1-11d2-883f-0016d3cca427");

// "café" composed and decomposed.
const std::string kNfc = "caf\xC3\xA9";
const std::string kNfd = "cafe\xCC\x81";

Time at(double seconds) {
    return *base::ReferenceDate::fromSeconds(seconds);
}

// What the integrity service was told, and what the gate held while it was told.
class RecordingIntegrity final : public IntegrityAccepting {
public:
    void completed(const StepEffect&) const override {}
    void completed(const AIRunResult&) const override {}
    void accept(const fs::path& url, const std::optional<std::string>& hash) const override {
        std::lock_guard lock(mutex_);
        accepted.emplace_back(url, hash);
        std::vector<std::string> held;
        if (gate) {
            const LibraryGateSnapshot snapshot = gate->snapshot();
            for (const auto& lease : snapshot.transactions())
                held.push_back(lease.label());
        }
        labels.push_back(std::move(held));
        if (fail) throw storage::StorageError::io(url.native(), EIO);
    }
    void acceptRemoval(const fs::path&) const override {}
    void acceptTree(const fs::path& url) const override {
        std::lock_guard lock(mutex_);
        trees.push_back(url);
    }

    mutable std::vector<std::pair<fs::path, std::optional<std::string>>> accepted;
    // The labels of the gate's leases at each acceptance.
    mutable std::vector<std::vector<std::string>> labels;
    std::shared_ptr<LibraryGate> gate;
    mutable std::vector<fs::path> trees;
    bool fail = false;

private:
    mutable std::mutex mutex_;
};

class StoreFilesTest : public ::testing::Test {
protected:
    StoreFilesTest() {
        integrity->gate = gate;
        fs::create_directories(bubbles());
        fs::create_directories(dir / "outside");
    }

    fs::path package() const { return dir / "Velto Data.veltodata"; }
    fs::path bubbles() const { return package() / "bubbles"; }
    StoreLayout layout() const { return StoreLayout{bubbles()}; }

    StoreFiles store(std::shared_ptr<storage::FileSystem> files = test::realFileSystem()) const {
        return StoreFiles::open(layout(), storage::StorageEnvironment::system(std::move(files)),
                                gate, counters, integrity);
    }

    // Every name in `folder` that starts with `prefix`.
    static std::vector<std::string> named(const fs::path& folder, const std::string& prefix) {
        std::vector<std::string> found;
        if (!fs::exists(folder)) return found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().native();
            if (name.starts_with(prefix)) found.push_back(name);
        }
        return found;
    }

    test::TempDir dir;
    std::shared_ptr<LibraryGate> gate = LibraryGate::create();
    std::shared_ptr<StoreCounters> counters = std::make_shared<StoreCounters>();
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

TEST(StoreFiles, HoldsThePackageOpenAsATrustedRoot) {
    test::TempDir dir;
    fs::create_directories(dir / "pkg" / "bubbles");
    const StoreLayout layout{dir / "pkg" / "bubbles"};
    {
        const StoreFiles store =
            StoreFiles::open(layout, storage::StorageEnvironment::system(test::realFileSystem()));
        EXPECT_EQ(store.root(), dir / "pkg" / "bubbles");
        EXPECT_EQ(store.layout(), layout);
        EXPECT_EQ(store.environment().fileSystem, test::realFileSystem());
        const auto library = storage::LibraryRoot::resolve(*test::realFileSystem(), dir / "lib");
        EXPECT_EQ(store.libraryFile(library), layout.libraryFile(library));

        const auto base = storage::PathGuard::trustedBase((dir / "pkg" / "libraries").native());
        ASSERT_TRUE(base);
        EXPECT_EQ(base->root->spelled(), (dir / "pkg").native());
        EXPECT_EQ(base->relative, "libraries");
    }
    // The root is held as long as the store's file access lives, and no longer.
    EXPECT_FALSE(storage::PathGuard::trustedBase((dir / "pkg" / "libraries").native()));
}

TEST(StoreFiles, AMissingPackageCannotBeOpened) {
    test::TempDir dir;
    try {
        StoreFiles::open(StoreLayout{dir / "pkg" / "bubbles"},
                         storage::StorageEnvironment::system(test::realFileSystem()));
        FAIL() << "opened";
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::io);
        EXPECT_EQ(error.url(), dir / "pkg");
        EXPECT_THROW(std::rethrow_exception(error.underlying()), storage::StorageError);
    }
}

TEST_F(StoreFilesTest, AStoreOpenedForReadingDoesNotWrite) {
    const StoreFiles reading =
        StoreFiles::open(layout(), storage::StorageEnvironment::system(test::realFileSystem()));
    EXPECT_THROW(reading.write("x", layout().skill(kBubble)), std::logic_error);
    EXPECT_THROW(reading.markOrphan(kBubble, at(1)), std::logic_error);
    EXPECT_FALSE(fs::exists(layout().directory(kBubble)));
}

TEST_F(StoreFilesTest, CheckedAcceptsOnlyWhatLiesStrictlyBelowThePackage) {
    const StoreFiles files = store();
    fs::create_directories(package() / "real");
    fs::create_directory_symlink(package() / "real", package() / "link");
    fs::create_directory_symlink(dir / "outside", layout().directory(kBubble));
    const std::vector<std::pair<fs::path, fs::path>> accepted = {
        {bubbles(), bubbles()},
        {layout().file(kOther, "history/new.json"), layout().file(kOther, "history/new.json")},
        {package() / "x" / ".", package() / "x"},
        {package() / "real/", package() / "real"},
        {fs::path(package().native() + "//real"), package() / "real"},
    };
    for (const auto& [url, result] : accepted) {
        EXPECT_EQ(files.checked(url), result) << url;
    }
    // Refused as passed in: not absolute, not strictly below the package, or with "..".
    for (const fs::path& url :
         {package(), fs::path(package().native() + "/"), dir.path(),
          dir / "Velto Data.veltodataX" / "a", fs::path("Velto Data.veltodata/bubbles"),
          package() / "real" / ".." / "real", bubbles() / ".." / "inbox",
          layout().directory(kBubble) / ".." / "x", package() / "link" / ".." / "real"}) {
        expectInvalid([&] { files.checked(url); }, url);
    }
    // A link on the way is named.
    expectInvalid([&] { files.checked(package() / "link"); }, package() / "link");
    expectInvalid([&] { files.checked(package() / "link" / "x" / "y"); }, package() / "link");
    expectInvalid([&] { files.checked(layout().meta(kBubble)); }, layout().directory(kBubble));
}

// A ".." after a link inside the package names, for the kernel, the folder above the link's
// target: it must be refused, never standardised into a harmless-looking path.
TEST_F(StoreFilesTest, ADotDotAfterALinkNeverLeavesThePackage) {
    fs::create_directories(dir / "outside" / "inner");
    test::writeFile(dir / "outside" / "secret", "secret");
    fs::create_directories(layout().directory(kBubble));
    fs::create_directory_symlink(dir / "outside" / "inner", layout().directory(kBubble) / "link");
    const fs::path escape = layout().directory(kBubble) / "link" / ".." / "secret";
    const StoreFiles files = store();
    expectInvalid([&] { files.read(escape); }, escape);
    expectInvalid([&] { files.write("mine", escape); }, escape);
    EXPECT_EQ(test::readFile(dir / "outside" / "secret"), "secret");
    EXPECT_TRUE(integrity->accepted.empty());
}

TEST_F(StoreFilesTest, ReadsOnlyRegularFilesAndNeverBlocks) {
    const StoreFiles files = store();
    const fs::path file = layout().skill(kBubble);
    EXPECT_EQ(files.read(file), std::nullopt);
    EXPECT_EQ(files.read(layout().file(kOther, "a/b/c")), std::nullopt) << "parent missing";
    test::writeFile(file, "说明\n");
    EXPECT_EQ(files.read(file), "说明\n");
    EXPECT_EQ(files.read(file / "below"), std::nullopt) << "a file used as a folder";

    ASSERT_EQ(::mkfifo((bubbles() / "fifo").c_str(), 0600), 0);
    expectError([&] { files.read(bubbles() / "fifo"); }, BubbleStoreError::Kind::io,
                bubbles() / "fifo");
    expectError([&] { files.read(layout().directory(kBubble)); }, BubbleStoreError::Kind::io,
                layout().directory(kBubble));
    fs::create_symlink(file, bubbles() / "link.md");
    expectInvalid([&] { files.read(bubbles() / "link.md"); }, bubbles() / "link.md");
}

TEST_F(StoreFilesTest, ReadingIsBounded) {
    const fs::path file = layout().file(kBubble, "huge");
    test::writeFile(file, "");
    fs::resize_file(file, (std::uintmax_t{64} << 20) + 1);
    const StoreFiles files = store();
    try {
        files.read(file);
        FAIL() << "read";
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::io);
        EXPECT_EQ(base::posixErrorOf(error.underlying()), EFBIG);
    }
}

// Between the check and the open an agent swaps the file for a link or a FIFO: the open
// refuses the link and does not wait on the FIFO.
TEST_F(StoreFilesTest, AFileSwappedAfterTheCheckIsNotFollowedNorWaitedOn) {
    const fs::path file = layout().memory(kBubble);
    for (const bool fifo : {false, true}) {
        test::writeFile(file, "memory");
        bool swapped = false;
        auto disk =
            std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& call) {
                if (!swapped && call.call == test::FsCall::openat2 && (call.flags & O_NONBLOCK) &&
                    call.path.ends_with("memory.md")) {
                    swapped = true;
                    fs::remove(file);
                    if (fifo) {
                        ::mkfifo(file.c_str(), 0600);
                    } else {
                        fs::create_symlink(dir / "outside" / "x", file);
                    }
                }
                return 0L;
            });
        const StoreFiles files = store(disk);
        if (fifo) {
            expectError([&] { files.read(file); }, BubbleStoreError::Kind::io, file);
        } else {
            expectInvalid([&] { files.read(file); }, file);
        }
        EXPECT_TRUE(swapped);
        fs::remove(file);
    }
}

TEST_F(StoreFilesTest, NamesAreFoundInEitherUnicodeForm) {
    const StoreFiles files = store();
    const fs::path folder = layout().directory(kBubble);
    test::writeFile(folder / kNfd, "decomposed");
    EXPECT_EQ(files.checked(folder / kNfc), folder / kNfd);
    EXPECT_EQ(files.read(folder / kNfc), "decomposed");
    // A write by the other spelling replaces the file on disk; no twin is made.
    files.write("replaced", folder / kNfc);
    EXPECT_EQ(test::readFile(folder / kNfd), "replaced");
    EXPECT_FALSE(fs::exists(folder / kNfc));
    EXPECT_EQ(integrity->accepted.back().first, folder / kNfd);

    // Both spellings in one folder: which one is meant cannot be told.
    test::writeFile(folder / kNfc, "composed");
    EXPECT_THROW(files.read(folder / kNfc), BubbleStoreError);
    EXPECT_THROW(files.write("x", folder / kNfd), BubbleStoreError);
    EXPECT_EQ(test::readFile(folder / kNfd), "replaced");
    EXPECT_EQ(test::readFile(folder / kNfc), "composed");
}

TEST_F(StoreFilesTest, ListsFoldersNamedByUuids) {
    fs::remove_all(bubbles());
    {
        const StoreFiles files = store();
        EXPECT_TRUE(files.uuids().empty()) << "missing root";
    }
    fs::create_directories(layout().directory(kBubble));
    fs::create_directories(bubbles() / kOther.uuidString());  // upper case
    fs::create_directories(bubbles() / "not-a-uuid");
    test::writeFile(bubbles() / "00000000-0000-4000-8000-000000000001", "file");
    test::writeFile(bubbles() / ".DS_Store", "");
    fs::create_directory_symlink(dir / "outside",
                                 bubbles() / "00000000-0000-4000-8000-000000000002");
    const StoreFiles files = store();
    std::vector<base::Uuid> listed = files.uuids();
    std::sort(listed.begin(), listed.end());
    std::vector<base::Uuid> expected{kBubble, kOther};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST_F(StoreFilesTest, WritesANewFileWithItsFoldersPrivatelyAndReportsIt) {
    const StoreFiles files = store();
    const fs::path target = layout().file(kBubble, "history/a.json");
    files.write("{}", target);
    EXPECT_EQ(test::readFile(target), "{}");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    EXPECT_TRUE(named(target.parent_path(), ".write-").empty());
    ASSERT_EQ(integrity->accepted.size(), 1u);
    EXPECT_EQ(integrity->accepted[0].first, target);
    EXPECT_EQ(integrity->accepted[0].second, storage::ContentHash::sha256("{}"));
    EXPECT_EQ(integrity->labels[0], std::vector<std::string>{"write"});
    EXPECT_TRUE(gate->snapshot().transactions().empty()) << "the entry has ended";
}

TEST_F(StoreFilesTest, AnExistingFileKeepsItsPermissionsAndAReadOnlyOneIsNotReplaced) {
    const StoreFiles files = store();
    const fs::path shared = layout().file(kBubble, "shared.md");
    test::writeFile(shared, "old");
    fs::permissions(shared, fs::perms(0644));
    files.write("new", shared);
    EXPECT_EQ(test::readFile(shared), "new");
    EXPECT_EQ(fs::status(shared).permissions(), fs::perms(0644));

    const fs::path locked = layout().file(kBubble, "locked.md");
    test::writeFile(locked, "old");
    fs::permissions(locked, fs::perms(0444));
    try {
        files.write("new", locked);
        FAIL() << "written";
    } catch (const EditorError& error) {
        EXPECT_EQ(error.kind(), EditorError::Kind::io);
        EXPECT_EQ(error.url(), locked);
        EXPECT_EQ(error.userMessage(), FileErrorMessage::kNoPermissionText);
    }
    EXPECT_EQ(test::readFile(locked), "old");
    EXPECT_TRUE(named(locked.parent_path(), ".write-").empty());
}

TEST_F(StoreFilesTest, OnlyARegularFileIsReplaced) {
    const StoreFiles files = store();
    const fs::path folder = layout().file(kBubble, "folder");
    fs::create_directories(folder);
    const fs::path fifo = layout().file(kBubble, "fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& url : {folder, fifo}) {
        expectInvalid([&] { files.write("x", url); }, url);
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(integrity->accepted.empty());
}

// A failed write leaves the previous file whole, no staging file and none of the folders it
// made.
TEST_F(StoreFilesTest, AFailedWriteLeavesThePreviousFileAndNoTrace) {
    struct Case {
        test::FsCall call;
        int error;
    };
    for (const Case& fault : {Case{test::FsCall::write, ENOSPC}, Case{test::FsCall::write, EIO},
                              Case{test::FsCall::renameat2, EIO}, Case{test::FsCall::close, EIO}}) {
        SCOPED_TRACE(test::fsCallName(fault.call));
        const fs::path existing = layout().skill(kBubble);
        test::writeFile(existing, "previous");
        const fs::path fresh = layout().file(kOther, "history/deep/a.json");
        bool armed = true;
        auto disk =
            std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& call) {
                const bool staging = call.path.find(".write-") != std::string_view::npos ||
                                     call.call == test::FsCall::write ||
                                     call.call == test::FsCall::close;
                return armed && call.call == fault.call && staging ? -long{fault.error} : 0L;
            });
        const StoreFiles files = store(disk);
        for (const fs::path& target : {existing, fresh}) {
            try {
                files.write("new content", target);
                ADD_FAILURE() << "written " << target;
            } catch (const BubbleStoreError& error) {
                EXPECT_EQ(error.kind(), BubbleStoreError::Kind::io);
                EXPECT_EQ(base::posixErrorOf(error.underlying()), fault.error) << error.what();
            }
        }
        armed = false;
        EXPECT_EQ(test::readFile(existing), "previous");
        EXPECT_TRUE(named(existing.parent_path(), ".write-").empty());
        EXPECT_FALSE(fs::exists(layout().directory(kOther))) << "the folders it made are gone";
        EXPECT_TRUE(integrity->accepted.empty());
    }
}

TEST_F(StoreFilesTest, AFailedWriteKeepsFoldersSomeoneElseFilled) {
    const fs::path theirs = layout().file(kBubble, "history/theirs.json");
    auto disk = std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& call) {
        if (call.call == test::FsCall::renameat2) {
            test::writeFile(theirs, "t");
            return -long{EIO};
        }
        return 0L;
    });
    const StoreFiles files = store(disk);
    EXPECT_THROW(files.write("{}", layout().file(kBubble, "history/a.json")), BubbleStoreError);
    EXPECT_EQ(test::readFile(theirs), "t");
    EXPECT_FALSE(fs::exists(layout().file(kBubble, "history/a.json")));
}

TEST_F(StoreFilesTest, AFolderThatCannotBeRemovedAfterAFailureIsReportedWithTheFailure) {
    auto disk = std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& call) {
        if (call.call == test::FsCall::renameat2) return -long{ENOSPC};
        if (call.call == test::FsCall::unlinkat && (call.flags & AT_REMOVEDIR)) return -long{EIO};
        return 0L;
    });
    const StoreFiles files = store(disk);
    try {
        files.write("{}", layout().file(kBubble, "a.json"));
        FAIL() << "written";
    } catch (const EditorError& error) {
        EXPECT_EQ(error.kind(), EditorError::Kind::rollback);
        EXPECT_EQ(base::posixErrorOf(error.operation()), std::nullopt);
        try {
            std::rethrow_exception(error.operation());
        } catch (const BubbleStoreError& operation) {
            EXPECT_EQ(base::posixErrorOf(operation.underlying()), ENOSPC);
        }
        try {
            std::rethrow_exception(error.recovery());
        } catch (const BubbleStoreError& recovery) {
            EXPECT_EQ(recovery.url(), layout().directory(kBubble));
            EXPECT_EQ(base::posixErrorOf(recovery.underlying()), EIO);
        }
    }
}

TEST_F(StoreFilesTest, AFailedAcceptanceLeavesTheNewFileInPlace) {
    integrity->fail = true;
    const StoreFiles files = store();
    const fs::path target = layout().file(kBubble, "history/a.json");
    EXPECT_THROW(files.write("{}", target), storage::StorageError);
    EXPECT_EQ(test::readFile(target), "{}");
}

TEST_F(StoreFilesTest, WritesRunInTheGate) {
    gate->denyAccess(
        LibraryAccessFailure(dir.path().native(), LibraryAccessFailure::Cause::permissions()));
    const StoreFiles files = store();
    EXPECT_THROW(files.write("{}", layout().skill(kBubble)), LibraryAccessFailure);
    EXPECT_THROW(files.touch(kBubble, dir / "lib" / "A", "A", at(1), std::nullopt),
                 LibraryAccessFailure);
    EXPECT_FALSE(fs::exists(layout().directory(kBubble)));
}

TEST_F(StoreFilesTest, TouchWritesOnlyWhatChangedAndCountsIt) {
    const StoreFiles files = store();
    const fs::path folder = dir / "library" / kNfc;
    files.touch(kBubble, folder, kNfc, at(10), true);
    files.touch(kBubble, folder, kNfc, at(20), std::nullopt);
    // Another spelling of the same folder and name is the same value.
    files.touch(kBubble, dir / "library" / kNfd, kNfd, at(30), true);
    EXPECT_EQ(integrity->accepted.size(), 1u);
    EXPECT_EQ(integrity->labels[0], std::vector<std::string>{"touch"}) << "the write re-entered";
    EXPECT_EQ(counters->snapshot().originTouches, 1);
    auto record = files.origin(kBubble);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->lastSeen, at(10));
    EXPECT_EQ(record->isOBJContainer, true);
    EXPECT_EQ(fs::status(layout().origin(kBubble)).permissions(), fs::perms(0600));
    EXPECT_EQ(test::readFile(layout().origin(kBubble)).find('\n'), std::string::npos);

    files.touch(kBubble, folder, "renamed", at(40), std::nullopt);
    EXPECT_EQ(counters->snapshot().originTouches, 2);
    EXPECT_EQ(files.origin(kBubble)->isOBJContainer, true) << "no flag given keeps the stored one";
}

TEST_F(StoreFilesTest, MarkOrphanStampsOnceAndATouchClearsTheStamp) {
    const StoreFiles files = store();
    files.markOrphan(kBubble, at(5));
    const std::string text = test::readFile(layout().origin(kBubble));
    EXPECT_EQ(text, "{\n  \"lastSeen\" : 5,\n  \"orphanedAt\" : 5\n}\n");
    files.markOrphan(kBubble, at(9));
    EXPECT_EQ(files.origin(kBubble)->orphanedAt, at(5));
    EXPECT_EQ(counters->snapshot().originTouches, 0);

    files.touch(kBubble, dir / "library" / "A", "A", at(12), std::nullopt);
    EXPECT_EQ(files.origin(kBubble)->orphanedAt, std::nullopt);
    EXPECT_EQ(counters->snapshot().originTouches, 1);
}

TEST_F(StoreFilesTest, ADamagedOriginIsReportedAsTheDecoderSaysAndLeftAlone) {
    test::writeFile(layout().origin(kBubble), "{damaged");
    const StoreFiles files = store();
    EXPECT_THROW(files.origin(kBubble), std::exception);
    EXPECT_THROW(files.markOrphan(kBubble, at(1)), std::exception);
    EXPECT_EQ(test::readFile(layout().origin(kBubble)), "{damaged");
}

TEST_F(StoreFilesTest, ACloneOfTheHistoryBubbleIsAnOrdinaryBubble) {
    test::writeFile(layout().meta(kBubble),
                    R"({"builtin":"history","builtinOrder":3,"role":"history","icon":"x",)"
                    R"("keep":{"a":"/b"},"order":["a"],"demo":false,"hidden":false,"input":null})");
    test::writeFile(layout().file(kBubble, "模板/周报.md"), "周报");
    const StoreFiles files = store();
    const base::Uuid copy = files.clone(kBubble);
    EXPECT_NE(copy, kBubble);
    const std::string text = test::readFile(layout().meta(copy));
    const BubbleMeta decoded = BubbleMeta::decode(text);
    EXPECT_FALSE(decoded.isHistory());
    for (const char* key : {"builtin", "builtinOrder", "role"}) {
        EXPECT_FALSE(decoded.extra.contains(key)) << key;
    }
    EXPECT_TRUE(decoded.extra.contains("keep"));
    EXPECT_EQ(text, decoded.encoded()) << "the editor's pretty form";
    EXPECT_EQ(test::readFile(layout().file(copy, "模板/周报.md")), "周报");
    EXPECT_EQ(integrity->trees, std::vector<fs::path>{layout().directory(copy)});
    EXPECT_TRUE(named(bubbles(), ".velto-").empty());
    EXPECT_TRUE(BubbleMeta::decode(test::readFile(layout().meta(kBubble))).isHistory());
}

TEST_F(StoreFilesTest, AFailedCloneLeavesNoTemporaryAndNoNewFolder) {
    test::writeFile(layout().skill(kBubble), "s");
    test::writeFile(layout().meta(kBubble), "{damaged");
    const StoreFiles files = store();
    EXPECT_ANY_THROW(files.clone(kBubble, kOther));
    EXPECT_TRUE(named(bubbles(), ".velto-").empty());
    EXPECT_FALSE(fs::exists(layout().directory(kOther)));

    // The destination taken meanwhile: never merged into.
    test::writeFile(layout().meta(kBubble), R"({"order":[],"demo":false,"hidden":false})");
    test::writeFile(layout().file(kOther, "theirs"), "t");
    expectError([&] { files.clone(kBubble, kOther); }, BubbleStoreError::Kind::io,
                layout().directory(kOther));
    EXPECT_TRUE(named(bubbles(), ".velto-").empty());
    EXPECT_EQ(test::readFile(layout().file(kOther, "theirs")), "t");
    EXPECT_FALSE(fs::exists(layout().file(kOther, "skill.md")));
    EXPECT_TRUE(integrity->trees.empty());
}

TEST_F(StoreFilesTest, LibraryFilesAreKeyedByTheRealFolderAndBoardsByTheSpelling) {
    fs::create_directories(dir / "real-library");
    fs::create_directory_symlink(dir / "real-library", dir / "linked");
    const StoreFiles files = store();
    EXPECT_EQ(files.libraryFile(dir / "linked"), files.libraryFile(dir / "real-library"));
    EXPECT_EQ(files.libraryFile(dir / "real-library"),
              layout().libraryFile(
                  storage::LibraryRoot::resolve(*test::realFileSystem(), dir / "real-library")));
    EXPECT_NE(files.libraryBoards(dir / "linked"), files.libraryBoards(dir / "real-library"));
    EXPECT_EQ(files.libraryBoards(dir / "linked"),
              package() / "inbox" / "libraries" /
                  storage::LibraryRoot::spellingKey(dir / "linked") / "白板");
}

TEST(StoreCounters, ASnapshotReadsAllFour) {
    StoreCounters counters;
    counters.countScan();
    counters.countOrigin();
    counters.countOrigin();
    counters.countInventory();
    for (int i = 0; i < 3; ++i)
        counters.countSample();
    EXPECT_EQ(counters.snapshot(), (StoreDiagnostics{1, 2, 1, 3}));
}

TEST(StoreAtomicFile, AFailureCarriesTheErrnoOrEIO) {
    EXPECT_EQ(base::posixErrorOf(StoreAtomicFile::failure("/x", ENOSPC).underlying()), ENOSPC);
    EXPECT_EQ(base::posixErrorOf(StoreAtomicFile::failure("/x", 0).underlying()), EIO);
    EXPECT_EQ(StoreAtomicFile::failure("/x", EACCES).url(), fs::path("/x"));
}

}  // namespace
}  // namespace velto::core::store_files_tests

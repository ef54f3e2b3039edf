#include "VeltoCore/Store/InternalStorePackage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Support/HeldFileLock.hpp"
#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoCoreTests/Store/Preparation/PreparationFixture.hpp"

namespace velto::core::test {
namespace {

using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;

constexpr const char* kMigrationMarker = "{\"version\":1}\n";
constexpr const char* kFormat = "{\"minimumWriter\":1,\"schema\":1}";

class InternalStorePackageTest : public ::testing::Test, protected PreparationFixture {
protected:
    // A library journal of the old layout, with its lock file.
    fs::path oldJournal() const { return support / "libraries" / "k" / "journal"; }
    void makeOldJournal() { writeFile(oldJournal() / ".lock", ""); }

    void expectReady() {
        EXPECT_EQ(readFile(package / ".migration-v1.json"), kMigrationMarker);
        EXPECT_EQ(readFile(package / ".integrity-v1.json"), "true");
        EXPECT_EQ(readFile(package / "format.json"), kFormat);
    }
};


TEST_F(InternalStorePackageTest, AFirstStartMakesTheThreeMarkersAndNothingElse) {
    prepare();
    EXPECT_EQ(names(package), (std::vector<std::string>{".integrity-v1.json", ".migration-v1.json",
                                                        "format.json"}));
    expectReady();
    // The markers are the owner's alone.
    EXPECT_EQ(fs::status(package / ".integrity-v1.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Beside the package only the migration journal's scratch folder.
    EXPECT_EQ(names(support),
              (std::vector<std::string>{".store-migration", "Velto Data.veltodata"}));
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_EQ(writers[0]->recovers, 1);
    EXPECT_EQ(writers[0]->executes, 1);
    EXPECT_EQ(writers[0]->closes, 1);

    // The marker came from a change that ran to its end.
    const std::vector<ChangeRecord> history = records("history");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].status, ChangeRecord::Status::completed);
    EXPECT_EQ(history[0].title, "内部数据收进包");
    EXPECT_EQ(history[0].kind, ChangeKind::migrate);
    EXPECT_EQ(history[0].initiator, ChangeInitiator::system);
    EXPECT_TRUE(records("active").empty());
}

TEST_F(InternalStorePackageTest, TheApplicationsPackageKeepsOneWriterForEveryPreparation) {
    writeFile(support / "inbox/c/x.json", "{}");
    InternalStorePackage application(support,
                                     LegacyStorageEnvironment::with(velto::test::realFileSystem()));
    EXPECT_EQ(application.writerGeneration(), 1);
    EXPECT_EQ(application.package(), package);
    EXPECT_EQ(application.writerRequest().root, support);
    EXPECT_EQ(application.writerRequest().internalRoot, support / ".store-migration" / "bubbles");
    EXPECT_EQ(application.writerRequest().faults, nullptr);
    application.prepare({});
    expectReady();
    application.prepare({});
    EXPECT_EQ(records("history").size(), 1u);
    // Closed after each preparation: nothing of it holds the journal now.
    velto::test::HeldFileLock other(migrationJournal() / ".lock");
    EXPECT_TRUE(other.locked());
}

TEST_F(InternalStorePackageTest, AStartWithoutASupportFolderMakesItAndThePackage) {
    fs::remove(support);
    prepare();
    expectReady();
}

TEST_F(InternalStorePackageTest, ASecondStartWritesNothingAndTakesNoPackageLock) {
    makeOldJournal();
    prepare();
    expectReady();
    const fs::path movedLock = package / "libraries" / "k" / "journal" / ".lock";
    ASSERT_TRUE(fs::exists(movedLock));
    const auto before = snapshot(support);

    // Another instance has the library open: a ready package does not need its lock.
    velto::test::HeldFileLock other(movedLock);
    ASSERT_TRUE(other.locked());
    int changes = 0;
    auto disk = std::make_shared<velto::test::FaultInjectingFileSystem>(
        [&](const velto::test::FsCallInfo& call) -> long {
            switch (call.call) {
                case velto::test::FsCall::write:
                case velto::test::FsCall::renameat2:
                case velto::test::FsCall::linkat:
                case velto::test::FsCall::unlinkat:
                case velto::test::FsCall::mkdirat:
                case velto::test::FsCall::symlinkat:
                case velto::test::FsCall::ftruncate:
                case velto::test::FsCall::fchmod:
                    ++changes;
                    break;
                default:
                    break;
            }
            return 0;
        });
    writers.clear();
    make(1, nullptr, disk)->prepare({});
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(snapshot(support), before);
    // The writer is still made, recovers and is closed, once.
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_EQ(writers[0]->recovers, 1);
    EXPECT_EQ(writers[0]->executes, 0);
    EXPECT_EQ(writers[0]->closes, 1);
    EXPECT_EQ(records("history").size(), 1u);
}

TEST_F(InternalStorePackageTest, AStartThatNeedsTheLocksIsBusyWhileAnotherInstanceHoldsOne) {
    makeOldJournal();
    writeFile(support / "bubbles" / kBubble / "meta.json", "{}");
    const auto before = snapshot(support);
    {
        velto::test::HeldFileLock other(oldJournal() / ".lock");
        ASSERT_TRUE(other.locked());
        const auto busy = errorOf<JournalError>([&] { prepare(); });
        EXPECT_EQ(busy, JournalError::busy());
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->userMessage(), "另一个 Velto 正在整理这个库");
        EXPECT_EQ(snapshot(support), before);
        // No writer is made while the locks are refused.
        EXPECT_TRUE(writers.empty());
    }
    prepare();
    expectReady();
    EXPECT_TRUE(fs::exists(package / "bubbles" / kBubble / "meta.json"));
}

TEST_F(InternalStorePackageTest, AMemberInBothPlacesStopsBeforeAnythingRuns) {
    writeFile(support / "inbox" / "a.json", "{}");
    writeFile(support / "bubbles" / kBubble / "meta.json", "{\"old\":true}");
    writeFile(package / "bubbles" / kBubble / "meta.json", "{\"new\":true}");
    const auto before = snapshot(support);

    EXPECT_EQ(errorOf<JournalError>([&] { prepare(); }),
              JournalError::conflict(package / "bubbles"));
    // Only the migration journal's scratch folder was made.
    auto after = snapshot(support);
    std::erase_if(after,
                  [](const auto& item) { return item.first.starts_with(".store-migration"); });
    EXPECT_EQ(after, before);
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_EQ(writers[0]->executes, 0);
    EXPECT_EQ(writers[0]->closes, 1);
    EXPECT_TRUE(records("history").empty());
    EXPECT_TRUE(records("active").empty());
}

TEST_F(InternalStorePackageTest, AMemberLeftInTheOldPlaceAfterTheMigrationStopsEveryStart) {
    prepare();
    writeFile(support / "bubbles" / kBubble / "meta.json", "{}");
    const auto before = snapshot(support);
    for (int start = 0; start < 2; ++start) {
        const auto conflict = errorOf<JournalError>([&] { prepare(); });
        EXPECT_EQ(conflict, JournalError::conflict(support / "bubbles"));
        ASSERT_TRUE(conflict);
        EXPECT_EQ(conflict->userMessage(),
                  "「bubbles」刚被移动或改名，这次操作已停止，请检查当前位置");
        EXPECT_EQ(snapshot(support), before);
    }
    // Nothing was planned again.
    for (const auto& writer : writers)
        EXPECT_EQ(writer->executes, writer == writers.front() ? 1 : 0);
}

TEST_F(InternalStorePackageTest, MembersMoveWithTheirPathsRewrittenExceptTheIntegrityStore) {
    const std::string old = support.native();
    const std::string now = package.native();
    const std::string bubbleLog = "bubbles/" + std::string(kBubble) + "/history/A.jsonl";
    // Not a baseline of its own (the baselines are checked once the package is ready), but a
    // file of the integrity store that names an old place all the same.
    const std::string integrityFile = "integrity/notes.json";
    writeFile(support / bubbleLog, "{\"path\":\"" + old + "/bubbles/x\"}\n");
    writeFile(support / "libraries/k/library.json", "{\"b\":\"" + old + "/inbox/c\",\"a\":1}");
    writeFile(support / "inbox/c/notes.json", "[\"" + old + "/library-moves/m\"]");
    writeFile(support / "library-moves/m.json", "{\"to\":\"" + old + "/libraries/k\"}");
    const std::string integrity = "{\"path\":\"" + old + "/bubbles/x\"}";
    writeFile(support / integrityFile, integrity);
    // A file that names no member keeps its bytes and is not written.
    writeFile(support / "libraries/k/plain.json", "{ \"z\" : \"/elsewhere\" }");

    prepare();
    expectReady();
    for (std::string_view member : InternalStorePackage::members)
        EXPECT_FALSE(fs::exists(support / member)) << member;
    EXPECT_EQ(readFile(package / bubbleLog), "{\"path\":\"" + now + "/bubbles/x\"}\n");
    EXPECT_EQ(readFile(package / "libraries/k/library.json"),
              "{\"a\":1,\"b\":\"" + now + "/inbox/c\"}");
    EXPECT_EQ(readFile(package / "inbox/c/notes.json"), "[\"" + now + "/library-moves/m\"]");
    EXPECT_EQ(readFile(package / "library-moves/m.json"), "{\"to\":\"" + now + "/libraries/k\"}");
    EXPECT_EQ(readFile(package / integrityFile), integrity);
    EXPECT_EQ(readFile(package / "libraries/k/plain.json"), "{ \"z\" : \"/elsewhere\" }");

    // Each rewrite runs in the old place, before the move of its member; the marker is last.
    ASSERT_EQ(writers.size(), 1u);
    ASSERT_EQ(writers[0]->plans.size(), 1u);
    const ChangeRecord record = records("history").at(0);
    std::vector<std::string> steps;
    for (const ChangeStep& step : record.steps) {
        const std::string path = fs::path(step.args.path).lexically_relative(support).native();
        switch (step.args.op) {
            case JournalOperation::Kind::mkdir:
                // A folder is recorded with a trailing "/".
                steps.push_back("mkdir " + path.substr(0, path.size() - 1));
                break;
            case JournalOperation::Kind::write:
                steps.push_back("write " + path);
                break;
            case JournalOperation::Kind::move:
                steps.push_back(
                    "move " + path + " " +
                    fs::path(step.args.to.value_or("")).lexically_relative(support).native());
                break;
            default:
                steps.push_back("other " + path);
        }
        EXPECT_EQ(step.status, ChangeStep::Status::done) << path;
    }
    const std::string into = "Velto Data.veltodata";
    EXPECT_EQ(
        steps,
        (std::vector<std::string>{
            "mkdir " + into, "write " + bubbleLog, "move bubbles " + into + "/bubbles",
            "write libraries/k/library.json", "move libraries " + into + "/libraries",
            "write inbox/c/notes.json", "move inbox " + into + "/inbox",
            "write library-moves/m.json", "move library-moves " + into + "/library-moves",
            "move integrity " + into + "/integrity", "write " + into + "/.migration-v1.json"}));
}

TEST_F(InternalStorePackageTest, AppStateIsRewrittenInPlaceUnlessItIsNotJson) {
    const std::string old = support.native();
    writeFile(support / "inbox/c/x.json", "{}");
    writeFile(support / "settings.json", "{\"folder\":\"" + old + "/inbox/c\"}");
    const std::string state = "{\"window\":\"" + old + "/inbox/c\"";
    writeFile(support / "state.json", state);

    prepare();
    expectReady();
    EXPECT_EQ(readFile(support / "state.json"), state);
    EXPECT_EQ(readFile(support / "settings.json"),
              "{\"folder\":\"" + package.native() + "/inbox/c\"}");
    EXPECT_TRUE(fs::exists(package / "inbox/c/x.json"));
}

TEST_F(InternalStorePackageTest, TheReadingHookSeesTheAppStateFilesAndMayStopTheMigration) {
    struct Refused : std::runtime_error {
        Refused() : std::runtime_error("refused") {}
    };
    writeFile(support / "inbox/c/x.json", "{}");
    std::vector<fs::path> seen;
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>([&](const fs::path& url) {
        if (url.filename() == "state.json" || url.filename() == "settings.json")
            seen.push_back(url);
        if (url == support / "settings.json") throw Refused();
    });
    JournalTestHooks::reading().withValue(hook, [&] { EXPECT_THROW(prepare(), Refused); });
    EXPECT_EQ(seen, (std::vector<fs::path>{support / "state.json", support / "settings.json"}));
    EXPECT_TRUE(fs::exists(support / "inbox/c/x.json"));
    EXPECT_FALSE(fs::exists(package / ".migration-v1.json"));
    // Nothing ran: the next start migrates.
    prepare();
    expectReady();
    EXPECT_TRUE(fs::exists(package / "inbox/c/x.json"));
}

TEST_F(InternalStorePackageTest, AnAppStateFileBehindALinkStopsTheMigration) {
    writeFile(dir.path() / "elsewhere.json", "{}");
    fs::create_symlink(dir.path() / "elsewhere.json", support / "settings.json");
    EXPECT_EQ(errorOf<JournalError>([&] { prepare(); }),
              JournalError::unsafePath(support / "settings.json"));
    EXPECT_FALSE(fs::exists(package / ".migration-v1.json"));
}

TEST_F(InternalStorePackageTest, LinksOnThePackageOrAMemberAreRefused) {
    fs::create_directories(dir.path() / "other");
    fs::create_symlink(dir.path() / "other", support / "bubbles");
    EXPECT_EQ(errorOf<JournalError>([&] { prepare(); }),
              JournalError::unsafePath(support / "bubbles"));
    fs::remove(support / "bubbles");

    fs::create_symlink(dir.path() / "other", package);
    // Found by the format check, the first to look into the package.
    EXPECT_EQ(errorOf<JournalError>([&] { prepare(); }),
              JournalError::unsafePath(package / ".migration-v1.json"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "other"));
}

TEST_F(InternalStorePackageTest, ASupportFolderReachedThroughALinkAboveItIsMigrated) {
    // The user's own link above the support folder, which the application trusts once it has
    // opened the folder as its own.
    const fs::path real = dir.path() / "real";
    fs::create_directories(real);
    fs::rename(support, real / "Velto");
    fs::create_symlink(real, dir.path() / "home");
    support = dir.path() / "home" / "Velto";
    package = support / "Velto Data.veltodata";
    const std::string old = support.native();
    writeFile(support / "inbox/c/notes.json", "[\"" + old + "/inbox/c\"]");
    writeFile(support / "settings.json", "{\"folder\":\"" + old + "/inbox/c\"}");

    // Untrusted, the link is refused where the first look into the package meets it.
    EXPECT_EQ(errorOf<JournalError>([&] { prepare(); }),
              JournalError::unsafePath(package / ".migration-v1.json"));
    storage::PathGuard::trustRoot(velto::test::realFileSystem(), support);
    prepare();
    storage::PathGuard::forgetRoot(support);

    expectReady();
    EXPECT_EQ(readFile(package / "inbox/c/notes.json"), "[\"" + package.native() + "/inbox/c\"]");
    EXPECT_EQ(readFile(support / "settings.json"),
              "{\"folder\":\"" + package.native() + "/inbox/c\"}");
    EXPECT_FALSE(fs::exists(support / "inbox"));
}

TEST_F(InternalStorePackageTest, APackageOfANewerWriterStopsTheStartWithoutWriting) {
    writeFile(package / "format.json", "{\"minimumWriter\":2,\"schema\":1}");
    writeFile(support / "inbox/a.json", "{}");
    const auto before = snapshot(support);
    const auto newer = errorOf<PackageFormatError>([&] { prepare(); });
    EXPECT_EQ(newer, PackageFormatError::requiresNewerApp(package, "minimumWriter", 2, 1));
    EXPECT_EQ(snapshot(support), before);
    EXPECT_TRUE(writers.empty());
}

TEST_F(InternalStorePackageTest, ADamagedFormatMarkerStopsTheStartAndStays) {
    for (const char* bytes :
         {"not json", "{\"minimumWriter\":1,\"schema\":0}", "[1]", "{\"schema\":1}"}) {
        writeFile(package / "format.json", bytes);
        EXPECT_EQ(errorOf<PackageFormatError>([&] { prepare(); }),
                  PackageFormatError::damagedFile(package / "format.json"))
            << bytes;
        EXPECT_EQ(readFile(package / "format.json"), bytes);
    }
}

// Counts the fault points it is told of, and fails at them when asked.
struct RecordingObserver : FaultObserver {
    void reached(const FaultPoint& point) override {
        points.push_back(point);
        if (fail) throw std::runtime_error("stopped at the fault point");
    }
    std::vector<FaultPoint> points;
    bool fail = false;
};

TEST_F(InternalStorePackageTest, AModernWriterRaisesTheMarkerOnceAndTellsTheObserver) {
    prepare();
    auto observer = std::make_shared<RecordingObserver>();
    make(InternalStorePackage::modernWriterGeneration, observer)->prepare({});
    EXPECT_EQ(readFile(package / "format.json"), "{\"minimumWriter\":2,\"schema\":1}");
    // Raised by the writer's gate when its journal opened; the preparation finds it raised.
    EXPECT_EQ(observer->points, std::vector<FaultPoint>{FaultPoint::gateRaised()});

    make(InternalStorePackage::modernWriterGeneration, observer)->prepare({});
    EXPECT_EQ(observer->points.size(), 1u);
    // And the older writer is refused from now on.
    EXPECT_EQ(errorOf<PackageFormatError>([&] { prepare(); }),
              PackageFormatError::requiresNewerApp(package, "minimumWriter", 2, 1));
}

TEST_F(InternalStorePackageTest, TheObserversFailureIsPassedOn) {
    prepare();
    auto observer = std::make_shared<RecordingObserver>();
    observer->fail = true;
    EXPECT_THROW(make(InternalStorePackage::modernWriterGeneration, observer)->prepare({}),
                 std::runtime_error);
    EXPECT_EQ(observer->points.size(), 1u);
    ASSERT_FALSE(writers.empty());
    EXPECT_EQ(writers.back()->closes, 1);
}

TEST_F(InternalStorePackageTest, AStartCutShortAfterTheMigrationResumesFromItsMarkers) {
    prepare();
    // The integrity and format markers were not written yet.
    fs::remove(package / ".integrity-v1.json");
    fs::remove(package / "format.json");
    writeFile(package / "libraries" / "k" / "journal" / ".lock", "");
    {
        // Not ready: the package's locks are needed.
        velto::test::HeldFileLock other(package / "libraries" / "k" / "journal" / ".lock");
        ASSERT_TRUE(other.locked());
        EXPECT_EQ(errorOf<JournalError>([&] { prepare(); }), JournalError::busy());
    }
    prepare();
    expectReady();
    EXPECT_EQ(records("history").size(), 1u);
}

// --- VELTO_STORE ----------------------------------------------------------------------------

TEST_F(InternalStorePackageTest, AnOverrideWhosePackageIsMissingCreatesNothing) {
    writeFile(support / "bubbles" / kBubble / "meta.json", "{}");
    const auto before = snapshot(dir.path());
    const fs::path root = dir.path() / "missing" / "Store" / "bubbles";
    make()->prepare({{"VELTO_STORE", root.native()}});
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_TRUE(writers.empty());
}

TEST_F(InternalStorePackageTest, AnOverrideAdoptsItsPackageAndLeavesTheSupportFolderAlone) {
    writeFile(support / "bubbles" / kBubble / "meta.json", "{}");
    const auto supportBefore = snapshot(support);
    const fs::path other = dir.path() / "Other.veltodata";
    writeFile(other / "bubbles" / kBubble / "meta.json", "{}");

    // Given as the process would see it: relative to the current folder, with a trailing "/".
    const fs::path current = fs::current_path();
    fs::current_path(dir.path());
    make()->prepare({{"VELTO_STORE", "Other.veltodata/bubbles/"}});
    fs::current_path(current);

    // The adopted package's Bubbles got their baselines.
    EXPECT_EQ(names(other), (std::vector<std::string>{".integrity-v1.json", "bubbles",
                                                      "format.json", "integrity"}));
    EXPECT_EQ(readFile(other / ".integrity-v1.json"), "true");
    EXPECT_EQ(readFile(other / "format.json"), kFormat);
    EXPECT_EQ(snapshot(support), supportBefore);
    EXPECT_TRUE(writers.empty());

    // Ready: nothing more is written, and no lock is needed.
    writeFile(other / "libraries" / "k" / "journal" / ".lock", "");
    const auto before = snapshot(other);
    velto::test::HeldFileLock holder(other / "libraries" / "k" / "journal" / ".lock");
    ASSERT_TRUE(holder.locked());
    make()->prepare({{"VELTO_STORE", (other / "bubbles").native()}});
    EXPECT_EQ(snapshot(other), before);
}

TEST_F(InternalStorePackageTest, AnOverrideWithoutBubblesStillGetsItsMarkers) {
    const fs::path other = dir.path() / "Other.veltodata";
    fs::create_directories(other);
    make()->prepare({{"VELTO_STORE", (other / "bubbles").native()}});
    EXPECT_EQ(names(other), (std::vector<std::string>{".integrity-v1.json", "format.json"}));
}

TEST_F(InternalStorePackageTest, AnOverrideIsCheckedAndLockedLikeThePackage) {
    const fs::path other = dir.path() / "Other.veltodata";
    writeFile(other / "format.json", "{\"minimumWriter\":3,\"schema\":1}");
    EXPECT_EQ(errorOf<PackageFormatError>([&] {
                  make()->prepare({{"VELTO_STORE", (other / "bubbles").native()}});
              }),
              PackageFormatError::requiresNewerApp(other, "minimumWriter", 3, 1));

    fs::remove(other / "format.json");
    writeFile(other / "libraries" / "k" / "journal" / ".lock", "");
    {
        velto::test::HeldFileLock holder(other / "libraries" / "k" / "journal" / ".lock");
        ASSERT_TRUE(holder.locked());
        EXPECT_EQ(errorOf<JournalError>([&] {
                      make()->prepare({{"VELTO_STORE", (other / "bubbles").native()}});
                  }),
                  JournalError::busy());
        EXPECT_FALSE(fs::exists(other / ".integrity-v1.json"));
    }
    // An empty value is no override.
    make()->prepare({{"VELTO_STORE", ""}});
    expectReady();
    EXPECT_FALSE(fs::exists(other / ".integrity-v1.json"));
}

// --- The migration writer ---------------------------------------------------------------------

TEST_F(InternalStorePackageTest, TheWritersGateRunsWhenItsJournalOpensAndAFailureKeepsItClosed) {
    int calls = 0;
    bool fail = true;
    PackageMigrationWriterRequest request{
        .root = support,
        .internalRoot = support / ".store-migration" / "bubbles",
        .gate =
            [&] {
                ++calls;
                if (fail) throw JournalError::busy();
            },
        .faults = nullptr,
    };
    const auto environment = LegacyStorageEnvironment::with(velto::test::realFileSystem());
    LegacyPackageMigrationWriter writer(request, environment);
    EXPECT_EQ(errorOf<JournalError>([&] { writer.recover(); }), JournalError::busy());
    // The journal's lock was let go with the failure.
    {
        velto::test::HeldFileLock other(migrationJournal() / ".lock");
        EXPECT_TRUE(other.locked());
    }
    fail = false;
    writer.recover();
    writer.recover();
    EXPECT_EQ(calls, 2);
    {
        velto::test::HeldFileLock other(migrationJournal() / ".lock");
        EXPECT_FALSE(other.locked());
    }
    writer.close();
    velto::test::HeldFileLock afterClose(migrationJournal() / ".lock");
    EXPECT_TRUE(afterClose.locked());
}

}  // namespace
}  // namespace velto::core::test

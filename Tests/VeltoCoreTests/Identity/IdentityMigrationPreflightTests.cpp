#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/Identity/IdentityMigration.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"
#include "VeltoCoreTests/Identity/IdentityMigrationFixture.hpp"

namespace velto::core::migrationtest {
namespace {

using velto::test::errorOf;
using velto::test::writeFile;

constexpr const char* kPackage = "Velto Data.veltodata";
constexpr const char* kMarker = R"({"version":1,"noticePending":false,"providers":false})";
constexpr const char* kPackageMigrated = "{\"version\":1}\n";

// Every item below `base` with what a write would change of it: type and mode, size, and
// the modification time to the nanosecond.
std::map<std::string, std::string> listing(const fs::path& base) {
    std::map<std::string, std::string> items;
    if (!fs::exists(base)) return items;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) throw std::runtime_error("lstat failed");
        items[fs::relative(entry.path(), base).native()] =
            std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return items;
}

// What a call ended with, comparable across the preflight and the preparations: "ok", or the
// error's type with its case and the place a journal error names, or with its description.
template <class Body>
std::string outcome(Body&& body) {
    try {
        body();
        return "ok";
    } catch (const JournalError& error) {
        return "JournalError " + std::to_string(static_cast<int>(error.kind())) + " " +
               error.url().native();
    } catch (const base::Error& error) {
        return std::string(typeid(error).name()) + " " + error.what();
    }
}

// A checkpoint that stops the move where it is told, as a crash would.
struct MoveStopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Public: the tables' set-ups take the fixture as an argument.
class IdentityMigrationPreflightTest : public ::testing::Test, public MigrationSetup {
public:
    IdentityMigrationPreflightTest() { base = dir.path(); }

    fs::path package() const { return support() / kPackage; }
    fs::path legacyPackage() const { return legacy() / kPackage; }

    // The preflight, which must leave every item of the folder exactly as it was, also when
    // it fails.
    void preflight(const base::Environment& environment = {}, bool legacyRunning = false) {
        const auto before = listing(base);
        try {
            migration()->preflightStorage(environment, legacyRunning);
        } catch (...) {
            EXPECT_EQ(listing(base), before);
            throw;
        }
        EXPECT_EQ(listing(base), before);
    }

    // The move run up to the checkpoint `at` and stopped there.
    void moveUntil(const std::string& at) {
        auto stopping = migration([at](std::string_view reached) {
            if (reached == at) throw MoveStopped(at);
        });
        EXPECT_THROW(stopping->prepare({}, false), MoveStopped);
    }

    // The start-up's two preparations: the identity move, then the internal store package.
    void prepareStorage(const base::Environment& environment, bool legacyRunning) {
        migration()->prepare(environment, legacyRunning);
        InternalStorePackage(support(),
                             LegacyStorageEnvironment::with(velto::test::realFileSystem()))
            .prepare(environment);
    }

    velto::test::TempDir dir;
};

TEST_F(IdentityMigrationPreflightTest, NothingToDoReturns) {
    preflight();
    preflight({}, true);
    fs::create_directories(support());
    preflight({}, true);
    // A finished identity move and a finished package: nothing is due either.
    writeFile(support() / ".identity-v1.json", kMarker);
    writeFile(package() / ".migration-v1.json", kPackageMigrated);
    writeFile(package() / "format.json", R"({"minimumWriter":1,"schema":1})");
    fs::create_directories(package() / "bubbles");
    fs::create_directories(legacy() / "bubbles");
    preflight({}, true);
}

TEST_F(IdentityMigrationPreflightTest, MemberFoldersThatCannotMoveAreConflicts) {
    struct Case {
        std::string name;
        std::function<void(IdentityMigrationPreflightTest&)> setup;
        std::function<fs::path(const IdentityMigrationPreflightTest&)> conflict;
    };
    const std::vector<Case> cases{
        {"old bubbles beside a migrated package after a finished move",
         [](auto& t) {
             writeFile(t.support() / ".identity-v1.json", kMarker);
             fs::create_directories(t.support() / "bubbles/x");
             writeFile(t.package() / ".migration-v1.json", kPackageMigrated);
         },
         [](const auto& t) { return t.support() / "bubbles"; }},
        {"inbox at the top and inside the package",
         [](auto& t) {
             fs::create_directories(t.support() / "inbox");
             fs::create_directories(t.package() / "inbox");
         },
         [](const auto& t) { return t.package() / "inbox"; }},
        {"inbox twice in the test edition, named where the package migration meets it",
         [](auto& t) {
             fs::create_directories(t.legacy() / "inbox");
             fs::create_directories(t.legacyPackage() / "inbox");
         },
         [](const auto& t) { return t.package() / "inbox"; }},
        {"old bubbles beside the test edition's migrated package",
         [](auto& t) {
             fs::create_directories(t.legacy() / "bubbles");
             writeFile(t.legacyPackage() / ".migration-v1.json", kPackageMigrated);
         },
         [](const auto& t) { return t.support() / "bubbles"; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(base);
        fs::create_directories(base);
        test.setup(*this);
        EXPECT_EQ(errorOf<JournalError>([&] { preflight(); }),
                  JournalError::conflict(test.conflict(*this)));
    }
}

TEST_F(IdentityMigrationPreflightTest, RunningTestEditionIsRefusedBeforeTheMoveIsRead) {
    populate();
    writeFile(legacy() / "inbox/a.json", "{}");
    for (const bool planned : {false, true}) {
        SCOPED_TRACE(planned);
        if (planned) moveUntil("after:plan");
        std::vector<fs::path> seen;
        auto hook = std::make_shared<const JournalTestHooks::ReadingHook>(
            [&](const fs::path& url) { seen.push_back(url); });
        JournalTestHooks::reading().withValue(hook, [&] {
            EXPECT_EQ(errorOf<IdentityMigrationError>([&] { preflight({}, true); }),
                      IdentityMigrationError::legacyRunning());
        });
        // Only the markers and folders that tell whether a move is due.
        for (const fs::path& url : seen) {
            const std::string name = url.filename().native();
            EXPECT_NE(url, legacy() / ".identity-migration.json");
            EXPECT_FALSE(name.starts_with("index-")) << url;
            EXPECT_EQ(std::ranges::find(InternalStorePackage::members, name),
                      InternalStorePackage::members.end())
                << url;
            EXPECT_FALSE(url.native().starts_with((legacy() / "inbox").native())) << url;
            EXPECT_FALSE(url.native().starts_with((legacy() / "agents").native())) << url;
        }
        EXPECT_FALSE(seen.empty());
        EXPECT_NO_THROW(preflight());
    }
}

TEST_F(IdentityMigrationPreflightTest, EveryStateAResumedMovePassesThroughIsAccepted) {
    populate();
    for (const std::string at :
         {"after:plan", "after:cache:index-abc.json", "after:empty-destination", "after:edit:0",
          "after:edit:1", "after:demo", "after:rename", "after:tombstone"}) {
        SCOPED_TRACE(at);
        moveUntil(at);
        EXPECT_NO_THROW(preflight());
    }
    migration()->prepare({}, false);
    EXPECT_NO_THROW(preflight());
}

TEST_F(IdentityMigrationPreflightTest, EditedFileHoldingNeitherContentIsAConflict) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved);
        fs::remove_all(base);
        fs::create_directories(base);
        populate();
        moveUntil(moved ? "after:rename" : "after:plan");
        const fs::path file = (moved ? support() : legacy()) / "agents/start.sh";
        writeFile(file, "#!/bin/sh\necho changed meanwhile\n");
        EXPECT_EQ(errorOf<JournalError>([&] { preflight(); }), JournalError::conflict(file));
        // As the move itself finds it.
        EXPECT_EQ(errorOf<JournalError>([&] { migration()->prepare({}, false); }),
                  JournalError::conflict(file));
    }
}

TEST_F(IdentityMigrationPreflightTest, SettingsThatAreNotJsonArePassedOverOnlyWhenNotMapped) {
    // Only rewritten for the package: left as it is, as the package migration leaves it.
    writeFile(support() / "settings.json", "{ not json");
    writeFile(support() / "state.json", "");
    fs::create_directories(support() / "bubbles");
    EXPECT_NO_THROW(preflight());

    // Still in the test edition's folder, its paths must be mapped first.
    fs::remove_all(base);
    writeFile(legacy() / "settings.json", "{ not json");
    EXPECT_TRUE(errorOf<base::JsonError>([&] { preflight(); }));
}

TEST_F(IdentityMigrationPreflightTest, LinkOnTheIntegrityMarkerPathIsUnsafe) {
    fs::create_directories(base / "elsewhere");
    fs::create_directories(package());
    fs::create_symlink(base / "elsewhere", package() / ".integrity-v1.json");
    EXPECT_EQ(errorOf<JournalError>([&] { preflight(); }),
              JournalError::unsafePath(package() / ".integrity-v1.json"));

    // The same for the package an override names, once the move is done.
    const base::Environment environment{{"VELTO_STORE", (package() / "bubbles").native()},
                                        {"VELTO_SUPPORT_ROOT", support().native()}};
    EXPECT_EQ(errorOf<JournalError>([&] { preflight(environment); }),
              JournalError::unsafePath(package() / ".integrity-v1.json"));
}

TEST_F(IdentityMigrationPreflightTest, OverrideWithDamagedFormatFailsAtTheGate) {
    writeFile(base / "store/format.json", "not json");
    EXPECT_EQ(errorOf<PackageFormatError>([&] {
                  preflight({{"VELTO_STORE", (base / "store/bubbles").native()}});
              }),
              PackageFormatError::damagedFile(base / "store/format.json"));

    // An override inside the support folder still lies in the test edition's folder before the
    // move: its package is checked there.
    fs::remove_all(base);
    writeFile(legacy() / "store/format.json", R"({"minimumWriter":2,"schema":1})");
    const base::Environment environment{{"VELTO_STORE", (support() / "store/bubbles").native()},
                                        {"VELTO_SUPPORT_ROOT", support().native()}};
    EXPECT_EQ(errorOf<PackageFormatError>([&] { preflight(environment); }),
              PackageFormatError::requiresNewerApp(legacy() / "store", "minimumWriter", 2, 1));
}

// The preflight answers what the start-up's preparations then meet on the same folders.
TEST_F(IdentityMigrationPreflightTest, AnswersAsThePreparationsThatFollow) {
    struct Case {
        std::string name;
        std::function<void(IdentityMigrationPreflightTest&)> setup;
        base::Environment environment;
        bool legacyRunning = false;
    };
    const std::vector<Case> cases{
        {"nothing there", [](auto&) {}, {}, false},
        {"a test edition to move", [](auto& t) { t.populate(); }, {}, false},
        {"a test edition with members to relocate",
         [](auto& t) {
             t.populate();
             const std::string old = t.legacy().native();
             writeFile(t.legacy() / "inbox/item.json", "{\"path\":\"" + old + "/inbox/a\"}");
             writeFile(t.legacy() / "settings.json", "{\"last\":\"" + old + "/bubbles/b\"}");
             fs::create_directories(t.legacy() / "bubbles/b");
         },
         {},
         false},
        {"a running test edition", [](auto& t) { t.populate(); }, {}, true},
        {"a move stopped after its plan",
         [](auto& t) {
             t.populate();
             t.moveUntil("after:plan");
         },
         {},
         false},
        {"a file changed after the plan",
         [](auto& t) {
             t.populate();
             t.moveUntil("after:plan");
             writeFile(t.legacy() / "agents/start.sh", "changed");
         },
         {},
         false},
        {"a file changed after the rename",
         [](auto& t) {
             t.populate();
             t.moveUntil("after:rename");
             writeFile(t.support() / "agents/start.sh", "changed");
         },
         {},
         false},
        {"inbox twice in the test edition",
         [](auto& t) {
             t.populate();
             fs::create_directories(t.legacy() / "inbox");
             fs::create_directories(t.legacyPackage() / "inbox");
         },
         {},
         false},
        {"old bubbles after both migrations",
         [](auto& t) {
             writeFile(t.support() / ".identity-v1.json", kMarker);
             fs::create_directories(t.support() / "bubbles");
             writeFile(t.package() / ".migration-v1.json", kPackageMigrated);
         },
         {},
         false},
        {"settings not JSON in the release folder",
         [](auto& t) { writeFile(t.support() / "settings.json", "{ not json"); },
         {},
         false},
        {"settings not JSON in the test edition",
         [](auto& t) {
             t.populate();
             writeFile(t.legacy() / "settings.json", "{ not json");
         },
         {},
         false},
        {"a link on the integrity marker",
         [](auto& t) {
             fs::create_directories(t.base / "elsewhere");
             fs::create_directories(t.package());
             fs::create_symlink(t.base / "elsewhere", t.package() / ".integrity-v1.json");
         },
         {},
         false},
        {"an override with a damaged format marker",
         [](auto& t) { writeFile(t.base / "store/format.json", "not json"); },
         {{"VELTO_STORE", (dir.path() / "store/bubbles").native()}},
         false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(base);
        fs::create_directories(base);
        test.setup(*this);
        const std::string answer =
            outcome([&] { preflight(test.environment, test.legacyRunning); });
        EXPECT_EQ(outcome([&] { prepareStorage(test.environment, test.legacyRunning); }), answer);
    }
}

}  // namespace
}  // namespace velto::core::migrationtest

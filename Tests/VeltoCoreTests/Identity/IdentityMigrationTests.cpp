#include "VeltoCore/Identity/IdentityMigration.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"
#include "VeltoCoreTests/Identity/IdentityMigrationFixture.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileLock.hpp"

namespace velto::core::migrationtest {
namespace {

using velto::test::errorOf;
using velto::test::readFile;
using velto::test::writeFile;

// A checkpoint that stops the run where it is told, as a crash would.
struct MigrationStopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class IdentityMigrationTest : public ::testing::Test, protected MigrationSetup {
protected:
    IdentityMigrationTest() { base = dir.path(); }

    void prepare(const base::Environment& environment = {}, bool legacyRunning = false) {
        migration()->prepare(environment, legacyRunning);
    }

    // The file URL text of a folder as the plan writes it.
    static std::string url(const fs::path& folder) {
        std::string out = "file:\\/\\/";
        for (const char c : folder.native() + "/") {
            if (c == '/') out += "\\";
            out += c;
        }
        return out;
    }

    velto::test::TempDir dir;
};

TEST_F(IdentityMigrationTest, NothingToMoveTouchesNothing) {
    prepare();
    EXPECT_TRUE(fs::is_empty(base));
    fs::create_directories(support());
    prepare({}, true);
    EXPECT_EQ(snapshot(base), (std::map<std::string, std::string>{{"Velto", "/"}}));
}

TEST_F(IdentityMigrationTest, MovesTheTestEditionIntoTheReleaseFolder) {
    populate();
    const std::string old = legacy().native();
    const std::string now = support().native();
    prepare();

    EXPECT_EQ(readFile(support() / "agents/start.sh"),
              "#!/bin/sh\nexec \"" + now + "/agents/bin/run.sh\"\n");
    EXPECT_EQ(readFile(support() / "agents/bin/run.sh"), "#!/bin/sh\n# " + std::string(20000, 'x') +
                                                             "\ncd '" + now + "'\nexec " + now +
                                                             "/engine/run\n");
    EXPECT_EQ(fs::status(support() / "agents/bin/run.sh").permissions() & fs::perms::all,
              fs::perms(0755));
    EXPECT_EQ(readFile(support() / "notes.txt"), "kept as it is " + old);
    EXPECT_FALSE(fs::exists(support() / "account-demo.json"));
    EXPECT_FALSE(fs::exists(support() / "index-abc.json"));
    EXPECT_EQ(readFile(trash() / "index-abc.json"), "{}");
    EXPECT_EQ(readFile(trash() / "index-x.json"), "[]");
    EXPECT_EQ(readFile(trash() / "account-demo.json"), "{\"demo\":true}");
    EXPECT_EQ(readFile(preferences()), std::string(kFrameKey) + "=" + kFrame + "\n");
    EXPECT_EQ(readFile(legacy()), "moved to " + now + "\n");
    EXPECT_EQ(readFile(support() / ".identity-v1.json"),
              "{\"version\":1,\"noticePending\":true,\"providers\":false}");
    EXPECT_TRUE(fs::exists(base / ".velto-identity.lock"));
    // The plan stays; the side files beside it are gone with the marker.
    EXPECT_TRUE(fs::exists(support() / ".identity-migration.json"));
    EXPECT_FALSE(fs::exists(support() / ".identity-migration-data"));

    auto again = migration();
    EXPECT_EQ(
        again->takeNotice(),
        std::optional<std::string>("Velto 已更新，资料和会话已保留。请在头像面板重新登录一次。"));
    EXPECT_EQ(again->takeNotice(), std::nullopt);
    EXPECT_EQ(readFile(support() / ".identity-v1.json"),
              "{\"version\":1,\"noticePending\":false,\"providers\":false}");

    // Done: a test edition folder that shows up again is not looked at.
    fs::remove(legacy());
    fs::create_directories(legacy());
    writeFile(legacy() / "x.sh", old + "/");
    const auto before = snapshot(base);
    prepare();
    EXPECT_EQ(snapshot(base), before);
}

TEST_F(IdentityMigrationTest, NoticeNamesProvidersWhenTheTestEditionHadThem) {
    writeFile(support() / ".identity-v1.json",
              "{\"version\":1,\"noticePending\":true,\"providers\":true}");
    EXPECT_EQ(
        migration()->takeNotice(),
        std::optional<std::string>("Velto 已更新，资料和会话已保留。请在头像面板重新登录一次。"
                                   "外接 API 的配置已保留，请逐个编辑接口并重新填写 API Key。"));
    EXPECT_EQ(migration()->takeNotice(), std::nullopt);
}

TEST_F(IdentityMigrationTest, CustomProvidersOfTheTestEditionAreNamedInTheMarker) {
    populate();
    writeFile(legacy() / "settings.json",
              R"({"customProviders":[{"id":"p","name":"P","baseURL":"https://p.example/v1",)"
              R"("format":"openAI"}]})");
    prepare();
    EXPECT_EQ(readFile(support() / ".identity-v1.json"),
              "{\"version\":1,\"noticePending\":true,\"providers\":true}");
}

TEST_F(IdentityMigrationTest, SettingsThatDoNotReadStopThePlanBeforeAnyChange) {
    populate();
    writeFile(legacy() / "settings.json", "{\"customProviders\":[{\"id\":\"p\"}]}");
    const auto before = snapshot(base);
    EXPECT_ANY_THROW(prepare());
    auto after = snapshot(base);
    after.erase(".velto-identity.lock");
    EXPECT_EQ(after, before);
}

TEST_F(IdentityMigrationTest, TheErrorsSayWhatHappenedInChinese) {
    EXPECT_EQ(IdentityMigrationError::legacyRunning().userMessage(),
              "旧版 Velto Test 还开着，资料还没有搬到 Velto。请先退出 Velto Test，再重新打开 "
              "Velto。");
    EXPECT_EQ(IdentityMigrationError::destinationOccupied("/a/Velto").userMessage(),
              "新的支持目录已有非缓存内容，已停止迁移，没有合并或覆盖：/a/Velto");
}

TEST_F(IdentityMigrationTest, ThePlanIsWrittenCompactInItsKeyOrder) {
    fs::create_directories(legacy());
    auto run = migration([](std::string_view name) {
        if (name == "after:plan") throw MigrationStopped("plan");
    });
    EXPECT_THROW(run->prepare({}, false), MigrationStopped);
    EXPECT_EQ(readFile(legacy() / ".identity-migration.json"),
              "{\"version\":1,\"source\":\"" + url(legacy()) + "\",\"destination\":\"" +
                  url(support()) + "\",\"edits\":[],\"caches\":[],\"preferences\":{\"" + kFrameKey +
                  "\":\"" + kFrame + "\"},\"providers\":false}");
}

TEST_F(IdentityMigrationTest, EditsAreStoredInlineOrBesideThePlan) {
    IdentityMigration::Plan plan;
    plan.source = "/a/VeltoTest";
    plan.destination = "/a/Velto";
    IdentityMigration::StoredEdit inline_;
    inline_.edit = {.relative = "x.sh",
                    .before = std::string(64, 'a'),
                    .data = "ab",
                    .permissions = 0644,
                    .remove = std::nullopt};
    inline_.after = storage::ContentHash::sha256("ab");
    inline_.size = 2;
    IdentityMigration::StoredEdit aside;
    aside.edit = {.relative = "db",
                  .before = std::string(64, 'b'),
                  .data = "",
                  .permissions = 0600,
                  .remove = false};
    aside.after = std::string(64, 'c');
    aside.size = 70000;
    aside.aside = true;
    plan.edits = {inline_, aside};
    plan.caches = {"index-a.json"};
    const std::string text = plan.json();
    EXPECT_EQ(text,
              "{\"version\":1,\"source\":\"file:\\/\\/\\/a\\/VeltoTest\\/\",\"destination\":"
              "\"file:\\/\\/\\/a\\/Velto\\/\",\"edits\":[{\"relative\":\"x.sh\",\"before\":\"" +
                  std::string(64, 'a') +
                  "\",\"data\":\"YWI=\",\"permissions\":420},{\"relative\":\"db\",\"before\":\"" +
                  std::string(64, 'b') + "\",\"data\":{\"sha256\":\"" + std::string(64, 'c') +
                  "\",\"size\":70000},\"permissions\":384,\"remove\":false}],\"caches\":[\"index-"
                  "a.json\"],\"preferences\":{},\"providers\":false}");
    const IdentityMigration::Plan read = IdentityMigration::Plan::decode(text);
    EXPECT_EQ(read.edits, plan.edits);
    EXPECT_EQ(read.source, plan.source);
    EXPECT_EQ(read.caches, plan.caches);
}

TEST_F(IdentityMigrationTest, ASideFileNamedByAnythingButADigestIsRefused) {
    const std::string text =
        "{\"version\":1,\"source\":\"file:///a/VeltoTest/\",\"destination\":\"file:///a/Velto/\","
        "\"edits\":[{\"relative\":\"db\",\"before\":\"" +
        std::string(64, 'b') +
        "\",\"data\":{\"sha256\":\"../../etc/passwd\",\"size\":1},\"permissions\":384}],"
        "\"caches\":[],\"preferences\":{},\"providers\":false}";
    const auto error = errorOf<JournalError>([&] { IdentityMigration::Plan::decode(text); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
}

TEST_F(IdentityMigrationTest, LargeBodiesLieBesideThePlanUntilTheMarker) {
    populate();
    auto run = migration([](std::string_view name) {
        if (name == "after:plan") throw MigrationStopped("plan");
    });
    EXPECT_THROW(run->prepare({}, false), MigrationStopped);
    const std::string planText = readFile(legacy() / ".identity-migration.json");
    const IdentityMigration::Plan plan = IdentityMigration::Plan::decode(planText);
    ASSERT_EQ(plan.edits.size(), 2u);
    const IdentityMigration::StoredEdit& large = plan.edits[0];
    EXPECT_EQ(large.edit.relative, "agents/bin/run.sh");
    ASSERT_TRUE(large.aside);
    EXPECT_FALSE(plan.edits[1].aside);
    // The plan holds no Base64 of the large body, only its digest.
    EXPECT_LT(planText.size(), std::size_t{2000});
    const fs::path side = legacy() / ".identity-migration-data" / large.after;
    EXPECT_EQ(storage::ContentHash::sha256(readFile(side)), large.after);

    prepare();
    EXPECT_FALSE(fs::exists(support() / ".identity-migration-data"));
    EXPECT_TRUE(fs::exists(support() / ".identity-v1.json"));
}

TEST_F(IdentityMigrationTest, ADamagedSideFileStopsBeforeAnyEdit) {
    populate();
    auto run = migration([](std::string_view name) {
        if (name == "after:plan") throw MigrationStopped("plan");
    });
    EXPECT_THROW(run->prepare({}, false), MigrationStopped);
    const IdentityMigration::Plan plan =
        IdentityMigration::Plan::decode(readFile(legacy() / ".identity-migration.json"));
    const fs::path side = legacy() / ".identity-migration-data" / plan.edits[0].after;
    const std::string original = readFile(legacy() / "agents/bin/run.sh");
    for (const std::string& damage : {std::string("short"), std::string()}) {
        if (damage.empty()) {
            fs::remove(side);
        } else {
            writeFile(side, std::string(plan.edits[0].size - 1, 'y') + "z");
        }
        const auto error = errorOf<JournalError>([&] { prepare(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
        EXPECT_EQ(readFile(legacy() / "agents/bin/run.sh"), original);
    }
}

TEST_F(IdentityMigrationTest, ALeftoverSideFolderGoesAtTheNextStart) {
    populate();
    prepare();
    writeFile(support() / ".identity-migration-data" / std::string(64, 'a'), "x");
    prepare();
    EXPECT_FALSE(fs::exists(support() / ".identity-migration-data"));
}

TEST_F(IdentityMigrationTest, AReleaseFolderWithMoreThanCachesIsLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool link;
    };
    const std::vector<Case> cases = {
        {"index-.json", [](const fs::path& s) { writeFile(s / "index-.json", "{}"); }, false},
        {"hidden", [](const fs::path& s) { writeFile(s / ".hidden", ""); }, false},
        {"folder", [](const fs::path& s) { fs::create_directories(s / "index-f.json"); }, false},
        {"other", [](const fs::path& s) { writeFile(s / "settings.json", "{}"); }, false},
        {"link",
         [](const fs::path& s) {
             writeFile(s / "../target.json", "{}");
             fs::create_symlink(s / "../target.json", s / "index-l.json");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velto::test::TempDir inner;
        MigrationSetup setup{inner.path()};
        setup.populate();
        c.make(setup.support());
        const auto before = snapshot(inner.path());
        try {
            setup.migration()->prepare({}, false);
            ADD_FAILURE() << "moved into an occupied folder";
        } catch (const IdentityMigrationError& error) {
            EXPECT_FALSE(c.link);
            EXPECT_EQ(error, IdentityMigrationError::destinationOccupied(setup.support()));
        } catch (const JournalError& error) {
            EXPECT_TRUE(c.link);
            EXPECT_EQ(error.kind(), JournalError::Kind::unsafePath);
        }
        auto after = snapshot(inner.path());
        after.erase(".velto-identity.lock");
        EXPECT_EQ(after, before);
    }
}

TEST_F(IdentityMigrationTest, TheTestEditionRunningStopsADueMoveBeforeAnyFile) {
    populate();
    const auto before = snapshot(base);
    const auto error = errorOf<IdentityMigrationError>([&] { prepare({}, true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), IdentityMigrationError::Kind::legacyRunning);
    auto after = snapshot(base);
    EXPECT_EQ(after.erase(".velto-identity.lock"), 1u);
    EXPECT_EQ(after, before);
    // Released on the way out.
    storage::ExclusiveLock::acquire(base / ".velto-identity.lock", velto::test::realFileSystem())
        ->release();
}

TEST_F(IdentityMigrationTest, AJournalWriterOfTheTestEditionCountsAsItRunning) {
    populate();
    const auto held = storage::ExclusiveLock::acquire(legacy() / "libraries/k/journal/.lock",
                                                      velto::test::realFileSystem());
    const auto error = errorOf<IdentityMigrationError>([&] { prepare(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), IdentityMigrationError::Kind::legacyRunning);
    EXPECT_TRUE(fs::exists(legacy() / "account-demo.json"));
    held->release();
    prepare();
    EXPECT_TRUE(fs::exists(support() / ".identity-v1.json"));
}

TEST_F(IdentityMigrationTest, ASecondInstanceHoldingTheIdentityLockMakesItBusy) {
    populate();
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        const auto lock = storage::ExclusiveLock::acquire(base / ".velto-identity.lock",
                                                          velto::test::realFileSystem());
        const char byte = 'x';
        [[maybe_unused]] const auto sent = ::write(pipe[1], &byte, 1);
        for (;;)
            ::pause();
    }
    ::close(pipe[1]);
    char byte = 0;
    ASSERT_EQ(::read(pipe[0], &byte, 1), 1);
    ::close(pipe[0]);
    const auto before = snapshot(base);
    const auto error = errorOf<JournalError>([&] { prepare(); });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, JournalError::busy());
    EXPECT_EQ(snapshot(base), before);
    prepare();
    EXPECT_TRUE(fs::exists(support() / ".identity-v1.json"));
}

TEST_F(IdentityMigrationTest, TheSameFolderForBothEditionsIsAConflict) {
    fs::create_directories(legacy());
    IdentityMigration same(
        legacy(), 1, LegacyStorageEnvironment::with(velto::test::realFileSystem()), recycle());
    const auto error = errorOf<JournalError>([&] { same.prepare({}, false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, JournalError::conflict(legacy()));
}

TEST_F(IdentityMigrationTest, APlanForOtherFoldersIsRefused) {
    fs::create_directories(legacy());
    writeFile(legacy() / ".identity-migration.json",
              "{\"version\":1,\"source\":\"file:///elsewhere/VeltoTest/\",\"destination\":\"" +
                  url(support()) +
                  "\",\"edits\":[],\"caches\":[],\"preferences\":{},\"providers\":false}");
    const auto error = errorOf<JournalError>([&] { prepare(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
    EXPECT_TRUE(fs::exists(legacy()));
}

TEST_F(IdentityMigrationTest, AMarkerOfAnotherVersionIsRefused) {
    writeFile(support() / ".identity-v1.json",
              "{\"version\":2,\"noticePending\":true,\"providers\":false}");
    const auto error = errorOf<JournalError>([&] { prepare(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
}

TEST_F(IdentityMigrationTest, AStoreOverrideWithoutASupportRootOnlyChecksItsPackage) {
    populate();
    writeFile(base / "store/format.json", "{\"minimumWriter\":1,\"schema\":1}");
    const auto before = snapshot(base);
    prepare({{"VELTO_STORE", (base / "store/bubbles").native()}});
    EXPECT_EQ(snapshot(base), before);

    writeFile(base / "store/format.json", "{\"minimumWriter\":2,\"schema\":1}");
    EXPECT_THROW(prepare({{"VELTO_STORE", (base / "store/bubbles").native()}}), PackageFormatError);
}

TEST_F(IdentityMigrationTest, ANewerTestEditionPackageStopsTheMove) {
    populate();
    writeFile(legacy() / "Velto Data.veltodata/format.json", "{\"minimumWriter\":1,\"schema\":2}");
    EXPECT_THROW(prepare(), PackageFormatError);
    EXPECT_TRUE(fs::exists(legacy() / "account-demo.json"));
}

TEST_F(IdentityMigrationTest, TheEditionRunsWhileItsInstanceLockIsHeld) {
    const base::Environment environment{{"XDG_RUNTIME_DIR", base.native()}};
    const auto fileSystem = velto::test::realFileSystem();
    EXPECT_FALSE(IdentityMigration::editionRunning("com.velto.test", environment, fileSystem));
    EXPECT_FALSE(fs::exists(base / "com.velto.test.instance.lock"));
    const auto held =
        IdentityMigration::holdInstanceLock("com.velto.test", environment, fileSystem);
    ASSERT_TRUE(held);
    EXPECT_TRUE(IdentityMigration::editionRunning("com.velto.test", environment, fileSystem));
    EXPECT_FALSE(IdentityMigration::editionRunning("com.velto.app", environment, fileSystem));
    base::Environment overridden = environment;
    overridden.set("VELTO_SUPPORT_ROOT", "");
    EXPECT_FALSE(IdentityMigration::editionRunning("com.velto.test", overridden, fileSystem));
    held->release();
    EXPECT_FALSE(IdentityMigration::editionRunning("com.velto.test", environment, fileSystem));
    EXPECT_FALSE(IdentityMigration::editionRunning("com.velto.test", {}, fileSystem));
}

// Folders are stored as file URLs: percent-encoded paths ending in "/", every "/" written
// "\\/"; a reader takes "/" in either spelling and compares decoded paths.
TEST(IdentityMigrationPlanFolders, AreEncodedFileUrlsReadInEitherSlashForm) {
    IdentityMigration::Plan plan;
    plan.source = "/home/a b/测/VeltoTest";
    plan.destination = "/home/a b/测/Velto";
    const std::string tail = R"(,"edits":[],"caches":[],"preferences":{},"providers":false})";
    const std::string escaped =
        R"({"version":1,"source":"file:\/\/\/home\/a%20b\/%E6%B5%8B\/VeltoTest\/",)"
        R"("destination":"file:\/\/\/home\/a%20b\/%E6%B5%8B\/Velto\/")" +
        tail;
    EXPECT_EQ(plan.json(), escaped);
    const std::string plain = R"({"version":1,"source":"file:///home/a%20b/%E6%B5%8B/VeltoTest/",)"
                              R"("destination":"file:///home/a%20b/%E6%B5%8B/Velto/")" +
                              tail;
    for (const std::string& text : {escaped, plain}) {
        const IdentityMigration::Plan read = IdentityMigration::Plan::decode(text);
        EXPECT_EQ(read.source, plan.source) << text;
        EXPECT_EQ(read.destination, plan.destination) << text;
    }
}

// A release folder whose path needs escaping still finds its own plan after the move.
TEST(IdentityMigrationPlanFolders, AMoveBetweenFoldersWithSpacesResumesFromItsPlan) {
    velto::test::TempDir dir;
    MigrationSetup setup{dir / "Application Support 测"};
    setup.populate();
    EXPECT_THROW(setup
                     .migration([](std::string_view name) {
                         if (name == "after:rename") throw MigrationStopped("rename");
                     })
                     ->prepare({}, false),
                 MigrationStopped);
    ASSERT_TRUE(fs::exists(setup.support() / ".identity-migration.json"));
    const std::string text = readFile(setup.support() / ".identity-migration.json");
    EXPECT_NE(text.find("Application%20Support%20%E6%B5%8B"), std::string::npos) << text;
    setup.migration()->prepare({}, false);
    EXPECT_EQ(readFile(setup.support() / ".identity-v1.json"),
              "{\"version\":1,\"noticePending\":true,\"providers\":false}");
}

// A plan names the release folder's caches by name only; a name that reaches anywhere else
// (or is no cache name at all) makes it no plan, before anything is moved to the trash.
TEST_F(IdentityMigrationTest, APlanWhoseCachesAreNoCacheNamesIsRefused) {
    populate();
    for (const std::string name : {"../VeltoTest/notes.txt", "index-/../../VeltoTest/notes.json",
                                   "settings.json", "index-.json", "index-a.json/"}) {
        SCOPED_TRACE(name);
        writeFile(legacy() / ".identity-migration.json",
                  "{\"version\":1,\"source\":\"" + url(legacy()) + "\",\"destination\":\"" +
                      url(support()) + "\",\"edits\":[],\"caches\":[\"index-abc.json\",\"" + name +
                      "\",\"index-x.json\"],\"preferences\":{},\"providers\":false}");
        auto before = snapshot(base);
        before.erase(".velto-identity.lock");
        const auto error = errorOf<JournalError>([&] { prepare(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
        auto after = snapshot(base);
        after.erase(".velto-identity.lock");
        EXPECT_TRUE(after == before) << "something was moved";
        EXPECT_TRUE(fs::exists(legacy() / "notes.txt"));
    }
}

}  // namespace
}  // namespace velto::core::migrationtest

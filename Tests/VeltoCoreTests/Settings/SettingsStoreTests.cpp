#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Library/LibraryPaths.hpp"
#include "VeltoCore/Settings/SettingsStore.hpp"
#include "VeltoCoreTests/Settings/SettingsStoreTestSupport.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;
using velto::test::readFile;
using velto::test::TempDir;
using velto::test::writeFile;
using namespace velto::core::test;
namespace fs = std::filesystem;

// "settings.json.broken-YYYY-MM-DDTHH-MM-SSZ-" and an upper-case UUID.
bool isBrokenName(const std::string& name) {
    const std::string pattern =
        "settings.json.broken-dddd-dd-ddTdd-dd-ddZ-"
        "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh";
    if (name.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = name[i];
        switch (pattern[i]) {
            case 'd':
                if (c < '0' || c > '9') return false;
                break;
            case 'h':
                if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
                break;
            default:
                if (c != pattern[i]) return false;
        }
    }
    return true;
}

TEST(SettingsStore, MissingFileGivesDefaultsAndCreatesNothing) {
    StoreFixture f;
    EXPECT_EQ(f.store.load(), Settings::defaults());
    EXPECT_FALSE(f.store.lastError());
    EXPECT_TRUE(entries(f.dir.path()).empty());
}

TEST(SettingsStore, SavesPrettySortedTextEndingInOneLineFeed) {
    StoreFixture f;
    Settings settings = Settings::decode(R"({"zeta":1,"libraryPath":"/lib","alpha":true})");
    f.store.save(settings);
    EXPECT_EQ(readFile(f.file),
              "{\n  \"alpha\" : true,\n  \"libraryPath\" : \"\\/lib\",\n  \"zeta\" : 1\n}\n");
    EXPECT_EQ(f.store.load(), settings);
    EXPECT_FALSE(f.store.lastError());
    EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsStore, StagingFileIsFlushedBeforeTheRenameAndTheFolderIsNotSynced) {
    StoreFixture f;
    f.store.save(withLibrary("/a"));
    std::vector<std::string> expected = {"create-staging", "fsync-staging", "rename"};
    EXPECT_EQ(f.faults->trace(), expected);
    // Replacing an existing file: the same order.
    f.faults->clearTrace();
    f.store.save(withLibrary("/b"));
    EXPECT_EQ(f.faults->trace(), expected);
}

TEST(SettingsStore, FailedWriteKeepsTheOldFileAndLeavesNoStaging) {
    StoreFixture f;
    f.store.save(withLibrary("/old"));
    const std::string before = readFile(f.file);
    auto changes = f.store.changes();
    f.faults->failWrite = ENOSPC;
    try {
        f.store.save(withLibrary("/new"));
        FAIL() << "the save succeeded";
    } catch (const SettingsStoreError& error) {
        EXPECT_EQ(error.kind(), SettingsStoreError::Kind::write);
        EXPECT_EQ(error.url(), f.file);
        EXPECT_EQ(error.userMessage(),
                  "无法保存设置 " + f.file.string() + "：" + error.underlyingDescription());
    }
    ASSERT_TRUE(f.store.lastError());
    EXPECT_EQ(f.store.lastError()->kind(), SettingsStoreError::Kind::write);
    EXPECT_EQ(readFile(f.file), before);
    EXPECT_EQ(entries(f.dir.path()), std::vector<std::string>{"settings.json"});
    EXPECT_FALSE(changes.tryNext());
}

struct DamageCase {
    const char* name;
    std::string bytes;
};

TEST(SettingsStore, DamagedFilesAreMovedAsideAndNeverLost) {
    const DamageCase cases[] = {
        {"not JSON", "this is { not json"},
        {"empty", ""},
        {"wrong type", R"({"libraryPath": 3, "theme": "dark"})"},
        {"not an object", "[1, 2]"},
        {"bad provider", R"({"customProviders": [{"id": "p"}]})"},
        {"hostile nesting", std::string(200000, '[') + std::string(200000, ']')},
        {"invalid UTF-8", "{\"a\": \"\xff\"}"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        StoreFixture f;
        writeFile(f.file, c.bytes);
        auto changes = f.store.changes();

        EXPECT_EQ(f.store.load(), Settings::defaults());
        auto error = f.store.lastError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), SettingsStoreError::Kind::corrupt);
        std::vector<fs::path> copies = brokenCopies(f.dir.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(isBrokenName(copies[0].filename().string())) << copies[0].filename();
        EXPECT_EQ(readFile(copies[0]), c.bytes);
        EXPECT_FALSE(fs::exists(f.file));
        EXPECT_EQ(error->preservedAt(), copies[0]);
        EXPECT_EQ(error->userMessage(), "设置损坏，原文件已保留到 " + copies[0].string());

        // The next save writes a fresh file beside the preserved copy.
        f.store.save(withLibrary("/lib"));
        EXPECT_FALSE(f.store.lastError());
        EXPECT_EQ(f.store.load(), withLibrary("/lib"));
        EXPECT_EQ(brokenCopies(f.dir.path()), copies);
        EXPECT_EQ(readFile(copies[0]), c.bytes);
        EXPECT_EQ(changes.tryNext(), withLibrary("/lib"));
    }
}

TEST(SettingsStore, PreservedCopyIsNamedByTheUtcTime) {
    TempDir dir;
    auto environment = storage::StorageEnvironment::system(velto::test::realFileSystem());
    environment.now = [] {
        return std::chrono::system_clock::time_point(
                   std::chrono::sys_days(std::chrono::year(2025) / 3 / 7)) +
               9h + 15min + 2s + 500ms;
    };
    SettingsStore store(dir / "settings.json", LibraryGate::create(), environment);
    writeFile(dir / "settings.json", "garbage");
    store.load();
    auto copies = brokenCopies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    const std::string name = copies[0].filename().string();
    EXPECT_TRUE(name.starts_with("settings.json.broken-2025-03-07T09-15-02Z-")) << name;
    EXPECT_EQ(name.size(), std::string("settings.json.broken-2025-03-07T09-15-02Z-").size() + 36);
}

TEST(SettingsStore, ClosedGateKeepsTheDamagedFileInPlaceAndALaterSaveStillPreservesIt) {
    StoreFixture f;
    writeFile(f.file, "damaged {");
    {
        auto pause = f.gate->beginPause(LibraryGateSnapshot::Intent::startup());
        EXPECT_EQ(f.store.load(), Settings::defaults());
        auto error = f.store.lastError();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), SettingsStoreError::Kind::quarantine);
        EXPECT_TRUE(error->userMessage().starts_with("无法保留损坏设置 " + f.file.string() + "："));
        EXPECT_EQ(readFile(f.file), "damaged {");
        EXPECT_TRUE(brokenCopies(f.dir.path()).empty());
        // While the gate is closed, saving is refused with the gate's own error.
        EXPECT_THROW(f.store.save(withLibrary("/x")), LibraryPaused);
        EXPECT_EQ(readFile(f.file), "damaged {");
        pause.cancel();
    }
    // Defaults were handed out; saving them must not wipe the file nobody preserved.
    f.store.save(withLibrary("/after"));
    auto copies = brokenCopies(f.dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), "damaged {");
    EXPECT_EQ(f.store.load(), withLibrary("/after"));
}

TEST(SettingsStore, FailedMoveAsideRefusesTheSaveUntilTheFileIsPreserved) {
    StoreFixture f;
    writeFile(f.file, "{broken");
    f.faults->failQuarantineRename = EACCES;

    EXPECT_EQ(f.store.load(), Settings::defaults());
    ASSERT_TRUE(f.store.lastError());
    EXPECT_EQ(f.store.lastError()->kind(), SettingsStoreError::Kind::quarantine);

    auto changes = f.store.changes();
    try {
        f.store.save(withLibrary("/x"));
        FAIL() << "the save replaced a file that was never preserved";
    } catch (const SettingsStoreError& error) {
        EXPECT_EQ(error.kind(), SettingsStoreError::Kind::quarantine);
    }
    EXPECT_THROW(f.store.update([](Settings& s) { s.codexModel = "m"; }), SettingsStoreError);
    EXPECT_EQ(readFile(f.file), "{broken");
    EXPECT_FALSE(changes.tryNext());

    // Tried again on the next read once the rename works.
    f.faults->failQuarantineRename = 0;
    EXPECT_EQ(f.store.load(), Settings::defaults());
    ASSERT_TRUE(f.store.lastError());
    EXPECT_EQ(f.store.lastError()->kind(), SettingsStoreError::Kind::corrupt);
    EXPECT_EQ(readFile(*f.store.lastError()->preservedAt()), "{broken");
}

TEST(SettingsStore, FolderInPlaceOfTheFileIsAReadErrorAndIsNotReplaced) {
    StoreFixture f;
    fs::create_directory(f.file);
    writeFile(f.file / "inside", "x");
    EXPECT_EQ(f.store.load(), Settings::defaults());
    auto error = f.store.lastError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SettingsStoreError::Kind::read);
    EXPECT_EQ(error->url(), f.file);
    EXPECT_TRUE(error->userMessage().starts_with("无法读取设置 " + f.file.string() + "："));
    EXPECT_TRUE(brokenCopies(f.dir.path()).empty());

    try {
        f.store.save(withLibrary("/x"));
        FAIL() << "the save succeeded";
    } catch (const SettingsStoreError& saveError) {
        EXPECT_EQ(saveError.kind(), SettingsStoreError::Kind::write);
    }
    EXPECT_TRUE(fs::is_directory(f.file));
    EXPECT_EQ(readFile(f.file / "inside"), "x");
}

TEST(SettingsStore, UnreadableFileIsAReadErrorAndASaveDoesNotReplaceIt) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path folder = dir / "support";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0777));
    const fs::path file = folder / "settings.json";
    writeFile(file, R"({"libraryPath":"/precious"})");
    // Writable but not readable by anybody but root: a save could replace it blind.
    fs::permissions(file, fs::perms(0222));

    enum : int { kOk = 0, kLoadNotDefault, kNoError, kWrongKind, kSaveSucceeded, kSaveWrongKind };
    int status = velto::test::runUnprivileged([&]() -> int {
        SettingsStore store(file, LibraryGate::create(), realEnvironment());
        if (!(store.load() == Settings::defaults())) return kLoadNotDefault;
        auto error = store.lastError();
        if (!error) return kNoError;
        if (error->kind() != SettingsStoreError::Kind::read || error->url() != file) {
            return kWrongKind;
        }
        try {
            store.save(withLibrary("/other"));
            return kSaveSucceeded;
        } catch (const SettingsStoreError& saveError) {
            if (saveError.kind() != SettingsStoreError::Kind::write) return kSaveWrongKind;
        }
        return kOk;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, kOk);
    EXPECT_EQ(readFile(file), R"({"libraryPath":"/precious"})");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"settings.json"});
}

TEST(SettingsStore, UpdateOnADamagedFilePreservesItAndWritesDefaultsWithTheChange) {
    StoreFixture f;
    writeFile(f.file, "not json");
    Settings written = f.store.update([](Settings& s) { s.modelTier = "max"; });
    Settings expected;
    expected.modelTier = "max";
    EXPECT_EQ(written, expected);
    EXPECT_FALSE(f.store.lastError());
    auto copies = brokenCopies(f.dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), "not json");
    EXPECT_EQ(Settings::decode(readFile(f.file)), expected);
}

TEST(SettingsStore, UpdateKeepsUnknownKeysAndMigratesTheOldChoice) {
    StoreFixture f;
    writeFile(f.file, R"({"theme":{"a":[1,2.5,null]},"showHidden":true,)"
                      R"("lastModelChoice":{"tool":"codex","tier":"max"},"libraryPath":"/l"})");
    Settings result = f.store.update([](Settings&) {});
    EXPECT_EQ(result.newSessionChoice, NewSessionChoice("codex", "max"));
    EXPECT_EQ(readFile(f.file),
              "{\n"
              "  \"libraryPath\" : \"\\/l\",\n"
              "  \"newSessionChoice\" : {\n"
              "    \"tier\" : \"max\",\n"
              "    \"tool\" : \"codex\"\n"
              "  },\n"
              "  \"theme\" : {\n"
              "    \"a\" : [\n"
              "      1,\n"
              "      2.5,\n"
              "      null\n"
              "    ]\n"
              "  }\n"
              "}\n");
}

TEST(SettingsStore, GateRefusalsPassThroughAndTheMoveHolderIsAdmitted) {
    StoreFixture f;
    f.store.save(withLibrary("/before"));
    auto exclusive = f.gate->beginPause(LibraryGateSnapshot::Intent::move("/new")).enterExclusive();
    EXPECT_THROW(f.store.save(withLibrary("/refused")), LibraryPaused);
    EXPECT_THROW(f.store.update([](Settings& s) { s.libraryPath = "/refused"; }), LibraryPaused);
    EXPECT_FALSE(f.store.lastError());
    EXPECT_EQ(f.store.load(), withLibrary("/before"));

    LibraryExclusive::withCurrent(exclusive, [&] {
        f.store.save(withLibrary("/moved"));
        f.store.update([](Settings& s) { s.codexModel = "m"; });
    });
    Settings expected = withLibrary("/moved");
    expected.codexModel = "m";
    EXPECT_EQ(f.store.load(), expected);
}

TEST(SettingsStore, WritesHoldALeaseAndReuseTheTasksOwn) {
    StoreFixture f;
    std::vector<std::string> labels;
    f.store.update([&](Settings&) {
        auto snapshot = f.gate->snapshot();
        for (const auto& t : snapshot.transactions())
            labels.push_back(t.label());
    });
    EXPECT_EQ(labels, std::vector<std::string>{"更新设置"});

    labels.clear();
    auto lease = f.gate->enter("外层");
    LibraryLease::withCurrent(lease.handle(), [&] {
        f.store.update([&](Settings&) {
            auto snapshot = f.gate->snapshot();
            for (const auto& t : snapshot.transactions())
                labels.push_back(t.label());
        });
    });
    lease.end();
    EXPECT_EQ(labels, std::vector<std::string>{"外层"});
    EXPECT_TRUE(f.gate->snapshot().transactions().empty());
}

TEST(SettingsStore, CancelledTaskDoesNotWrite) {
    StoreFixture f;
    base::Task<int> task([&](std::stop_token token) {
        while (!token.stop_requested())
            std::this_thread::yield();
        try {
            f.store.save(withLibrary("/x"));
        } catch (const base::CancellationError&) {
            return 1;
        }
        return 0;
    });
    task.cancel();
    EXPECT_EQ(task.get(), 1);
    EXPECT_FALSE(fs::exists(f.file));
    EXPECT_FALSE(f.store.lastError());
}

TEST(SettingsStore, SubscribersGetOneValuePerSuccessfulWrite) {
    StoreFixture f;
    auto first = f.store.changes();
    auto second = f.store.changes();
    EXPECT_FALSE(first.tryNext());
    f.store.save(withLibrary("/a"));
    Settings unchanged = f.store.update([](Settings&) {});
    Settings changed = f.store.update([](Settings& s) { s.codexEffort = "low"; });
    {
        auto pause = f.gate->beginPause(LibraryGateSnapshot::Intent::startup());
        EXPECT_THROW(f.store.save(withLibrary("/refused")), LibraryPaused);
        pause.cancel();
    }
    for (auto* subscription : {&first, &second}) {
        EXPECT_EQ(subscription->tryNext(), withLibrary("/a"));
        EXPECT_EQ(subscription->tryNext(), unchanged);
        EXPECT_EQ(subscription->tryNext(), changed);
        EXPECT_FALSE(subscription->tryNext());
    }
    EXPECT_EQ(f.store.subscriberCount(), 2u);
    first.cancel();
    EXPECT_EQ(f.store.subscriberCount(), 1u);
}

TEST(SettingsStore, StreamsEndWithTheStore) {
    TempDir dir;
    std::optional<SettingsStore::Changes> changes;
    {
        SettingsStore store(dir / "settings.json", LibraryGate::create(), realEnvironment());
        changes = store.changes();
        store.save(withLibrary("/a"));
    }
    EXPECT_EQ(changes->next(), withLibrary("/a"));
    EXPECT_EQ(changes->next(), std::nullopt);
}

TEST(SettingsStore, DefaultLocationIsInTheSupportFolder) {
    TempDir dir;
    ScopedEnv root(std::string(LibraryPaths::kSupportRootVariable), std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    SettingsStore store(std::nullopt, LibraryGate::create(), realEnvironment());
    EXPECT_EQ(store.destination(), dir / "data" / "Velto" / "settings.json");
    store.save(withLibrary("/lib"));
    EXPECT_EQ(Settings::decode(readFile(dir / "data" / "Velto" / "settings.json")),
              withLibrary("/lib"));
    EXPECT_EQ(store.load(), withLibrary("/lib"));
}

TEST(SettingsStore, NoSupportFolderPossibleGivesReadAndWriteErrorsWithoutAPath) {
    TempDir dir;
    writeFile(dir / "plain", "x");
    ScopedEnv root(std::string(LibraryPaths::kSupportRootVariable), std::nullopt);
    ScopedEnv data("XDG_DATA_HOME", (dir / "plain" / "data").string());
    SettingsStore store(std::nullopt, LibraryGate::create(), realEnvironment());
    EXPECT_EQ(store.load(), Settings::defaults());
    auto error = store.lastError();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), SettingsStoreError::Kind::read);
    EXPECT_FALSE(error->url());
    EXPECT_TRUE(error->userMessage().starts_with("无法读取设置 默认目录："))
        << error->userMessage();
    try {
        store.save(withLibrary("/x"));
        FAIL() << "the save succeeded";
    } catch (const SettingsStoreError& saveError) {
        EXPECT_EQ(saveError.kind(), SettingsStoreError::Kind::write);
        EXPECT_FALSE(saveError.url());
        EXPECT_TRUE(saveError.userMessage().starts_with("无法保存设置 默认目录："));
    }
}

TEST(SettingsStore, MissingFoldersAreCreatedOnSave) {
    TempDir dir;
    SettingsStore store(dir / "a" / "b" / "settings.json", LibraryGate::create(),
                        realEnvironment());
    store.save(withLibrary("/lib"));
    EXPECT_EQ(store.load(), withLibrary("/lib"));
}

TEST(SettingsStore, FolderReachedThroughASymbolicLinkWorks) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    SettingsStore store(dir / "link" / "settings.json", LibraryGate::create(), realEnvironment());
    store.save(withLibrary("/lib"));
    EXPECT_EQ(Settings::decode(readFile(dir / "real" / "settings.json")), withLibrary("/lib"));
    writeFile(dir / "real" / "settings.json", "broken");
    EXPECT_EQ(store.load(), Settings::defaults());
    ASSERT_TRUE(store.lastError());
    EXPECT_EQ(store.lastError()->kind(), SettingsStoreError::Kind::corrupt);
    EXPECT_EQ(brokenCopies(dir / "real").size(), 1u);
}

// The links the user made on the way to the settings are followed; a link in place of the
// settings file itself is not written through.
TEST(SettingsStore, LinksAboveTheSettingsFolderAreFollowedALinkAsTheFileIsNot) {
    TempDir dir;
    fs::create_directories(dir / "real" / "data");
    fs::create_directory_symlink(dir / "real", dir / "home");
    {
        ScopedEnv root(std::string(LibraryPaths::kSupportRootVariable), std::nullopt);
        ScopedEnv data("XDG_DATA_HOME", (dir / "home" / "data").string());
        SettingsStore store(std::nullopt, LibraryGate::create(), realEnvironment());
        store.save(withLibrary("/lib"));
        EXPECT_EQ(Settings::decode(readFile(dir / "real" / "data" / "Velto" / "settings.json")),
                  withLibrary("/lib"));
    }

    SettingsStore created(dir / "home" / "new" / ".." / "made" / "settings.json",
                          LibraryGate::create(), realEnvironment());
    EXPECT_THROW(created.save(withLibrary("/x")), SettingsStoreError);
    EXPECT_FALSE(fs::exists(dir / "real" / "made"));

    writeFile(dir / "real" / "target.json", "{}");
    fs::create_symlink(dir / "real" / "target.json", dir / "real" / "settings.json");
    SettingsStore linked(dir / "home" / "settings.json", LibraryGate::create(), realEnvironment());
    EXPECT_THROW(linked.save(withLibrary("/y")), SettingsStoreError);
    EXPECT_EQ(readFile(dir / "real" / "target.json"), "{}");
}

TEST(SettingsStoreLocation, FromTheEnvironmentValue) {
    const fs::path home = "/home/someone";
    const fs::path cwd = fs::current_path();
    struct Case {
        std::optional<std::string> value;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"/etc/velto/settings.json", fs::path("/etc/velto/settings.json")},
        {"~", home},
        {"~/", fs::path("/home/someone/")},
        {"~/v/s.json", fs::path("/home/someone/v/s.json")},
        {"~root/s.json", fs::path("/root/s.json")},
        {"~no-such-user-zz/s.json", cwd / "~no-such-user-zz/s.json"},
        {"rel/s.json", cwd / "rel/s.json"},
        {"/a/~/b", fs::path("/a/~/b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        EXPECT_EQ(SettingsStore::location(value, home), c.expected);
    }
}

TEST(SettingsStoreLocation, VeltoSettingsNamesTheFile) {
    TempDir dir;
    {
        ScopedEnv variable("VELTO_SETTINGS", (dir / "custom.json").string());
        auto location = SettingsStore::locationFromEnvironment();
        ASSERT_TRUE(location);
        EXPECT_EQ(*location, dir / "custom.json");
        SettingsStore store(location, LibraryGate::create(), realEnvironment());
        store.save(withLibrary("/lib"));
        EXPECT_EQ(Settings::decode(readFile(dir / "custom.json")), withLibrary("/lib"));
    }
    {
        ScopedEnv home("HOME", dir.path().string());
        ScopedEnv variable("VELTO_SETTINGS", "~/in-home.json");
        EXPECT_EQ(SettingsStore::locationFromEnvironment(), dir / "in-home.json");
    }
    {
        ScopedEnv variable("VELTO_SETTINGS", "");
        EXPECT_FALSE(SettingsStore::locationFromEnvironment());
    }
    {
        ScopedEnv variable("VELTO_SETTINGS", std::nullopt);
        EXPECT_FALSE(SettingsStore::locationFromEnvironment());
    }
}

}  // namespace
}  // namespace velto::core

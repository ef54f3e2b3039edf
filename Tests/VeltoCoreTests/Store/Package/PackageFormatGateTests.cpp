#include "VeltoCore/Store/Package/PackageFormatGate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using test::errorOf;

constexpr std::int64_t kModern = InternalStorePackage::modernWriterGeneration;

class PackageFormatGateTest : public ::testing::Test {
protected:
    fs::path package() const { return dir / "Velto Data.veltodata"; }
    fs::path formatFile() const { return package() / "format.json"; }
    fs::path migrationFile() const { return package() / ".migration-v1.json"; }

    void writeFormat(const std::string& bytes) const { test::writeFile(formatFile(), bytes); }

    std::optional<PackageFormatGate::Checked> check(std::int64_t writer) const {
        return PackageFormatGate::checkedFormat(*test::realFileSystem(), package(), writer);
    }
    std::optional<storage::WriteReceipt> establish(std::int64_t writer) const {
        return PackageFormatGate::establish(package(), writer, environment());
    }
    storage::StorageEnvironment environment() const {
        return storage::StorageEnvironment::system(test::realFileSystem());
    }

    test::TempDir dir;
};

TEST_F(PackageFormatGateTest, APackageWithoutAMarkerIsOpenToEveryWriterAndGetsAnExactNewOne) {
    // No package folder at all, then an empty one.
    EXPECT_EQ(check(1), std::nullopt);
    fs::create_directories(package());
    EXPECT_EQ(check(1), std::nullopt);
    EXPECT_EQ(check(kModern), std::nullopt);
    fs::remove(package());

    const mode_t previous = ::umask(0);
    const auto receipt = establish(1);
    ::umask(previous);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->requested, storage::Durability::full);
    EXPECT_TRUE(receipt->isDurable());
    EXPECT_NE(receipt->file, storage::WriteReceipt::Synced::notRequested);
    EXPECT_NE(receipt->directory, storage::WriteReceipt::Synced::notRequested);

    EXPECT_EQ(test::readFile(formatFile()), R"({"minimumWriter":1,"schema":1})");
    struct stat status {};
    ASSERT_EQ(::lstat(formatFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // Only the marker: no staging file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(package()), fs::directory_iterator()), 1);

    const auto checked = check(1);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->format, (PackageFormatGate::Format{.schema = 1, .minimumWriter = 1}));
    EXPECT_EQ(checked->bytes, R"({"minimumWriter":1,"schema":1})");
    // A newer writer may open what an older one wrote.
    EXPECT_TRUE(check(kModern));
}

TEST_F(PackageFormatGateTest, RaisingKeepsEveryOtherKeyAndNeverGoesBack) {
    writeFormat(R"({"zeta":{"b/c":[1.50,"x\/y",null]},"minimumWriter":1,"schema":1,"Alpha":"é"})"
                "\n");

    ASSERT_TRUE(establish(kModern));
    const std::string raised =
        R"({"Alpha":"é","minimumWriter":2,"schema":1,"zeta":{"b/c":[1.50,"x/y",null]}})";
    EXPECT_EQ(test::readFile(formatFile()), raised);

    // The same generation again: nothing is written.
    const auto before = fs::last_write_time(formatFile());
    EXPECT_EQ(establish(kModern), std::nullopt);
    EXPECT_EQ(test::readFile(formatFile()), raised);
    EXPECT_EQ(fs::last_write_time(formatFile()), before);

    // The older generation is stopped, whether it checks or tries to establish.
    const auto newer = PackageFormatError::requiresNewerApp(package(), "minimumWriter", 2, 1);
    EXPECT_EQ(errorOf<PackageFormatError>([&] { check(1); }), newer);
    EXPECT_EQ(errorOf<PackageFormatError>([&] { establish(1); }), newer);
    EXPECT_EQ(test::readFile(formatFile()), raised);
}

TEST_F(PackageFormatGateTest, ADamagedOrNewerMarkerStopsEveryWriterAndIsLeftAsItWas) {
    struct Case {
        const char* bytes;
        std::int64_t writer;
        // Nothing: damaged; otherwise the field, the value found and the value supported.
        std::optional<std::tuple<const char*, std::int64_t, std::int64_t>> newer;
    };
    const std::vector<Case> cases = {
        {"not json", 1, {}},
        {"", 1, {}},
        {R"({"schema":1,"minimumWriter":1)", 1, {}},
        {R"([{"schema":1,"minimumWriter":1}])", 1, {}},
        {R"("schema")", 1, {}},
        {R"({"schema":0,"minimumWriter":1})", 1, {}},
        {R"({"schema":-3,"minimumWriter":1})", 1, {}},
        {R"({"minimumWriter":1})", 1, {}},
        {R"({"schema":1})", 1, {}},
        {R"({"schema":1,"minimumWriter":null})", 1, {}},
        {R"({"schema":1.5,"minimumWriter":1})", 1, {}},
        {R"({"schema":"1","minimumWriter":1})", 1, {}},
        {R"({"schema":true,"minimumWriter":1})", 1, {}},
        {R"({"schema":1,"minimumWriter":"1"})", 1, {}},
        {R"({"schema":1,"minimumWriter":1.25})", 1, {}},
        {R"({"schema":1,"minimumWriter":0})", 1, {}},
        {R"({"schema":1,"minimumWriter":-1})", 5, {}},
        {R"({"schema":1,"minimumWriter":99999999999999999999})", 1, {}},
        {R"({"schema":1,"minimumWriter":2})", 1, {{"minimumWriter", 2, 1}}},
        {R"({"schema":1,"minimumWriter":7})", kModern, {{"minimumWriter", 7, 2}}},
        // A newer schema wins over whatever else the marker holds or lacks.
        {R"({"schema":2,"minimumWriter":1})", 1, {{"schema", 2, 1}}},
        {R"({"schema":2})", 5, {{"schema", 2, 1}}},
        {R"({"schema":2,"minimumWriter":"soon","more":[]})", 5, {{"schema", 2, 1}}},
        {R"({"schema":2,"minimumWriter":0})", 1, {{"schema", 2, 1}}},
        {R"({"schema":12,"minimumWriter":12})", kModern, {{"schema", 12, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        writeFormat(c.bytes);
        const PackageFormatError expected =
            c.newer
                ? PackageFormatError::requiresNewerApp(package(), std::get<0>(*c.newer),
                                                       std::get<1>(*c.newer), std::get<2>(*c.newer))
                : PackageFormatError::damagedFile(formatFile());
        EXPECT_EQ(errorOf<PackageFormatError>([&] { check(c.writer); }), expected);
        EXPECT_EQ(errorOf<PackageFormatError>([&] { establish(c.writer); }), expected);
        EXPECT_EQ(test::readFile(formatFile()), c.bytes);
    }
}

TEST_F(PackageFormatGateTest, WholeNumbersInAnyJsonSpellingAreIntegers) {
    writeFormat(R"({"schema":1.0,"minimumWriter":1e0})");
    const auto checked = check(1);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->format, (PackageFormatGate::Format{.schema = 1, .minimumWriter = 1}));
    // Raised, the other values keep their spelling.
    ASSERT_TRUE(establish(kModern));
    EXPECT_EQ(test::readFile(formatFile()), R"({"minimumWriter":2,"schema":1.0})");
}

TEST_F(PackageFormatGateTest, TheMigrationMarkerIsCheckedFirst) {
    struct Case {
        const char* bytes;
        std::optional<PackageFormatError> error;
    };
    const auto damaged = [&] { return PackageFormatError::damagedFile(migrationFile()); };
    const auto newer = [&](std::int64_t version) {
        return PackageFormatError::requiresNewerApp(package(), "migration.version", version, 1);
    };
    const std::vector<Case> cases = {
        {"{\"version\":1}\n", std::nullopt},
        {"{\"version\":1,\"note\":\"kept\"}", std::nullopt},
        {"{\"version\":0}\n", newer(0)},
        {"{\"version\":2}\n", newer(2)},
        {"{\"version\":-1}", newer(-1)},
        {"{\"version\":\"1\"}", damaged()},
        {"{}", damaged()},
        {"[1]", damaged()},
        {"{\"version\":1", damaged()},
    };
    // A marker that this writer could open, so that only the migration marker decides.
    writeFormat(R"({"minimumWriter":1,"schema":1})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        test::writeFile(migrationFile(), c.bytes);
        if (c.error) {
            EXPECT_EQ(errorOf<PackageFormatError>([&] { check(kModern); }), *c.error);
            EXPECT_EQ(errorOf<PackageFormatError>([&] { establish(kModern); }), *c.error);
            EXPECT_EQ(test::readFile(formatFile()), R"({"minimumWriter":1,"schema":1})");
        } else {
            EXPECT_TRUE(check(1));
        }
        EXPECT_EQ(test::readFile(migrationFile()), c.bytes);
    }

    // Even a package without "format.json" is stopped by a migration marker of another
    // version; without the migration marker, the check goes on to "format.json".
    fs::remove(formatFile());
    test::writeFile(migrationFile(), "{\"version\":2}\n");
    EXPECT_EQ(errorOf<PackageFormatError>([&] { check(1); }), newer(2));
    fs::remove(migrationFile());
    writeFormat(R"({"schema":0,"minimumWriter":1})");
    EXPECT_EQ(errorOf<PackageFormatError>([&] { check(1); }),
              PackageFormatError::damagedFile(formatFile()));
}

TEST(PackageFormatError, UserMessagesNameThePlaceTheFieldAndBothNumbers) {
    const auto newer = PackageFormatError::requiresNewerApp("/Users/a/Velto Data.veltodata",
                                                            "minimumWriter", 2, 1);
    EXPECT_EQ(newer.userMessage(),
              "需要更新 Velto 才能打开这些资料。\n位置：/Users/a/Velto Data.veltodata\n"
              "minimumWriter：2，当前支持：1。");
    EXPECT_EQ(PackageFormatError::requiresNewerApp("/p/", "migration.version", -1, 1).userMessage(),
              "需要更新 Velto 才能打开这些资料。\n位置：/p\nmigration.version：-1，当前支持：1。");
    EXPECT_EQ(PackageFormatError::requiresNewerApp("/p", "schema", 12, 1).userMessage(),
              "需要更新 Velto 才能打开这些资料。\n位置：/p\nschema：12，当前支持：1。");
    EXPECT_EQ(PackageFormatError::damagedFile("/p/format.json").userMessage(),
              "资料格式标记损坏，已停止并保留原件：/p/format.json");

    EXPECT_NE(newer, PackageFormatError::requiresNewerApp("/Users/a/Velto Data.veltodata",
                                                          "minimumWriter", 2, 2));
    EXPECT_NE(PackageFormatError::damagedFile("/p"),
              PackageFormatError::requiresNewerApp("/p", "", 0, 0));
}

TEST_F(PackageFormatGateTest, SymbolicLinksOnTheWayAreRefused) {
    fs::create_directories(dir / "real");
    test::writeFile(dir / "real" / "format.json", R"({"minimumWriter":1,"schema":1})");
    fs::create_directory_symlink(dir / "real", package());
    const auto refused = errorOf<JournalError>([&] { check(1); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), JournalError::Kind::unsafePath);
    EXPECT_EQ(refused->userMessage(), "变动路径越界或包含符号链接，已停止");
    EXPECT_EQ(errorOf<JournalError>([&] { establish(1); })->kind(), JournalError::Kind::unsafePath);
    EXPECT_EQ(test::readFile(dir / "real" / "format.json"), R"({"minimumWriter":1,"schema":1})");

    // A marker that is a link, dangling or not.
    fs::remove(package());
    fs::create_directories(package());
    fs::create_symlink(dir / "real" / "format.json", formatFile());
    EXPECT_EQ(errorOf<JournalError>([&] { check(1); }), JournalError::unsafePath(formatFile()));
    EXPECT_EQ(errorOf<JournalError>([&] { establish(kModern); }),
              JournalError::unsafePath(formatFile()));
    fs::remove(formatFile());
    fs::create_symlink(dir / "nowhere", migrationFile());
    EXPECT_EQ(errorOf<JournalError>(
                  [&] { PackageFormatGate::isPresent(*test::realFileSystem(), migrationFile()); }),
              JournalError::unsafePath(migrationFile()));
    EXPECT_EQ(errorOf<JournalError>([&] { check(1); }), JournalError::unsafePath(migrationFile()));
    EXPECT_EQ(test::readFile(dir / "real" / "format.json"), R"({"minimumWriter":1,"schema":1})");
}

TEST_F(PackageFormatGateTest, PresenceTellsAbsenceFromFailure) {
    storage::FileSystem& files = *test::realFileSystem();
    EXPECT_FALSE(PackageFormatGate::isPresent(files, formatFile()));
    test::writeFile(dir / "plain", "x");
    // Below a file: not absent, but unreadable as a path.
    EXPECT_EQ(errorOf<JournalError>(
                  [&] { PackageFormatGate::isPresent(files, dir / "plain" / "format.json"); }),
              JournalError::io(dir / "plain" / "format.json", ENOTDIR));
    writeFormat("{}");
    EXPECT_TRUE(PackageFormatGate::isPresent(files, formatFile()));
    EXPECT_TRUE(PackageFormatGate::isPresent(files, package()));

    // The reading hook sees each path before it is examined, and may stop the check.
    std::vector<fs::path> seen;
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>(
        [&](const fs::path& url) { seen.push_back(url); });
    JournalTestHooks::reading().withValue(hook, [&] {
        EXPECT_EQ(errorOf<PackageFormatError>([&] { check(1); }),
                  PackageFormatError::damagedFile(formatFile()));
    });
    EXPECT_EQ(seen, (std::vector<fs::path>{migrationFile(), formatFile()}));
}

TEST_F(PackageFormatGateTest, AMarkerThatIsNoPlainFileNeverBlocksTheCheck) {
    fs::create_directories(package());
    ASSERT_EQ(::mkfifo(formatFile().c_str(), 0600), 0);
    EXPECT_EQ(errorOf<JournalError>([&] { check(1); }), JournalError::io(formatFile(), EINVAL));
    fs::remove(formatFile());
    fs::create_directory(formatFile());
    EXPECT_EQ(errorOf<JournalError>([&] { check(1); })->kind(), JournalError::Kind::io);

    // Far larger than any marker: damaged, without reading it all.
    fs::remove(formatFile());
    writeFormat(R"({"schema":1,"minimumWriter":1,"pad":")" + std::string(2 << 20, 'x') + "\"}");
    EXPECT_EQ(errorOf<PackageFormatError>([&] { check(1); }),
              PackageFormatError::damagedFile(formatFile()));
}

TEST_F(PackageFormatGateTest, AFailedWriteLeavesThePreviousMarker) {
    const std::string original = R"({"minimumWriter":1,"schema":1,"x":1})";
    writeFormat(original);
    struct Case {
        test::FsCall call;
        int error;
    };
    for (const Case& c : {Case{test::FsCall::write, ENOSPC}, Case{test::FsCall::fsync, EIO},
                          Case{test::FsCall::renameat2, EIO}}) {
        SCOPED_TRACE(test::fsCallName(c.call));
        auto disk = std::make_shared<test::FaultInjectingFileSystem>(
            [&](const test::FsCallInfo& info) -> long {
                return info.call == c.call ? -c.error : 0;
            });
        const auto failure = errorOf<JournalError>([&] {
            PackageFormatGate::establish(package(), kModern,
                                         storage::StorageEnvironment::system(disk));
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), JournalError::Kind::io);
        EXPECT_EQ(failure->errorNumber(), c.error);
        EXPECT_EQ(test::readFile(formatFile()), original);
        EXPECT_EQ(std::distance(fs::directory_iterator(package()), fs::directory_iterator()), 1);
    }
    ASSERT_TRUE(establish(kModern));
    EXPECT_EQ(test::readFile(formatFile()), R"({"minimumWriter":2,"schema":1,"x":1})");
}

TEST_F(PackageFormatGateTest, AFolderThatCannotBeWrittenIsTheEditorsPermissionError) {
    fs::create_directories(package());
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(package().c_str(), 0555);
    const fs::path package = this->package();
    const int status = test::runUnprivileged([&]() -> int {
        try {
            PackageFormatGate::establish(
                package, 1, storage::StorageEnvironment::system(test::realFileSystem()));
        } catch (const EditorError& error) {
            return error.kind() == EditorError::Kind::io ? 0 : 2;
        } catch (...) {
            return 3;
        }
        return 1;
    });
    ::chmod(package.c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(formatFile()));
}

}  // namespace
}  // namespace velto::core

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/InternalIntegrity.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

class InternalIntegritySaveTest : public ::testing::Test {
protected:
    InternalIntegrity integrity() const {
        return InternalIntegrity{StoreLayout{dir.path() / "pkg" / "bubbles"}, LibraryGate::create(),
                                 LegacyStorageEnvironment::with(velto::test::realFileSystem())};
    }

    velto::test::TempDir dir;
};

TEST_F(InternalIntegritySaveTest, AValueIsWrittenCompactSortedAndPrivateWithItsFolders) {
    const fs::path target = dir.path() / "pkg" / "integrity" / "u" / "initialized.json";
    integrity().save(base::JsonNode(true), target);
    EXPECT_EQ(velto::test::readFile(target), "true");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    base::JsonObject record;
    record.set("b", base::JsonNode(std::string("/x")));
    record.set("a", base::JsonNode(1));
    integrity().save(base::JsonNode(std::move(record)), target);
    EXPECT_EQ(velto::test::readFile(target), "{\"a\":1,\"b\":\"/x\"}");
    // No staging file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), {}), 1);

    // An existing file keeps its bits.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    integrity().save(base::JsonNode(false), target);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(InternalIntegritySaveTest, ALinkOnThePathIsRefusedAndNothingIsWritten) {
    fs::create_directories(dir.path() / "elsewhere");
    fs::create_directories(dir.path() / "pkg");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "pkg" / "integrity");
    try {
        integrity().save(base::JsonNode(true), dir.path() / "pkg" / "integrity" / "m.json");
        FAIL() << "a link on the path was followed";
    } catch (const storage::StorageError& error) {
        EXPECT_EQ(error.kind(), storage::StorageError::Kind::symbolicLink);
    }
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace velto::core

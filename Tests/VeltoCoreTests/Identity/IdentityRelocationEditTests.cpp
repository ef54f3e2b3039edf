#include "VeltoCore/Identity/IdentityRelocation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Edit = IdentityRelocation::Edit;
using test::errorOf;

storage::StorageEnvironment applyEnvironment() {
    return storage::StorageEnvironment::system(test::realFileSystem());
}

std::string contentHash(std::string_view text) {
    return storage::ContentHash::sha256(text);
}

Edit writeEdit(std::string relative, std::string_view before, std::string_view after,
               std::uint16_t permissions = 0640) {
    Edit edit;
    edit.relative = std::move(relative);
    edit.before = contentHash(before);
    edit.data = std::string(after);
    edit.permissions = permissions;
    return edit;
}

Edit removal(std::string relative, std::string_view before) {
    Edit edit;
    edit.relative = std::move(relative);
    edit.before = contentHash(before);
    edit.permissions = 0644;
    edit.remove = true;
    return edit;
}

std::uint64_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

std::uint32_t permissionsOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(IdentityRelocationEdit, JsonKeepsItsKeyOrderAndWritesRemoveOnlyWhenPresent) {
    Edit edit = writeEdit("bubbles/a/origin.json", "old", "hi", 0644);
    edit.before = std::string(64, 'a');
    EXPECT_EQ(edit.json(), R"({"relative":"bubbles\/a\/origin.json","before":")" +
                               std::string(64, 'a') + R"(","data":"aGk=","permissions":420})");

    Edit side = removal("x/opencode.db-wal", "log");
    side.before = std::string(64, 'b');
    EXPECT_EQ(side.json(), R"({"relative":"x\/opencode.db-wal","before":")" + std::string(64, 'b') +
                               R"(","data":"","permissions":420,"remove":true})");
    side.remove = false;
    EXPECT_EQ(side.json(), R"({"relative":"x\/opencode.db-wal","before":")" + std::string(64, 'b') +
                               R"(","data":"","permissions":420,"remove":false})");

    for (const Edit& original : {edit, side}) {
        EXPECT_EQ(PlanJson::decode<Edit>(original.json()), original);
    }
    // A reader of the plan also meets "/" unescaped and keys in another order.
    const Edit read = PlanJson::decode<Edit>(
        R"({"permissions":384,"data":"AAE=","before":"h","relative":"a/b"})");
    EXPECT_EQ(read.relative, "a/b");
    EXPECT_EQ(read.data, std::string("\0\1", 2));
    EXPECT_EQ(read.permissions, 0600);
    EXPECT_FALSE(read.remove.has_value());
}

TEST(IdentityRelocationEdit, DecodingRefusesWhatIsNotAnEdit) {
    const std::vector<std::string> cases = {
        R"({"before":"h","data":"","permissions":1})",                            // no relative
        R"({"relative":"a","before":"h","data":"aGk","permissions":1})",          // bad Base64
        R"({"relative":"a","before":"h","data":"","permissions":65536})",         // beyond 16 bits
        R"({"relative":"a","before":"h","data":"","permissions":-1})",            // negative
        R"({"relative":"a","before":"h","data":"","permissions":1,"remove":1})",  // not a flag
        R"({"relative":7,"before":"h","data":"","permissions":1})",
    };
    for (const std::string& text : cases) {
        EXPECT_THROW(PlanJson::decode<Edit>(text), DecodingError) << text;
    }
}

TEST(IdentityRelocationEdit, FileRefusesPathsThatDoNotReadBackAsWritten) {
    test::TempDir dir;
    const std::vector<std::string> refused = {
        "",  "/a",  "/",     "..",  "a/..", "../a", "a/../b",
        ".", "./a", "a/./b", "a/.", "a//b", "a/",   "//a",
    };
    for (const std::string& relative : refused) {
        Edit edit = writeEdit(relative, "a", "b");
        const auto error =
            errorOf<JournalError>([&] { edit.file(dir.path(), *test::realFileSystem()); });
        ASSERT_TRUE(error.has_value()) << relative;
        EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord) << relative;
    }

    EXPECT_EQ(writeEdit("a/b c/d.json", "a", "b").file(dir.path(), *test::realFileSystem()),
              dir.path() / "a/b c/d.json");
    EXPECT_EQ(writeEdit("..x", "a", "b").file(dir.path(), *test::realFileSystem()),
              dir.path() / "..x");
}

TEST(IdentityRelocationEdit, FileRefusesALinkOnThePath) {
    test::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_symlink(dir / "real", dir / "link");
    const auto error = errorOf<JournalError>(
        [&] { writeEdit("link/x.json", "a", "b").file(dir.path(), *test::realFileSystem()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
}

TEST(IdentityRelocationEdit, ApplyingTwiceWritesOnceWithThePlannedPermissions) {
    test::TempDir dir;
    const fs::path file = dir / "bubbles/a/state.json";
    test::writeFile(file, "old");
    fs::permissions(file, fs::perms(0600));
    const Edit edit = writeEdit("bubbles/a/state.json", "old", "new", 0640);

    edit.apply(dir.path(), applyEnvironment());
    EXPECT_EQ(test::readFile(file), "new");
    EXPECT_EQ(permissionsOf(file), 0640u);

    // The new content is recognised: nothing is written again (an atomic write would give
    // the file a new inode).
    const std::uint64_t written = inodeOf(file);
    edit.apply(dir.path(), applyEnvironment());
    EXPECT_EQ(inodeOf(file), written);
    EXPECT_EQ(test::readFile(file), "new");
    // No staging file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

TEST(IdentityRelocationEdit, ApplyingToAChangedFileIsAConflict) {
    test::TempDir dir;
    const fs::path file = dir / "settings.json";
    test::writeFile(file, "changed since");
    const auto error = errorOf<JournalError>(
        [&] { writeEdit("settings.json", "old", "new").apply(dir.path(), applyEnvironment()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, JournalError::conflict(file));
    EXPECT_EQ(error->userMessage(),
              "「settings.json」刚被移动或改名，这次操作已停止，请检查当前位置");
    EXPECT_EQ(test::readFile(file), "changed since");
}

TEST(IdentityRelocationEdit, ApplyingAWriteToAMissingFileFails) {
    test::TempDir dir;
    const auto error = errorOf<JournalError>(
        [&] { writeEdit("gone.json", "old", "new").apply(dir.path(), applyEnvironment()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, JournalError::io(dir / "gone.json", ENOENT));
    EXPECT_FALSE(fs::exists(dir / "gone.json"));
}

TEST(IdentityRelocationEdit, RemovalTakesThePlannedFileAndPassesOverAnAbsentOne) {
    test::TempDir dir;
    const fs::path file = dir / "db/opencode.db-wal";
    test::writeFile(file, "log");
    const Edit edit = removal("db/opencode.db-wal", "log");

    edit.apply(dir.path(), applyEnvironment());
    EXPECT_FALSE(fs::exists(file));
    // Gone already: done.
    edit.apply(dir.path(), applyEnvironment());
    EXPECT_NO_THROW(removal("nowhere/opencode.db-shm", "x").apply(dir.path(), applyEnvironment()));

    test::writeFile(file, "another log");
    const auto error = errorOf<JournalError>([&] { edit.apply(dir.path(), applyEnvironment()); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, JournalError::conflict(file));
    EXPECT_EQ(error->userMessage(),
              "「opencode.db-wal」刚被移动或改名，这次操作已停止，请检查当前位置");
    EXPECT_EQ(test::readFile(file), "another log");
}

}  // namespace
}  // namespace velto::core

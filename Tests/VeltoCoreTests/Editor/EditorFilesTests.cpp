#include "VeltoCore/Editor/EditorFiles.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(EditorFiles, OriginIsPrettySortedWithSecondsSince2001AndALineFeed) {
    const auto epoch = base::ReferenceDate::epoch;
    BubbleOrigin origin;
    origin.folderURL = "/库/报告";
    origin.name = "报告";
    origin.lastSeen = epoch + 10s + 500ms;
    origin.isOBJContainer = false;
    origin.orphanedAt = epoch - 1s;
    EXPECT_EQ(text(EditorFiles::json(origin)),
              "{\n"
              "  \"folderURL\" : \"file:\\/\\/\\/%E5%BA%93\\/%E6%8A%A5%E5%91%8A\\/\",\n"
              "  \"isOBJContainer\" : false,\n"
              "  \"lastSeen\" : 10.5,\n"
              "  \"name\" : \"报告\",\n"
              "  \"orphanedAt\" : -1\n"
              "}\n");

    // Absent fields are left out; "lastSeen" is always there.
    EXPECT_EQ(text(EditorFiles::json(BubbleOrigin{.lastSeen = epoch})),
              "{\n  \"lastSeen\" : 0\n}\n");
}

TEST(EditorFiles, MetaIsTheRecordsTextForm) {
    BubbleMeta meta;
    meta.trigger = "每天 9:00";
    EXPECT_EQ(text(EditorFiles::json(meta)), meta.encoded());
    EXPECT_EQ(meta.encoded().back(), '\n');
}

namespace fs = std::filesystem;

// The temporary folders left in `folder`.
std::size_t temporaries(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().native().starts_with(".velto-")) ++count;
    }
    return count;
}

TEST(EditorFiles, ATemporaryFolderLivesForItsBodyOnly) {
    test::TempDir dir;
    fs::path seen;
    const int result = EditorFiles::temporary(
        dir.path(),
        [&](const fs::path& folder) {
            seen = folder;
            EXPECT_TRUE(fs::is_directory(folder));
            test::writeFile(folder / "work" / "a", "a");
            return 7;
        },
        *test::realFileSystem());
    EXPECT_EQ(result, 7);
    EXPECT_EQ(seen.parent_path(), dir.path());
    EXPECT_EQ(seen.filename().native().size(), std::string(".velto-").size() + 36);
    EXPECT_EQ(temporaries(dir.path()), 0u);

    EXPECT_THROW(EditorFiles::temporary(
                     dir.path(),
                     [&](const fs::path& folder) {
                         test::writeFile(folder / "half", "h");
                         throw std::runtime_error("body");
                     },
                     *test::realFileSystem()),
                 std::runtime_error);
    EXPECT_EQ(temporaries(dir.path()), 0u);

    // No intermediate folders are made.
    EXPECT_THROW(EditorFiles::temporary(
                     dir / "missing", [](const fs::path&) {}, *test::realFileSystem()),
                 base::FileError);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(EditorFiles, ATemporaryFolderThatCannotBeRemovedAfterAFailureKeepsBothFailures) {
    test::TempDir dir;
    auto disk = std::make_shared<test::FaultInjectingFileSystem>([](const test::FsCallInfo& call) {
        return call.call == test::FsCall::unlinkat ? -long{EIO} : 0L;
    });
    try {
        EditorFiles::temporary(
            dir.path(),
            [&](const fs::path& folder) {
                test::writeFile(folder / "half", "h");
                throw std::runtime_error("body");
            },
            *disk);
        FAIL() << "no failure";
    } catch (const EditorError& error) {
        EXPECT_EQ(error.kind(), EditorError::Kind::rollback);
        EXPECT_THROW(std::rethrow_exception(error.operation()), std::runtime_error);
        EXPECT_THROW(std::rethrow_exception(error.recovery()), std::exception);
        EXPECT_EQ(error.userMessage(), "操作失败，部分内容未能恢复，请检查两侧目录和废纸篓");
    }
    // After success a folder left behind is only logged: the work is done.
    EXPECT_EQ(EditorFiles::temporary(
                  dir.path(), [](const fs::path&) { return 1; }, *disk),
              1);
}

}  // namespace
}  // namespace velto::core

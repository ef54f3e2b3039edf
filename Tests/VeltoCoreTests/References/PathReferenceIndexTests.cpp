#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/References/ReferenceMaintenance.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core::pathreferenceindex {
namespace {

namespace fs = std::filesystem;

class PathReferenceIndexTest : public ::testing::Test {
protected:
    PathReferenceIndexTest() {
        fs::create_directories(dir.path() / "Library");
        fs::create_directories(dir.path() / "pkg" / "bubbles");
    }

    PathReferenceIndex index() {
        auto files = velto::test::realFileSystem();
        auto environment = storage::StorageEnvironment::system(files);
        return PathReferenceIndex(
            storage::LibraryRoot::open(files, dir.path() / "Library"),
            StoreFiles::open(StoreLayout{dir.path() / "pkg" / "bubbles"}, environment), environment,
            LibraryGate::create());
    }

    velto::test::TempDir dir;
};

TEST_F(PathReferenceIndexTest, RecordedFailureIsKeptAndLogged) {
    PathReferenceIndex references = index();
    EXPECT_FALSE(references.lastError());

    const JournalError failure = JournalError::unsafePath(dir.path() / "Library" / "链接");
    base::ScopedLogCapture capture;
    references.record(failure);

    EXPECT_EQ(references.lastError(), failure.userMessage());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::LogLevel::error);
    EXPECT_EQ(records[0].category, "PathReference");
    EXPECT_EQ(records[0].message, "路径索引：" + failure.userMessage());
}

TEST_F(PathReferenceIndexTest, UnbuiltIndexLoadsAndTakesCompletionsWithoutChange) {
    PathReferenceIndex references = index();
    references.load();
    references.synchronizeOrigins();
    references.completed(ReferenceCompletion{
        .isFixup = false,
        .subjects = {},
        .effects = {ReferenceCompletion::Wrote{dir.path() / "Library" / "a.md"}},
    });
    EXPECT_FALSE(references.built);
    EXPECT_FALSE(references.lastError());

    references.aliasWrites["$文档/a.md"] = {"文档/a.md"};
    ReferenceMaintenance(references, dir.path() / "fixups").queueAliasWrites();
    // Rewrites not yet turned into work stay with the index.
    EXPECT_EQ(references.aliasWrites.size(), 1u);
}

}  // namespace
}  // namespace velto::core::pathreferenceindex

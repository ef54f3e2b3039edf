#include "VeltoCore/Journal/JournalPaths.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

const base::Uuid kSubject = *base::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const base::Uuid kOther = *base::Uuid::parse("6BA7B811-9DAD-11D1-80B4-00C04FD430C8");

// A library "Bibliothèque" (written composed), its package with a Bubble folder of the
// subject and of another Bubble, a trash, and a folder outside everything.
class JournalPathsTest : public ::testing::Test {
protected:
    JournalPathsTest()
        : library(dir / "Biblioth\u00e8que"), layout{dir / "pkg" / "bubbles"}, paths(make()) {}

    JournalPaths make() {
        fs::create_directories(library / "folder");
        fs::create_directories(dir / "pkg" / "bubbles" / kSubject.lowercaseString());
        fs::create_directories(dir / "pkg" / "bubbles" / kOther.lowercaseString());
        fs::create_directories(dir / "trash" / "files");
        fs::create_directories(dir / "outside");
        auto fileSystem = test::realFileSystem();
        auto root = storage::LibraryRoot::open(fileSystem, library);
        auto journal = std::make_shared<JournalDirectory>(layout.journal(root));
        return JournalPaths(
            root, StoreFiles::open(layout, storage::StorageEnvironment::system(fileSystem)),
            {dir / "trash"}, std::move(journal));
    }

    // "" when allowed, else the kind of the refusal.
    std::string check(const fs::path& url, const std::vector<base::Uuid>& subjects = {kSubject}) {
        try {
            paths.checked(url, subjects);
            return "";
        } catch (const JournalError& error) {
            EXPECT_EQ(error.url(), url);
            return JournalError::kindName(error.kind());
        }
    }

    fs::path bubble(const base::Uuid& uuid) const {
        return dir / "pkg" / "bubbles" / uuid.lowercaseString();
    }

    test::TempDir dir;
    fs::path library;
    StoreLayout layout;
    JournalPaths paths;
};

TEST_F(JournalPathsTest, ARecordTouchesItsLibraryItsJournalsFolderAndItsSubjects) {
    const fs::path journalHolder = paths.location->location().parent_path();
    const std::string upper = kSubject.uuidString();
    struct Case {
        fs::path url;
        const char* refusal;
    } cases[] = {
        {library, ""},
        {library / "folder" / "missing" / "deeper.md", ""},
        {library.native() + "/", ""},
        {library / "." / "folder", ""},
        {dir / "Biblioth\u00e8que-2" / "x", "unsafePath"},
        {dir / "Biblioth", "unsafePath"},
        {dir / "outside" / "x", "unsafePath"},
        {dir.path(), "unsafePath"},
        {journalHolder, ""},
        {journalHolder / "journal" / "active" / "x.json", ""},
        {journalHolder.parent_path() / "someone-else" / "journal", "unsafePath"},
        {bubble(kSubject), ""},
        {bubble(kSubject) / "history" / "a.jsonl", ""},
        {dir / "pkg" / "bubbles" / upper / "meta.json", "unsafePath"},
        {bubble(kOther) / "meta.json", "unsafePath"},
        {dir / "pkg" / "bubbles", "unsafePath"},
        {dir / "pkg" / "bubbles" / "not-a-uuid", "unsafePath"},
        {dir / "pkg" / "library-moves", "unsafePath"},
        {library / ".." / "outside", "unsafePath"},
        {library / "folder" / ".." / "folder", "unsafePath"},
        {"relative/path", "unsafePath"},
        {"", "unsafePath"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.url), c.refusal) << c.url;
    EXPECT_EQ(check(bubble(kOther), {kSubject, kOther}), "");
    EXPECT_EQ(check(bubble(kSubject), {}), "unsafePath");
}

TEST_F(JournalPathsTest, AccessRootsWidenOneRecordsReach) {
    EXPECT_EQ(check(dir / "outside" / "x"), "unsafePath");
    JournalPaths record = paths;
    record.accessRoots.push_back(dir / "outside");
    EXPECT_NO_THROW(record.checked(dir / "outside" / "x", {}));
    EXPECT_THROW(record.checked(dir / "outside-2" / "x", {}), JournalError);
    EXPECT_EQ(check(dir / "outside" / "x"), "unsafePath") << "the journal's own value is unchanged";
}

TEST_F(JournalPathsTest, CanonicallyEquivalentSpellingsAreOnePath) {
    // "è" decomposed: the same name to the user, other bytes on disk.
    const fs::path decomposed = dir / "Bibliothe\u0300que" / "folder";
    EXPECT_EQ(check(decomposed), "");
    JournalPaths record = paths;
    record.accessRoots.push_back(dir / "Caf\u00e9");
    EXPECT_NO_THROW(record.checked(dir / "Cafe\u0301" / "menu", {}));
}

TEST_F(JournalPathsTest, TheAliasesOfVarAndTmpAreOnePlace) {
    const std::string text = library.native();
    if (!text.starts_with("/tmp/") && !text.starts_with("/var/")) {
        GTEST_SKIP() << "the temporary folder lies under neither /tmp nor /var";
    }
    // Paths a record stored on a system where these are links into "/private".
    EXPECT_EQ(check(fs::path("/private" + text) / "folder"), "");
    EXPECT_EQ(check(fs::path("/private" + (dir / "outside").native())), "unsafePath");
}

TEST_F(JournalPathsTest, LinksAreRefusedAnywhereOnThePath) {
    fs::create_directory_symlink(dir / "outside", library / "link");
    fs::create_symlink(library / "folder", library / "final");
    EXPECT_EQ(check(library / "link" / "x"), "unsafePath");
    EXPECT_EQ(check(library / "link" / "missing" / "deeper"), "unsafePath");
    EXPECT_EQ(check(library / "final"), "unsafePath");
    test::writeFile(library / "file.md", "x");
    EXPECT_EQ(check(library / "file.md" / "below"), "") << "only links are refused here";
}

TEST(JournalPathsNoLinks, ClimbsPastMissingPartsAndRefusesLinks) {
    test::TempDir dir;
    auto& files = *test::realFileSystem();
    fs::create_directories(dir / "a");
    fs::create_directory_symlink(dir / "a", dir / "link");
    EXPECT_NO_THROW(JournalPaths::noLinks(files, "/"));
    EXPECT_NO_THROW(JournalPaths::noLinks(files, dir / "a"));
    EXPECT_NO_THROW(JournalPaths::noLinks(files, dir / "a" / "missing" / "x"));
    for (const fs::path& url : {dir / "link", dir / "link" / "missing", dir / "a" / ".." / "a"}) {
        try {
            JournalPaths::noLinks(files, url);
            ADD_FAILURE() << url;
        } catch (const JournalError& error) {
            EXPECT_EQ(error, JournalError::unsafePath(url));
        }
    }
}

TEST(JournalPathsNoLinks, AFolderThatCannotBeSearchedIsAnIoError) {
    test::TempDir dir;
    fs::create_directories(dir / "closed" / "inner");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
    const fs::path url = dir / "closed" / "inner" / "x";
    const int status = test::runUnprivileged([&] {
        try {
            JournalPaths::noLinks(*test::realFileSystem(), url);
            return 10;
        } catch (const JournalError& error) {
            return error == JournalError::io(url, EACCES) ? 0 : 11;
        }
    });
    ::chmod((dir / "closed").c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(JournalPathsNoLinks, TheReadingHookSeesThePathFirst) {
    test::TempDir dir;
    std::vector<fs::path> seen;
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>([&](const fs::path& url) {
        seen.push_back(url);
        throw std::runtime_error("stopped by the hook");
    });
    JournalTestHooks::reading().withValue(hook, [&] {
        EXPECT_THROW(JournalPaths::noLinks(*test::realFileSystem(), dir / "x"), std::runtime_error);
    });
    EXPECT_EQ(seen, std::vector<fs::path>{dir / "x"});
    EXPECT_NO_THROW(JournalPaths::noLinks(*test::realFileSystem(), dir / "x"));
}

TEST_F(JournalPathsTest, TrashDestinationsLieDirectlyInATrash) {
    const fs::path files = dir / "trash" / "files";
    struct Case {
        fs::path url;
        bool accepted;
    } cases[] = {
        {files / "报告.md", true},
        {files / "sub" / "报告.md", false},
        {dir / "trash" / "报告.md", false},
        {files, false},
        {files / ".." / "files" / "x", false},
        {"/", false},
        {"relative/x", false},
        {library / "x", false},
        {fs::path("/.Trash-" + std::to_string(::getuid() + 1)) / "files" / "x", false},
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(paths.checkTrashDestination(c.url)) << c.url;
        } else {
            try {
                paths.checkTrashDestination(c.url);
                ADD_FAILURE() << c.url;
            } catch (const JournalError& error) {
                EXPECT_EQ(error, JournalError::unsafePath(c.url));
            }
        }
    }
}

}  // namespace
}  // namespace velto::core

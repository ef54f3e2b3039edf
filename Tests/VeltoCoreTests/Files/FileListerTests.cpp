#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Concurrency/ConcurrencyError.hpp"
#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Files/FileLister.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;
using Date = FileLister::Date;

std::vector<std::string> ids(const std::vector<FileEntry>& entries) {
    std::vector<std::string> result;
    for (const FileEntry& entry : entries)
        result.push_back(entry.id());
    return result;
}

void setModified(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

Date at(std::int64_t seconds) {
    return Date(std::chrono::seconds(seconds));
}

template <class F>
LibraryError libraryErrorOf(F&& body) {
    try {
        body();
    } catch (const LibraryError& error) {
        return error;
    }
    ADD_FAILURE() << "no LibraryError was thrown";
    return LibraryError::watchingFailed("/");
}

// A folder with everything the lister must leave out.
void addInvisibles(const fs::path& folder) {
    writeFile(folder / ".velto-id", "id");
    writeFile(folder / ".DS_Store", "x");
    fs::create_directories(folder / ".git");
    writeFile(folder / ".git" / "config", "x");
    writeFile(folder / "target.txt", "t");
    fs::create_symlink(folder / "target.txt", folder / "link-to-file.txt");
    fs::create_directories(folder / "linked-target");
    fs::create_directory_symlink(folder / "linked-target", folder / "link-to-folder");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
}

TEST(FileLister, ListDepthZeroIsEmptyButStillChecksTheRoot) {
    TempDir dir;
    writeFile(dir / "a.txt", "a");
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    EXPECT_TRUE(lister.list(dir.path(), 0).empty());
    const LibraryError missing = libraryErrorOf([&] { lister.list(dir / "missing", 0); });
    EXPECT_EQ(missing.kind(), LibraryError::Kind::rootNotFound);
    EXPECT_EQ(missing.url(), dir / "missing");
    const LibraryError file = libraryErrorOf([&] { lister.list(dir / "a.txt", 1); });
    EXPECT_EQ(file.kind(), LibraryError::Kind::rootNotFound);
    const LibraryError relative = libraryErrorOf([&] { lister.list("relative/folder", 1); });
    EXPECT_EQ(relative.kind(), LibraryError::Kind::rootNotFound);
    EXPECT_EQ(relative.url(), fs::path("relative/folder"));
    // ".." is removed before the root test names the folder.
    const LibraryError dotted = libraryErrorOf([&] { lister.list(dir / "x" / ".." / "gone", 1); });
    EXPECT_EQ(dotted.url(), dir / "gone");
}

TEST(FileLister, ListDepthOneAndTwo) {
    TempDir dir;
    writeFile(dir / "docs" / "inner" / "deep.md", "deep");
    writeFile(dir / "docs" / "note.md", "note");
    writeFile(dir / "page.html", "<!-- velto:interactive -->");
    writeFile(dir / "data.csv", "12345");
    setModified(dir / "data.csv", 1'000'000);
    FileLister lister(std::make_shared<storage::RealFileSystem>());

    const auto one = lister.list(dir.path(), 1);
    ASSERT_EQ(ids(one), (std::vector<std::string>{"docs", "data.csv", "page.html"}));
    EXPECT_TRUE(one[0].isDirectory());
    EXPECT_EQ(one[0].kind(), FileKind::folder);
    EXPECT_FALSE(one[0].children().has_value());
    EXPECT_EQ(one[0].childCount(), 2);
    EXPECT_FALSE(one[0].size().has_value());
    EXPECT_EQ(one[1].size(), 5);
    EXPECT_EQ(one[1].modifiedAt(), at(1'000'000));
    EXPECT_EQ(one[1].kind(), FileKind::text);
    EXPECT_FALSE(one[1].childCount().has_value());
    EXPECT_EQ(one[2].kind(), FileKind::interactiveHTML);
    EXPECT_EQ(one[2].url(), fs::canonical(dir.path()) / "page.html");

    const auto two = lister.list(dir.path(), 2);
    ASSERT_TRUE(two[0].children().has_value());
    const auto& children = *two[0].children();
    ASSERT_EQ(ids(children), (std::vector<std::string>{"docs/inner", "docs/note.md"}));
    EXPECT_EQ(two[0].childCount(), 2);
    EXPECT_EQ(children[0].childCount(), 1);
    EXPECT_FALSE(children[0].children().has_value());
    EXPECT_EQ(children[1].name(), "note.md");
    EXPECT_EQ(children[1].url(), fs::canonical(dir.path()) / "docs" / "note.md");
}

TEST(FileLister, UrlsLieBelowTheResolvedRoot) {
    TempDir dir;
    writeFile(dir / "real" / "a.txt", "a");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    const auto entries = lister.list(dir / "alias", 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].url(), fs::canonical(dir / "real") / "a.txt");
}

TEST(FileLister, HiddenItemsLinksAndSpecialFilesNeverAppear) {
    TempDir dir;
    fs::create_directories(dir / "sub");
    addInvisibles(dir / "sub");
    FileLister lister(std::make_shared<storage::RealFileSystem>());

    const auto listed = lister.list(dir.path(), 2);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(ids(*listed[0].children()),
              (std::vector<std::string>{"sub/linked-target", "sub/target.txt"}));
    EXPECT_EQ(lister.list(dir.path(), 1)[0].childCount(), 2);
    EXPECT_EQ(lister.counts(dir.path()).at("sub"), 2);
    EXPECT_EQ(ids(lister.search("link", dir.path(), 10)),
              (std::vector<std::string>{"sub/linked-target"}));
    EXPECT_EQ(ids(lister.search("git", dir.path(), 10)), std::vector<std::string>{});
    EXPECT_EQ(ids(lister.recent(dir.path(), 10)), (std::vector<std::string>{"sub/target.txt"}));
}

TEST(FileLister, RecognisesBubbleFolders) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool isBubble;
    };
    const std::vector<Case> cases = {
        {"marker", [](const fs::path& f) { writeFile(f / ".velto-id", "x"); }, true},
        {"marker-link",
         [](const fs::path& f) {
             writeFile(f.parent_path().parent_path() / "elsewhere", "x");
             fs::create_symlink(f.parent_path().parent_path() / "elsewhere", f / ".velto-id");
         },
         false},
        {"marker-folder", [](const fs::path& f) { fs::create_directory(f / ".velto-id"); }, false},
        {"bubble-folder", [](const fs::path& f) { fs::create_directory(f / ".bubble"); }, true},
        {"bubble-file", [](const fs::path& f) { writeFile(f / ".bubble", "x"); }, false},
        {"\xF0\x9F\x94\xB4 obj", [](const fs::path& f) { writeFile(f / "_说明.md", "x"); }, true},
        {"obj-without-red", [](const fs::path& f) { writeFile(f / "_说明.md", "x"); }, false},
        {"\xF0\x9F\x94\xB4 empty", [](const fs::path&) {}, false},
        {"plain", [](const fs::path&) {}, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        fs::create_directories(dir / "lib" / c.name);
        c.make(dir / "lib" / c.name);
    }
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    const auto entries = lister.list(dir / "lib", 1);
    ASSERT_EQ(entries.size(), cases.size());
    for (const Case& c : cases) {
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const FileEntry& e) { return e.name() == c.name; });
        ASSERT_NE(found, entries.end()) << c.name;
        EXPECT_EQ(found->isBubble(), c.isBubble) << c.name;
    }
}

TEST(FileLister, FolderFirstFinderOrder) {
    TempDir dir;
    for (const char* name : {"file10", "file2", "alpha", "A.md", "a.md", "Beta"}) {
        writeFile(dir / name, "x");
    }
    fs::create_directories(dir / "Zeta");
    fs::create_directories(dir / "folder9");
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    EXPECT_EQ(ids(lister.list(dir.path(), 1)),
              (std::vector<std::string>{"folder9", "Zeta", "A.md", "a.md", "alpha", "Beta", "file2",
                                        "file10"}));
}

TEST(FileLister, CanonicallyEquivalentNamesStayTwoEntries) {
    TempDir dir;
    const std::string nfc = "caf\xC3\xA9.txt";   // é precomposed
    const std::string nfd = "cafe\xCC\x81.txt";  // e + combining acute
    writeFile(dir / nfc, "1");
    writeFile(dir / nfd, "22");
    fs::create_directories(dir / ("d-" + nfc));
    fs::create_directories(dir / ("d-" + nfd));
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    const auto entries = lister.list(dir.path(), 1);
    ASSERT_EQ(entries.size(), 4u);
    std::vector<std::string> names = ids(entries);
    EXPECT_NE(std::find(names.begin(), names.end(), nfc), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), nfd), names.end());
    EXPECT_EQ(lister.counts(dir.path()).size(), 2u);
    // The query matches either spelling.
    EXPECT_EQ(lister.search("CAF\xC3\x89", dir.path(), 10).size(), 4u);
    EXPECT_EQ(lister.search("cafe", dir.path(), 10).size(), 0u) << "no diacritic folding";
}

TEST(FileLister, NamesThatAreNotUtf8FailTheReadInsteadOfBeingMangled) {
    TempDir dir;
    writeFile(dir / "sub" / "ok.txt", "x");
    const fs::path bad = dir / "sub" / std::string("bad\xFF\xFE.txt");
    writeFile(bad, "x");
    writeFile(dir / "sub" / std::string(".hidden\xFF"), "x");  // hidden: never looked at
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    const LibraryError error = libraryErrorOf([&] { lister.list(dir.path(), 2); });
    EXPECT_EQ(error.kind(), LibraryError::Kind::unreadable);
    EXPECT_EQ(error.url(), fs::canonical(dir / "sub") / bad.filename());
    // Counting the sub-folder at the last level reads it too.
    EXPECT_EQ(libraryErrorOf([&] { lister.list(dir.path(), 1); }).url(), error.url());
    for (auto walk : std::vector<std::function<void()>>{
             [&] { lister.recent(dir.path(), 5); }, [&] { lister.search("ok", dir.path(), 5); },
             [&] { lister.outputs(dir.path(), at(0)); }}) {
        EXPECT_EQ(libraryErrorOf(walk).kind(), LibraryError::Kind::unreadable);
    }
    EXPECT_TRUE(lister.counts(dir.path()).empty());
    ASSERT_TRUE(lister.lastError().has_value());
    EXPECT_EQ(lister.lastError()->url(), error.url());
}

TEST(FileLister, SearchFindsNamesAnywhereBelowIgnoringCase) {
    TempDir dir;
    writeFile(dir / "a" / "b" / "Q3 Report.pdf", "x");
    fs::create_directories(dir / "reports");
    writeFile(dir / "reports" / "summary.txt", "report inside, not in the name");
    writeFile(dir / "REPORT.md", "x");
    writeFile(dir / "other.txt", "x");
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    EXPECT_EQ(ids(lister.search("  report\n", dir.path(), 10)),
              (std::vector<std::string>{"reports", "a/b/Q3 Report.pdf", "REPORT.md"}));
    EXPECT_EQ(ids(lister.search("report", dir.path(), 2)),
              (std::vector<std::string>{"reports", "a/b/Q3 Report.pdf"}));
    EXPECT_TRUE(lister.search("a/b", dir.path(), 10).empty());
    EXPECT_TRUE(lister.search("report", dir.path(), 0).empty());
    EXPECT_TRUE(lister.search(" \t\u3000", dir / "missing", 10).empty());
    EXPECT_EQ(libraryErrorOf([&] { lister.search("x", dir / "missing", 10); }).kind(),
              LibraryError::Kind::rootNotFound);
    EXPECT_TRUE(lister.search("报告", dir.path(), 10).empty());
    writeFile(dir / "季度报告.docx", "x");
    EXPECT_EQ(ids(lister.search("报告", dir.path(), 10)),
              (std::vector<std::string>{"季度报告.docx"}));
}

TEST(FileLister, RecentIsFilesNewestFirstWithNameOrderOnTies) {
    TempDir dir;
    writeFile(dir / "old.txt", "x");
    writeFile(dir / "sub" / "new.txt", "x");
    writeFile(dir / "b.txt", "x");
    writeFile(dir / "a.txt", "x");
    setModified(dir / "old.txt", 100);
    setModified(dir / "sub" / "new.txt", 300);
    setModified(dir / "a.txt", 200);
    setModified(dir / "b.txt", 200);
    setModified(dir / "sub", 900);
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    EXPECT_EQ(ids(lister.recent(dir.path(), 10)),
              (std::vector<std::string>{"sub/new.txt", "a.txt", "b.txt", "old.txt"}));
    EXPECT_EQ(ids(lister.recent(dir.path(), 2)),
              (std::vector<std::string>{"sub/new.txt", "a.txt"}));
    EXPECT_TRUE(lister.recent(dir / "missing", 0).empty());
}

TEST(FileLister, OutputsAreFilesChangedStrictlyAfterTheMoment) {
    TempDir dir;
    writeFile(dir / "before.txt", "x");
    writeFile(dir / "equal.txt", "x");
    writeFile(dir / "sub" / "after.txt", "x");
    setModified(dir / "before.txt", 100);
    setModified(dir / "equal.txt", 200);
    setModified(dir / "sub" / "after.txt", 300);

    // Creation dates are "now", far after these moments, so only a moment after creation
    // tells the modification test apart.
    struct ::statx record {};
    ASSERT_EQ(::statx(AT_FDCWD, (dir / "equal.txt").c_str(), 0, STATX_BTIME, &record), 0);
    const bool hasBirth = (record.stx_mask & STATX_BTIME) != 0;
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    if (hasBirth) {
        const Date now = at(record.stx_btime.tv_sec + 3600);
        EXPECT_TRUE(lister.outputs(dir.path(), now).empty());
        // An old modification date with a new creation date: copied in after the moment.
        EXPECT_EQ(lister.outputs(dir.path(), at(1000)).size(), 3u);
    }
    if (!hasBirth) {
        EXPECT_EQ(ids(lister.outputs(dir.path(), at(200))),
                  (std::vector<std::string>{"sub/after.txt"}));
    }
}

TEST(FileLister, CountsMapsSubFoldersAndRecordsFailures) {
    TempDir dir;
    writeFile(dir / "only.txt", "x");
    FileLister lister(std::make_shared<storage::RealFileSystem>());
    EXPECT_FALSE(lister.lastError().has_value());
    EXPECT_TRUE(lister.counts(dir / "missing").empty());
    ASSERT_TRUE(lister.lastError().has_value());
    EXPECT_EQ(lister.lastError()->kind(), LibraryError::Kind::rootNotFound);
    EXPECT_TRUE(lister.counts(dir.path()).empty());
    EXPECT_FALSE(lister.lastError().has_value());

    writeFile(dir / "one" / "a.txt", "x");
    writeFile(dir / "one" / "b" / "c.txt", "x");
    fs::create_directories(dir / "empty");
    const auto counts = lister.counts(dir.path());
    EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"empty", 0}, {"one", 2}}));
}

TEST(FileLister, UnreadableSubFolderFailsWithItsLocation) {
    TempDir dir;
    writeFile(dir / "open" / "a.txt", "x");
    fs::create_directories(dir / "closed");
    writeFile(dir / "closed" / "b.txt", "x");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "closed").c_str(), 0000), 0);
    const std::string closed = fs::canonical(dir / "closed").native();
    const int status = test::runUnprivileged([&] {
        FileLister lister(std::make_shared<storage::RealFileSystem>());
        if (!lister.counts(dir.path()).empty()) return 10;
        auto error = lister.lastError();
        if (!error || error->kind() != LibraryError::Kind::unreadable) return 11;
        if (error->url().native() != closed) return 12;
        for (int op = 0; op < 3; ++op) {
            try {
                if (op == 0) lister.recent(dir.path(), 5);
                if (op == 1) lister.search("a", dir.path(), 5);
                if (op == 2) lister.outputs(dir.path(), at(0));
                return 20 + op;
            } catch (const LibraryError& e) {
                if (e.kind() != LibraryError::Kind::unreadable) return 30 + op;
            }
        }
        return 0;
    });
    ::chmod((dir / "closed").c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(FileLister, UnreadableHtmlFailsTheListing) {
    TempDir dir;
    writeFile(dir / "page.html", "<html>");
    ASSERT_EQ(::chmod((dir / "page.html").c_str(), 0000), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string page = (fs::canonical(dir.path()) / "page.html").native();
    const int status = test::runUnprivileged([&] {
        FileLister lister(std::make_shared<storage::RealFileSystem>());
        try {
            lister.list(dir.path(), 1);
            return 10;
        } catch (const LibraryError& e) {
            if (e.kind() != LibraryError::Kind::unreadable) return 11;
            if (e.url().native() != page) return 12;
        }
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

// The real file system with one kind of call failing with EIO.
class FailingFileSystem : public storage::RealFileSystem {
public:
    enum class Call { getdents64, statx, read };
    explicit FailingFileSystem(Call call) : call_(call) {}

    ssize_t getdents64(int fd, void* buffer, size_t count) override {
        if (call_ == Call::getdents64) return -EIO;
        return RealFileSystem::getdents64(fd, buffer, count);
    }
    int statx(int dirfd, const char* path, int flags, unsigned mask, struct ::statx* out) override {
        if (call_ == Call::statx) return -EIO;
        return RealFileSystem::statx(dirfd, path, flags, mask, out);
    }
    ssize_t read(int fd, void* buffer, size_t count) override {
        if (call_ == Call::read) return -EIO;
        return RealFileSystem::read(fd, buffer, count);
    }

private:
    Call call_;
};

TEST(FileLister, FailuresOfTheInjectedFileSystemAreUnreadable) {
    TempDir dir;
    writeFile(dir / "page.html", "<html>");
    const fs::path root = fs::canonical(dir.path());
    struct Case {
        FailingFileSystem::Call call;
        fs::path url;  // where the failure is reported
    };
    const Case cases[] = {
        {FailingFileSystem::Call::getdents64, root},
        {FailingFileSystem::Call::statx, root / "page.html"},
        {FailingFileSystem::Call::read, root / "page.html"},
    };
    for (const Case& c : cases) {
        FileLister lister(std::make_shared<FailingFileSystem>(c.call));
        const LibraryError error = libraryErrorOf([&] { lister.list(dir.path(), 1); });
        EXPECT_EQ(error.kind(), LibraryError::Kind::unreadable) << c.url;
        EXPECT_EQ(error.url(), c.url);
        try {
            std::rethrow_exception(error.underlying());
        } catch (const base::FileError& cause) {
            EXPECT_EQ(cause.posixError(), EIO) << c.url;
        } catch (...) {
            ADD_FAILURE() << "the cause is not the file error " << c.url;
        }
    }
    FileLister lister(std::make_shared<FailingFileSystem>(FailingFileSystem::Call::getdents64));
    EXPECT_TRUE(lister.counts(dir.path()).empty());
    ASSERT_TRUE(lister.lastError().has_value());
    EXPECT_EQ(lister.lastError()->kind(), LibraryError::Kind::unreadable);
    for (auto walk : std::vector<std::function<void()>>{
             [&] { lister.recent(dir.path(), 5); }, [&] { lister.search("page", dir.path(), 5); },
             [&] { lister.outputs(dir.path(), at(0)); }}) {
        EXPECT_EQ(libraryErrorOf(walk).kind(), LibraryError::Kind::unreadable);
    }
}

}  // namespace
}  // namespace velto::core

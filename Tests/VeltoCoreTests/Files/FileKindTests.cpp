#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Files/FileKind.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

void PrintTo(FileKind kind, std::ostream* out) {
    *out << kind.rawValue();
}

namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

const std::string kComment = "<!-- velto:interactive -->";
const std::string kAttribute = "data-velto-interactive";

TEST(FileKind, RawValuesRoundTripInDeclarationOrder) {
    const char* names[] = {"folder", "markdown", "html",  "interactiveHTML", "pdf",
                           "image",  "video",    "audio", "office",          "text",
                           "code",   "archive",  "other"};
    ASSERT_EQ(std::size(names), FileKind::caseCount);
    for (std::size_t i = 0; i < FileKind::caseCount; ++i) {
        const FileKind kind(static_cast<FileKind::Value>(i));
        EXPECT_EQ(kind.rawValue(), names[i]);
        const auto back = FileKind::fromRawValue(names[i]);
        ASSERT_TRUE(back.has_value()) << names[i];
        EXPECT_EQ(*back, kind);
        EXPECT_EQ(kind.isInteractiveHTML(), kind == FileKind::interactiveHTML);
    }
    for (const char* unknown : {"", "Folder", "HTML", "interactivehtml", "unknown", "other "}) {
        EXPECT_FALSE(FileKind::fromRawValue(unknown).has_value()) << unknown;
    }
}

TEST(FileKind, KindByExtension) {
    struct Case {
        const char* path;
        FileKind expected;
    };
    const Case cases[] = {
        {"report.html", FileKind::html},
        {"Report.HTML", FileKind::html},
        {"/a/b/page.XHTML", FileKind::html},
        {"archive.tar.gz", FileKind::archive},
        {"notes.docx.bak", FileKind::other},
        {"README", FileKind::other},
        {".hidden", FileKind::other},
        {".md", FileKind::other},
        {"trailing.", FileKind::other},
        {"dir.md/file", FileKind::other},
        {"notes.MarkDown", FileKind::markdown},
        {"x.mkd", FileKind::markdown},
        {"page.vli", FileKind::interactiveHTML},
        {"paper.pdf", FileKind::pdf},
        {"photo.JPEG", FileKind::image},
        {"shot.raw", FileKind::image},
        {"clip.webm", FileKind::video},
        {"song.opus", FileKind::audio},
        {"deck.key", FileKind::office},
        {"sheet.numbers", FileKind::office},
        {"data.tsv", FileKind::text},
        {"main.swift", FileKind::code},
        {"a.m", FileKind::code},
        {"nb.ipynb", FileKind::code},
        {"config.json", FileKind::code},
        {"disk.dmg", FileKind::archive},
        {"thing.bubble", FileKind::archive},
        {"a.7z", FileKind::archive},
        {"movie.mp4x", FileKind::other},
        {"folder.png/", FileKind::image},
        {"", FileKind::other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileKind::extensionKind(fs::path(c.path)), c.expected) << c.path;
    }
}

class FileKindOnDisk : public ::testing::Test {
protected:
    TempDir dir;
    storage::RealFileSystem fileSystem;
};

TEST_F(FileKindOnDisk, MarkersCountOnlyWhollyInsideTheFirst2048Bytes) {
    struct Case {
        const char* label;
        std::string contents;
        FileKind expected;
    };
    const std::size_t window = FileKind::markerWindow;
    const Case cases[] = {
        {"empty", "", FileKind::html},
        {"plain page", "<html><body>hello</body></html>", FileKind::html},
        {"comment first", kComment + "\n<html>", FileKind::interactiveHTML},
        {"attribute mid-line", "<div class=x " + kAttribute + "=1>", FileKind::interactiveHTML},
        {"comment ends at 2048", std::string(window - kComment.size(), ' ') + kComment,
         FileKind::interactiveHTML},
        {"comment crosses 2048", std::string(window - kComment.size() + 1, ' ') + kComment,
         FileKind::html},
        {"attribute crosses 2048", std::string(window - 5, 'x') + kAttribute, FileKind::html},
        {"marker after 2048", std::string(window, 'x') + kComment, FileKind::html},
        {"marker in other case", "<!-- VELTO:INTERACTIVE -->", FileKind::html},
        {"marker of a longer file", kAttribute + std::string(100000, 'y'),
         FileKind::interactiveHTML},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path file = dir / ("page" + std::to_string(n++) + ".html");
        writeFile(file, c.contents);
        EXPECT_EQ(FileKind::read(fileSystem, file, false), c.expected) << c.label;
        EXPECT_EQ(FileKind(fileSystem, file), c.expected) << c.label;
    }
}

TEST_F(FileKindOnDisk, ReadTrustsTheCallersFolderFlag) {
    writeFile(dir / "page.html", kComment);
    EXPECT_EQ(FileKind::read(fileSystem, dir / "page.html", true), FileKind::folder);
    // Only HTML is opened: a missing file of any other kind is classified without error.
    EXPECT_EQ(FileKind::read(fileSystem, dir / "missing.pdf", false), FileKind::pdf);
    EXPECT_EQ(FileKind::read(fileSystem, dir / "missing.vli", false), FileKind::interactiveHTML);
    EXPECT_EQ(FileKind::read(fileSystem, dir / "missing", false), FileKind::other);
}

TEST_F(FileKindOnDisk, ReadReportsAnHtmlFileThatCannotBeOpened) {
    try {
        (void)FileKind::read(fileSystem, dir / "missing.html", false);
        FAIL() << "expected a file error";
    } catch (const base::FileError& error) {
        EXPECT_EQ(error.code(), base::FileErrorCode::readNoSuchFile);
        EXPECT_EQ(error.posixError(), ENOENT);
    }
    // A link at the end of the path is not followed.
    writeFile(dir / "target.html", kComment);
    fs::create_symlink(dir / "target.html", dir / "link.html");
    try {
        (void)FileKind::read(fileSystem, dir / "link.html", false);
        FAIL() << "expected a file error";
    } catch (const base::FileError& error) {
        EXPECT_EQ(error.posixError(), ELOOP);
    }
}

TEST_F(FileKindOnDisk, NonRegularHtmlItemsAreNeverRead) {
    // Reading a FIFO with no writer would block or steal data meant for someone else.
    const fs::path fifo = dir / "pipe.html";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(FileKind::read(fileSystem, fifo, false), FileKind::html);
    EXPECT_EQ(FileKind(fileSystem, fifo), FileKind::html);
}

TEST_F(FileKindOnDisk, ReadRelativeToAFolderDescriptor) {
    writeFile(dir / "a.html", "<p " + kAttribute + ">");
    writeFile(dir / "b.htm", "<p>");
    fs::create_symlink(dir / "a.html", dir / "c.html");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(FileKind::read(fileSystem, folder, "a.html", false), FileKind::interactiveHTML);
    EXPECT_EQ(FileKind::read(fileSystem, folder, "b.htm", false), FileKind::html);
    EXPECT_EQ(FileKind::read(fileSystem, folder, "sub", true), FileKind::folder);
    EXPECT_THROW((void)FileKind::read(fileSystem, folder, "c.html", false), base::FileError);
    ::close(folder);
}

// The real file system with reads failing with EIO.
class FailingReads : public storage::RealFileSystem {
public:
    ssize_t read(int, void*, size_t) override { return -EIO; }
};

TEST_F(FileKindOnDisk, AFailedReadIsReportedNotTakenForAPlainPage) {
    writeFile(dir / "page.html", kComment);
    FailingReads failing;
    try {
        (void)FileKind::read(failing, dir / "page.html", false);
        FAIL() << "expected a file error";
    } catch (const base::FileError& error) {
        EXPECT_EQ(error.posixError(), EIO);
    }
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_THROW((void)FileKind::read(failing, folder, "page.html", false), base::FileError);
    ::close(folder);
    // Only the path form, which never fails, falls back to the extension.
    EXPECT_EQ(FileKind(failing, dir / "page.html"), FileKind::html);
    EXPECT_EQ(FileKind(fileSystem, dir / "page.html"), FileKind::interactiveHTML);
}

TEST_F(FileKindOnDisk, KindOfAnyPath) {
    fs::create_directory(dir / "photos.png");
    fs::create_directory(dir / "plain");
    fs::create_directory(dir / "target");
    fs::create_directory_symlink(dir / "target", dir / "Docs");
    writeFile(dir / "interactive.html", kComment);
    fs::create_symlink(dir / "interactive.html", dir / "page.html");
    writeFile(dir / "real.HTM", kComment);
    writeFile(dir / "empty.vli", "");

    struct Case {
        fs::path path;
        FileKind expected;
    };
    const Case cases[] = {
        {dir / "photos.png", FileKind::folder},
        {dir / "plain", FileKind::folder},
        {dir / "Docs", FileKind::other},
        {dir / "page.html", FileKind::html},
        {dir / "interactive.html", FileKind::interactiveHTML},
        {dir / "real.HTM", FileKind::interactiveHTML},
        {dir / "empty.vli", FileKind::interactiveHTML},
        {dir / "missing.pdf", FileKind::pdf},
        {dir / "missing.html", FileKind::html},
        {fs::path((dir / "missing").native() + "/"), FileKind::folder},
        {fs::path((dir / "missing.pdf").native() + "/"), FileKind::folder},
        {fs::path(""), FileKind::other},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileKind(fileSystem, c.path), c.expected) << c.path;
    }
}

TEST_F(FileKindOnDisk, UnreadableHtmlFallsBackToItsExtension) {
    const fs::path page = dir / "secret.html";
    const fs::path vli = dir / "secret.vli";
    writeFile(page, kComment);
    writeFile(vli, "");
    ::chmod(page.c_str(), 0600);
    ::chmod(vli.c_str(), 0000);
    const int status = test::runUnprivileged([&] {
        if (FileKind(fileSystem, page) != FileKind::html) return 1;
        if (FileKind(fileSystem, vli) != FileKind::interactiveHTML) return 2;
        try {
            (void)FileKind::read(fileSystem, page, false);
            return 3;
        } catch (const base::FileError& error) {
            return error.code() == base::FileErrorCode::readNoPermission ? 0 : 4;
        }
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::core

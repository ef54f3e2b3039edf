// `velto --dump-library` as a user runs it: the real program, its data folders in a temporary
// folder, on a library of a few thousand files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Support/HeldFileLock.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"

namespace {

namespace fs = std::filesystem;
using velto::test::runProcess;
using velto::test::writeFile;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

class LibraryDumpTest : public ::testing::Test {
protected:
    LibraryDumpTest() { fs::create_directories(home); }

    void bubble(const fs::path& folder, const std::string& uuid) {
        writeFile(folder / ".velto-id", uuid + "\n");
    }

    // Every variable that moves the program's folders points into the temporary folder;
    // `extra` ("NAME=value") comes last and wins. They are set here, for the child to
    // inherit: an entry added to the child's environment would come after the inherited one.
    velto::test::ProcessResult dump(std::vector<std::string> arguments,
                                    const std::vector<std::string>& extra = {}) {
        arguments.insert(arguments.begin(), VELTO_BINARY);
        std::vector<std::string> environment{
            "HOME=" + home.native(),
            "VELTO_SUPPORT_ROOT=" + (dir / "support").native(),
            "XDG_DATA_HOME=" + (dir / "data").native(),
            "XDG_CONFIG_HOME=" + (dir / "config").native(),
            "XDG_CACHE_HOME=" + (dir / "cache").native(),
            "VELTO_STORE=",
            "VELTO_LIBRARY=",
            "VELTO_SETTINGS=",
            "VELTO_JOURNAL_SYNC=0",
        };
        environment.insert(environment.end(), extra.begin(), extra.end());
        std::vector<std::unique_ptr<velto::test::ScopedEnv>> set;
        for (const std::string& entry : environment) {
            const std::size_t equals = entry.find('=');
            set.push_back(std::make_unique<velto::test::ScopedEnv>(entry.substr(0, equals),
                                                                   entry.substr(equals + 1)));
        }
        return runProcess(arguments);
    }

    // The library's journal lock in the package of the support folder.
    fs::path journalLock(const fs::path& library) const {
        const velto::core::StoreLayout layout{dir / "support" / "Velto Data.veltodata" / "bubbles"};
        return layout.journal(
                   velto::storage::LibraryRoot::resolve(*velto::test::realFileSystem(), library)) /
               ".lock";
    }

    // The package folder of the data folders the dump is given.
    velto::core::StoreLayout layout() const {
        return velto::core::StoreLayout{dir / "support" / "Velto Data.veltodata" / "bubbles"};
    }

    // Alpha holds Beta, which holds Gamma; Delta beside them; thousands of plain files; a
    // folder whose marker is a symbolic link (no marker at all); and, once the data folders
    // exist, Delta's settings damaged.
    fs::path bigLibrary() {
        const fs::path lib = dir / "Library";
        bubble(lib / "Alpha", "7f1c0e52-2b43-4f0c-9d3e-3f3b0b6b9a01");
        bubble(lib / "Alpha" / "Beta", "7f1c0e52-2b43-4f0c-9d3e-3f3b0b6b9a02");
        bubble(lib / "Alpha" / "Beta" / "Gamma", "7F1C0E52-2B43-4F0C-9D3E-3F3B0B6B9A03");
        bubble(lib / "Delta", kDelta);
        for (int folder = 0; folder < 30; ++folder) {
            const fs::path into = (folder % 2 ? lib / "Alpha" : lib / "Delta") / "notes" /
                                  ("part" + std::to_string(folder));
            for (int file = 0; file < 100; ++file)
                writeFile(into / ("note" + std::to_string(file) + ".md"), "text");
        }
        fs::create_directories(lib / "Linked");
        fs::create_symlink(lib / "Alpha" / ".velto-id", lib / "Linked" / ".velto-id");
        // The first run prepares the data folders, as an application already running has.
        EXPECT_EQ(dump({"--dump-library", lib.native()}).status, 0);
        writeFile(deltaMeta(), "{ not json");
        return lib;
    }

    fs::path deltaMeta() const { return layout().meta(*velto::base::Uuid::parse(kDelta)); }

    // The tree in its order, the summary, and one warning: Delta's damaged settings.
    void expectBigLibrary(const velto::test::ProcessResult& result) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> out = lines(result.out);
        ASSERT_EQ(out.size(), 6u) << result.out;
        EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 4),
                  (std::vector<std::string>{"Alpha [bubble]", "  Beta [bubble]",
                                            "    Gamma [bubble]", "Delta [bubble]"}));
        EXPECT_TRUE(std::regex_match(
            out[4], std::regex("根数：2 · Bubble 数：4 · 用时：[0-9]+(\\.[0-9]+)? seconds")))
            << out[4];
        EXPECT_TRUE(out[5].starts_with("告警：" + deltaMeta().native() + "：")) << out[5];
    }

    static constexpr const char* kDelta = "7f1c0e52-2b43-4f0c-9d3e-3f3b0b6b9a04";

    velto::test::TempDir tempDir;
    fs::path dir = tempDir.path();
    fs::path home = dir / "home";
};

TEST_F(LibraryDumpTest, PrintsTheTreeTheSummaryAndTheWarnings) {
    const fs::path lib = bigLibrary();
    expectBigLibrary(dump({"--dump-library", lib.native()}));
}

// Another Velto holds the library's journal: the dump only reads, and still answers.
TEST_F(LibraryDumpTest, ASecondProcessHoldingTheJournalLockStillGetsTheDump) {
    const fs::path lib = bigLibrary();
    const velto::test::HeldFileLock other(journalLock(lib));
    ASSERT_TRUE(other.locked());
    expectBigLibrary(dump({"--dump-library", lib.native()}));
}

// A marker that cannot be taken for an identity ends the read: no tree is printed that would
// lack that Bubble. A FIFO in the marker's place is never opened for reading.
TEST_F(LibraryDumpTest, ADamagedMarkerEndsTheReadWithOneLineOnStandardError) {
    const fs::path lib = bigLibrary();
    for (const char* kind : {"garbage", "fifo"}) {
        SCOPED_TRACE(kind);
        const fs::path marker = lib / "Damaged" / ".velto-id";
        fs::remove_all(lib / "Damaged");
        fs::create_directories(lib / "Damaged");
        if (kind == std::string("garbage")) {
            writeFile(marker, "not an identity\n");
        } else {
            ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0);
        }
        const auto result = dump({"--dump-library", lib.native()});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "读取 Bubble 库失败：这个 Bubble 的身份标记已损坏，请重新扫描\n");
    }
}

TEST_F(LibraryDumpTest, AnEmptyLibraryPrintsOnlyTheSummary) {
    fs::create_directories(dir / "Empty");
    const auto result = dump({"--dump-library", (dir / "Empty").native(), "--scene"});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> out = lines(result.out);
    ASSERT_EQ(out.size(), 1u) << result.out;
    EXPECT_TRUE(out[0].starts_with("根数：0 · Bubble 数：0 · 用时：")) << out[0];
}

TEST_F(LibraryDumpTest, AFolderThatCannotBeReadFailsWithOneLineOnStandardError) {
    const fs::path missing = dir / "missing";
    const auto result = dump({"--dump-library", missing.native()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "读取 Bubble 库失败：库根不存在或不是文件夹：" + missing.native() + "\n");
}

// Without a path the dump reads the library the application would open; a path given with
// "~" is the home folder's.
TEST_F(LibraryDumpTest, TheLibraryComesFromThePathTheEnvironmentOrTheSettings) {
    // Each library's one Bubble is named after its folder, so the line tells which was read.
    for (const char* name : {"Given", "Variable", "Configured", "本地/Velto/测试库"})
        bubble(home / name / fs::path(name).filename(), "7f1c0e52-2b43-4f0c-9d3e-3f3b0b6b9a10");
    writeFile(dir / "settings.json", R"({"libraryPath":"~/Configured"})");

    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        std::string line;
    };
    const std::vector<Case> cases{
        {{"--dump-library", "~/Given"}, {}, "Given [bubble]"},
        {{"--dump-library"},
         {"VELTO_LIBRARY=~/Variable", "VELTO_SETTINGS=" + (dir / "settings.json").native()},
         "Variable [bubble]"},
        {{"--dump-library"},
         {"VELTO_SETTINGS=" + (dir / "settings.json").native()},
         "Configured [bubble]"},
        {{"--dump-library"}, {}, "测试库 [bubble]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto result = dump(c.arguments, c.environment);
        EXPECT_EQ(result.status, 0) << result.err;
        const std::vector<std::string> out = lines(result.out);
        ASSERT_EQ(out.size(), 2u) << result.out;
        EXPECT_EQ(out[0], c.line);
    }
}

}  // namespace

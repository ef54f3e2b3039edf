#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Settings/TestInstancePreferences.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Frame = TestInstancePreferences::Frame;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::shared_ptr<storage::FileSystem> realFileSystem() {
    return std::make_shared<storage::RealFileSystem>();
}

bool isCorrupt(const std::function<void()>& body) {
    try {
        body();
    } catch (const base::FileError& error) {
        return error.code() == base::FileErrorCode::readCorruptFile;
    }
    return false;
}

TEST(TestInstancePreferences, FrameValidation) {
    const std::vector<std::string> valid = {
        "0 0 800 600 0 0 1440 900",
        "10 20 800 600 0 0 1440 900 ",
        "-100 -50.5 800 600 -1440 0 1440 875",
        "\n 1e2\t2  3.5 4 5 6 7 8\u3000",
        "0 0 1 1 0 0 1 1",
    };
    for (const std::string& text : valid) {
        EXPECT_EQ(Frame(text).value(), text) << text;
    }
    const std::vector<std::string> invalid = {
        "0 0 800 600 0 0 1440",       "0 0 800 600 0 0 1440 900 1",  "0 0 0 600 0 0 1440 900",
        "0 0 800 600 0 0 1440 0",     "0 0 -800 600 0 0 1440 900",   "0 0 800 nan 0 0 1440 900",
        "0 0 800 600 inf 0 1440 900", "12px 0 800 600 0 0 1440 900", "",
        "0,0 800 600 0 0 1440 900",
    };
    for (const std::string& text : invalid) {
        EXPECT_TRUE(isCorrupt([&] { Frame frame(text); })) << text;
    }
}

TEST(TestInstancePreferences, SaveAndLoad) {
    TempDir dir;
    const fs::path url = dir / "new" / "folder" / "frame.json";
    TestInstancePreferences store(realFileSystem(), url);
    EXPECT_FALSE(store.load().has_value());
    const Frame frame("10 20 800 600 0 0 1440 900 ");
    store.save(frame);
    EXPECT_EQ(readFile(url), R"({"value":"10 20 800 600 0 0 1440 900 "})");
    EXPECT_EQ(store.load(), frame);
    EXPECT_EQ(TestInstancePreferences(realFileSystem(), url).load(), frame);
    for (const auto& item : fs::directory_iterator(url.parent_path())) {
        EXPECT_EQ(item.path().filename(), "frame.json") << "no auxiliary file stays behind";
    }
}

TEST(TestInstancePreferences, DamagedFilesFailAndStayUntouched) {
    TempDir dir;
    const std::vector<std::string> damaged = {
        R"({"value":"1 2 3"})",
        R"({"value":12})",
        R"({"other":"0 0 800 600 0 0 1440 900"})",
        R"(["0 0 800 600 0 0 1440 900"])",
        "not json",
        "",
    };
    for (const std::string& text : damaged) {
        writeFile(dir / "frame.json", text);
        TestInstancePreferences store(realFileSystem(), dir / "frame.json");
        EXPECT_TRUE(isCorrupt([&] { store.load(); })) << text;
        EXPECT_EQ(readFile(dir / "frame.json"), text);
    }
    writeFile(dir / "frame.json", R"({"value":"0 0 800 600 0 0 1440 900","extra":1})");
    EXPECT_EQ(TestInstancePreferences(realFileSystem(), dir / "frame.json").load()->value(),
              "0 0 800 600 0 0 1440 900");
}

TEST(TestInstancePreferences, LinksOnThePathAreRefusedBeforeTouchingTheFile) {
    TempDir dir;
    fs::create_directories(dir / "real");
    writeFile(dir / "real" / "frame.json", R"({"value":"0 0 800 600 0 0 1440 900"})");
    fs::create_directory_symlink(dir / "real", dir / "link");
    TestInstancePreferences store(realFileSystem(), dir / "link" / "frame.json");
    EXPECT_THROW(store.load(), JournalError);
    EXPECT_THROW(store.save(Frame("1 1 1 1 1 1 1 1")), JournalError);
    EXPECT_EQ(readFile(dir / "real" / "frame.json"), R"({"value":"0 0 800 600 0 0 1440 900"})");
}

// The real file system with reads failing with EIO.
class FailingReads : public storage::RealFileSystem {
public:
    ssize_t read(int, void*, size_t) override { return -EIO; }
};

TEST(TestInstancePreferences, AFailedReadFailsTheLoad) {
    TempDir dir;
    writeFile(dir / "frame.json", R"({"value":"0 0 800 600 0 0 1440 900"})");
    TestInstancePreferences store(std::make_shared<FailingReads>(), dir / "frame.json");
    try {
        store.load();
        FAIL() << "expected a file error";
    } catch (const base::FileError& error) {
        EXPECT_EQ(error.posixError(), EIO);
    }
}

TEST(TestInstancePreferences, OversizedFilesAreCorrupt) {
    TempDir dir;
    const std::string frame = R"({"value":"0 0 800 600 0 0 1440 900"})";
    writeFile(dir / "frame.json", frame + std::string(64 * 1024 - frame.size(), ' '));
    TestInstancePreferences store(realFileSystem(), dir / "frame.json");
    EXPECT_EQ(store.load()->value(), "0 0 800 600 0 0 1440 900") << "exactly at the limit";
    writeFile(dir / "frame.json", frame + std::string(64 * 1024 - frame.size() + 1, ' '));
    EXPECT_TRUE(isCorrupt([&] { store.load(); }));
}

}  // namespace
}  // namespace velto::core

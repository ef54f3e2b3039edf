#include "VeltoCore/Journal/Plan/StepContent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PlanFixture.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using storage::RelativePath;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

TEST(StepContent, IsDigest) {
    EXPECT_TRUE(StepContent::isDigest(kEmptyDigest));
    EXPECT_FALSE(StepContent::isDigest(""));
    EXPECT_FALSE(StepContent::isDigest(kEmptyDigest.substr(1)));
    EXPECT_FALSE(StepContent::isDigest(kEmptyDigest + "0"));
    std::string upper = kEmptyDigest;
    upper[0] = 'E';
    EXPECT_FALSE(StepContent::isDigest(upper));
    EXPECT_FALSE(StepContent::isDigest(" " + kEmptyDigest.substr(1)));
    std::string nonAscii = kEmptyDigest.substr(0, 62) + "\xC3\xA9";
    EXPECT_FALSE(StepContent::isDigest(nonAscii));
}

TEST(StepContent, MakesInlineContentUpTo64KiBAndReferencesAbove) {
    test::TempDir dir;
    StoredPath where = StoredPath::library(RelativePath("f"));
    struct Case {
        std::size_t size;
        bool inlined;
    };
    for (Case c : {Case{0, true}, Case{1, true}, Case{65536, true}, Case{65537, false},
                   Case{3 * 65536 + 5, false}}) {
        fs::path file = dir / ("f" + std::to_string(c.size));
        std::string bytes = patterned(c.size);
        test::writeFile(file, bytes);
        StepContent content = StepContent::make(realFiles(), file, where);
        EXPECT_EQ(content.sha256, storage::ContentHash::sha256(bytes)) << c.size;
        EXPECT_FALSE(content.blob);
        if (c.inlined) {
            ASSERT_TRUE(content.bytes) << c.size;
            EXPECT_EQ(std::string(content.bytes->begin(), content.bytes->end()), bytes);
            EXPECT_FALSE(content.file);
        } else {
            EXPECT_FALSE(content.bytes) << c.size;
            ASSERT_TRUE(content.file);
            EXPECT_EQ(content.file->path, where);
            EXPECT_EQ(content.file->count, static_cast<std::int64_t>(c.size));
        }
    }
    EXPECT_EQ(StepContent::make(realFiles(), dir / "f0", where).sha256, kEmptyDigest);
}

TEST(StepContent, RefusesWhatIsNoRegularFile) {
    test::TempDir dir;
    test::writeFile(dir / "real/file", "x");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    fs::create_symlink(dir / "real/file", dir / "real/link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    StoredPath where = StoredPath::library();

    struct Case {
        fs::path file;
        JournalError expected;
    };
    const Case cases[] = {
        {dir / "missing", JournalError::conflict(dir / "missing")},
        {dir / "real/file/below", JournalError::conflict(dir / "real/file/below")},
        {dir / "real", JournalError::conflict(dir / "real")},
        {dir / "fifo", JournalError::conflict(dir / "fifo")},  // never blocks
        {dir / "real/link", JournalError::conflict(dir / "real/link")},
        {dir / "linked/file", JournalError::unsafePath(dir / "linked")},
    };
    for (const Case& c : cases) {
        try {
            StepContent::make(realFiles(), c.file, where);
            ADD_FAILURE() << c.file;
        } catch (const JournalError& error) {
            EXPECT_EQ(error, c.expected) << c.file << ": " << error.what();
        }
    }
}

TEST(StepContent, AFileShorterThanItsSizeIsAConflict) {
    // Kernel attribute files report a size of one page but hold a few bytes: the read ends
    // before the size taken at opening, as when a file shrinks while it is read.
    const fs::path file = "/sys/kernel/uevent_seqnum";
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 64) {
        GTEST_SKIP() << "no kernel attribute file to read";
    }
    try {
        StepContent::make(realFiles(), file, StoredPath::library());
        ADD_FAILURE();
    } catch (const JournalError& error) {
        EXPECT_EQ(error, JournalError::conflict(file));
    }
}

TEST(StepContent, AnUnreadableFileIsAnIoError) {
    test::TempDir dir;
    test::writeFile(dir / "secret", "x");
    ::chmod((dir / "secret").c_str(), 0000);
    fs::path file = dir / "secret";
    ::chmod(dir.path().c_str(), 0755);
    int status = test::runUnprivileged([&] {
        try {
            StepContent::make(realFiles(), file, StoredPath::library());
        } catch (const JournalError& error) {
            return error == JournalError::io(file, EACCES) ? 0 : 2;
        } catch (...) {
            return 3;
        }
        return 1;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(StepContent, JsonFormIsSparse) {
    StepContent digestOnly = StepContent::digest(kEmptyDigest);
    EXPECT_EQ(PlanJson::encode(digestOnly), "{\"sha256\":\"" + kEmptyDigest + "\"}");

    StepContent inlined = StepContent::inlineBytes({'h', 'i', '/', 0xFF});
    EXPECT_EQ(PlanJson::encode(inlined),
              "{\"bytes\":\"aGkv\\/w==\",\"sha256\":\"" + inlined.sha256 + "\"}");
    EXPECT_EQ(PlanJson::decode<StepContent>(PlanJson::encode(inlined)), inlined);

    StepContent blob = StepContent::digest(kEmptyDigest);
    blob.blob = kEmptyDigest;
    EXPECT_EQ(PlanJson::decode<StepContent>(PlanJson::encode(blob)), blob);

    StepContent reference = StepContent::digest(kEmptyDigest);
    reference.file = StepContent::File{StoredPath::library(RelativePath("a/b")), 70000};
    EXPECT_EQ(PlanJson::encode(reference),
              "{\"file\":{\"count\":70000,\"path\":{\"base\":{\"library\":{}},\"relative\":"
              "\"a\\/b\"}},\"sha256\":\"" +
                  kEmptyDigest + "\"}");
    EXPECT_EQ(PlanJson::decode<StepContent>(PlanJson::encode(reference)), reference);

    // Null means absent; unknown keys are dropped; no further checks while reading.
    StepContent read = PlanJson::decode<StepContent>(
        R"({"sha256":"ABC","bytes":null,"blob":null,"file":null,"other":1})");
    EXPECT_EQ(read, StepContent::digest("ABC"));
    EXPECT_NE(std::hash<StepContent>{}(inlined), std::hash<StepContent>{}(digestOnly));

    const char* bad[] = {
        R"({})",
        R"({"sha256":null})",
        R"({"sha256":1})",
        R"({"sha256":"a","bytes":"not base64!"})",
        R"({"sha256":"a","bytes":"aGk"})",
        R"({"sha256":"a","file":{"path":{"base":{"library":{}},"relative":""}}})",
        R"({"sha256":"a","file":{"count":1}})",
        R"({"sha256":"a","file":{"count":"1","path":{"base":{"library":{}},"relative":""}}})",
    };
    for (const char* json : bad)
        EXPECT_THROW(PlanJson::decode<StepContent>(json), DecodingError) << json;
}

}  // namespace
}  // namespace velto::core

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/LibraryRoot.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

TEST(BubbleMeta, EmptyObjectReadsAsEmptyAndWritesFourMembers) {
    BubbleMeta meta = BubbleMeta::decode("{}");
    EXPECT_EQ(meta, BubbleMeta::empty());
    EXPECT_EQ(meta.encoded(),
              "{\n"
              "  \"demo\" : false,\n"
              "  \"hidden\" : false,\n"
              "  \"input\" : null,\n"
              "  \"order\" : []\n"
              "}\n");
}

TEST(BubbleMeta, WritesEveryFieldSortedPrettyWithEscapedSlashes) {
    BubbleMeta meta;
    meta.icon = "folder/star";
    meta.color = "#FF0000";
    meta.input = InputPlan("要处理的文件", "需要原文", true, "拖进来");
    meta.trigger = "每天 9 点";
    meta.hidden = true;
    meta.order = {"b", "a"};
    meta.interactive = "交互页/index.vli";
    meta.kind = "sample";
    meta.demo = true;
    meta.expanded = false;
    meta.extra.emplace("zeta", JSONValue::decode("[1,{\"k\":null}]"));
    meta.extra.emplace("builtin", JSONValue::string("history"));
    EXPECT_EQ(meta.encoded(),
              "{\n"
              "  \"builtin\" : \"history\",\n"
              "  \"color\" : \"#FF0000\",\n"
              "  \"demo\" : true,\n"
              "  \"expanded\" : false,\n"
              "  \"hidden\" : true,\n"
              "  \"icon\" : \"folder\\/star\",\n"
              "  \"input\" : {\n"
              "    \"files\" : true,\n"
              "    \"text\" : \"拖进来\",\n"
              "    \"what\" : \"要处理的文件\",\n"
              "    \"why\" : \"需要原文\"\n"
              "  },\n"
              "  \"interactive\" : \"交互页\\/index.vli\",\n"
              "  \"kind\" : \"sample\",\n"
              "  \"order\" : [\n"
              "    \"b\",\n"
              "    \"a\"\n"
              "  ],\n"
              "  \"trigger\" : \"每天 9 点\",\n"
              "  \"zeta\" : [\n"
              "    1,\n"
              "    {\n"
              "      \"k\" : null\n"
              "    }\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(BubbleMeta::decode(meta.encoded()), meta);
}

TEST(BubbleMeta, OptionalMembersKeepTheirPresence) {
    BubbleMeta withNullInput = BubbleMeta::decode(R"({"input":null,"expanded":false})");
    EXPECT_FALSE(withNullInput.input.has_value());
    EXPECT_EQ(withNullInput.expanded, false);
    std::string text = withNullInput.encoded();
    EXPECT_NE(text.find("\"input\" : null"), std::string::npos);
    EXPECT_NE(text.find("\"expanded\" : false"), std::string::npos);

    BubbleMeta plain = BubbleMeta::decode(R"({"hidden":null,"order":null})");
    EXPECT_EQ(plain, BubbleMeta::empty());
    EXPECT_EQ(plain.encoded().find("expanded"), std::string::npos);
}

TEST(BubbleMeta, WrongTypedRecognisedMembersFailTheWholeRead) {
    const char* cases[] = {
        R"({"hidden":"yes"})",
        R"({"order":[1,2]})",
        R"({"order":"a"})",
        R"({"input":{"why":"x"}})",
        R"({"input":{"what":3}})",
        R"({"input":{"what":"x","files":"no"}})",
        R"({"input":"x"})",
        R"({"icon":5})",
        R"({"expanded":1})",
        R"({"demo":0})",
        R"([])",
        R"({"hidden":)",
    };
    for (const char* text : cases) {
        EXPECT_THROW(BubbleMeta::decode(text), base::JsonError) << text;
    }
}

TEST(BubbleMeta, UnknownMembersComeBackUnchanged) {
    const std::string text =
        R"({"nested":{"a":[1,{"b":null}],"c":"x/y"},"list":[true,false],"fraction":0.1,)"
        R"("big":123456789012345678901234567890123456789012,"nothing":null,"sessionID":"ab"})";
    BubbleMeta meta = BubbleMeta::decode(text);
    ASSERT_EQ(meta.extra.size(), 6u);
    BubbleMeta again = BubbleMeta::decode(meta.encoded());
    EXPECT_EQ(again, meta);
    JSONValue original = JSONValue::decode(text);
    for (const auto& member : original.node().asObject()) {
        auto it = again.extra.find(member.key);
        ASSERT_NE(it, again.extra.end()) << member.key;
        EXPECT_EQ(it->second.text(), JSONValue(member.value).text()) << member.key;
    }
}

TEST(BubbleMeta, RetiredAndRecognisedKeysNeverComeFromExtra) {
    BubbleMeta meta = BubbleMeta::decode(R"({"refs":["a","b"],"icon":"i","other":1})");
    EXPECT_EQ(meta.extra.size(), 1u);
    EXPECT_EQ(meta.extra.count("refs"), 0u);
    EXPECT_EQ(meta.encoded().find("refs"), std::string::npos);

    meta.extra.emplace("icon", JSONValue::string("from extra"));
    meta.extra.emplace("refs", JSONValue::string("again"));
    std::string text = meta.encoded();
    EXPECT_EQ(text.find("from extra"), std::string::npos);
    EXPECT_EQ(text.find("refs"), std::string::npos);
    EXPECT_NE(text.find("\"icon\" : \"i\""), std::string::npos);
}

TEST(BubbleMeta, InputDropsMembersItDoesNotKnow) {
    BubbleMeta meta = BubbleMeta::decode(R"({"input":{"what":"w","extra":1}})");
    ASSERT_TRUE(meta.input.has_value());
    EXPECT_EQ(meta.input->what, "w");
    EXPECT_FALSE(meta.input->files);
    EXPECT_EQ(meta.encoded().find("extra"), std::string::npos);
    EXPECT_NE(meta.encoded().find("\"files\" : false"), std::string::npos);
}

TEST(BubbleMeta, DirectRunAccessor) {
    struct Case {
        const char* text;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {R"({})", std::nullopt},
        {R"({"directRun":true})", true},
        {R"({"directRun":false})", false},
        {R"({"directRun":"true"})", std::nullopt},
        {R"({"directRun":1})", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BubbleMeta::decode(c.text).directRun(), c.expected) << c.text;

    BubbleMeta meta = BubbleMeta::decode(R"({"directRun":"x"})");
    meta.setDirectRun(std::nullopt);
    EXPECT_EQ(meta.extra.count("directRun"), 0u);
    meta.setDirectRun(false);
    EXPECT_NE(meta.encoded().find("\"directRun\" : false"), std::string::npos);
}

TEST(BubbleMeta, BrowserAccessors) {
    struct Case {
        const char* text;
        std::optional<bool> browser;
        bool login;
    };
    const Case cases[] = {
        {R"({"browser":"login"})", true, true},        {R"({"browser":false})", false, false},
        {R"({"browser":true})", true, false},          {R"({})", std::nullopt, false},
        {R"({"browser":"yes"})", std::nullopt, false}, {R"({"browser":1})", std::nullopt, false},
    };
    for (const Case& c : cases) {
        BubbleMeta meta = BubbleMeta::decode(c.text);
        EXPECT_EQ(meta.browser(), c.browser) << c.text;
        EXPECT_EQ(meta.browserRequiresLogin(), c.login) << c.text;
    }
}

TEST(BubbleMeta, HistoryMark) {
    struct Case {
        const char* text;
        bool history;
    };
    const Case cases[] = {
        {R"({"builtin":"history"})", true},    {R"({"builtin":true})", false},
        {R"({"builtin":"History"})", false},   {R"({})", false},
        {R"({"builtin":["history"]})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BubbleMeta::decode(c.text).isHistory(), c.history) << c.text;
}

TEST(BubbleMeta, EqualityCoversExtraRegardlessOfOrder) {
    EXPECT_EQ(BubbleMeta::decode(R"({"a":1,"b":[1]})"), BubbleMeta::decode(R"({"b":[1.0],"a":1})"));
    EXPECT_EQ(BubbleMeta::decode(R"({"a":1,"b":[1]})").hash(),
              BubbleMeta::decode(R"({"b":[1.0],"a":1})").hash());
    EXPECT_NE(BubbleMeta::decode(R"({"a":1})"), BubbleMeta::decode(R"({"a":2})"));
    EXPECT_NE(BubbleMeta::decode(R"({"expanded":false})"), BubbleMeta::empty());
}

TEST(BubbleMeta, HostileNestingInAnUnknownMemberFailsCleanly) {
    std::string text = R"({"deep":)";
    text.append(100'000, '[');
    text.append(100'000, ']');
    text += "}";
    EXPECT_THROW(BubbleMeta::decode(text), base::JsonError);
}

storage::StorageEnvironment realEnvironment() {
    return storage::StorageEnvironment::system(velto::test::realFileSystem());
}

TEST(BubbleMeta, WriteReplacesTheFileAtomically) {
    velto::test::TempDir dir;
    fs::path file = dir / "meta.json";
    velto::test::writeFile(file, R"({"refs":[],"keep":{"x":1}})");
    BubbleMeta meta = BubbleMeta::decode(velto::test::readFile(file));
    meta.icon = "★";
    meta.write(realEnvironment(), file);
    // The text form, without the line feed after the closing brace.
    std::string expected = meta.encoded();
    expected.pop_back();
    EXPECT_EQ(velto::test::readFile(file), expected);
    EXPECT_EQ(velto::test::readFile(file).back(), '}');
    EXPECT_EQ(BubbleMeta::decode(velto::test::readFile(file)), meta);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no staging file is left behind";
}

// The write goes through the environment it is given: a staging file that cannot be synced
// fails it before anything replaces the target.
TEST(BubbleMeta, WriteGoesThroughTheGivenEnvironment) {
    velto::test::TempDir dir;
    fs::path file = dir / "meta.json";
    velto::test::writeFile(file, "{}");
    auto failing = std::make_shared<velto::test::FaultInjectingFileSystem>(
        [](const velto::test::FsCallInfo& call) -> long {
            return call.call == velto::test::FsCall::fsync ? -EIO : 0;
        });
    BubbleMeta meta = BubbleMeta::empty();
    meta.icon = "★";
    EXPECT_THROW(meta.write(storage::StorageEnvironment::system(failing), file), LibraryError);
    EXPECT_EQ(velto::test::readFile(file), "{}");
    EXPECT_GT(failing->count(velto::test::FsCall::fsync), 0);
}

TEST(BubbleMeta, FailedWriteIsUnwritableAndLeavesTheTargetAlone) {
    velto::test::TempDir dir;
    fs::path missing = dir / "no-such-folder" / "meta.json";
    try {
        BubbleMeta::empty().write(realEnvironment(), missing);
        FAIL() << "write should fail";
    } catch (const LibraryError& error) {
        EXPECT_EQ(error.kind(), LibraryError::Kind::unwritable);
        EXPECT_EQ(error.url(), missing);
        EXPECT_EQ(error.userMessage().rfind("无法写入 " + missing.native() + "：", 0), 0u)
            << error.userMessage();
        EXPECT_GT(error.userMessage().size(), ("无法写入 " + missing.native() + "：").size());
    }

    fs::path occupied = dir / "meta.json";
    fs::create_directory(occupied);
    velto::test::writeFile(occupied / "inside", "x");
    EXPECT_THROW(BubbleMeta::empty().write(realEnvironment(), occupied), LibraryError);
    EXPECT_TRUE(fs::is_directory(occupied));
    EXPECT_EQ(velto::test::readFile(occupied / "inside"), "x");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A library reached through a link above it (a linked home folder, a library folder opened
// through a link of the user's): once the library is opened, its meta.json files can be
// written; a link inside the library is still refused.
TEST(BubbleMeta, WritesThroughALinkAboveAnOpenedLibrary) {
    velto::test::TempDir dir;
    fs::create_directories(dir / "real" / "lib" / "B");
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "real", dir / "home");
    fs::create_symlink(dir / "real" / "lib", dir / "opened");
    fs::create_directory_symlink(dir / "elsewhere", dir / "real" / "lib" / "planted");
    BubbleMeta meta = BubbleMeta::empty();
    meta.icon = "★";

    for (const fs::path& library : {dir / "home" / "lib", dir / "opened"}) {
        SCOPED_TRACE(library);
        EXPECT_THROW(meta.write(realEnvironment(), library / "B" / "meta.json"), LibraryError)
            << "not opened yet";
        const auto root = storage::LibraryRoot::open(velto::test::realFileSystem(), library);
        meta.write(realEnvironment(), library / "B" / "meta.json");
        std::string expected = meta.encoded();
        expected.pop_back();
        EXPECT_EQ(velto::test::readFile(dir / "real" / "lib" / "B" / "meta.json"), expected);
        fs::remove(dir / "real" / "lib" / "B" / "meta.json");
        EXPECT_THROW(meta.write(realEnvironment(), library / "planted" / "meta.json"),
                     LibraryError);
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    }
}

}  // namespace
}  // namespace velto::core

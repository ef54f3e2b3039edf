#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "VeltoCoreTests/Model/ModelTestSupport.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using modeltest::bubbleAt;

Bubble withMeta(BubbleMeta meta, std::optional<fs::path> runScript,
                std::vector<Bubble> children = {}, fs::path url = "/library/B") {
    return Bubble(BubbleID("B"), "B", "B", std::move(url), BubbleFormat::bubble, std::move(meta),
                  std::nullopt, std::move(runScript), 0, std::nullopt, std::move(children), false);
}

Bubble roundTrip(const Bubble& bubble) {
    base::JsonWriter writer;
    bubble.encode(writer);
    return Bubble::decode(base::JsonReader::parse(writer.text()));
}

TEST(Bubble, TopLevelBubbleIsARoot) {
    Bubble bubble = bubbleAt("Notes");
    EXPECT_TRUE(bubble.isRoot());
    EXPECT_EQ(bubble.depth(), 0);
    EXPECT_FALSE(bubble.parentID().has_value());
    EXPECT_EQ(bubble.id().rawValue(), bubble.folderName());
    EXPECT_FALSE(bubble.hasChildren());
}

TEST(Bubble, ConstructorDerivesSourceFormatAndHiddenState) {
    EXPECT_EQ(bubbleAt("a", {}, {}, BubbleFormat::mixed).sourceFormat(), std::nullopt);
    EXPECT_EQ(bubbleAt("a", {}, {}, BubbleFormat::obj).sourceFormat(), BubbleFormat::obj);
    EXPECT_EQ(bubbleAt("a", {}, {}, BubbleFormat::bubble).sourceFormat(), BubbleFormat::bubble);
    Bubble explicitSource(BubbleID("a"), "a", "a", "/library/a", BubbleFormat::mixed, {},
                          std::nullopt, std::nullopt, 0, std::nullopt, {}, false, std::nullopt,
                          std::nullopt, BubbleFormat::obj);
    EXPECT_EQ(explicitSource.sourceFormat(), BubbleFormat::obj);

    BubbleMeta hidden;
    hidden.hidden = true;
    EXPECT_TRUE(bubbleAt("a", {}, hidden, BubbleFormat::bubble, false).effectiveHidden());
    EXPECT_TRUE(bubbleAt("a", {}, {}, BubbleFormat::bubble, true).effectiveHidden());
    EXPECT_FALSE(bubbleAt("a").effectiveHidden());
}

TEST(Bubble, DirectRunnability) {
    const fs::path script = "/store/b/run.sh";
    BubbleMeta withInput;
    withInput.input = InputPlan("x");
    BubbleMeta inputButDirect = withInput;
    inputButDirect.setDirectRun(true);
    BubbleMeta emptyKind;
    emptyKind.kind = "";
    emptyKind.setDirectRun(true);
    BubbleMeta directOnly;
    directOnly.setDirectRun(true);
    BubbleMeta directOff;
    directOff.setDirectRun(false);

    struct Case {
        const char* name;
        Bubble bubble;
        bool runnable;
    };
    const Case cases[] = {
        {"leaf with script, no input", withMeta({}, script), true},
        {"input declared", withMeta(withInput, script), false},
        {"input but directRun", withMeta(inputButDirect, script), true},
        {"empty kind beats directRun", withMeta(emptyKind, script), false},
        {"child makes it a parent", withMeta(directOnly, script, {bubbleAt("B/c")}), false},
        {"no script, directRun", withMeta(directOnly, std::nullopt), true},
        {"no script", withMeta({}, std::nullopt), false},
        {"directRun off", withMeta(directOff, script), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bubble.isDirectRunnable(), c.runnable) << c.name;
}

TEST(Bubble, InteractivePageIsResolvedLexicallyInsideTheFolder) {
    struct Case {
        std::optional<std::string> interactive;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"交互页/page.vli", "/library/B/交互页/page.vli"},
        {"page.vli", "/library/B/page.vli"},
        {"交互页/../page.vli", "/library/B/page.vli"},
        {"./a/./b.vli", "/library/B/a/b.vli"},
        {"  ", "/library/B/  "},
        {"../C/page.vli", std::nullopt},
        {"a/../../B/page.vli", "/library/B/page.vli"},
        {"/etc/passwd", std::nullopt},
        {".", std::nullopt},
        {"交互页/..", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        BubbleMeta meta;
        meta.interactive = c.interactive;
        Bubble bubble = withMeta(meta, std::nullopt);
        std::optional<fs::path> url = bubble.interactiveURL();
        std::optional<std::string> text;
        if (url) text = url->native();
        EXPECT_EQ(text, c.expected) << c.interactive.value_or("<none>");
    }
    BubbleMeta spaces;
    spaces.interactive = " ";
    EXPECT_EQ(withMeta(spaces, std::nullopt).interactiveName(), " ");
}

TEST(Bubble, InteractivePageBehindALinkToOutsideIsRefused) {
    velto::test::TempDir dir;
    fs::path folder = dir / "Lib" / "B";
    fs::create_directories(folder / "交互页");
    velto::test::writeFile(dir / "secret.html", "secret");
    velto::test::writeFile(folder / "交互页" / "real.vli", "page");
    fs::create_symlink(dir / "secret.html", folder / "交互页" / "out.vli");
    fs::create_symlink(folder / "交互页" / "real.vli", folder / "inside.vli");
    fs::create_symlink("交互页/real.vli", folder / "relative.vli");
    fs::create_symlink("../../secret.html", folder / "交互页" / "up.vli");
    fs::create_symlink(dir.path(), folder / "escape");
    storage::RealFileSystem fileSystem;

    struct Case {
        const char* interactive;
        bool opens;
    };
    const Case cases[] = {
        {"交互页/real.vli", true},
        {"inside.vli", true},
        {"relative.vli", true},
        {"交互页/up.vli", false},
        {"交互页/out.vli", false},
        {"escape/secret.html", false},
        {"交互页", false},  // a folder, not a page
        {"missing.vli", false},
        {"escape/Lib/B/交互页/real.vli", true},  // out through an absolute link and back in
    };
    for (const Case& c : cases) {
        BubbleMeta meta;
        meta.interactive = c.interactive;
        Bubble bubble = withMeta(meta, std::nullopt, {}, folder);
        ASSERT_TRUE(bubble.interactiveURL().has_value() || !c.opens) << c.interactive;
        storage::UniqueFd fd = bubble.openInteractivePage(fileSystem);
        EXPECT_EQ(fd.valid(), c.opens) << c.interactive;
        if (fd.valid()) {
            char buffer[8] = {};
            EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 4);
            EXPECT_EQ(std::string(buffer, 4), "page");
        }
        const std::optional<fs::path> resolved = bubble.resolvedInteractiveURL(fileSystem);
        EXPECT_EQ(resolved.has_value(), c.opens) << c.interactive;
        if (resolved) {
            EXPECT_EQ(*resolved, fs::canonical(folder / "交互页" / "real.vli")) << c.interactive;
        }
    }
}

TEST(Bubble, JSONRoundTripKeepsEveryField) {
    BubbleMeta meta = BubbleMeta::decode(R"({"icon":"i","sessionID":"x","expanded":true})");
    Bubble child(BubbleID("A 1/ü/Kind"), "Kind", "🔴01 Kind", "/lib/A 1/ü/🔴01 Kind",
                 BubbleFormat::obj, {}, fs::path("/lib/A 1/ü/🔴01 Kind/_说明.md"), std::nullopt, 1,
                 BubbleID("A 1"), {}, true, base::Uuid::random(), std::nullopt, std::nullopt);
    Bubble full(BubbleID("A 1"), "A 1", "A 1", "/lib/A 1", BubbleFormat::mixed, meta,
                fs::path("/store/x/skill.md"), fs::path("/store/x/run.sh"), 0, std::nullopt,
                {child}, false, base::Uuid::random(), fs::path("/store/x"), BubbleFormat::bubble);
    Bubble back = roundTrip(full);
    EXPECT_EQ(back, full);
    EXPECT_EQ(back.hash(), full.hash());
    EXPECT_EQ(back.children().front().url(), child.url());

    Bubble minimal = bubbleAt("m", {}, {}, BubbleFormat::mixed);
    Bubble minimalBack = roundTrip(minimal);
    EXPECT_EQ(minimalBack, minimal);
    EXPECT_FALSE(minimalBack.sourceFormat().has_value());
    EXPECT_FALSE(minimalBack.uuid().has_value());
}

TEST(Bubble, JSONFormOfIdsFormatsAndURLs) {
    Bubble bubble(BubbleID("a b/c"), "c", "c", "/lib/a b/c%", BubbleFormat::bubble, {},
                  std::nullopt, std::nullopt, 1, BubbleID("a b"), {}, false,
                  base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"));
    base::JsonWriter writer;
    bubble.encode(writer);
    base::JsonNode node = base::JsonReader::parse(writer.text());
    EXPECT_EQ(node.find("id")->find("rawValue")->asString(), "a b/c");
    EXPECT_EQ(node.find("parentID")->find("rawValue")->asString(), "a b");
    EXPECT_EQ(node.find("uuid")->asString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(node.find("url")->asString(), "file:///lib/a%20b/c%25/");
    EXPECT_EQ(node.find("format")->asString(), "bubble");
    EXPECT_EQ(node.find("skillURL"), nullptr);
}

TEST(Bubble, JSONReadFailsOnMissingOrWrongMembers) {
    base::JsonWriter writer;
    bubbleAt("a/b").encode(writer);
    const std::string good = writer.text();
    ASSERT_NO_THROW(Bubble::decode(base::JsonReader::parse(good)));

    auto variant = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        return text;
    };
    const std::string cases[] = {
        variant(R"("id":{"rawValue":"a/b"})", R"("id":"a/b")"),
        variant(R"("parentID":{"rawValue":"a"})", R"("parentID":"a")"),
        variant(R"("format":"bubble")", R"("format":"folder")"),
        variant(R"("depth":1)", R"("depth":1.5)"),
        variant(R"("depth":1)", R"("depth":"1")"),
        variant(R"("effectiveHidden":false)", R"("effectiveHidden":0)"),
        variant(R"("children":[])", R"("children":{})"),
        variant(R"("url":"file:///library/a/b/")", R"("url":"/library/a/b")"),
        variant(R"("name":"b",)", ""),
        variant(R"(,"children":[])", ""),
        variant(R"("meta":{)", R"("meta":{"icon":5,)"),
    };
    for (const std::string& text : cases) {
        EXPECT_THROW(Bubble::decode(base::JsonReader::parse(text)), base::JsonError) << text;
    }
}

TEST(Bubble, FileURLTextRoundTrips) {
    const char* paths[] = {"/", "/a", "/a b/c", "/中文/🔴1 x", "/p%q#r?s", "/x;y=z@w"};
    for (const char* path : paths) {
        std::string text = base::FileUrl::string(path, false);
        EXPECT_EQ(text.find_first_of(" #?"), std::string::npos) << text;
        EXPECT_EQ(base::FileUrl::path(text), fs::path(path)) << text;
        EXPECT_EQ(base::FileUrl::path(base::FileUrl::string(path, true)), fs::path(path)) << text;
    }
    EXPECT_EQ(base::FileUrl::path("file://localhost/a"), fs::path("/a"));
    EXPECT_EQ(base::FileUrl::path("file://host/a"), std::nullopt);
    EXPECT_EQ(base::FileUrl::path("http:///a"), std::nullopt);
    EXPECT_EQ(base::FileUrl::path("file:///a%2"), std::nullopt);
    EXPECT_EQ(base::FileUrl::path("file:///a%00b"), std::nullopt);
}

TEST(Bubble, IdsCompareUnderCanonicalEquivalence) {
    EXPECT_EQ(BubbleID("caf\u00e9"), BubbleID("cafe\u0301"));
    EXPECT_EQ(BubbleID("caf\u00e9").hash(), BubbleID("cafe\u0301").hash());
    EXPECT_NE(BubbleID("a"), BubbleID("A"));
    EXPECT_EQ(bubbleFormat("obj"), BubbleFormat::obj);
    EXPECT_EQ(bubbleFormat("OBJ"), std::nullopt);
}

}  // namespace
}  // namespace velto::core

#include "VeltoCore/Identity/IdentityRelocationGuards.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalIdentity.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Edit = IdentityRelocation::Edit;
using test::errorOf;

std::string guardHash(std::string_view bytes) {
    return storage::ContentHash::sha256(bytes);
}

class IdentityRelocationGuardsTest : public ::testing::Test {
protected:
    storage::FileSystem& files() { return *test::realFileSystem(); }

    Edit edit(const std::string& relative, const std::string& before, const std::string& after,
              std::optional<bool> remove = std::nullopt) {
        test::writeFile(dir / relative, before);
        Edit edit;
        edit.relative = relative;
        edit.before = guardHash(before);
        edit.data = remove.value_or(false) ? std::string() : after;
        edit.permissions = 0644;
        edit.remove = remove;
        return edit;
    }

    // The "generation" object a record holds for the file, as the journal writes it.
    std::string generationOf(const std::string& relative) {
        JournalIdentity identity;
        identity.generation = storage::FileIdentity::read(files(), dir / relative);
        base::JsonWriter writer;
        identity.encode(writer);
        const base::JsonNode encoded = base::JsonReader::parse(writer.take());
        return base::JsonWriter::write(*encoded.find("generation"));
    }

    test::TempDir dir;
};

TEST_F(IdentityRelocationGuardsTest, ExpectationsOfEditedFilesMoveToTheirNewContent) {
    const std::vector<Edit> edits = {edit("a.json", "old a", "new a!"),
                                     edit("b-shm", "old b", "", true)};
    const IdentityRelocationGuards guards(edits, dir.path(), files());
    const std::string oldA = guardHash("old a");
    const std::string newA = guardHash("new a!");

    const std::string record =
        "{\"steps\":["
        "{\"stored\":{\"blob\":\"k\",\"sha256\":\"" +
        oldA +
        "\"},"
        "\"inline\":{\"bytes\":\"eA==\",\"sha256\":\"" +
        oldA +
        "\"},"
        "\"sized\":{\"sha256\":\"" +
        oldA +
        "\",\"size\":5},"
        "\"plain\":{\"sha256\":\"" +
        oldA +
        "\",\"path\":\"/x/y\"},"
        "\"generation\":{\"generation\":" +
        generationOf("a.json") +
        ",\"marker\":null},"
        "\"removed\":{\"generation\":" +
        generationOf("b-shm") +
        "},"
        "\"removedHash\":{\"sha256\":\"" +
        guardHash("old b") +
        "\"},"
        "\"text\":{\"generation\":\"g\"},"
        "\"other\":{\"sha256\":\"0000\",\"size\":1}}]}";
    const std::string result = guards.rewrite(record);

    const base::JsonNode step = base::JsonReader::parse(result).find("steps")->asArray().at(0);
    const auto field = [&](const char* object, const char* key) {
        const base::JsonNode* value = step.find(object)->find(key);
        return value == nullptr ? std::string("absent") : base::JsonWriter::write(*value);
    };
    const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    // A stored content describes its own bytes, not the file.
    EXPECT_EQ(field("stored", "sha256"), quoted(oldA));
    EXPECT_EQ(field("inline", "sha256"), quoted(oldA));
    EXPECT_EQ(field("sized", "sha256"), quoted(newA));
    EXPECT_EQ(field("sized", "size"), "6");
    EXPECT_EQ(field("plain", "sha256"), quoted(newA));
    EXPECT_EQ(field("plain", "size"), "absent");
    EXPECT_EQ(field("generation", "generation"), "absent");
    EXPECT_EQ(field("generation", "sha256"), quoted(newA));
    EXPECT_EQ(field("generation", "marker"), "null");
    // A file that is removed has no new content to be expected by.
    EXPECT_EQ(field("removed", "generation"), generationOf("b-shm"));
    EXPECT_EQ(field("removedHash", "sha256"), quoted(guardHash("old b")));
    EXPECT_EQ(field("text", "generation"), "\"g\"");
    EXPECT_EQ(field("other", "sha256"), "\"0000\"");

    // In the form the journal writes its records: compact, sorted keys, "\/".
    EXPECT_EQ(result, base::JsonWriter::write(base::JsonReader::parse(result),
                                              {.sortedKeys = true, .escapeSlashes = true}));
    EXPECT_NE(result.find("\\/x\\/y"), std::string::npos);
}

TEST_F(IdentityRelocationGuardsTest, ARecordExpectingNoEditedFileKeepsItsBytes) {
    const std::vector<Edit> edits = {edit("a.json", "old a", "new a!")};
    const IdentityRelocationGuards guards(edits, dir.path(), files());
    const std::string record = "{ \"z\" : 1, \"a\" : {\"sha256\":\"" + guardHash("other") +
                               "\", \"blob\":\"k\"}, \"p\":\"\\/x\" }";
    EXPECT_EQ(guards.rewrite(record), record);
    EXPECT_TRUE(errorOf<base::JsonError>([&] { guards.rewrite("{"); }));
}

TEST_F(IdentityRelocationGuardsTest, EqualContentsLeftTwoWaysRefuseOnlyTheRecordsExpectingThem) {
    {
        const std::vector<Edit> edits = {edit("a.json", "same", "new"),
                                         edit("b.json", "same", "new")};
        const IdentityRelocationGuards guards(edits, dir.path(), files());
        EXPECT_EQ(guards.hashes().size(), 1u);
        EXPECT_EQ(guards.generations().size(), 2u);
    }
    const std::vector<Edit> edits = {edit("a.json", "same", "new"),
                                     edit("c/d.json", "same", "other"),
                                     edit("e.json", "same", "third")};
    const IdentityRelocationGuards guards(edits, dir.path(), files());
    EXPECT_TRUE(guards.hashes().empty());
    // Each file is still known by its generation.
    EXPECT_EQ(guards.generations().size(), 3u);
    const std::string unrelated = "{\"sha256\":\"" + guardHash("else") + "\"}";
    EXPECT_EQ(guards.rewrite(unrelated), unrelated);
    const std::string stored = "{\"blob\":\"k\",\"sha256\":\"" + guardHash("same") + "\"}";
    EXPECT_EQ(guards.rewrite(stored), stored);
    const auto error = errorOf<JournalError>(
        [&] { guards.rewrite("[{\"sha256\":\"" + guardHash("same") + "\"}]"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::invalidRecord);
}

}  // namespace
}  // namespace velto::core

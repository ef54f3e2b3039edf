#include "VeltoCore/Journal/JournalTreeManifest.hpp"

#include <gtest/gtest.h>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/TreeManifest.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

using ManifestEntry = JournalTreeManifest::Entry;

const std::string kManifestDigest = storage::ContentHash::sha256(std::string_view("body"));

ManifestEntry folderEntry(std::string path, std::uint16_t permissions = 0755) {
    return ManifestEntry{std::move(path), 0, std::nullopt, permissions};
}
ManifestEntry fileEntry(std::string path, std::uint16_t permissions = 0644) {
    return ManifestEntry{std::move(path), 4, kManifestDigest, permissions};
}

TEST(JournalTreeManifest, JsonFormIsTheMarkerDataAndRoundTrips) {
    JournalTreeManifest manifest{{folderEntry(""), folderEntry("文件"), fileEntry("文件/a.md")}};
    const std::string text = manifest.markerData();
    EXPECT_EQ(text,
              "{\"entries\":[{\"path\":\"\",\"permissions\":493,\"size\":0},"
              "{\"path\":\"文件\",\"permissions\":493,\"size\":0},"
              "{\"path\":\"文件\\/a.md\",\"permissions\":420,\"sha256\":\"" +
                  kManifestDigest + "\",\"size\":4}]}");
    EXPECT_EQ(PlanJson::decode<JournalTreeManifest>(text), manifest);
    // A change plan's manifest of the same entries has the same bytes.
    EXPECT_EQ(TreeManifest{manifest.entries}.markerData(), text);
}

TEST(JournalTreeManifest, FolderEntriesAndUnknownKeys) {
    auto manifest = PlanJson::decode<JournalTreeManifest>(
        R"({"entries":[{"path":"","size":0,"permissions":493,"sha256":null,"mtime":7},)"
        R"({"path":"d","size":0,"permissions":493}],"extra":true})");
    ASSERT_EQ(manifest.entries.size(), 2u);
    EXPECT_TRUE(manifest.entries[0].isDirectory());
    EXPECT_TRUE(manifest.entries[1].isDirectory());
    EXPECT_EQ(manifest.entries[1].permissions, 0755);
    EXPECT_EQ(PlanJson::encode(manifest), R"({"entries":[{"path":"","permissions":493,"size":0},)"
                                          R"({"path":"d","permissions":493,"size":0}]})");

    const char* bad[] = {
        R"({})",
        R"({"entries":[{"size":0,"permissions":1}]})",
        R"({"entries":[{"path":"","permissions":1}]})",
        R"({"entries":[{"path":"","size":0}]})",
        R"({"entries":[{"path":"","size":0,"permissions":65536}]})",
        R"({"entries":[{"path":"","size":0,"permissions":-1}]})",
        R"({"entries":[{"path":"","size":"0","permissions":1}]})",
    };
    for (const char* json : bad) {
        EXPECT_THROW(PlanJson::decode<JournalTreeManifest>(json), DecodingError) << json;
    }
}

TEST(JournalTreeManifest, EqualityFollowsTheOrderOfEntries) {
    JournalTreeManifest a{{folderEntry(""), fileEntry("a"), fileEntry("b")}};
    JournalTreeManifest b{{folderEntry(""), fileEntry("b"), fileEntry("a")}};
    EXPECT_NE(a, b);
    EXPECT_EQ(a, JournalTreeManifest{a.entries});
    ManifestEntry other = fileEntry("a");
    other.permissions = 0600;
    EXPECT_NE(fileEntry("a"), other);
    EXPECT_EQ(std::hash<JournalTreeManifest>{}(a),
              std::hash<JournalTreeManifest>{}(JournalTreeManifest{a.entries}));
}

TEST(JournalTreeManifest, ValidateKeepsTheJournalRules) {
    std::string upper = kManifestDigest;
    upper[0] = 'A';
    ManifestEntry badDigest = fileEntry("a");
    badDigest.sha256 = upper;
    ManifestEntry shortDigest = fileEntry("a");
    shortDigest.sha256 = kManifestDigest.substr(1);
    struct Case {
        const char* what;
        JournalTreeManifest manifest;
        bool valid;
    };
    const Case cases[] = {
        {"root alone", {{folderEntry("")}}, true},
        {"any order after the root",
         {{folderEntry(""), fileEntry("d/e"), fileEntry("c"), folderEntry("d")}},
         true},
        {"permissions 0777", {{folderEntry("", 0777), fileEntry("a", 0777)}}, true},
        // Sizes are compared with the disk, not judged here.
        {"a folder with a size",
         {{folderEntry(""), ManifestEntry{"d", 3, std::nullopt, 0755}}},
         true},
        {"no entries", {}, false},
        {"first entry not the root", {{folderEntry("a")}}, false},
        {"root with a digest", {{fileEntry("")}}, false},
        {"a path twice", {{folderEntry(""), fileEntry("a"), fileEntry("a")}}, false},
        {"a file without its folder", {{folderEntry(""), fileEntry("a/b")}}, false},
        {"a file under a file", {{folderEntry(""), fileEntry("a"), fileEntry("a/b")}}, false},
        {"..", {{folderEntry(""), folderEntry("a"), fileEntry("a/../b")}}, false},
        {".", {{folderEntry(""), fileEntry("./a")}}, false},
        {"empty component", {{folderEntry(""), folderEntry("a"), fileEntry("a//b")}}, false},
        {"leading slash", {{folderEntry(""), fileEntry("/a")}}, false},
        {"NUL in a name", {{folderEntry(""), fileEntry(std::string("a\0b", 3))}}, false},
        {"completion marker at the top", {{folderEntry(""), fileEntry(".velto-complete")}}, false},
        {"completion marker deeper",
         {{folderEntry(""), folderEntry("d"), fileEntry("d/.velto-complete")}},
         false},
        {"completion marker as a folder",
         {{folderEntry(""), folderEntry(".velto-complete"), fileEntry(".velto-complete/x")}},
         false},
        {"permissions 1023", {{folderEntry(""), fileEntry("a", 1023)}}, false},
        {"root permissions 01000", {{folderEntry("", 01000)}}, false},
        {"upper-case digest", {{folderEntry(""), badDigest}}, false},
        {"short digest", {{folderEntry(""), shortDigest}}, false},
    };
    for (const Case& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(c.manifest.validate()) << c.what;
            continue;
        }
        try {
            c.manifest.validate();
            ADD_FAILURE() << c.what;
        } catch (const JournalError& error) {
            EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord) << c.what;
        }
    }
}

TEST(JournalTreeManifest, PlanManifestsKeepTheirOwnRules) {
    // A plan's manifest may name the marker's name and any permission bits, but no folder
    // with a size; a journal manifest is the other way round.
    TreeManifest plan{{folderEntry("", 07777), fileEntry(".velto-complete")}};
    EXPECT_NO_THROW(plan.validate());
    EXPECT_THROW(JournalTreeManifest{plan.entries}.validate(), JournalError);

    TreeManifest sized{{folderEntry(""), ManifestEntry{"d", 3, std::nullopt, 0755}}};
    EXPECT_THROW(sized.validate(), JournalError);
    EXPECT_NO_THROW(JournalTreeManifest{sized.entries}.validate());
}

}  // namespace
}  // namespace velto::core

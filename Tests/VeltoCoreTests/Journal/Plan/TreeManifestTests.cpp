#include "VeltoCore/Journal/Plan/TreeManifest.hpp"

#include <gtest/gtest.h>

#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

using Entry = TreeManifest::Entry;

const std::string kDigest = storage::ContentHash::sha256(std::string_view("hello"));

Entry folder(std::string path, std::uint16_t permissions = 0755) {
    return Entry{std::move(path), 0, std::nullopt, permissions};
}
Entry file(std::string path, std::int64_t size = 5, std::string sha = kDigest) {
    return Entry{std::move(path), size, std::move(sha), 0644};
}

TEST(TreeManifest, MarkerDataIsCompactSortedAndStable) {
    TreeManifest manifest{{folder(""), folder("a"), file("a/b"), file("a/c"), file("d")}};
    std::string marker = manifest.markerData();
    auto fileJson = [](const char* path) {
        return "{\"path\":\"" + std::string(path) + "\",\"permissions\":420,\"sha256\":\"" +
               kDigest + "\",\"size\":5}";
    };
    EXPECT_EQ(marker,
              "{\"entries\":[{\"path\":\"\",\"permissions\":493,\"size\":0},"
              "{\"path\":\"a\",\"permissions\":493,\"size\":0}," +
                  fileJson("a\\/b") + "," + fileJson("a\\/c") + "," + fileJson("d") + "]}");
    EXPECT_EQ(marker, manifest.markerData());
    EXPECT_EQ(std::string(TreeManifest::completeMarkerName), ".velto-complete");
    EXPECT_EQ(PlanJson::decode<TreeManifest>(marker), manifest);
}

TEST(TreeManifest, ValidateAcceptsAnyOrderAfterTheRoot) {
    TreeManifest manifest{
        {folder("", 0), file("d"), file("a/c"), folder("a", 07777), file("a/b", 0, kDigest)}};
    EXPECT_NO_THROW(manifest.validate());
    EXPECT_NO_THROW(TreeManifest{{folder("")}}.validate());
}

TEST(TreeManifest, ValidateRefusesMalformedManifests) {
    std::string upper = kDigest;
    upper[0] = 'A';
    const std::vector<TreeManifest> bad = {
        {},
        {{folder("a")}},
        {{file("")}},
        {{folder(""), file("a"), file("a")}},
        {{folder(""), folder("a"), folder("a")}},
        {{folder(""), file("a//b")}},
        {{folder(""), file("/a")}},
        {{folder(""), file("a/")}},
        {{folder(""), folder("a"), file("a/../b")}},
        {{folder(""), file("./a")}},
        {{folder(""), file("x/y")}},
        {{folder(""), file("x"), file("x/y")}},
        {{folder(""), file("a", -1)}},
        {{folder(""), Entry{"a", 3, std::nullopt, 0755}}},
        {{folder(""), file("a", 5, upper)}},
        {{folder(""), file("a", 5, kDigest.substr(1))}},
        {{folder(""), file("a", 5, "")}},
    };
    for (const TreeManifest& manifest : bad) {
        try {
            manifest.validate();
            ADD_FAILURE() << manifest.markerData();
        } catch (const JournalError& error) {
            EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord);
        }
    }
}

TEST(TreeManifest, DecodingRequiresPathSizeAndPermissions) {
    EXPECT_EQ(PlanJson::decode<TreeManifest>(
                  R"({"entries":[{"path":"","size":0,"permissions":493,"sha256":null,"x":1}]})"),
              TreeManifest{{folder("")}});
    const char* bad[] = {
        R"({})",
        R"({"entries":{}})",
        R"({"entries":[{"size":0,"permissions":493}]})",
        R"({"entries":[{"path":"","permissions":493}]})",
        R"({"entries":[{"path":"","size":0}]})",
        R"({"entries":[{"path":"","size":0,"permissions":65536}]})",
        R"({"entries":[{"path":"","size":0,"permissions":-1}]})",
        R"({"entries":[{"path":"","size":"0","permissions":1}]})",
        R"({"entries":[{"path":"","size":0,"permissions":1,"sha256":5}]})",
    };
    for (const char* json : bad)
        EXPECT_THROW(PlanJson::decode<TreeManifest>(json), DecodingError) << json;
}

}  // namespace
}  // namespace velto::core

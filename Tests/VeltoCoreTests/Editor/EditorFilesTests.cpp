#include "VeltoCore/Editor/EditorFiles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(EditorFiles, OriginIsPrettySortedWithSecondsSince2001AndALineFeed) {
    const auto epoch = base::ReferenceDate::epoch;
    BubbleOrigin origin;
    origin.folderURL = "/库/报告";
    origin.name = "报告";
    origin.lastSeen = epoch + 10s + 500ms;
    origin.isOBJContainer = false;
    origin.orphanedAt = epoch - 1s;
    EXPECT_EQ(text(EditorFiles::json(origin)),
              "{\n"
              "  \"folderURL\" : \"file:\\/\\/\\/%E5%BA%93\\/%E6%8A%A5%E5%91%8A\\/\",\n"
              "  \"isOBJContainer\" : false,\n"
              "  \"lastSeen\" : 10.5,\n"
              "  \"name\" : \"报告\",\n"
              "  \"orphanedAt\" : -1\n"
              "}\n");

    // Absent fields are left out; "lastSeen" is always there.
    EXPECT_EQ(text(EditorFiles::json(BubbleOrigin{.lastSeen = epoch})),
              "{\n  \"lastSeen\" : 0\n}\n");
}

TEST(EditorFiles, MetaIsTheRecordsTextForm) {
    BubbleMeta meta;
    meta.trigger = "每天 9:00";
    EXPECT_EQ(text(EditorFiles::json(meta)), meta.encoded());
    EXPECT_EQ(meta.encoded().back(), '\n');
}

}  // namespace
}  // namespace velto::core

#include "VeltoCore/Editor/LibraryEditor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VeltoCoreTests/Model/ModelTestSupport.hpp"

namespace velto::core {
namespace {

using modeltest::bubbleAt;

TEST(LibraryEditorTest, MergingNeedsTwoDistinctBubbles) {
    const std::string reason = "至少选择两个 Bubble 才能合并";
    struct Case {
        const char* label;
        std::vector<Bubble> bubbles;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"none", {}, reason},
        {"one", {bubbleAt("A")}, reason},
        {"one twice", {bubbleAt("A"), bubbleAt("A")}, reason},
        // Equivalent spellings name one Bubble.
        {"one in two spellings", {bubbleAt("caf\xC3\xA9"), bubbleAt("cafe\xCC\x81")}, reason},
        {"two", {bubbleAt("A"), bubbleAt("B")}, std::nullopt},
        {"two and a repeat", {bubbleAt("A"), bubbleAt("A"), bubbleAt("B")}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LibraryEditor::mergeUnavailableReason(c.bubbles), c.expected) << c.label;
}

}  // namespace
}  // namespace velto::core

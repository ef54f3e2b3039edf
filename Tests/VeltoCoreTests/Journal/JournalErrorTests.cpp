#include "VeltoCore/Journal/JournalError.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>

#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Files/FileErrorMessage.hpp"
#include "VeltoCore/Journal/ChangeAttention.hpp"
#include "VeltoCore/Journal/ChangeInitiator.hpp"
#include "VeltoCore/Journal/ChangeKind.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {
namespace {

TEST(JournalError, UserMessagesNameTheItem) {
    struct Case {
        JournalError error;
        const char* text;
    };
    const Case cases[] = {
        {JournalError::conflict("/lib/研究/笔记"),
         "「笔记」刚被移动或改名，这次操作已停止，请检查当前位置"},
        {JournalError::conflict("/lib/a/"), "「a」刚被移动或改名，这次操作已停止，请检查当前位置"},
        {JournalError::unsafePath("/lib/x"), "变动路径越界或包含符号链接，已停止"},
        {JournalError::treeChanged("/lib/Copy"),
         "「Copy」的内容与复制清单不符，已停止清理源目录，请检查两端文件"},
        {JournalError::attention(base::Uuid::random()), "上次变动还没处理完，请稍后再试"},
        {JournalError::io("/x", EPERM), "没有权限完成这次变动，请检查相关文件的访问权限"},
        {JournalError::io("/x", EACCES), "没有权限完成这次变动，请检查相关文件的访问权限"},
        {JournalError::io("/x", ENOSPC), "磁盘空间不足，无法保存变动进度，请释放空间后重试"},
        {JournalError::io("/x", EIO), "无法保存变动进度，请检查磁盘权限和空间"},
        {JournalError::busy(), "另一个 Velto 正在整理这个库"},
        {JournalError::invalidRecord("detail"), "变动进度表无法读取，请保留记录并检查"},
        {JournalError::crossVolume(), "暂不支持库内跨卷移动"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.error.userMessage(), c.text) << c.error.what();
}

TEST(JournalError, IoTextsNeverNameThePathAndWrappersQuoteThem) {
    const JournalError error = JournalError::io("/lib/秘密/报告.md", ENOSPC);
    EXPECT_EQ(error.url(), std::filesystem::path("/lib/秘密/报告.md"));
    EXPECT_EQ(error.userMessage().find("秘密"), std::string::npos);
    EXPECT_EQ(error.userMessage().find("报告"), std::string::npos);
    // The editor shows the journal's own text for a journal failure it wraps.
    const EditorError wrapped =
        EditorError::io("/lib/秘密/报告.md", std::make_exception_ptr(error));
    EXPECT_EQ(wrapped.userMessage(), "磁盘空间不足，无法保存变动进度，请释放空间后重试");
    EXPECT_EQ(FileErrorMessage::describe(wrapped), wrapped.userMessage());
}

TEST(JournalError, EqualityIgnoresTheLogDetail) {
    EXPECT_EQ(JournalError::invalidRecord("a"), JournalError::invalidRecord("b"));
    EXPECT_EQ(JournalError::io("/x", EIO), JournalError::io("/x", EIO));
    EXPECT_FALSE(JournalError::io("/x", EIO) == JournalError::io("/x", ENOSPC));
    EXPECT_FALSE(JournalError::conflict("/x") == JournalError::unsafePath("/x"));
}

TEST(ChangeKind, NamesAndJsonForms) {
    const char* names[] = {"move",      "rename", "reorder", "trash",       "restore",
                           "duplicate", "create", "merge",   "organize",    "adopt",
                           "distill",   "import", "install", "migrate",     "fileArea",
                           "fixup",     "repair", "undo",    "libraryMove", "aiRun"};
    for (int i = 0; i < kChangeKindCount; ++i) {
        auto kind = static_cast<ChangeKind>(i);
        EXPECT_EQ(rawValue(kind), names[i]);
        EXPECT_EQ(changeKindFromRawValue(names[i]), kind);
        base::JsonWriter writer(PlanJson::writeOptions());
        encodeChangeKind(writer, kind);
        std::string expected =
            kind == ChangeKind::undo ? "\"fileArea\"" : fmt::format("\"{}\"", names[i]);
        EXPECT_EQ(writer.text(), expected);
        base::JsonNode node(names[i]);
        EXPECT_EQ(decodeChangeKind(PlanJsonValue(node)), kind);
    }
    for (const char* bad : {"Move", "MOVE", "", "undo ", "file_area"}) {
        base::JsonNode node(bad);
        EXPECT_FALSE(changeKindFromRawValue(bad));
        try {
            decodeChangeKind(PlanJsonValue(node));
            ADD_FAILURE() << bad;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
        }
    }
}

TEST(ChangeInitiator, NamesAndJsonForms) {
    const char* names[] = {"user", "ai", "system", "external"};
    for (int i = 0; i < 4; ++i) {
        auto initiator = static_cast<ChangeInitiator>(i);
        EXPECT_EQ(rawValue(initiator), names[i]);
        EXPECT_EQ(changeInitiatorFromRawValue(names[i]), initiator);
        base::JsonWriter writer(PlanJson::writeOptions());
        encodeChangeInitiator(writer, initiator);
        EXPECT_EQ(writer.text(), fmt::format("\"{}\"", names[i]));
        base::JsonNode node(names[i]);
        EXPECT_EQ(decodeChangeInitiator(PlanJsonValue(node)), initiator);
    }
    for (const char* bad : {"User", "AI", "", "human"}) {
        base::JsonNode node(bad);
        EXPECT_FALSE(changeInitiatorFromRawValue(bad));
        EXPECT_THROW(decodeChangeInitiator(PlanJsonValue(node)), DecodingError) << bad;
    }
}

TEST(ChangeAttention, ActionsAreOfferedFromConstruction) {
    using A = ChangeAttentionAction;
    struct Case {
        std::vector<A> given;
        std::vector<A> offered;
    } cases[] = {
        {{A::rollback}, {A::keep}},
        {{}, {A::keep}},
        {{A::continue_, A::rollback}, {A::continue_}},
        {{A::continue_, A::rollback, A::keep}, {A::continue_, A::keep}},
        {{A::keep, A::keep}, {A::keep, A::keep}},
        {{A::rollback, A::continue_, A::rollback}, {A::continue_}},
    };
    const base::Uuid id = base::Uuid::random();
    for (const auto& c : cases) {
        const ChangeAttention attention(id, "t", "m", c.given);
        EXPECT_EQ(attention.actions, c.offered);
        EXPECT_EQ(attention, ChangeAttention(id, "t", "m", c.offered));
    }
    EXPECT_FALSE(ChangeAttention(id, "t", "m", {A::keep}) ==
                 ChangeAttention(id, "t", "m2", {A::keep}));
    EXPECT_FALSE(ChangeAttention(id, "t", "m", {A::continue_, A::keep}) ==
                 ChangeAttention(id, "t", "m", {A::keep, A::continue_}));
}

TEST(ChangeAttention, EveryKeyIsRequired) {
    const std::string id = "\"id\":\"0A1B2C3D-0000-4000-8000-00000000000F\"";
    for (const std::string& json :
         {std::string("{\"title\":\"t\",\"message\":\"m\",\"actions\":[]}"),
          "{" + id + ",\"message\":\"m\",\"actions\":[]}",
          "{" + id + ",\"title\":\"t\",\"actions\":[]}",
          "{" + id + ",\"title\":\"t\",\"message\":\"m\"}",
          "{" + id + ",\"title\":1,\"message\":\"m\",\"actions\":[]}",
          "{" + id + ",\"title\":\"t\",\"message\":\"m\",\"actions\":\"keep\"}"}) {
        EXPECT_THROW(PlanJson::decode<ChangeAttention>(json), DecodingError) << json;
    }
}

TEST(ChangeAttention, RollbackIsReadButNeverOfferedOrWritten) {
    using A = ChangeAttentionAction;
    base::Uuid id = *base::Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000F");
    ChangeAttention attention{id, "整理", "继续吗？", {A::continue_, A::rollback, A::keep}};
    EXPECT_EQ(PlanJson::encode(attention),
              "{\"actions\":[\"continue\",\"keep\"],\"id\":\"0A1B2C3D-0000-4000-8000-"
              "00000000000F\",\"message\":\"继续吗？\",\"title\":\"整理\"}");
    base::JsonWriter writer(PlanJson::writeOptions());
    encodeChangeAttentionAction(writer, A::rollback);
    EXPECT_EQ(writer.text(), "\"keep\"");

    struct Case {
        const char* stored;
        std::vector<A> read;
    } cases[] = {
        {"[\"continue\",\"rollback\",\"keep\"]", {A::continue_, A::keep}},
        {"[\"rollback\"]", {A::keep}},
        {"[\"continue\",\"rollback\"]", {A::continue_}},
        {"[]", {A::keep}},
        {"[\"keep\",\"keep\"]", {A::keep, A::keep}},
    };
    for (const auto& c : cases) {
        auto back = PlanJson::decode<ChangeAttention>(
            std::string("{\"actions\":") + c.stored +
            ",\"id\":\"0a1b2c3d-0000-4000-8000-00000000000f\",\"message\":\"m\",\"title\":\"t\","
            "\"extra\":1}");
        EXPECT_EQ(back.id, id) << c.stored;
        EXPECT_EQ(back.actions, c.read) << c.stored;
    }
    EXPECT_THROW(PlanJson::decode<ChangeAttention>(
                     "{\"actions\":[\"Keep\"],\"id\":\"0A1B2C3D-0000-4000-8000-00000000000F\","
                     "\"message\":\"m\",\"title\":\"t\"}"),
                 DecodingError);
}

}  // namespace
}  // namespace velto::core

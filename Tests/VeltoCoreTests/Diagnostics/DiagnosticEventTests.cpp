#include "VeltoCore/Diagnostics/DiagnosticEvent.hpp"

#include <gtest/gtest.h>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoCore/Records/DecodingError.hpp"

namespace velto::core {
namespace {

DiagnosticEvent::Time at(std::string_view text) {
    return *base::Iso8601::parse(text);
}

TEST(DiagnosticEvent, LineBytes) {
    DiagnosticEvent plain{.t = at("2026-03-01T08:15:30Z"),
                          .area = DiagnosticArea::engine,
                          .code = "turn.timeout",
                          .underlying = std::nullopt,
                          .detail = std::nullopt};
    EXPECT_EQ(plain.encoded(),
              R"({"area":"engine","code":"turn.timeout","t":"2026-03-01T08:15:30Z"})");

    DiagnosticEvent full{.t = at("2026-03-01T08:15:30Z") + std::chrono::milliseconds(999),
                         .area = DiagnosticArea::storage,
                         .code = "VeltoStorage.StorageError.io",
                         .underlying = "NSPOSIXErrorDomain#28",
                         .detail = DiagnosticDetail::rateLimited};
    EXPECT_EQ(full.encoded(),
              R"({"area":"storage","code":"VeltoStorage.StorageError.io","detail":"rateLimited",)"
              R"("t":"2026-03-01T08:15:30Z","underlying":"NSPOSIXErrorDomain#28"})");

    DiagnosticEvent back = DiagnosticEvent::decode(full.encoded());
    EXPECT_EQ(back.t, at("2026-03-01T08:15:30Z"));
    back.t = full.t;
    EXPECT_EQ(back, full);
}

TEST(DiagnosticEvent, NamesOfAreasAndDetails) {
    const std::pair<DiagnosticArea, const char*> areas[] = {
        {DiagnosticArea::engine, "engine"},   {DiagnosticArea::library, "library"},
        {DiagnosticArea::session, "session"}, {DiagnosticArea::board, "board"},
        {DiagnosticArea::account, "account"}, {DiagnosticArea::storage, "storage"}};
    for (const auto& [area, name] : areas) {
        EXPECT_EQ(toString(area), name);
        EXPECT_EQ(diagnosticArea(name), area);
    }
    const std::pair<DiagnosticDetail, const char*> details[] = {
        {DiagnosticDetail::notInstalled, "notInstalled"},
        {DiagnosticDetail::launchFailed, "launchFailed"},
        {DiagnosticDetail::notLoggedIn, "notLoggedIn"},
        {DiagnosticDetail::authFailed, "authFailed"},
        {DiagnosticDetail::quota, "quota"},
        {DiagnosticDetail::rateLimited, "rateLimited"}};
    for (const auto& [detail, name] : details) {
        EXPECT_EQ(toString(detail), name);
        EXPECT_EQ(diagnosticDetail(name), detail);
    }
    EXPECT_FALSE(diagnosticArea("Engine"));
    EXPECT_FALSE(diagnosticDetail(""));
}

TEST(DiagnosticEvent, DecodingAcceptsOptionalKeysAndOffsets) {
    auto event = DiagnosticEvent::decode(
        R"({"t":"2026-03-01T16:15:30+08:00","code":"a.b","area":"board","underlying":null,"extra":1})");
    EXPECT_EQ(event.t, at("2026-03-01T08:15:30Z"));
    EXPECT_EQ(event.area, DiagnosticArea::board);
    EXPECT_EQ(event.code, "a.b");
    EXPECT_FALSE(event.underlying);
    EXPECT_FALSE(event.detail);
}

TEST(DiagnosticEvent, DecodingRefusals) {
    struct Case {
        const char* line;
        DecodingError::Kind kind;
        const char* key;
    };
    const Case cases[] = {
        {R"({"area":"engine","code":"a.b"})", DecodingError::Kind::keyNotFound, "t"},
        {R"({"t":"2026-03-01T08:15:30Z","code":"a.b"})", DecodingError::Kind::keyNotFound, "area"},
        {R"({"t":"2026-03-01T08:15:30Z","area":"engine"})", DecodingError::Kind::keyNotFound,
         "code"},
        {R"({"t":"2026-03-01T08:15:30.5Z","area":"engine","code":"a.b"})",
         DecodingError::Kind::dataCorrupted, "t"},
        {R"({"t":"2026-03-01T08:15:30Z","area":"nowhere","code":"a.b"})",
         DecodingError::Kind::dataCorrupted, "area"},
        {R"({"t":"2026-03-01T08:15:30Z","area":"engine","code":"a.b","detail":"tired"})",
         DecodingError::Kind::dataCorrupted, "detail"},
        {R"({"t":"2026-03-01T08:15:30Z","area":"engine","code":"a b.c"})",
         DecodingError::Kind::dataCorrupted, "code"},
        {R"({"t":"2026-03-01T08:15:30Z","area":"engine","code":"a.b","underlying":"x"})",
         DecodingError::Kind::dataCorrupted, "code"},
        {R"({"t":"2026-03-01T08:15:30Z","area":"engine","code":7})",
         DecodingError::Kind::typeMismatch, "code"},
        {R"({"t":null,"area":"engine","code":"a.b"})", DecodingError::Kind::valueNotFound, "t"},
    };
    for (const Case& c : cases) {
        try {
            DiagnosticEvent::decode(c.line);
            ADD_FAILURE() << "decoded: " << c.line;
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.line;
            ASSERT_EQ(error.codingPath().size(), 1u) << c.line;
            EXPECT_EQ(error.codingPath()[0], c.key) << c.line;
            if (std::string_view(c.key) == "code" && c.kind == DecodingError::Kind::dataCorrupted) {
                EXPECT_EQ(error.debugDescription(), "无效的诊断错误码");
            }
        }
    }
    EXPECT_THROW(DiagnosticEvent::decode("[1]"), DecodingError);
    EXPECT_THROW(DiagnosticEvent::decode("{\"t\":"), base::JsonError);
}

}  // namespace
}  // namespace velto::core

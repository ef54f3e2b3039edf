#include <gtest/gtest.h>

#include <string>

#include "VeltoCore/Whiteboard/BoardFile.hpp"

namespace velto::core::boardfiletest {

std::string page(const std::string& scripts) {
    return "<!doctype html><html><body><h1>x</h1>\n" + scripts + "</body></html>";
}

const std::string kDocument =
    R"({"board":{"nodes":[],"version":1,"view":{"x":0.0,"y":0.0,"z":100}},"name":"b","version":1})";

TEST(BoardFileTest, ThePayloadIsTheOneScriptElementWithTheBoardsID) {
    for (const std::string& element :
         {"<script type=\"application/json\" id=\"velto-board\">" + kDocument + "</script>",
          "<SCRIPT ID='velto-board' data-x=\"a>b\">" + kDocument + "</script >",
          "<script id=velto-board>" + kDocument + "</SCRIPT>"}) {
        SCOPED_TRACE(element);
        const WhiteboardDocument board =
            BoardFile::parse(page("<script>var a;</script>" + element));
        EXPECT_EQ(board.name, "b");
        EXPECT_TRUE(board.nodes.empty());
        EXPECT_EQ(board.zoom, 32);
        EXPECT_EQ(board.extra, WhiteboardDocument::empty("b").extra);
    }
}

TEST(BoardFileTest, PagesWithoutExactlyOneValidPayloadFail) {
    using Kind = BoardFile::Error::Kind;
    const std::string payload = "<script id=\"velto-board\">" + kDocument + "</script>";
    const auto failure = [](const std::string& html) {
        try {
            BoardFile::parse(html);
        } catch (const BoardFile::Error& error) {
            return error.kind();
        }
        ADD_FAILURE() << html;
        return Kind::invalidDocument;
    };
    EXPECT_EQ(failure(page("<!-- " + payload + " -->")), Kind::missingPayload);
    EXPECT_EQ(failure(page("<script id=\"Velto-Board\">" + kDocument + "</script>")),
              Kind::missingPayload);
    EXPECT_EQ(failure(page(payload + payload)), Kind::duplicatePayload);
    EXPECT_EQ(failure(page("<script id=\"velto-board\">{\"name\":\"b\"}</script>")),
              Kind::invalidDocument);
    EXPECT_EQ(
        failure(page(
            R"(<script id="velto-board">{"board":{"nodes":[],"view":{"z":0}},"name":"b","version":1}</script>)")),
        Kind::invalidDocument);
    EXPECT_EQ(
        failure(page(
            R"(<script id="velto-board">{"board":{"nodes":[{"id":"a"},{"id":"a"}]},"name":"b","version":1}</script>)")),
        Kind::invalidDocument);
    EXPECT_EQ(
        failure(page(
            R"(<script id="velto-board">{"board":{"nodes":[]},"name":"b","version":2}</script>)")),
        Kind::unsupportedVersion);
    try {
        BoardFile::parseBytes("\xff\xfe");
        ADD_FAILURE();
    } catch (const BoardFile::Error& error) {
        EXPECT_EQ(error.kind(), Kind::invalidUTF8);
    }
}

}  // namespace velto::core::boardfiletest

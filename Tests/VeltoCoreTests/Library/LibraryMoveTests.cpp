#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCore/Library/LibraryMove.hpp"
#include "VeltoCore/Library/LibraryMoveError.hpp"
#include "VeltoCore/Library/LibraryMoveMappingError.hpp"
#include "VeltoCore/Library/LibraryPathMapping.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {
namespace {

const base::Uuid kID = *base::Uuid::parse("6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");

LibraryMove sample(bool withState) {
    LibraryMove move{
        .id = kID,
        .from = "/home/u/资料 库",
        .to = "/media/disk/Lib",
        .oldStorage = "/s/Velto Data.veltodata/libraries/0123456789abcdef",
        .newStorage = "/s/Velto Data.veltodata/libraries/fedcba9876543210",
        .settings = "/s/settings.json",
        .state = std::nullopt,
        .locator =
            "/s/Velto Data.veltodata/library-moves/"
            "6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json",
    };
    if (withState) move.state = "/s/state.json";
    return move;
}

const std::string kLocatorWithState =
    "{\n"
    "  \"from\" : \"file:\\/\\/\\/home\\/u\\/%E8%B5%84%E6%96%99%20%E5%BA%93\\/\",\n"
    "  \"id\" : \"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\",\n"
    "  \"locator\" : \"file:\\/\\/\\/s\\/Velto%20Data.veltodata\\/library-moves\\/"
    "6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json\",\n"
    "  \"newStorage\" : \"file:\\/\\/\\/s\\/Velto%20Data.veltodata\\/libraries\\/"
    "fedcba9876543210\\/\",\n"
    "  \"oldStorage\" : \"file:\\/\\/\\/s\\/Velto%20Data.veltodata\\/libraries\\/"
    "0123456789abcdef\\/\",\n"
    "  \"settings\" : \"file:\\/\\/\\/s\\/settings.json\",\n"
    "  \"state\" : \"file:\\/\\/\\/s\\/state.json\",\n"
    "  \"to\" : \"file:\\/\\/\\/media\\/disk\\/Lib\\/\"\n"
    "}\n";

TEST(LibraryMove, TheLocatorTextIsPrettySortedWithEscapedSlashesAndOneLineFeed) {
    EXPECT_EQ(sample(true).locatorText(), kLocatorWithState);
}

TEST(LibraryMove, TheLocatorFileIsNamedByTheUpperCaseID) {
    EXPECT_EQ(LibraryMove::locatorFileName(kID), "6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json");
    EXPECT_EQ(sample(false).locatorText().find("6f2b1c3d"), std::string::npos);
}

TEST(LibraryMove, ARecordRoundTripsWithAndWithoutState) {
    for (bool withState : {false, true}) {
        SCOPED_TRACE(withState);
        const LibraryMove move = sample(withState);
        const std::string text = move.locatorText();
        EXPECT_EQ(text.find("\"state\"") != std::string::npos, withState);
        EXPECT_EQ(LibraryMove::fromLocatorText(text), move);
        EXPECT_EQ(PlanJson::decode<LibraryMove>(PlanJson::encode(move)), move);
        EXPECT_EQ(LibraryMove::fromLocatorText(text).locatorText(), text);
    }
}

TEST(LibraryMove, TheCompactFormInsideAChangeRecordKeepsItsShape) {
    const std::string compact = PlanJson::encode(sample(false));
    EXPECT_EQ(compact.front(), '{');
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_NE(compact.find(R"("id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","locator":)"),
              std::string::npos);
}

TEST(LibraryMove, AnIDInLowerCaseIsReadAsTheSameUUID) {
    std::string text = kLocatorWithState;
    const std::string upper = "\"id\" : \"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\"";
    text.replace(text.find(upper), upper.size(),
                 "\"id\" : \"6f2b1c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"");
    EXPECT_EQ(LibraryMove::fromLocatorText(text).id, kID);
}

struct DamagedCase {
    const char* name;
    std::string text;
    DecodingError::Kind kind;
};

std::string withMember(const std::string& key, const std::optional<std::string>& value) {
    base::JsonNode node = base::JsonReader::parse(kLocatorWithState);
    base::JsonObject& object = *node.ifObject();
    if (value)
        object.set(key, base::JsonReader::parse(*value));
    else
        object.erase(key);
    return base::JsonWriter::write(node);
}

TEST(LibraryMove, ADamagedRecordFailsWithTheDecodersError) {
    std::vector<DamagedCase> cases = {
        {"not JSON", "{\"id\" :", DecodingError::Kind::dataCorrupted},
        {"an array", "[]", DecodingError::Kind::typeMismatch},
        {"URL that does not parse", withMember("to", "\"not a url\""),
         DecodingError::Kind::dataCorrupted},
        {"relative URL", withMember("from", "\"lib\""), DecodingError::Kind::dataCorrupted},
        {"URL of another scheme", withMember("settings", "\"https:\\/\\/x\\/s.json\""),
         DecodingError::Kind::dataCorrupted},
        {"id not a UUID", withMember("id", "\"6F2B\""), DecodingError::Kind::dataCorrupted},
        {"id of the wrong type", withMember("id", "7"), DecodingError::Kind::typeMismatch},
        {"state of the wrong type", withMember("state", "true"), DecodingError::Kind::typeMismatch},
    };
    for (const char* key : {"id", "from", "to", "oldStorage", "newStorage", "settings", "locator"})
        cases.push_back({key, withMember(key, std::nullopt), DecodingError::Kind::keyNotFound});
    for (const DamagedCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)LibraryMove::fromLocatorText(c.text);
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
}

TEST(LibraryMove, AMissingStateIsAbsent) {
    EXPECT_EQ(LibraryMove::fromLocatorText(withMember("state", std::nullopt)).state, std::nullopt);
}

TEST(LibraryMoveError, EachCaseHasExactlyItsMessage) {
    const struct {
        LibraryMoveError error;
        const char* message;
        const char* name;
    } cases[] = {
        {LibraryMoveError::insideItself(), "不能放进它自己里面", "insideItself"},
        {LibraryMoveError::notWritable(), "这里没有写入权限", "notWritable"},
        {LibraryMoveError::destinationExists(), "这个位置已经有同名文件夹", "destinationExists"},
        {LibraryMoveError::recoveryRequired(), "上次搬家尚未完成", "recoveryRequired"},
    };
    std::unordered_set<LibraryMoveError> distinct;
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.userMessage(), c.message);
        EXPECT_EQ(c.error.caseName(), c.name);
        EXPECT_EQ(c.error, c.error);
        distinct.insert(c.error);
    }
    EXPECT_EQ(distinct.size(), 4u);
    EXPECT_NE(LibraryMoveError::insideItself(), LibraryMoveError::notWritable());
}

TEST(LibraryMoveMappingError, NamesBothKeysAndTheKeyTheyReach) {
    // The mapping itself reports the collision the move is refused with.
    const LibraryPathMapping mapping{{{"/A", "/X"}}};
    try {
        (void)mapping.json(R"({"/A/n": 1, "/X/n": 2})");
        FAIL() << "two keys reaching /X/n with different values must collide";
    } catch (const LibraryPathMapping::Collision& collision) {
        const LibraryMoveMappingError error(collision);
        EXPECT_EQ(error.collision(), collision);
        EXPECT_EQ(error.userMessage(),
                  "路径映射冲突：/A/n、/X/n 映射到同一键 /X/n，值不同，搬库未开始");
    }
    const LibraryMoveMappingError chinese(
        LibraryPathMapping::Collision("/新/资料 库/a", {"/旧/资料 库/a", "/新/资料 库/a"}));
    EXPECT_EQ(chinese.userMessage(),
              "路径映射冲突：/旧/资料 库/a、/新/资料 库/a 映射到同一键 /新/资料 库/a，"
              "值不同，搬库未开始");
}

TEST(LibraryMoveExecution, KeepsTheMoveAndItsFailure) {
    const LibraryMoveExecution done(sample(false), nullptr);
    EXPECT_EQ(done.move(), sample(false));
    EXPECT_FALSE(done.failure());
    const LibraryMoveExecution stopped(
        sample(true), std::make_exception_ptr(LibraryMoveError::recoveryRequired()));
    try {
        std::rethrow_exception(stopped.failure());
    } catch (const LibraryMoveError& error) {
        EXPECT_EQ(error, LibraryMoveError::recoveryRequired());
    }
}

}  // namespace
}  // namespace velto::core

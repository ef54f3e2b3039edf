// The bytes of a record file and of its checkpoint companion, beyond the single fields:
// key order in every nested object, what the text of a string, a date and a byte buffer
// looks like, and which keys survive a read and a write.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "RecordFixture.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoCoreTests/AIRuns/AIRunFixture.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Legacy/MigrationCheckpoint.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"

namespace velto::core::recordformat {
namespace {

using namespace std::chrono_literals;
using Kind = JournalOperation::Kind;

// A record with every optional field and every nested object the record itself defines.
ChangeRecord fullRecord() {
    ChangeRecord record = fixture::smallRecord();
    record.createdAt = fixture::at(2, 3);
    record.libraryMove = LibraryMove{fixture::kBubble, "/old",    "/new",        "/pkg/a",
                                     "/pkg/b",         "/s.json", "/state.json", "/loc.json"};
    record.migrationCheckpoint = false;
    record.rollbackCursor = -1;
    record.attention = ChangeAttention{record.id, "标题", "说明", {ChangeAttentionAction::keep}};
    record.resolution =
        ChangeRecord::Resolution{ChangeAttentionAction::keep, "用户选择", false, fixture::at(3, 0)};
    record.failure = "失败";
    record.accessRoots = std::vector<std::string>{"/elsewhere/"};
    record.legacyAdoptionFile = "/lib/.adopt";
    record.legacyAdoptionHash = std::string(64, 'e');
    record.relocations = std::vector<JournalRelocation>{
        {fixture::kBubble, "/lib/a/", "/lib/b/", {"/pkg/h/1.jsonl"}}};
    // A run result nested four levels deep: result, snapshot, entry; result, change, entry.
    record.aiRun = airunfixture::result();

    JournalIdentity every;
    every.marker = fixture::kBubble;
    every.generation = JournalIdentity::Generation{1, 2, 3, 4};
    every.tree =
        JournalTreeManifest{{{"", 0, std::nullopt, 0755}, {"a.md", 3, std::string(64, 'a'), 0644}}};
    every.sha256 = std::string(64, 'b');
    record.preconditions.push_back({std::nullopt, "/lib/x", every, std::string(64, 'c')});

    JournalOperation write = fixture::operation(Kind::write, "/lib/x");
    write.identity = every;
    write.content = JournalContent{std::string(64, 'd'), std::vector<std::uint8_t>{1, 2}, {}};
    write.previous = JournalContent{std::string(64, 'e'), {}, {}};
    write.permissions = 0644;
    ChangeStep second = fixture::step(1, write, ChangeStep::Status::failed);
    second.startedAt = fixture::at(2, 5);
    second.result = write;
    record.steps.push_back(second);
    JournalOperation copy = fixture::operation(Kind::copyTree, "/lib/src");
    copy.to = "/lib/dst";
    copy.manifest = every.tree;
    copy.completeMarker = true;
    copy.trashURL = "/trash/files/x";
    record.steps.push_back(fixture::step(2, copy));
    return record;
}

// Reads a compact JSON text and collects the keys of every object in the order written;
// fails the test at anything a compact document may not hold outside strings.
class Keys {
public:
    explicit Keys(std::string_view text) : text_(text) {
        value();
        EXPECT_EQ(at_, text_.size()) << "text after the document";
    }

    const std::vector<std::vector<std::string>>& objects() const { return objects_; }

private:
    void value() {
        if (at_ >= text_.size()) return ADD_FAILURE() << "document ends early";
        switch (text_[at_]) {
            case '{':
                return object();
            case '[':
                return array();
            case '"':
                (void)string();
                return;
            default:
                scalar();
        }
    }

    void object() {
        const std::size_t index = objects_.size();
        objects_.emplace_back();
        ++at_;
        if (peek() == '}') {
            ++at_;
            return;
        }
        while (true) {
            std::string key = string();
            objects_[index].push_back(std::move(key));
            expect(':');
            value();
            if (peek() == '}') {
                ++at_;
                return;
            }
            expect(',');
        }
    }

    void array() {
        ++at_;
        if (peek() == ']') {
            ++at_;
            return;
        }
        while (true) {
            value();
            if (peek() == ']') {
                ++at_;
                return;
            }
            expect(',');
        }
    }

    std::string string() {
        expect('"');
        std::string text;
        while (at_ < text_.size() && text_[at_] != '"') {
            if (text_[at_] == '\\') text += text_[at_++];
            if (at_ < text_.size()) text += text_[at_++];
        }
        expect('"');
        return text;
    }

    void scalar() {
        const std::size_t start = at_;
        while (at_ < text_.size() &&
               std::string_view(",]}").find(text_[at_]) == std::string_view::npos)
            ++at_;
        const std::string_view token = text_.substr(start, at_ - start);
        EXPECT_FALSE(token.empty()) << "empty value at " << start;
        EXPECT_EQ(token.find_first_of(" \t\r\n"), std::string_view::npos)
            << "white space in " << token;
    }

    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void expect(char c) {
        if (peek() != c) {
            ADD_FAILURE() << "expected '" << c << "' at " << at_ << ", found '" << peek() << "'";
            at_ = text_.size();
            return;
        }
        ++at_;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::vector<std::vector<std::string>> objects_;
};

TEST(RecordFormat, EveryObjectIsWrittenCompactWithItsKeysInAscendingOrder) {
    const std::string text = LegacyRecordCodec::encode(fullRecord());
    const Keys keys(text);
    // The record, its library, move, attention, resolution, relocation, run with its
    // snapshot, changes and entries, preconditions, identities, generations, manifests and their
    // entries, fix-ups, steps, operations and contents.
    EXPECT_GE(keys.objects().size(), 30u);
    for (const auto& object : keys.objects()) {
        for (std::size_t i = 1; i < object.size(); ++i) {
            EXPECT_LT(object[i - 1], object[i]) << ::testing::PrintToString(object);
        }
    }
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const std::string folder =
        R"({"identity":"2049:99:0:0","kind":"directory","modified":1767312001,)"
        R"("path":"file:\/\/\/lib\/%E7%A0%94%E7%A9%B6","permissions":493,"size":96})";
    const std::string h64a(64, 'a'), h64b(64, 'b'), h64c(64, 'c');
    const std::string before =
        R"({"changed":1767312004.25,"clone":"clones\/0\/a b.md","hash":")" + h64a +
        R"(","identity":"2049:1234:1767312000:17","kind":"file","modified":1767312003.5,)"
        R"("path":"file:\/\/\/lib\/%E7%A0%94%E7%A9%B6\/a%20b.md","permissions":420,"size":12})";
    const std::string modified =
        R"({"changed":1767312004.25,"hash":")" + h64b +
        R"(","identity":"2049:1234:1767312000:17","kind":"file","modified":1767312003.5,)"
        R"("path":"file:\/\/\/lib\/%E7%A0%94%E7%A9%B6\/a%20b.md","permissions":420,"size":20})";
    const std::string added =
        R"({"hash":")" + h64c +
        R"(","identity":"2049:1234:1767312000:17","kind":"file","modified":1767312003.5,)"
        R"("path":"file:\/\/\/lib\/%E7%A0%94%E7%A9%B6\/new.md","permissions":420,"size":12})";
    const std::string run =
        R"("aiRun":{"after":[)" + folder + "," + modified + "," + added +
        R"(],"changes":[{"after":)" + modified + R"(,"before":)" + before +
        R"(,"kind":"modified"},{"after":)" + added +
        R"(,"kind":"added"}],"notices":["注意"],)"
        R"("snapshot":{"bubble":"0A1B2C3D-0000-4000-8000-00000000BEEF",)"
        R"("createdAt":"2026-01-02T00:00:03Z","directory":"file:\/\/\/pkg\/bubbles\/)"
        R"(0a1b2c3d-0000-4000-8000-00000000beef\/runs\/5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d\/",)"
        R"("elapsed":0.125,"entries":[)" +
        folder + "," + before +
        R"(],"id":"5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D","library":"file:\/\/\/lib\/",)"
        R"("roots":["file:\/\/\/lib\/%E7%A0%94%E7%A9%B6\/",)"
        R"("file:\/\/\/pkg\/bubbles\/0a1b2c3d-0000-4000-8000-00000000beef\/"],)"
        R"("temporaryDirectory":"file:\/\/\/tmp\/velto-run-5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D\/"}},)";
    EXPECT_NE(text.find(run), std::string::npos) << run << "\nin\n" << text;
}

TEST(RecordFormat, TheTopLevelKeysOfAFullRecordAreTheTwentyEightInFileOrder) {
    const Keys keys(LegacyRecordCodec::encode(fullRecord()));
    ASSERT_FALSE(keys.objects().empty());
    EXPECT_EQ(keys.objects()[0], (std::vector<std::string>{"accessRoots",
                                                           "aiRun",
                                                           "attention",
                                                           "createdAt",
                                                           "cursor",
                                                           "failure",
                                                           "finishedAt",
                                                           "fixups",
                                                           "id",
                                                           "initiator",
                                                           "kind",
                                                           "legacyAdoptionFile",
                                                           "legacyAdoptionHash",
                                                           "library",
                                                           "libraryMove",
                                                           "migrationCheckpoint",
                                                           "preconditions",
                                                           "relocations",
                                                           "replanned",
                                                           "resolution",
                                                           "rollbackCursor",
                                                           "schema",
                                                           "sequence",
                                                           "status",
                                                           "steps",
                                                           "subjects",
                                                           "title",
                                                           "updatedAt"}));
}

TEST(RecordFormat, NestedRecordsOfTheFormatHaveTheirExactText) {
    const ChangeRecord record = fullRecord();
    const std::string text = LegacyRecordCodec::encode(record);
    const std::string h64a(64, 'a'), h64b(64, 'b'), h64c(64, 'c'), h64d(64, 'd'), h64e(64, 'e');
    const std::string identity =
        R"({"generation":{"birthNanoseconds":4,"birthSeconds":3,"device":1,"inode":2},)"
        R"("marker":"0A1B2C3D-0000-4000-8000-00000000BEEF","sha256":")" +
        h64b + R"(","tree":{"entries":[{"path":"","permissions":493,"size":0},)" +
        R"({"path":"a.md","permissions":420,"sha256":")" + h64a + R"(","size":3}]}})";
    const std::string pieces[] = {
        R"("accessRoots":["file:\/\/\/elsewhere\/"],)",
        R"("attention":{"actions":["keep"],"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
        R"("message":"说明","title":"标题"},)",
        R"("failure":"失败","finishedAt":"2026-01-02T00:00:05Z",)",
        R"("legacyAdoptionFile":"file:\/\/\/lib\/.adopt","legacyAdoptionHash":")" + h64e + R"(",)",
        R"("migrationCheckpoint":false,)",
        R"({"filePath":"file:\/\/\/lib\/x","identity":)" + identity + R"(,"sha256":")" + h64c +
            R"("})",
        R"("relocations":[{"from":"file:\/\/\/lib\/a\/","sessionFiles":)"
        R"(["file:\/\/\/pkg\/h\/1.jsonl"],"to":"file:\/\/\/lib\/b\/",)"
        R"("uuid":"0A1B2C3D-0000-4000-8000-00000000BEEF"}],"replanned":0,)",
        R"("resolution":{"action":"keep","at":"2026-01-03T00:00:00Z","automatic":false,)"
        R"("reason":"用户选择"},"rollbackCursor":-1,"schema":1,"sequence":7,)",
        R"({"args":{"content":{"bytes":"AQI=","sha256":")" + h64d + R"("},"identity":)" + identity +
            R"(,"op":"write","path":"file:\/\/\/lib\/x","permissions":420,)" +
            R"("previous":{"sha256":")" + h64e + R"("}},"index":1,"op":"write","result":)",
        R"("startedAt":"2026-01-02T00:00:05Z","status":"failed"},)",
        R"({"args":{"completeMarker":true,"manifest":{"entries":[{"path":"","permissions":493,)"
        R"("size":0},{"path":"a.md","permissions":420,"sha256":")" +
            h64a +
            R"(","size":3}]},"op":"copyTree","path":"file:\/\/\/lib\/src","to":)"
            R"("file:\/\/\/lib\/dst","trashURL":"file:\/\/\/trash\/files\/x"},"index":2,)"
            R"("op":"copyTree","status":"pending"}],)",
    };
    for (const std::string& piece : pieces)
        EXPECT_NE(text.find(piece), std::string::npos) << piece << "\nin\n" << text;
    EXPECT_EQ(LegacyRecordCodec::encode(PlanJson::decode<ChangeRecord>(text)), text);
}

// Where the JSON value that starts at `at` in `text` ends.
std::size_t endOfValue(const std::string& text, std::size_t at) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
                if (depth == 0) return i + 1;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return i;
            if (--depth == 0) return i + 1;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return text.size();
}

// Adds an unknown key to every object of `text`.
std::string withUnknownKeys(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = endOfValue(text, i);
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        out += c;
        ++i;
        if (c == '{') out += text[i] == '}' ? R"("zzUnknown":{"a":1})" : R"("zzUnknown":[1],)";
    }
    return out;
}

TEST(RecordFormat, KeysTheFormatDoesNotDefineAreReadAndGoneAfterTheNextWrite) {
    const std::string text = LegacyRecordCodec::encode(fullRecord());
    const std::string extended = withUnknownKeys(text);
    ASSERT_NE(extended, text);
    ASSERT_GE(Keys(extended).objects().size(), 30u);
    const ChangeRecord read = PlanJson::decode<ChangeRecord>(extended);
    EXPECT_EQ(read, PlanJson::decode<ChangeRecord>(text));
    EXPECT_EQ(LegacyRecordCodec::encode(read), text);
}

TEST(RecordFormat, BytesAreStandardBase64WithPadding) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* written;
    };
    const Case cases[] = {
        {{}, R"("")"},
        {{0}, R"("AA==")"},
        {{0, 1}, R"("AAE=")"},
        {{0, 1, 2}, R"("AAEC")"},
        {{0, 1, 2, 3}, R"("AAECAw==")"},
        {{0xfb, 0xff}, R"("+\/8=")"},
        {{'h', 'e', 'l', 'l', 'o'}, R"("aGVsbG8=")"},
    };
    for (const Case& c : cases) {
        JournalOperation op = fixture::operation(Kind::write, "/lib/a");
        op.content = JournalContent{"x", c.bytes, std::nullopt};
        const std::string text = PlanJson::encode(op);
        EXPECT_NE(text.find(std::string(R"("bytes":)") + c.written), std::string::npos) << text;
        EXPECT_EQ(PlanJson::decode<JournalOperation>(text).content->bytes, c.bytes) << c.written;
    }
    for (const char* unpadded : {"AA", "AAE", "AAECAw", "AA=", "A==="}) {
        const std::string json = std::string(R"({"op":"write","path":"file:///lib/a",)") +
                                 R"("content":{"sha256":"x","bytes":")" + unpadded + R"("}})";
        EXPECT_THROW(PlanJson::decode<JournalOperation>(json), DecodingError) << unpadded;
    }
}

TEST(RecordFormat, TextsAreRawUtf8WithShortEscapes) {
    ChangeRecord record = fixture::bareRecord();
    record.title =
        std::string("q\"b\\s/n\nt\tb\bf\fr\r") + '\x01' + '\x0b' + '\x1f' + "\x7f" + "é中😀\u2028";
    const std::string text = LegacyRecordCodec::encode(record);
    const std::string expected = R"("title":"q\"b\\s\/n\nt\tb\bf\fr\r\u0001\u000b\u001f)" +
                                 std::string("\x7f") + "é中😀\u2028\"";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(PlanJson::decode<ChangeRecord>(text).title, record.title);
}

TEST(RecordFormat, DatesAreUtcTextInWholeSecondsWithTheFractionCutOff) {
    struct Case {
        PlanTime time;
        const char* written;
    };
    using namespace std::chrono;
    const Case cases[] = {
        {fixture::at(2, 3), "2026-01-02T00:00:03Z"},
        {fixture::at(2, 3) + 999ms, "2026-01-02T00:00:03Z"},
        {fixture::at(2, 3) + 1ms, "2026-01-02T00:00:03Z"},
        {PlanTime{sys_days{2001y / 1 / 1}}, "2001-01-01T00:00:00Z"},
        {PlanTime{sys_days{1970y / 1 / 1}}, "1970-01-01T00:00:00Z"},
        {PlanTime{sys_days{2024y / 2 / 29} + 23h + 59min + 59s}, "2024-02-29T23:59:59Z"},
    };
    for (const Case& c : cases) {
        ChangeRecord record = fixture::bareRecord();
        record.updatedAt = c.time;
        const std::string text = LegacyRecordCodec::encode(record);
        EXPECT_NE(text.find(std::string(R"("updatedAt":")") + c.written + "\""), std::string::npos)
            << text;
        EXPECT_EQ(PlanJson::decode<ChangeRecord>(text).updatedAt, floor<seconds>(c.time))
            << c.written;
    }
}

TEST(RecordFormat, ARecordOfANewerVersionTellsTheUserWhatToDo) {
    const std::filesystem::path url =
        "/journal/active/" + LegacyRecordCodec::fileName(fixture::bareRecord().id);
    for (const char* schema : {"3", "17"}) {
        std::string text = LegacyRecordCodec::encode(fixture::bareRecord());
        text.replace(text.find(R"("schema":1)"), 10, std::string(R"("schema":)") + schema);
        try {
            (void)LegacyRecordCodec::decode(text, url, [] { return std::nullopt; });
            ADD_FAILURE() << schema;
        } catch (const PackageFormatError& error) {
            EXPECT_EQ(error.userMessage(), "需要更新 Velto 才能打开这些资料。\n位置：" +
                                               url.native() + "\nchangelog.schema：" + schema +
                                               "，当前支持：2。");
        }
    }
}

TEST(RecordFormat, CompanionDatesAreSecondsSinceTheStartOf2001) {
    struct Case {
        PlanTime time;
        const char* written;
    };
    using namespace std::chrono;
    const Case cases[] = {
        {fixture::at(2, 4), "789004804"},
        {fixture::at(2, 4) + 250ms, "789004804.25"},
        {PlanTime{sys_days{2001y / 1 / 1}}, "0"},
        {PlanTime{sys_days{2001y / 1 / 1}} - 1s, "-1"},
    };
    for (const Case& c : cases) {
        MigrationCheckpoint checkpoint;
        checkpoint.id = fixture::bareRecord().id;
        checkpoint.cursor = 0;
        checkpoint.updatedAt = c.time;
        const std::string text = checkpoint.encode();
        EXPECT_EQ(text, std::string(R"({"id":"6F2B1C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","cursor":0,)") +
                            R"("status":"running","updatedAt":)" + c.written + "}");
        EXPECT_EQ(MigrationCheckpoint::decode(text).updatedAt, c.time) << c.written;
    }
}

}  // namespace
}  // namespace velto::core::recordformat

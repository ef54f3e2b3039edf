#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"

#include <gtest/gtest.h>

#include "RecordFixture.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/MigrationCheckpoint.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kActive = "/journal/active";

std::filesystem::path fileOf(const ChangeRecord& record) {
    return kActive / LegacyRecordCodec::fileName(record.id);
}

// Decodes `record`'s bytes as the file `url`, with `companion` beside it.
ChangeRecord throughCodec(const ChangeRecord& record, const std::filesystem::path& url,
                          std::optional<std::string> companion = std::nullopt,
                          bool* asked = nullptr) {
    return LegacyRecordCodec::decode(LegacyRecordCodec::encode(record), url, [&] {
        if (asked) *asked = true;
        return companion;
    });
}
ChangeRecord throughCodec(const ChangeRecord& record) {
    return throughCodec(record, fileOf(record));
}

ChangeRecord withSteps(int count) {
    ChangeRecord record = fixture::bareRecord();
    for (int i = 0; i < count; ++i) {
        record.steps.push_back(fixture::step(
            i, fixture::operation(JournalOperation::Kind::mkdir, "/lib/" + std::to_string(i))));
    }
    return record;
}

TEST(LegacyRecordCodec, FileNamesAreUpperCaseIds) {
    EXPECT_EQ(LegacyRecordCodec::fileName(fixture::kBubble),
              "0A1B2C3D-0000-4000-8000-00000000BEEF.json");
    EXPECT_EQ(LegacyRecordCodec::checkpointURL("/j/active/A.json"), "/j/active/A.json.checkpoint");
}

TEST(LegacyRecordCodec, EncodesCompactSortedWithoutALineFeed) {
    ChangeRecord record = fixture::smallRecord();
    const std::string text = LegacyRecordCodec::encode(record);
    EXPECT_EQ(text, PlanJson::encode(record));
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("重命名「研究\\/笔记」"), std::string::npos);
    ChangeRecord back = throughCodec(record);
    record.createdAt = fixture::at(2, 3);
    EXPECT_EQ(back, record);
}

TEST(LegacyRecordCodec, StructuralRules) {
    struct Case {
        const char* what;
        ChangeRecord record;
        bool valid;
    };
    auto with = [](ChangeRecord record, auto&& change) {
        change(record);
        return record;
    };
    const Case cases[] = {
        {"no steps, cursor 0", withSteps(0), true},
        {"no steps, rollback cursor -1",
         with(withSteps(0), [](ChangeRecord& r) { r.rollbackCursor = -1; }), true},
        {"no steps, cursor 1", with(withSteps(0), [](ChangeRecord& r) { r.cursor = 1; }), false},
        {"no steps, rollback cursor 0",
         with(withSteps(0), [](ChangeRecord& r) { r.rollbackCursor = 0; }), false},
        {"cursor at the end", with(withSteps(2), [](ChangeRecord& r) { r.cursor = 2; }), true},
        {"cursor past the end", with(withSteps(2), [](ChangeRecord& r) { r.cursor = 3; }), false},
        {"cursor -1", with(withSteps(2), [](ChangeRecord& r) { r.cursor = -1; }), false},
        {"rollback cursor at the last step",
         with(withSteps(2), [](ChangeRecord& r) { r.rollbackCursor = 1; }), true},
        {"rollback cursor at the step count",
         with(withSteps(2), [](ChangeRecord& r) { r.rollbackCursor = 2; }), false},
        {"rollback cursor -2", with(withSteps(2), [](ChangeRecord& r) { r.rollbackCursor = -2; }),
         false},
        {"a gap in the indices", with(withSteps(2), [](ChangeRecord& r) { r.steps[1].index = 2; }),
         false},
        {"swapped indices",
         with(withSteps(2),
              [](ChangeRecord& r) {
                  r.steps[0].index = 1;
                  r.steps[1].index = 0;
              }),
         false},
        {"schema 0", with(withSteps(0), [](ChangeRecord& r) { r.schema = 0; }), false},
        {"schema 2 without the flag", with(withSteps(0), [](ChangeRecord& r) { r.schema = 2; }),
         false},
        {"schema 2 with the flag false",
         with(withSteps(0),
              [](ChangeRecord& r) {
                  r.schema = 2;
                  r.migrationCheckpoint = false;
              }),
         false},
        {"schema 2 with the flag", fixture::migrationRecord(2), true},
        {"schema 1 with the flag",
         with(fixture::migrationRecord(2), [](ChangeRecord& r) { r.schema = 1; }), true},
    };
    for (const Case& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW((void)throughCodec(c.record)) << c.what;
            continue;
        }
        try {
            (void)throughCodec(c.record);
            ADD_FAILURE() << c.what;
        } catch (const JournalError& error) {
            EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord) << c.what;
        }
    }
}

TEST(LegacyRecordCodec, TheFileNameMustBeTheUpperCaseId) {
    ChangeRecord record = fixture::smallRecord();
    std::string lower = record.id.lowercaseString() + ".json";
    for (const std::filesystem::path& url :
         {kActive / lower, kActive / (record.id.uuidString() + ".JSON"),
          kActive / (record.id.uuidString()), kActive / fixture::kBubble.uuidString(),
          std::filesystem::path("/journal/active/")}) {
        EXPECT_THROW((void)throughCodec(record, url), JournalError) << url;
    }
    EXPECT_NO_THROW((void)throughCodec(record, "/elsewhere" / fileOf(record).filename()));
}

TEST(LegacyRecordCodec, ANewerSchemaIsNeverTakenForADamagedRecord) {
    // A newer version's record may carry keys and names this one cannot read; it is
    // refused as such, not as unreadable.
    std::string text = LegacyRecordCodec::encode(fixture::smallRecord());
    text.replace(text.find(R"("schema":1)"), 10, R"("schema":3)");
    text.replace(text.find(R"("status":"completed")"), 20, R"("status":"paused")");
    const std::filesystem::path url = fileOf(fixture::smallRecord());
    try {
        (void)LegacyRecordCodec::decode(text, url, [] { return std::nullopt; });
        ADD_FAILURE();
    } catch (const PackageFormatError& error) {
        EXPECT_EQ(error.kind(), PackageFormatError::Kind::requiresNewerApp);
        EXPECT_EQ(error.url(), url);
        EXPECT_EQ(error.field(), "changelog.schema");
        EXPECT_EQ(error.actual(), 3);
        EXPECT_EQ(error.supported(), 2);
    }
    EXPECT_THROW((void)LegacyRecordCodec::decode(R"({"id":1})", url, [] { return std::nullopt; }),
                 DecodingError);
    EXPECT_THROW(
        (void)LegacyRecordCodec::decode(R"({"schema":"1"})", url, [] { return std::nullopt; }),
        DecodingError);
    EXPECT_THROW((void)LegacyRecordCodec::decode("{", url, [] { return std::nullopt; }),
                 DecodingError);
}

TEST(LegacyRecordCodec, DatesMustBeIsoText) {
    std::string text = LegacyRecordCodec::encode(fixture::smallRecord());
    text.replace(text.find(R"("2026-01-02T00:00:04Z")"), 22, "789004804");
    EXPECT_THROW((void)LegacyRecordCodec::decode(text, fileOf(fixture::smallRecord()),
                                                 [] { return std::nullopt; }),
                 DecodingError);
}

TEST(LegacyRecordCodec, ACompanionIsMergedOnlyIntoARunningCheckpointedRecord) {
    ChangeRecord record = fixture::migrationRecord(4);
    record.status = ChangeRecord::Status::running;
    MigrationCheckpoint progress = MigrationCheckpoint::of(record);
    progress.cursor = 3;
    progress.updatedAt = fixture::at(9, 0) + 250ms;
    const std::string companion = progress.encode();

    for (auto status : {ChangeRecord::Status::intent, ChangeRecord::Status::running}) {
        record.status = status;
        ChangeRecord merged = throughCodec(record, fileOf(record), companion);
        EXPECT_EQ(merged.cursor, 3);
        EXPECT_EQ(merged.status, ChangeRecord::Status::running);
        EXPECT_EQ(merged.updatedAt, fixture::at(9, 0) + 250ms);
        EXPECT_EQ(merged.steps[3].status, ChangeStep::Status::running);
        // No companion there: the record as stored.
        EXPECT_EQ(throughCodec(record, fileOf(record), std::nullopt).cursor, 0);
    }

    for (auto status : {ChangeRecord::Status::completed, ChangeRecord::Status::rolledBack,
                        ChangeRecord::Status::attention, ChangeRecord::Status::undone,
                        ChangeRecord::Status::kept}) {
        record.status = status;
        bool asked = false;
        ChangeRecord stored = throughCodec(record, fileOf(record), "not even JSON", &asked);
        EXPECT_FALSE(asked) << ChangeRecord::rawValue(status);
        EXPECT_EQ(stored.status, status);
        EXPECT_EQ(stored.cursor, 0);
    }

    record.status = ChangeRecord::Status::running;
    for (std::optional<bool> flag : {std::optional<bool>(), std::optional<bool>(false)}) {
        ChangeRecord plain = record;
        plain.schema = 1;
        plain.migrationCheckpoint = flag;
        bool asked = false;
        EXPECT_EQ(throughCodec(plain, fileOf(plain), "not even JSON", &asked).cursor, 0);
        EXPECT_FALSE(asked);
    }
}

TEST(LegacyRecordCodec, ABadCompanionFailsTheRead) {
    ChangeRecord record = fixture::migrationRecord(4);
    record.status = ChangeRecord::Status::running;
    EXPECT_THROW((void)throughCodec(record, fileOf(record), "{\"id\":"), DecodingError);

    MigrationCheckpoint progress = MigrationCheckpoint::of(record);
    std::string isoDate = progress.encode();
    auto at = isoDate.find("\"updatedAt\":");
    isoDate = isoDate.substr(0, at) + R"("updatedAt":"2026-01-09T00:00:00Z"})";
    EXPECT_THROW((void)throughCodec(record, fileOf(record), isoDate), DecodingError);

    MigrationCheckpoint other = progress;
    other.id = fixture::kBubble;
    EXPECT_THROW((void)throughCodec(record, fileOf(record), other.encode()), JournalError);

    // A merged cursor is checked like a stored one.
    MigrationCheckpoint past = progress;
    past.cursor = 5;
    EXPECT_THROW((void)throughCodec(record, fileOf(record), past.encode()), JournalError);

    // A record that claims a companion it may not keep refuses it.
    ChangeRecord unsupported = record;
    unsupported.steps.push_back(
        fixture::step(4, fixture::operation(JournalOperation::Kind::write, "/lib/x")));
    EXPECT_THROW((void)throughCodec(unsupported, fileOf(unsupported), progress.encode()),
                 JournalError);
    EXPECT_NO_THROW((void)throughCodec(unsupported, fileOf(unsupported), std::nullopt));
}

TEST(LegacyRecordCodec, BlobKeys) {
    const std::string key = storage::ContentHash::sha256(std::string_view("blob"));
    EXPECT_EQ(LegacyRecordCodec::blobURL(key, "/j"), "/j/blobs/" + key);
    EXPECT_EQ(LegacyRecordCodec::blobURL(key, "/j/"), "/j/blobs/" + key);
    std::string upper = key;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string g = key;
    g[10] = 'g';
    const std::string bad[] = {upper, key.substr(1),         key + "0",           g,
                               "",    "../" + key.substr(3), std::string(64, ' ')};
    for (const std::string& k : bad) {
        try {
            (void)LegacyRecordCodec::blobURL(k, "/j");
            ADD_FAILURE() << k;
        } catch (const JournalError& error) {
            EXPECT_EQ(error.kind(), JournalError::Kind::invalidRecord) << k;
        }
    }
}

TEST(LegacyRecordCodec, AContentCarriesExactlyOneBody) {
    std::vector<std::uint8_t> body{'h', 'i'};
    const std::string digest = storage::ContentHash::sha256(std::string_view("hi"));
    JournalContent inlined{digest, body, std::nullopt};
    EXPECT_EQ(LegacyRecordCodec::inlineBytes(inlined), &*inlined.bytes);
    JournalContent blob{digest, std::nullopt, digest};
    EXPECT_EQ(LegacyRecordCodec::inlineBytes(blob), nullptr);
    EXPECT_THROW((void)LegacyRecordCodec::inlineBytes({digest, body, digest}), JournalError);
    EXPECT_THROW((void)LegacyRecordCodec::inlineBytes({digest, std::nullopt, std::nullopt}),
                 JournalError);
    EXPECT_NO_THROW(LegacyRecordCodec::checkDigest(inlined, digest));
    EXPECT_THROW(LegacyRecordCodec::checkDigest(inlined, std::string(64, '0')), JournalError);
}

}  // namespace
}  // namespace velto::core

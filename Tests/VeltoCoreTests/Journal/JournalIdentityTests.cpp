#include "VeltoCore/Journal/JournalIdentity.hpp"

#include <gtest/gtest.h>

#include "VeltoCore/Journal/Plan/StepIdentity.hpp"
#include "VeltoCore/Records/PlanJson.hpp"

namespace velto::core {
namespace {

const JournalIdentity::Generation kGeneration{0x1234567890ull, 0xFFFFFFFFFFFFFFFFull, -7, 5};

TEST(JournalIdentity, JsonFormWritesThePresentKeysSorted) {
    JournalIdentity empty;
    EXPECT_EQ(PlanJson::encode(empty), "{}");
    EXPECT_EQ(PlanJson::decode<JournalIdentity>("{}"), empty);

    JournalIdentity full;
    full.marker = base::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000beef");
    full.generation = kGeneration;
    full.tree = JournalTreeManifest{{{"", 0, std::nullopt, 0700}}};
    full.sha256 = std::string(64, 'f');
    const std::string text = PlanJson::encode(full);
    EXPECT_EQ(text,
              "{\"generation\":{\"birthNanoseconds\":5,\"birthSeconds\":-7,"
              "\"device\":78187493520,\"inode\":18446744073709551615},"
              "\"marker\":\"0A1B2C3D-0000-4000-8000-00000000BEEF\",\"sha256\":\"" +
                  std::string(64, 'f') +
                  "\",\"tree\":{\"entries\":[{\"path\":\"\",\"permissions\":448,\"size\":0}]}}");
    EXPECT_EQ(PlanJson::decode<JournalIdentity>(text), full);
    // A change plan's identity reads and writes the same text.
    EXPECT_EQ(PlanJson::encode(PlanJson::decode<StepIdentity>(text)), text);
}

TEST(JournalIdentity, MarkerReadsInEitherCase) {
    auto lower =
        PlanJson::decode<JournalIdentity>(R"({"marker":"0a1b2c3d-0000-4000-8000-00000000beef"})");
    auto upper =
        PlanJson::decode<JournalIdentity>(R"({"marker":"0A1B2C3D-0000-4000-8000-00000000BEEF"})");
    EXPECT_EQ(lower, upper);
    EXPECT_EQ(PlanJson::encode(lower), R"({"marker":"0A1B2C3D-0000-4000-8000-00000000BEEF"})");
}

TEST(JournalIdentity, EqualityComparesEveryField) {
    JournalIdentity generationOnly;
    generationOnly.generation = kGeneration;
    JournalIdentity same;
    same.generation = kGeneration;
    EXPECT_EQ(generationOnly, same);
    EXPECT_EQ(std::hash<JournalIdentity>{}(generationOnly), std::hash<JournalIdentity>{}(same));

    JournalIdentity withDigest = same;
    withDigest.sha256 = std::string(64, '0');
    EXPECT_NE(generationOnly, withDigest);

    JournalIdentity otherBirth = same;
    otherBirth.generation->birthNanoseconds += 1;
    EXPECT_NE(generationOnly, otherBirth);
    EXPECT_NE(JournalIdentity{}, generationOnly);
}

TEST(JournalIdentity, RefusesMalformedKeys) {
    const char* bad[] = {
        R"("marker")",
        R"({"marker":"0a1b2c3d00004000800000000000beef"})",
        R"({"marker":7})",
        R"({"generation":{"device":1,"inode":2,"birthSeconds":3}})",
        R"({"generation":{"device":1,"inode":-2,"birthSeconds":3,"birthNanoseconds":4}})",
        R"({"generation":{"device":1,"inode":2,"birthSeconds":3,"birthNanoseconds":null}})",
        R"({"generation":{"device":1,"inode":2,"birthSeconds":1e30,"birthNanoseconds":4}})",
        R"({"tree":{}})",
        R"({"sha256":1})",
    };
    for (const char* json : bad) {
        EXPECT_THROW(PlanJson::decode<JournalIdentity>(json), DecodingError) << json;
    }
}

}  // namespace
}  // namespace velto::core

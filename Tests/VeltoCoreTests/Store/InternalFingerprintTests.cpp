#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Store/InternalBaseline.hpp"
#include "VeltoCore/Store/InternalFingerprint.hpp"
#include "VeltoCore/Store/InternalTamper.hpp"

namespace velto::core {
namespace {

using Kind = InternalFingerprint::Kind;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

InternalFingerprint fileFingerprint() {
    return InternalFingerprint{Kind::file, 5, 1700000000.5, kHashA, 0644};
}

TEST(InternalFingerprint, ExactJson) {
    EXPECT_EQ(fileFingerprint().json(),
              R"({"kind":"file","modified":1700000000.5,"permissions":420,"sha256":")" + kHashA +
                  R"(","size":5})");
    const InternalFingerprint folder{Kind::directory, 4096, 12, std::nullopt, 0755};
    EXPECT_EQ(folder.json(), R"({"kind":"directory","modified":12,"permissions":493,"size":4096})");
    for (const InternalFingerprint& value : {fileFingerprint(), folder}) {
        EXPECT_EQ(InternalFingerprint::fromJson(value.json()), value);
    }
    const InternalFingerprint link{Kind::symbolicLink, 3, 0.25, kHashB, 0777};
    EXPECT_EQ(InternalFingerprint::fromJson(link.json()), link);
    EXPECT_EQ(InternalFingerprint::fromJson(
                  R"({"size":1,"kind":"other","permissions":0,"modified":-1.5,"extra":[1]})"),
              (InternalFingerprint{Kind::other, 1, -1.5, std::nullopt, 0}));
}

TEST(InternalFingerprint, EqualityComparesEveryField) {
    const InternalFingerprint base{Kind::file, 5, 1.0, kHashA, 0644};
    InternalFingerprint nanosecond = base;
    nanosecond.modified = 1.000000001;
    InternalFingerprint bits = base;
    bits.permissions = 0600;
    InternalFingerprint noHash = base;
    noHash.sha256.reset();
    InternalFingerprint size = base;
    size.size = 6;
    InternalFingerprint kind = base;
    kind.kind = Kind::other;
    for (const InternalFingerprint& other : {nanosecond, bits, noHash, size, kind}) {
        EXPECT_NE(base, other);
    }
    EXPECT_EQ(base, (InternalFingerprint{Kind::file, 5, 1.0, kHashA, 0644}));
    InternalFingerprint bothWithout = noHash;
    EXPECT_EQ(bothWithout, noHash);
    EXPECT_EQ(std::optional<InternalFingerprint>(), std::optional<InternalFingerprint>());
    EXPECT_NE(std::optional<InternalFingerprint>(), std::optional<InternalFingerprint>(base));
}

TEST(InternalFingerprint, MadeFromTheEntrysFiveFields) {
    AIRunSnapshot::Entry entry;
    entry.path = "/x/skill.md";
    entry.kind = Kind::file;
    entry.size = 9;
    entry.modified = 1700000000.25;
    entry.identity = "device-inode";
    entry.hash = kHashA;
    entry.permissions = 0600;
    entry.clone = "c";
    entry.changed = 3;
    EXPECT_EQ(InternalFingerprint::from(entry),
              (InternalFingerprint{Kind::file, 9, 1700000000.25, kHashA, 0600}));
    // A new inode with the same bytes, time and bits keeps an equal fingerprint.
    AIRunSnapshot::Entry moved = entry;
    moved.identity = "other-inode";
    moved.path = "/y/skill.md";
    EXPECT_EQ(InternalFingerprint::from(moved), InternalFingerprint::from(entry));
}

TEST(InternalFingerprint, DecodingFailures) {
    const char* cases[] = {
        R"({"kind":"link","size":1,"modified":1,"permissions":0})",
        R"({"kind":"File","size":1,"modified":1,"permissions":0})",
        R"({"size":1,"modified":1,"permissions":0})",
        R"({"kind":null,"size":1,"modified":1,"permissions":0})",
        R"({"kind":"file","modified":1,"permissions":0})",
        R"({"kind":"file","size":1.5,"modified":1,"permissions":0})",
        R"({"kind":"file","size":"1","modified":1,"permissions":0})",
        R"({"kind":"file","size":1,"permissions":0})",
        R"({"kind":"file","size":1,"modified":"1","permissions":0})",
        R"({"kind":"file","size":1,"modified":1})",
        R"({"kind":"file","size":1,"modified":1,"permissions":65536})",
        R"({"kind":"file","size":1,"modified":1,"permissions":-1})",
        R"({"kind":"file","size":1,"modified":1,"permissions":0,"sha256":5})",
        R"(["file"])",
        R"(not json)",
    };
    for (const char* text : cases) {
        EXPECT_THROW(InternalFingerprint::fromJson(text), DecodingError) << text;
    }
    EXPECT_EQ(InternalFingerprint::fromJson(
                  R"({"kind":"file","size":1,"modified":1,"permissions":65535})")
                  .permissions,
              65535);
}

TEST(InternalBaseline, ExactJson) {
    const InternalBaseline absent{"skill.md", std::nullopt};
    EXPECT_EQ(absent.json(), R"({"path":"skill.md"})");
    EXPECT_EQ(InternalBaseline::fromJson(absent.json()), absent);
    EXPECT_EQ(InternalBaseline::fromJson(R"({"path":"skill.md","fingerprint":null})"), absent);

    const InternalBaseline present{"模板/周报.md", fileFingerprint()};
    EXPECT_EQ(present.json(),
              R"({"fingerprint":)" + fileFingerprint().json() + R"(,"path":"模板\/周报.md"})");
    EXPECT_EQ(InternalBaseline::fromJson(present.json()), present);
    EXPECT_EQ(InternalBaseline::fromJson(R"({"path":"模板/周报.md","fingerprint":)" +
                                         fileFingerprint().json() + "}"),
              present);

    EXPECT_THROW(InternalBaseline::fromJson(R"({"fingerprint":null})"), DecodingError);
    EXPECT_THROW(InternalBaseline::fromJson(R"({"path":"a","fingerprint":{"kind":"x"}})"),
                 DecodingError);
}

InternalTamper sampleTamper() {
    InternalTamper tamper;
    tamper.id = std::string(64, 'c');
    tamper.bubble = *base::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    tamper.file = "skill.md";
    tamper.detectedAt = PlanTime(base::ReferenceDate::epoch);
    tamper.historyPath = "tamper-" + tamper.id;
    return tamper;
}

TEST(InternalTamper, ExactJson) {
    InternalTamper tamper = sampleTamper();
    const std::string id(64, 'c');
    // Written from the reference date: 0 seconds.
    EXPECT_EQ(tamper.json(), R"({"bubble":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","detectedAt":0,)"
                             R"("file":"skill.md","historyPath":"tamper-)" +
                                 id + R"(","id":")" + id + R"("})");
    EXPECT_EQ(InternalTamper::fromJson(tamper.json()), tamper);

    tamper.before = fileFingerprint();
    tamper.beforeHash = kHashA;
    tamper.after = InternalFingerprint{Kind::file, 6, 1700000001, kHashB, 0644};
    tamper.afterHash = kHashB;
    tamper.detectedAt += std::chrono::milliseconds(1500);
    EXPECT_EQ(tamper.json(), R"({"after":)" + tamper.after->json() + R"(,"afterHash":")" + kHashB +
                                 R"(","before":)" + fileFingerprint().json() +
                                 R"(,"beforeHash":")" + kHashA +
                                 R"(","bubble":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8",)"
                                 R"("detectedAt":1.5,"file":"skill.md","historyPath":"tamper-)" +
                                 id + R"(","id":")" + id + R"("})");
    EXPECT_EQ(InternalTamper::fromJson(tamper.json()), tamper);
}

TEST(InternalTamper, NullReadsAsAbsentAndIsNotWrittenBack) {
    const std::string id(64, 'c');
    const std::string text =
        R"({"before":null,"beforeHash":null,"after":null,)"
        R"("bubble":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","detectedAt":0,"file":"skill.md",)"
        R"("historyPath":"tamper-)" +
        id + R"(","id":")" + id + R"(","unknown":true})";
    const InternalTamper tamper = InternalTamper::fromJson(text);
    EXPECT_FALSE(tamper.before);
    EXPECT_FALSE(tamper.beforeHash);
    EXPECT_FALSE(tamper.after);
    EXPECT_EQ(tamper, sampleTamper());
    EXPECT_EQ(tamper.json().find("before"), std::string::npos);
    EXPECT_EQ(tamper.json().find("unknown"), std::string::npos);
}

TEST(InternalTamper, RequiredKeys) {
    for (const char* key : {"id", "bubble", "file", "detectedAt", "historyPath"}) {
        std::string text = sampleTamper().json();
        const std::string member = std::string("\"") + key + "\":";
        const std::size_t at = text.find(member);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, member.size(), std::string("\"x") + key + "\":");
        EXPECT_THROW(InternalTamper::fromJson(text), DecodingError) << key;
    }
    std::string badUuid = sampleTamper().json();
    badUuid.replace(badUuid.find("6BA7"), 4, "ZZZZ");
    EXPECT_THROW(InternalTamper::fromJson(badUuid), DecodingError);
    std::string textDate = sampleTamper().json();
    textDate.replace(textDate.find("\"detectedAt\":0"), 14, "\"detectedAt\":\"0\"");
    EXPECT_THROW(InternalTamper::fromJson(textDate), DecodingError);
}

}  // namespace
}  // namespace velto::core

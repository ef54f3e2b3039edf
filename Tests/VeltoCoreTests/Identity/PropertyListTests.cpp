#include "VeltoCore/Identity/PropertyList.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velto::core {
namespace {

using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;
using Value = PropertyList::Value;

constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

std::string plistDocument(std::string_view body) {
    return std::string(kHead) + std::string(body) + "\n</plist>\n";
}

bool refusedXml(std::string_view text, const PropertyList::Limits& limits = {}) {
    try {
        PropertyList::parseXml(text, limits);
    } catch (const PropertyListError&) {
        return true;
    }
    return false;
}

PropertyList sampleList() {
    Dictionary inner{{"a & b <c>", PropertyList("x\r\ny\t\x01z")}, {"empty", PropertyList("")}};
    Array items{PropertyList(Value(std::int64_t{-9223372036854775807 - 1})),
                PropertyList(Value(std::int64_t{9223372036854775807})),
                PropertyList(Value(0.1)),
                PropertyList(Value(-2.5e300)),
                PropertyList(Value(true)),
                PropertyList(Value(false)),
                PropertyList(Array{}),
                PropertyList(Dictionary{})};
    return PropertyList(Dictionary{
        {"NSWindow Frame VeltoMainWindow", PropertyList("10 20 800 600 0 0 1440 900 ")},
        {"中文键", PropertyList("资料已经搬到 ～/目录")},
        {"date", PropertyList(Value(PropertyList::Date{std::chrono::seconds{1797494400}}))},
        {"data", PropertyList(Value(PropertyList::Data{std::string("\0\xff\x01 binary", 10)}))},
        {"inner", PropertyList(std::move(inner))},
        {"items", PropertyList(std::move(items))},
    });
}

TEST(PropertyList, RoundTripKeepsEveryType) {
    const PropertyList value = sampleList();
    const std::string xml = value.toXml();
    EXPECT_EQ(PropertyList::parseXml(xml), value);
    EXPECT_EQ(PropertyList::parseXml(xml).toXml(), xml);
}

TEST(PropertyList, WritesTheUsualXmlForm) {
    const PropertyList value(Dictionary{
        {"b", PropertyList("1 < 2 & 3")},
        {"a", PropertyList(Value(std::int64_t{7}))},
        {"c", PropertyList(Array{PropertyList(Value(true))})},
        {"d", PropertyList(Value(PropertyList::Date{std::chrono::seconds{0}}))},
        {"e", PropertyList(Value(PropertyList::Data{"hi"}))},
        {"f", PropertyList(Value(1.5))},
    });
    EXPECT_EQ(value.toXml(), std::string(kHead) +
                                 "<dict>\n"
                                 "\t<key>a</key>\n"
                                 "\t<integer>7</integer>\n"
                                 "\t<key>b</key>\n"
                                 "\t<string>1 &lt; 2 &amp; 3</string>\n"
                                 "\t<key>c</key>\n"
                                 "\t<array>\n"
                                 "\t\t<true/>\n"
                                 "\t</array>\n"
                                 "\t<key>d</key>\n"
                                 "\t<date>1970-01-01T00:00:00Z</date>\n"
                                 "\t<key>e</key>\n"
                                 "\t<data>aGk=</data>\n"
                                 "\t<key>f</key>\n"
                                 "\t<real>1.5</real>\n"
                                 "</dict>\n"
                                 "</plist>\n");
}

TEST(PropertyList, ReadsWhatOtherWritersProduce) {
    const std::string text =
        "\xEF\xBB\xBF<?xml version='1.0' encoding='utf-8'?>\n<!-- made elsewhere -->\n"
        "<!DOCTYPE plist SYSTEM \"file://localhost/System/Library/DTDs/PropertyList.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "  <key>s</key><string>&#x4E2D;&#25991; &quot;q&quot; &apos;<![CDATA[<raw>&]]></string>\n"
        "  <key>i</key><integer> 0x1F </integer>\n"
        "  <key>n</key><integer>-12</integer>\n"
        "  <key>r</key><real>+1e3</real>\n"
        "  <key>inf</key><real>-infinity</real>\n"
        "  <key>data</key><data>\n\taGVs\n\tbG8=\n</data>\n"
        "  <key>t</key><true></true>\n"
        "  <key>e</key><string/>\n"
        "  <key>a</key><array/>\n"
        "</dict></plist>";
    const PropertyList value = PropertyList::parseXml(text);
    const Dictionary& d = value.as<Dictionary>();
    EXPECT_EQ(d.at("s").as<std::string>(), "中文 \"q\" '<raw>&");
    EXPECT_EQ(d.at("i").as<std::int64_t>(), 31);
    EXPECT_EQ(d.at("n").as<std::int64_t>(), -12);
    EXPECT_EQ(d.at("r").as<double>(), 1000.0);
    EXPECT_TRUE(std::isinf(d.at("inf").as<double>()));
    EXPECT_EQ(d.at("data").as<PropertyList::Data>().bytes, "hello");
    EXPECT_TRUE(d.at("t").as<bool>());
    EXPECT_EQ(d.at("e").as<std::string>(), "");
    EXPECT_TRUE(d.at("a").as<Array>().empty());
}

TEST(PropertyList, RefusesWhatItDoesNotUnderstand) {
    const std::vector<std::string> bodies = {
        "<dict><key>a</key></dict>",                             // key without value
        "<dict><string>a</string><string>b</string></dict>",     // value without key
        "<dict><key>a</key><true/><key>a</key><false/></dict>",  // duplicate key
        "<integer>12a</integer>",
        "<integer>9223372036854775808</integer>",
        "<integer>-9223372036854775809</integer>",
        "<integer>" + std::string(100000, '9') + "</integer>",
        "<integer></integer>",
        "<real>1.5x</real>",
        "<real>1e999</real>",
        "<date>2026-13-01T00:00:00Z</date>",
        "<date>2026-01-01 00:00:00</date>",
        "<data>not base64!</data>",
        "<true>yes</true>",
        "<set/>",
        "<uid>1</uid>",
        "<string>&ent;</string>",
        "<string>&#0;</string>",
        "<string>&#xD800;</string>",
        "<string>&#x110000;</string>",
        "<string>a &amp b</string>",
        "<string>\xC3\x28</string>",
        "<string>a</strin>",
        "<string>a",
        "<array><string>a</string>",
        "<dict><key>a</key><string>b</string></array>",
        "<!-- only a comment -->",
        "<string>a</string><string>b</string>",
    };
    for (const std::string& body : bodies) {
        EXPECT_TRUE(refusedXml(plistDocument(body))) << body;
    }
    const std::vector<std::string> whole = {
        "",
        "not xml at all",
        "<dict/>",  // no plist element
        "<plist version=\"1.0\"/>",
        std::string(kHead) + "<dict/></plist>trailing",
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist><dict/></plist>",
        "<plist><dict/></plist><plist><dict/></plist>",
    };
    for (const std::string& text : whole) {
        EXPECT_TRUE(refusedXml(text)) << text;
    }
}

TEST(PropertyList, NeverExpandsEntities) {
    // A "billion laughs" document: the internal subset alone is refused, before any
    // reference is looked at.
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY lol \"lol\">\n";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        laughs += "\">\n";
    }
    laughs += "]>\n<plist version=\"1.0\"><string>&lol9;</string></plist>";
    EXPECT_TRUE(refusedXml(laughs));
    // An external entity, even without a subset declaring it, stays unresolved.
    EXPECT_TRUE(
        refusedXml("<!DOCTYPE plist [<!ENTITY x SYSTEM "
                   "\"file:///etc/passwd\">]><plist><string>&x;</string></plist>"));
    EXPECT_TRUE(refusedXml(plistDocument("<string>&x;</string>")));
}

TEST(PropertyList, LimitsDepthAndSize) {
    PropertyList::Limits limits;
    limits.maxDepth = 8;
    const auto nested = [](int depth) {
        std::string body;
        for (int i = 0; i < depth; ++i)
            body += "<array>";
        for (int i = 0; i < depth; ++i)
            body += "</array>";
        return plistDocument(body);
    };
    EXPECT_NO_THROW(PropertyList::parseXml(nested(8), limits));
    EXPECT_TRUE(refusedXml(nested(9), limits));
    // Far past the default depth: refused without exhausting the stack.
    EXPECT_TRUE(refusedXml(nested(200000)));

    limits = {};
    limits.maxBytes = 1024;
    const std::string small = plistDocument("<string>" + std::string(800, 'a') + "</string>");
    ASSERT_LE(small.size(), 1024u);
    EXPECT_NO_THROW(PropertyList::parseXml(small, limits));
    EXPECT_TRUE(
        refusedXml(plistDocument("<string>" + std::string(1024, 'a') + "</string>"), limits));
}

TEST(PropertyList, WriterRefusesTextThatIsNotUtf8) {
    EXPECT_THROW(PropertyList(Dictionary{{"k", PropertyList("\xC3\x28")}}).toXml(),
                 PropertyListError);
    EXPECT_THROW(PropertyList(Dictionary{{"\xFF", PropertyList("v")}}).toXml(), PropertyListError);
    EXPECT_THROW(PropertyList(std::string("a\0b", 3)).toXml(), PropertyListError);
}

TEST(PropertyList, NonFiniteRealsRoundTrip) {
    const PropertyList value(Array{PropertyList(Value(HUGE_VAL)), PropertyList(Value(-HUGE_VAL)),
                                   PropertyList(Value(std::nan("")))});
    const PropertyList back = PropertyList::parseXml(value.toXml());
    const Array& items = back.as<Array>();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].as<double>(), HUGE_VAL);
    EXPECT_EQ(items[1].as<double>(), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(items[2].as<double>()));
}

}  // namespace
}  // namespace velto::core

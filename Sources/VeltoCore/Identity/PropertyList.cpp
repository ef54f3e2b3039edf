#include "VeltoCore/Identity/PropertyList.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include "VeltoBase/Json/Base64.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/JsonUtf8.hpp"

namespace velto::core {
namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// GCC 12 at -O1 and above takes the members of a moved-from variant of nested lists for
// uninitialised when it inlines their destructors into the parser (GCC bug 80635).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
class Parser {
public:
    Parser(std::string_view input, const PropertyList::Limits& limits)
        : in_(input), limits_(limits) {}

    PropertyList document() {
        if (in_.size() > limits_.maxBytes) fail("the document is larger than the limit");
        if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        if (in_.substr(pos_).starts_with("<?xml")) declaration();
        misc();
        if (in_.substr(pos_).starts_with("<!DOCTYPE")) {
            doctype();
            misc();
        }
        const Tag root = startTag();
        if (root.name != "plist" || root.empty) fail("the root element is not a plist element");
        misc();
        PropertyList value = parseValue(startTag(), 0);
        misc();
        endTag("plist");
        misc();
        if (pos_ != in_.size()) fail("content after the plist element");
        return value;
    }

private:
    struct Tag {
        std::string_view name;
        bool empty = false;
    };

    [[noreturn]] void fail(std::string_view why) const {
        throw PropertyListError("not a property list at byte " + std::to_string(pos_) + ": " +
                                std::string(why));
    }

    bool at(std::string_view text) const { return in_.substr(pos_).starts_with(text); }

    void expect(std::string_view text) {
        if (!at(text)) fail("expected \"" + std::string(text) + "\"");
        pos_ += text.size();
    }

    void skipSpace() {
        while (pos_ < in_.size() && isSpace(in_[pos_]))
            ++pos_;
    }

    void comment() {
        pos_ += 4;
        const std::size_t end = in_.find("-->", pos_);
        if (end == std::string_view::npos) fail("unterminated comment");
        pos_ = end + 3;
    }

    // White space and comments between elements.
    void misc() {
        for (;;) {
            skipSpace();
            if (at("<!--")) {
                comment();
            } else {
                return;
            }
        }
    }

    void declaration() {
        const std::size_t end = in_.find("?>", pos_);
        if (end == std::string_view::npos) fail("unterminated XML declaration");
        const std::string_view text = in_.substr(pos_, end - pos_);
        const std::size_t encoding = text.find("encoding");
        if (encoding != std::string_view::npos) {
            std::string value;
            for (std::size_t i = encoding + 8; i < text.size(); ++i) {
                const char c = text[i];
                if (c == '"' || c == '\'' || c == '=' || isSpace(c)) {
                    if (!value.empty()) break;
                    continue;
                }
                value += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            }
            if (value != "UTF-8") fail("only UTF-8 documents are read");
        }
        pos_ = end + 2;
    }

    // A document type declaration may name the usual DTD, never declare anything itself:
    // an internal subset is where entities would be defined.
    void doctype() {
        char quote = 0;
        for (; pos_ < in_.size(); ++pos_) {
            const char c = in_[pos_];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                fail("a document type with declarations is refused");
            } else if (c == '>') {
                ++pos_;
                return;
            }
        }
        fail("unterminated document type");
    }

    std::string_view name() {
        const std::size_t start = pos_;
        while (pos_ < in_.size() && isNameChar(in_[pos_]))
            ++pos_;
        if (pos_ == start) fail("expected a name");
        return in_.substr(start, pos_ - start);
    }

    Tag startTag() {
        if (!at("<") || at("</") || at("<!") || at("<?")) fail("expected an element");
        ++pos_;
        Tag tag{name(), false};
        for (;;) {
            const std::size_t before = pos_;
            skipSpace();
            if (at("/>")) {
                pos_ += 2;
                tag.empty = true;
                return tag;
            }
            if (at(">")) {
                ++pos_;
                return tag;
            }
            if (pos_ == before) fail("malformed tag");
            // Attributes are read past, not used.
            name();
            skipSpace();
            expect("=");
            skipSpace();
            if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) {
                fail("unquoted attribute value");
            }
            const char quote = in_[pos_++];
            const std::size_t end = in_.find(quote, pos_);
            if (end == std::string_view::npos) fail("unterminated attribute value");
            if (in_.substr(pos_, end - pos_).find('<') != std::string_view::npos) {
                fail("\"<\" in an attribute value");
            }
            pos_ = end + 1;
        }
    }

    void endTag(std::string_view expected) {
        expect("</");
        if (name() != expected) fail("mismatched end tag");
        skipSpace();
        expect(">");
    }

    void reference(std::string& out) {
        // Every reference understood is short: look no further for its end.
        const std::size_t end = in_.substr(pos_, 16).find(';');
        if (end == std::string_view::npos) fail("malformed reference");
        const std::string_view body = in_.substr(pos_ + 1, end - 1);
        pos_ += end + 1;
        if (body == "lt") {
            out += '<';
        } else if (body == "gt") {
            out += '>';
        } else if (body == "amp") {
            out += '&';
        } else if (body == "quot") {
            out += '"';
        } else if (body == "apos") {
            out += '\'';
        } else if (body.starts_with('#') && body.size() > 1) {
            const bool hex = body[1] == 'x';
            const std::string_view digits = body.substr(hex ? 2 : 1);
            std::uint32_t code = 0;
            const auto [end2, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            if (digits.empty() || error != std::errc() || end2 != digits.data() + digits.size() ||
                code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                fail("invalid character reference");
            }
            appendUtf8(out, code);
        } else {
            // No entity is ever declared, so no other name can stand for anything.
            fail("undeclared entity reference");
        }
    }

    // The character data of a leaf element up to its end tag, references replaced.
    std::string text(std::string_view element) {
        std::string out;
        for (;;) {
            if (pos_ >= in_.size()) fail("unterminated element");
            const char c = in_[pos_];
            if (c == '&') {
                reference(out);
            } else if (c != '<') {
                const std::size_t next = in_.find_first_of("<&", pos_);
                const std::size_t end = next == std::string_view::npos ? in_.size() : next;
                out.append(in_.substr(pos_, end - pos_));
                pos_ = end;
            } else if (at("<!--")) {
                comment();
            } else if (at("<![CDATA[")) {
                pos_ += 9;
                const std::size_t end = in_.find("]]>", pos_);
                if (end == std::string_view::npos) fail("unterminated CDATA section");
                out.append(in_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else {
                endTag(element);
                break;
            }
        }
        if (!base::detail::isValidUtf8(out)) fail("text that is not UTF-8");
        return out;
    }

    std::string leaf(const Tag& tag) { return tag.empty ? std::string() : text(tag.name); }

    PropertyList parseValue(const Tag& tag, std::size_t depth) {
        const std::string_view n = tag.name;
        if (n == "dict" || n == "array") {
            if (depth + 1 > limits_.maxDepth) fail("nested deeper than the limit");
            return n == "dict" ? dictionary(tag, depth + 1) : array(tag, depth + 1);
        }
        if (n == "string") return PropertyList(leaf(tag));
        if (n == "true" || n == "false") {
            if (!tag.empty && !trimmed(text(n)).empty()) fail("a boolean with content");
            return PropertyList(PropertyList::Value(n == "true"));
        }
        if (n == "integer") return integer(trimmed(leaf(tag)));
        if (n == "real") return real(trimmed(leaf(tag)));
        if (n == "date") {
            const std::string body = leaf(tag);
            const auto time = base::Iso8601::parse(trimmed(body));
            if (!time) fail("invalid date");
            return PropertyList(
                PropertyList::Value(std::chrono::time_point_cast<std::chrono::seconds>(*time)));
        }
        if (n == "data") {
            std::string compact;
            for (const char c : leaf(tag)) {
                if (!isSpace(c)) compact += c;
            }
            const auto bytes = base::Base64::decode(compact);
            if (!bytes) fail("invalid Base64 data");
            return PropertyList(
                PropertyList::Value(PropertyList::Data{std::string(bytes->begin(), bytes->end())}));
        }
        fail("unsupported element <" + std::string(n) + ">");
    }

    PropertyList integer(std::string_view body) {
        bool negative = false;
        if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
            negative = body.front() == '-';
            body.remove_prefix(1);
        }
        int base = 10;
        if (body.starts_with("0x") || body.starts_with("0X")) {
            base = 16;
            body.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        const auto [end, error] =
            std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
        if (body.empty() || error != std::errc() || end != body.data() + body.size()) {
            fail("invalid or out-of-range integer");
        }
        constexpr std::uint64_t limit = std::uint64_t{1} << 63;
        if (magnitude > (negative ? limit : limit - 1)) fail("integer out of range");
        const std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude)
                                            : static_cast<std::int64_t>(magnitude);
        return PropertyList(PropertyList::Value(value));
    }

    PropertyList real(std::string_view body) {
        std::string lower;
        for (const char c : body)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        double value = 0;
        if (lower == "nan") {
            value = std::nan("");
        } else if (lower == "inf" || lower == "+inf" || lower == "infinity" ||
                   lower == "+infinity") {
            value = HUGE_VAL;
        } else if (lower == "-inf" || lower == "-infinity") {
            value = -HUGE_VAL;
        } else {
            std::string_view digits = body;
            if (digits.starts_with('+')) digits.remove_prefix(1);
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                                      value, std::chars_format::general);
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
                !std::isfinite(value)) {
                fail("invalid real");
            }
        }
        return PropertyList(PropertyList::Value(value));
    }

    PropertyList dictionary(const Tag& tag, std::size_t depth) {
        PropertyList::Dictionary out;
        if (tag.empty) return PropertyList(PropertyList::Value(std::move(out)));
        for (;;) {
            misc();
            if (at("</")) {
                endTag("dict");
                break;
            }
            const Tag keyTag = startTag();
            if (keyTag.name != "key") fail("a dictionary entry without a key");
            std::string key = leaf(keyTag);
            misc();
            if (at("</")) fail("a key without a value");
            PropertyList value = parseValue(startTag(), depth);
            if (!out.emplace(std::move(key), std::move(value)).second) fail("duplicate key");
        }
        return PropertyList(PropertyList::Value(std::move(out)));
    }

    PropertyList array(const Tag& tag, std::size_t depth) {
        PropertyList::Array out;
        if (tag.empty) return PropertyList(PropertyList::Value(std::move(out)));
        for (;;) {
            misc();
            if (at("</")) {
                endTag("array");
                break;
            }
            out.push_back(parseValue(startTag(), depth));
        }
        return PropertyList(PropertyList::Value(std::move(out)));
    }

    std::string_view in_;
    PropertyList::Limits limits_;
    std::size_t pos_ = 0;
};

void escaped(std::string& out, std::string_view text) {
    if (!base::detail::isValidUtf8(text)) throw PropertyListError("text that is not UTF-8");
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) {
            // Raw, these would not survive an XML reader (a carriage return is folded into a
            // line feed, the others are not allowed at all).
            if (byte == 0) throw PropertyListError("text with a NUL character");
            out += "&#" + std::to_string(byte) + ";";
        } else {
            out += c;
        }
    }
}

void write(std::string& out, const PropertyList& item, std::size_t indent) {
    const std::string tabs(indent, '\t');
    out += tabs;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, PropertyList::Dictionary>) {
                if (value.empty()) {
                    out += "<dict/>\n";
                    return;
                }
                out += "<dict>\n";
                for (const auto& [key, member] : value) {
                    out += tabs + "\t<key>";
                    escaped(out, key);
                    out += "</key>\n";
                    write(out, member, indent + 1);
                }
                out += tabs + "</dict>\n";
            } else if constexpr (std::is_same_v<T, PropertyList::Array>) {
                if (value.empty()) {
                    out += "<array/>\n";
                    return;
                }
                out += "<array>\n";
                for (const PropertyList& member : value)
                    write(out, member, indent + 1);
                out += tabs + "</array>\n";
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += "<string>";
                escaped(out, value);
                out += "</string>\n";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += "<integer>" + std::to_string(value) + "</integer>\n";
            } else if constexpr (std::is_same_v<T, double>) {
                out += "<real>";
                if (std::isnan(value)) {
                    out += "nan";
                } else if (std::isinf(value)) {
                    out += value > 0 ? "+infinity" : "-infinity";
                } else {
                    char buffer[64];
                    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
                    out.append(buffer, result.ptr);
                }
                out += "</real>\n";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += value ? "<true/>\n" : "<false/>\n";
            } else if constexpr (std::is_same_v<T, PropertyList::Date>) {
                std::string text;
                try {
                    text = base::Iso8601::format(
                        std::chrono::time_point_cast<std::chrono::microseconds>(value));
                } catch (const std::exception&) {
                    throw PropertyListError("a date outside the years 0000 to 9999");
                }
                out += "<date>" + text + "</date>\n";
            } else {
                out += "<data>" + base::Base64::encode(value.bytes) + "</data>\n";
            }
        },
        item.value());
}

#pragma GCC diagnostic pop
}  // namespace

PropertyListError::PropertyListError(std::string reason) : base::Error(std::move(reason)) {}

PropertyList PropertyList::parseXml(std::string_view document, const Limits& limits) {
    return Parser(document, limits).document();
}

std::string PropertyList::toXml() const {
    std::string out(kHeader);
    write(out, *this, 0);
    out += "</plist>\n";
    return out;
}

bool operator==(const PropertyList& a, const PropertyList& b) {
    return a.value_ == b.value_;
}

}  // namespace velto::core

#include "VeltoBase/Json/JsonReader.hpp"

#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

#include <fmt/format.h>
#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "VeltoBase/Json/JsonOnDemand.hpp"
#include "VeltoBase/Json/JsonTreeAccess.hpp"
#include "VeltoBase/Json/JsonUtf8.hpp"

namespace velto::base {

namespace sj = simdjson::ondemand;

namespace {

constexpr std::size_t kDirectStringSize = 256;
// Below this many bytes a string is scanned here, above it by memchr.
constexpr std::size_t kScanSize = 64;

// Converts to the member's key string where the member is constructed, so the key is
// written once, in place.
struct KeyText {
    std::string_view text;
    operator std::string() const { return std::string(text); }
};

// Likewise for a finished container or long string moved out of the scratch.
struct Taken {
    JsonNode& node;
    operator JsonNode() const { return detail::JsonTreeAccess::take(node); }
};

// Likewise for a number already checked against the grammar.
struct NumberText {
    std::string_view text;
    operator JsonNode() const { return JsonNode(detail::CheckedNumberText{text}); }
};

// The offset from `text` of the first '"' or '\\' in it, a closing quote being known to
// follow. Reads whole blocks, which may run up to 15 bytes past that quote: the parser
// requires its padding to be allocated behind the input, so they stay inside the buffer.
#if defined(__SSE2__)
std::size_t quoteOrBackslash(const char* text) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (std::size_t i = 0;; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const auto hits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
        if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
    }
}
#else
std::size_t quoteOrBackslash(const char* text) {
    std::size_t i = 0;
    while (text[i] != '"' && text[i] != '\\')
        ++i;
    return i;
}
#endif

bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimTrailingSpace(std::string_view token) {
    while (!token.empty() && isJsonSpace(token.back()))
        token.remove_suffix(1);
    return token;
}

// Where a string breaks the rules that the structural scan reports without a position:
// the first unescaped control character inside a string, or the start of a string that
// is never closed.
std::optional<std::size_t> locateStringProblem(std::string_view text, bool unclosed) {
    bool inString = false;
    bool escaped = false;
    std::size_t opening = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!inString) {
            if (c == '"') {
                inString = true;
                opening = i;
            }
            continue;
        }
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            inString = false;
        } else if (c < 0x20 && !unclosed) {
            return i;
        }
    }
    if (unclosed && inString) return opening;
    return std::nullopt;
}

// A value read but not yet made a node. Scalars stay views into the input (or into the
// parser's buffer, alive until the next document) and become nodes only once, in place,
// in their container's final vector; finished containers and long unescaped strings wait
// in `built`.
enum class PendingKind : std::uint8_t { null, yes, no, number, string, built, removed };

struct Pending {
    const char* key;
    const char* text;
    std::uint32_t keySize;
    std::uint32_t textSize;  // for `built`, the index there
    std::uint32_t keyQuote;  // a member's offset in the text being parsed (its opening quote)
    PendingKind kind;

    std::string_view keyText() const { return {key, keySize}; }
    std::string_view textView() const { return {text, textSize}; }
};
// The parser takes documents of at most 4 GiB, so sizes and offsets fit 32 bits.
static_assert(sizeof(Pending) == 32);

// A stack of plain records that keeps its storage between documents; pushing is the
// hot path of every value read, so growing stays out of line.
template <typename T>
class ScratchStack {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    T& push() {
        if (size_ == capacity_) [[unlikely]]
            grow();
        return data_[size_++];
    }
    std::size_t size() const { return size_; }
    T* at(std::size_t index) { return data_.get() + index; }
    void truncate(std::size_t size) { size_ = size; }

private:
    [[gnu::noinline]] void grow() {
        const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
        auto data = std::make_unique_for_overwrite<T[]>(capacity);
        if (size_ != 0) std::memcpy(data.get(), data_.get(), size_ * sizeof(T));
        data_ = std::move(data);
        capacity_ = capacity;
    }

    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace

struct JsonReader::Impl {
    explicit Impl(JsonReadOptions readOptions) : options(readOptions) {}

    JsonReadOptions options;
    sj::parser parser;
    std::string padded;
    ScratchStack<Pending> pending;
    std::vector<JsonNode> built;
    const char* begin = nullptr;  // the text being parsed
    std::size_t skipped = 0;      // bytes before it that offsets still count (a BOM)
    std::size_t length = 0;
    sj::document* document = nullptr;

    JsonNode parse(const char* data, std::size_t size, std::size_t capacity);
    // Starts `doc` over the text (its limit and byte order mark checked first).
    void open(const char* data, std::size_t size, std::size_t capacity, sj::document& doc);
    // Fails unless the document has been read to its end.
    void close();
    // Copies `text` behind the parser's padding.
    std::string_view pad(std::string_view text);
    // Reads one value onto `pending`; `entry` already holds its key when it is a member.
    void build(sj::value& value, std::size_t depth, Pending entry);
    JsonNode::Array buildArray(sj::value& value, std::size_t depth);
    JsonObject buildObject(sj::value& value, std::size_t depth);
    // Resolves keys named twice among `count` members pending from `mark`; the number of
    // entries it marked removed.
    std::size_t resolveRepeated(std::size_t mark, std::size_t count);
    template <typename Emplace>
    void emit(const Pending& entry, Emplace&& emplace);
    std::string_view checkedNumber(std::string_view token);
    std::string unescapeInPlace(sj::value& value, std::size_t rawSize);
    std::string_view escapedKey(sj::field& field);
    void checkDepth(sj::value& value, std::size_t depth);
    // Keeps a finished container or long string until its parent is made.
    template <typename Payload>
    std::uint32_t keep(Payload&& payload) {
        built.emplace_back(std::forward<Payload>(payload));
        return static_cast<std::uint32_t>(built.size() - 1);
    }
    std::uint32_t offsetIn(const char* at) const { return static_cast<std::uint32_t>(at - begin); }

    [[noreturn]] void fail(simdjson::error_code code, std::optional<std::size_t> offset);
    [[noreturn]] void fail(simdjson::error_code code, sj::value& at) {
        fail(code, offsetOf(at.raw_json_token()));
    }
    [[noreturn]] void failHere(simdjson::error_code code);
    std::optional<std::size_t> shifted(std::optional<std::size_t> offset) const {
        if (offset) return *offset + skipped;
        return offset;
    }
    std::optional<std::size_t> offsetOf(std::string_view token) const {
        if (token.data() < begin || token.data() > begin + length) return std::nullopt;
        return static_cast<std::size_t>(token.data() - begin) + skipped;
    }
};

void JsonReader::Impl::fail(simdjson::error_code code, std::optional<std::size_t> offset) {
    using K = JsonError::Kind;
    const std::string_view text(begin, length);
    switch (code) {
        case simdjson::UTF8_ERROR: {
            const std::size_t at = detail::firstInvalidUtf8(text);
            throw JsonError(K::invalidUtf8, {},
                            at == std::string_view::npos ? offset : std::optional(at + skipped));
        }
        case simdjson::UNESCAPED_CHARS:
            throw JsonError(K::invalidString, "unescaped control character",
                            shifted(locateStringProblem(text, false)));
        case simdjson::UNCLOSED_STRING:
            throw JsonError(K::syntax, "unclosed string", shifted(locateStringProblem(text, true)));
        case simdjson::STRING_ERROR:
            throw JsonError(K::invalidString, "bad escape sequence", offset);
        case simdjson::EMPTY:
            throw JsonError(K::empty, {}, std::nullopt);
        case simdjson::TRAILING_CONTENT:
            throw JsonError(K::trailingContent, {}, offset);
        case simdjson::DEPTH_ERROR:
            throw JsonError(K::depthLimit, {}, offset);
        case simdjson::NUMBER_ERROR:
        case simdjson::NUMBER_OUT_OF_RANGE:
            throw JsonError(K::invalidNumber, {}, offset);
        case simdjson::CAPACITY:
            throw JsonError(K::sizeLimit, {}, std::nullopt);
        case simdjson::MEMALLOC:
            throw std::bad_alloc();
        default:
            throw JsonError(K::syntax, simdjson::error_message(code), offset);
    }
}

void JsonReader::Impl::failHere(simdjson::error_code code) {
    std::optional<std::size_t> offset;
    const char* location = nullptr;
    if (document && document->current_location().get(location) == simdjson::SUCCESS) {
        offset = offsetOf(std::string_view(location, 0));
    }
    fail(code, offset);
}

std::string_view JsonReader::Impl::checkedNumber(std::string_view token) {
    const std::string_view text = trimTrailingSpace(token);
    if (!isJsonNumberText(text)) {
        throw JsonError(JsonError::Kind::invalidNumber, fmt::format("\"{}\"", text),
                        offsetOf(text));
    }
    return text;
}

// Inlined into the container loops: most values are scalars, and a call per value costs
// as much as reading one.
[[gnu::always_inline]] inline void JsonReader::Impl::build(sj::value& value, std::size_t depth,
                                                           Pending entry) {
    sj::json_type type;
    if (auto error = value.type().get(type)) fail(error, value);
    switch (type) {
        case sj::json_type::array:
            entry.textSize = keep(buildArray(value, depth));
            entry.kind = PendingKind::built;
            break;
        case sj::json_type::object:
            entry.textSize = keep(buildObject(value, depth));
            entry.kind = PendingKind::built;
            break;
        case sj::json_type::number: {
            const std::string_view text = checkedNumber(value.raw_json_token());
            entry.text = text.data();
            entry.textSize = static_cast<std::uint32_t>(text.size());
            entry.kind = PendingKind::number;
            break;
        }
        case sj::json_type::string: {
            // A string without escapes is taken straight from the input: the structural
            // scan has checked its bytes (UTF-8, no control characters), and the unread
            // value is stepped over. Long strings with escapes are unescaped straight into
            // their own storage, short ones by simdjson into its buffer.
            const std::string_view token = value.raw_json_token();
            const char* const content = token.data() + 1;
            entry.kind = PendingKind::string;
            if (token.size() < kScanSize) {
                const std::size_t end = quoteOrBackslash(content);
                if (content[end] == '"') {
                    entry.text = content;
                    entry.textSize = static_cast<std::uint32_t>(end);
                    break;
                }
            } else {
                const std::string_view quoted = trimTrailingSpace(token);
                if (quoted.size() >= 2 && quoted.back() == '"') {
                    const std::size_t size = quoted.size() - 2;
                    if (std::memchr(content, '\\', size) == nullptr) {
                        entry.text = content;
                        entry.textSize = static_cast<std::uint32_t>(size);
                        break;
                    }
                    if (size >= kDirectStringSize) {
                        entry.textSize = keep(unescapeInPlace(value, size));
                        entry.kind = PendingKind::built;
                        break;
                    }
                }
            }
            std::string_view text;
            if (auto error = value.get_string().get(text)) fail(error, value);
            entry.text = text.data();
            entry.textSize = static_cast<std::uint32_t>(text.size());
            break;
        }
        case sj::json_type::boolean: {
            bool flag = false;
            if (auto error = value.get_bool().get(flag)) fail(error, value);
            entry.kind = flag ? PendingKind::yes : PendingKind::no;
            break;
        }
        case sj::json_type::null: {
            bool isNull = false;
            if (auto error = value.is_null().get(isNull)) fail(error, value);
            if (!isNull) fail(simdjson::N_ATOM_ERROR, value);
            entry.kind = PendingKind::null;
            break;
        }
        default:
            fail(simdjson::TAPE_ERROR, value);
    }
    pending.push() = entry;
}

template <typename Emplace>
[[gnu::always_inline]] inline void JsonReader::Impl::emit(const Pending& entry, Emplace&& emplace) {
    switch (entry.kind) {
        case PendingKind::null:
            emplace(nullptr);
            return;
        case PendingKind::yes:
            emplace(true);
            return;
        case PendingKind::no:
            emplace(false);
            return;
        case PendingKind::number:
            emplace(NumberText{entry.textView()});
            return;
        case PendingKind::string:
            emplace(entry.textView());
            return;
        case PendingKind::built:
            emplace(Taken{built[entry.textSize]});
            return;
        case PendingKind::removed:
            return;
    }
}

// Long strings with escapes are unescaped straight into their own storage rather than
// into the parser's buffer and then copied. The unescaper needs padding behind its
// output, which stays as spare capacity: a small share of a long string.
std::string JsonReader::Impl::unescapeInPlace(sj::value& value, std::size_t rawSize) {
    const std::optional<std::size_t> offset = offsetOf(value.raw_json_token());
    sj::raw_json_string raw;
    if (auto error = value.get_raw_json_string().get(raw)) fail(error, offset);
    std::string text;
    bool valid = true;
    text.resize_and_overwrite(rawSize + simdjson::SIMDJSON_PADDING,
                              [&](char* buffer, std::size_t) -> std::size_t {
                                  auto* out = reinterpret_cast<std::uint8_t*>(buffer);
                                  std::string_view result;
                                  if (parser.unescape(raw, out).get(result)) {
                                      valid = false;
                                      return 0;
                                  }
                                  return result.size();
                              });
    if (!valid) fail(simdjson::STRING_ERROR, offset);
    return text;
}

// A key with escapes, unescaped into the parser's buffer.
std::string_view JsonReader::Impl::escapedKey(sj::field& field) {
    const char* const opening = field.key().raw() - 1;
    std::string_view text;
    if (auto error = field.unescaped_key().get(text)) {
        fail(error, offsetOf(std::string_view(opening, 0)));
    }
    return text;
}

void JsonReader::Impl::checkDepth(sj::value& value, std::size_t depth) {
    if (depth + 1 > options.maxDepth) {
        throw JsonError(JsonError::Kind::depthLimit,
                        fmt::format("more than {} levels", options.maxDepth),
                        offsetOf(value.raw_json_token()));
    }
}

JsonNode::Array JsonReader::Impl::buildArray(sj::value& value, std::size_t depth) {
    checkDepth(value, depth);
    sj::array array;
    if (auto error = value.get_array().get(array)) fail(error, value);
    const std::size_t mark = pending.size();
    const std::size_t builtMark = built.size();
    for (auto element : array) {
        if (auto error = element.error()) failHere(error);
        build(element.value_unsafe(), depth + 1, Pending{});
    }
    const std::size_t count = pending.size() - mark;
    JsonNode::Array elements;
    elements.reserve(count);
    for (const Pending *entry = pending.at(mark), *end = entry + count; entry != end; ++entry) {
        emit(*entry, [&elements](auto&& payload) [[gnu::always_inline]] {
            elements.emplace_back(std::forward<decltype(payload)>(payload));
        });
    }
    pending.truncate(mark);
    built.erase(built.begin() + static_cast<std::ptrdiff_t>(builtMark), built.end());
    return elements;
}

std::size_t JsonReader::Impl::resolveRepeated(std::size_t mark, std::size_t count) {
    std::size_t removed = 0;
    Pending* const members = pending.at(mark);
    detail::forEachRepeatedKey(
        count, [&](std::size_t i) { return members[i].keyText(); },
        [&](std::size_t first, std::size_t later) {
            Pending& kept = members[first];
            Pending& repeated = members[later];
            if (options.duplicateKeys == DuplicateKeys::reject) {
                throw JsonError(JsonError::Kind::duplicateKey,
                                fmt::format("key \"{}\" appears more than once", kept.keyText()),
                                repeated.keyQuote + skipped);
            }
            if (options.duplicateKeys == DuplicateKeys::lastWins) {
                kept.text = repeated.text;
                kept.textSize = repeated.textSize;
                kept.kind = repeated.kind;
            }
            repeated.kind = PendingKind::removed;
            ++removed;
        });
    return removed;
}

JsonObject JsonReader::Impl::buildObject(sj::value& value, std::size_t depth) {
    checkDepth(value, depth);
    sj::object object;
    if (auto error = value.get_object().get(object)) fail(error, value);
    const std::size_t mark = pending.size();
    const std::size_t builtMark = built.size();
    // One bit of 64 per key, from its size and end bytes: equal keys set the same bit, so
    // an object whose keys all set different bits needs no search for repeated keys.
    std::uint64_t keyBits = 0;
    bool mayRepeat = false;
    for (auto entry : object) {
        if (auto error = entry.error()) failHere(error);
        // By reference: a copy reloads the iterator's fresh result in wider loads than it
        // was stored with, which stalls.
        sj::field& field = entry.value_unsafe();
        // The key is a view into the input or the parser's buffer, both alive to the end.
        const char* const raw = field.key().raw();
        Pending member{};
        member.key = raw;
        member.keySize = static_cast<std::uint32_t>(quoteOrBackslash(raw));
        member.keyQuote = offsetIn(raw - 1);
        if (raw[member.keySize] != '"') [[unlikely]] {
            const std::string_view text = escapedKey(field);
            member.key = text.data();
            member.keySize = static_cast<std::uint32_t>(text.size());
        }
        // An empty key reads its quotes, which lie around it in the input.
        const auto first = static_cast<unsigned char>(member.key[0]);
        const auto last =
            static_cast<unsigned char>(member.key[std::ptrdiff_t{member.keySize} - 1]);
        const std::uint64_t bit = std::uint64_t{1} << ((first + 2 * last + member.keySize) & 63u);
        mayRepeat |= (keyBits & bit) != 0;
        keyBits |= bit;
        build(field.value(), depth + 1, member);
    }
    const std::size_t count = pending.size() - mark;
    const std::size_t removed = mayRepeat ? resolveRepeated(mark, count) : 0;
    std::vector<JsonMember> members;
    members.reserve(count - removed);
    for (const Pending *entry = pending.at(mark), *end = entry + count; entry != end; ++entry) {
        const KeyText key{entry->keyText()};
        emit(*entry, [&members, key](auto&& payload) [[gnu::always_inline]] {
            members.emplace_back(key, std::forward<decltype(payload)>(payload));
        });
    }
    pending.truncate(mark);
    built.erase(built.begin() + static_cast<std::ptrdiff_t>(builtMark), built.end());
    return detail::JsonTreeAccess::adopt(std::move(members));
}

void JsonReader::Impl::open(const char* data, std::size_t size, std::size_t capacity,
                            sj::document& doc) {
    if (size > options.maxBytes) {
        throw JsonError(JsonError::Kind::sizeLimit,
                        fmt::format("{} bytes, more than the limit of {}", size, options.maxBytes));
    }
    // A UTF-8 byte order mark, which some editors write, is not part of the JSON text.
    skipped = 0;
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        skipped = 3;
        data += 3;
        size -= 3;
        capacity -= 3;
    }
    begin = data;
    length = size;
    document = nullptr;
    // Scratch left over from a failed read must not leak into this one.
    pending.truncate(0);
    built.clear();

    if (auto error = parser.iterate(data, size, capacity).get(doc)) fail(error, std::nullopt);
    document = &doc;
}

void JsonReader::Impl::close() {
    const char* location = nullptr;
    if (document->current_location().get(location) == simdjson::SUCCESS) {
        fail(simdjson::TRAILING_CONTENT, offsetOf(std::string_view(location, 0)));
    }
}

JsonNode JsonReader::Impl::parse(const char* data, std::size_t size, std::size_t capacity) {
    sj::document doc;
    open(data, size, capacity, doc);
    struct Forget {
        sj::document*& document;
        ~Forget() { document = nullptr; }
    } forget{document};

    sj::json_type type;
    if (auto error = doc.type().get(type)) failHere(error);
    if (type == sj::json_type::array || type == sj::json_type::object) {
        sj::value root;
        if (auto error = doc.get_value().get(root)) failHere(error);
        JsonNode result = type == sj::json_type::array ? JsonNode(buildArray(root, 0))
                                                       : JsonNode(buildObject(root, 0));
        close();
        return result;
    }

    // A scalar document: its token, with the white space after it, must reach the end.
    std::string_view token;
    if (auto error = doc.raw_json_token().get(token)) failHere(error);
    const std::optional<std::size_t> offset = offsetOf(token);
    if (token.data() + token.size() != begin + length) {
        fail(simdjson::TRAILING_CONTENT, offsetOf(token.substr(token.size())));
    }
    switch (type) {
        case sj::json_type::number:
            return JsonNode(JsonNumber(detail::CheckedNumberText{checkedNumber(token)}));
        case sj::json_type::string: {
            std::string_view text;
            if (auto error = doc.get_string().get(text)) fail(error, offset);
            return JsonNode(std::string(text));
        }
        case sj::json_type::boolean: {
            bool flag = false;
            if (auto error = doc.get_bool().get(flag)) fail(error, offset);
            return JsonNode(flag);
        }
        case sj::json_type::null: {
            bool isNull = false;
            if (auto error = doc.is_null().get(isNull)) fail(error, offset);
            if (!isNull) fail(simdjson::N_ATOM_ERROR, offset);
            return JsonNode();
        }
        default:
            fail(simdjson::TAPE_ERROR, offset);
    }
}

std::string_view JsonReader::Impl::pad(std::string_view text) {
    if (text.size() > options.maxBytes) {
        throw JsonError(
            JsonError::Kind::sizeLimit,
            fmt::format("{} bytes, more than the limit of {}", text.size(), options.maxBytes));
    }
    padded.clear();
    padded.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    padded.append(text);
    return padded;
}

JsonReader::JsonReader(JsonReadOptions options) : impl_(std::make_unique<Impl>(options)) {}
JsonReader::~JsonReader() = default;
JsonReader::JsonReader(JsonReader&&) noexcept = default;
JsonReader& JsonReader::operator=(JsonReader&&) noexcept = default;

const JsonReadOptions& JsonReader::options() const {
    return impl_->options;
}

JsonNode JsonReader::read(std::string_view text) {
    const std::string_view padded = impl_->pad(text);
    return impl_->parse(padded.data(), padded.size(), impl_->padded.capacity());
}

JsonNode JsonReader::parse(std::string_view text, JsonReadOptions options) {
    JsonReader reader(options);
    return reader.read(text);
}

// ---- Reading into the caller's values ----

JsonOnDemand::JsonOnDemand(JsonReadOptions options) : reader_(options) {}
JsonOnDemand::~JsonOnDemand() = default;

JsonOnDemand::Value JsonOnDemand::open(std::string_view text, std::size_t allocated) {
    JsonReader::Impl& impl = *reader_.impl_;
    if (allocated == 0) {
        text = impl.pad(text);
        allocated = impl.padded.capacity();
    } else if (allocated < text.size() + kPadding) {
        throw std::invalid_argument("JsonOnDemand: a text read in place needs padding");
    }
    impl.open(text.data(), text.size(), allocated, document_);
    sj::json_type type;
    if (auto error = document_.type().get(type)) impl.failHere(error);
    if (type != sj::json_type::array && type != sj::json_type::object) {
        throw JsonError(JsonError::Kind::typeMismatch,
                        "expected an array or an object at the top level", impl.skipped);
    }
    Value root;
    if (auto error = document_.get_value().get(root)) impl.failHere(error);
    return root;
}

void JsonOnDemand::reserve(std::size_t size) {
    sj::parser& parser = reader_.impl_->parser;
    if (parser.capacity() >= size) return;
    if (parser.allocate(size, parser.max_depth()) != simdjson::SUCCESS) throw std::bad_alloc();
}

void JsonOnDemand::close() {
    reader_.impl_->close();
}

void JsonOnDemand::fail(simdjson::error_code code) {
    reader_.impl_->failHere(code);
}

void JsonOnDemand::mismatch(std::string_view wanted, Value& value) {
    sj::json_type type;
    std::string_view found = "an unreadable value";
    if (value.type().get(type) == simdjson::SUCCESS) {
        switch (type) {
            case sj::json_type::array:
                found = "an array";
                break;
            case sj::json_type::object:
                found = "an object";
                break;
            case sj::json_type::number:
                found = "a number";
                break;
            case sj::json_type::string:
                found = "a string";
                break;
            case sj::json_type::boolean:
                found = "a Boolean";
                break;
            case sj::json_type::null:
                found = "null";
                break;
        }
    }
    throw JsonError(JsonError::Kind::typeMismatch,
                    fmt::format("expected {}, found {}", wanted, found),
                    reader_.impl_->offsetOf(value.raw_json_token()));
}

JsonOnDemand::Kind JsonOnDemand::kind(Value& value) {
    sj::json_type type;
    if (auto error = value.type().get(type)) reader_.impl_->fail(error, value);
    return type;
}

std::string_view JsonOnDemand::string(Value& value) {
    const std::string_view token = value.raw_json_token();
    if (token.empty() || token.front() != '"') mismatch("a string", value);
    // As the reader does: a string without escapes is taken straight from the input.
    const char* const content = token.data() + 1;
    if (token.size() < kScanSize) {
        const std::size_t end = quoteOrBackslash(content);
        if (content[end] == '"') return {content, end};
    } else {
        const std::string_view quoted = trimTrailingSpace(token);
        if (quoted.size() >= 2 && quoted.back() == '"' &&
            std::memchr(content, '\\', quoted.size() - 2) == nullptr) {
            return {content, quoted.size() - 2};
        }
    }
    std::string_view text;
    if (auto error = value.get_string().get(text)) reader_.impl_->fail(error, value);
    return text;
}

std::string_view JsonOnDemand::number(Value& value) {
    const std::string_view token = value.raw_json_token();
    if (token.empty() || (token.front() != '-' && (token.front() < '0' || token.front() > '9'))) {
        mismatch("a number", value);
    }
    return reader_.impl_->checkedNumber(token);
}

bool JsonOnDemand::boolean(Value& value) {
    const std::string_view token = value.raw_json_token();
    if (token.empty() || (token.front() != 't' && token.front() != 'f')) {
        mismatch("a Boolean", value);
    }
    bool flag = false;
    if (auto error = value.get_bool().get(flag)) reader_.impl_->fail(error, value);
    return flag;
}

bool JsonOnDemand::isNull(Value& value) {
    if (kind(value) != sj::json_type::null) return false;
    bool isNull = false;
    if (auto error = value.is_null().get(isNull)) reader_.impl_->fail(error, value);
    if (!isNull) reader_.impl_->fail(simdjson::N_ATOM_ERROR, value);
    return true;
}

JsonNode JsonOnDemand::node(Value& value, std::size_t depth) {
    JsonReader::Impl& impl = *reader_.impl_;
    const std::size_t mark = impl.pending.size();
    const std::size_t builtMark = impl.built.size();
    impl.build(value, depth, Pending{});
    JsonNode result;
    impl.emit(*impl.pending.at(mark), [&result](auto&& payload) {
        result = JsonNode(std::forward<decltype(payload)>(payload));
    });
    impl.pending.truncate(mark);
    impl.built.erase(impl.built.begin() + static_cast<std::ptrdiff_t>(builtMark), impl.built.end());
    return result;
}

sj::array JsonOnDemand::openArray(Value& value, std::size_t depth) {
    JsonReader::Impl& impl = *reader_.impl_;
    if (value.raw_json_token().starts_with('[') == false) mismatch("an array", value);
    impl.checkDepth(value, depth);
    sj::array array;
    if (auto error = value.get_array().get(array)) impl.fail(error, value);
    return array;
}

sj::object JsonOnDemand::openObject(Value& value, std::size_t depth) {
    JsonReader::Impl& impl = *reader_.impl_;
    if (value.raw_json_token().starts_with('{') == false) mismatch("an object", value);
    impl.checkDepth(value, depth);
    sj::object object;
    if (auto error = value.get_object().get(object)) impl.fail(error, value);
    return object;
}

std::string_view JsonOnDemand::key(sj::field& field) {
    const char* const raw = field.key().raw();
    const std::size_t size = quoteOrBackslash(raw);
    if (raw[size] == '"') return {raw, size};
    return reader_.impl_->escapedKey(field);
}

// ---- JSON lines ----

JsonLinesReader::JsonLinesReader(std::string text, JsonReadOptions options)
    : text_(std::move(text)), size_(text_.size()), reader_(options) {
    text_.reserve(size_ + simdjson::SIMDJSON_PADDING);
}

JsonLinesReader::~JsonLinesReader() = default;
JsonLinesReader::JsonLinesReader(JsonLinesReader&&) noexcept = default;
JsonLinesReader& JsonLinesReader::operator=(JsonLinesReader&&) noexcept = default;

std::optional<JsonNode> JsonLinesReader::next() {
    const char* const base = text_.data();
    while (position_ < size_) {
        const std::size_t start = position_;
        const void* newline = std::memchr(base + start, '\n', size_ - start);
        const std::size_t end =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - base) : size_;
        position_ = newline ? end + 1 : size_;
        ++line_;
        std::size_t first = start;
        while (first < end && isJsonSpace(base[first]))
            ++first;
        if (first == end) continue;
        try {
            // The rest of the text and its padding lie behind the line: simdjson only
            // needs them allocated, whatever they hold.
            return reader_.impl_->parse(base + start, end - start, text_.capacity() - start);
        } catch (const JsonError& error) {
            throw error.onLine(line_, start);
        }
    }
    return std::nullopt;
}

}  // namespace velto::base

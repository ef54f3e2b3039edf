#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonOnDemand.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Model/LibraryTreeCache.hpp"

namespace velto::core {

namespace {

using base::JsonError;
using base::JsonNode;

// Each level of Bubbles nests three JSON levels (object, "children", object), so this
// leaves room for Bubbles about 170 levels deep, and it is as deep as the reader's own
// recursion is known to be safe on a default stack; the cache of a large library runs
// to hundreds of megabytes.
constexpr std::size_t kTreeMaxDepth = 512;
constexpr std::size_t kTreeMaxBytes = std::size_t{1} << 30;

[[noreturn]] void fail(std::string detail) {
    throw JsonError(JsonError::Kind::typeMismatch, std::move(detail));
}

JsonNode& member(base::JsonObject& object, std::string_view key, std::string_view owner) {
    JsonNode* node = object.find(key);
    if (node == nullptr) fail(fmt::format("{}: missing \"{}\"", owner, key));
    return *node;
}

std::filesystem::path urlMember(base::JsonObject& object, std::string_view key,
                                std::string_view owner) {
    const std::string* text = member(object, key, owner).ifString();
    if (text == nullptr) fail(fmt::format("{}: \"{}\" must be a string", owner, key));
    std::optional<std::filesystem::path> path = base::FileUrl::path(*text);
    if (!path) fail(fmt::format("{}: \"{}\" is not a file URL", owner, key));
    return std::move(*path);
}

}  // namespace

void LibraryTree::encode(base::JsonWriter& writer) const {
    writer.beginObject();
    writer.key("rootURL");
    writer.string(base::FileUrl::string(rootURL_, true));
    writer.key("roots");
    writer.beginArray();
    for (const Bubble& root : *roots_)
        root.encode(writer);
    writer.endArray();
    writer.key("generatedAt");
    writer.number(base::ReferenceDate::secondsSince(generatedAt_));
    writer.key("warnings");
    writer.beginArray();
    for (const LibraryWarning& warning : warnings_) {
        writer.beginObject();
        writer.key("url");
        writer.string(base::FileUrl::string(warning.url, false));
        writer.key("reason");
        writer.string(warning.reason);
        writer.endObject();
    }
    writer.endArray();
    writer.endObject();
}

std::string LibraryTree::encoded() const {
    base::JsonWriter writer;
    // A Bubble's entry runs to some 500 bytes: room made up front spares copying a text of
    // tens of megabytes again and again as it grows (room not written to costs nothing).
    constexpr std::size_t kBytesPerBubble = 640;
    writer.reserve(count_ * kBytesPerBubble + 4096);
    encode(writer);
    return writer.take();
}

// MARK: Reading the cache straight into the values

namespace {

using Value = base::JsonOnDemand::Value;

template <std::size_t N>
int memberIndex(std::string_view key, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == key) return static_cast<int>(i);
    }
    return -1;
}

constexpr std::array<std::string_view, 4> kTreeMembers{"rootURL", "roots", "generatedAt",
                                                       "warnings"};
enum TreeMember { kRootURL, kRoots, kGeneratedAt, kWarnings };

constexpr std::array<std::string_view, 2> kWarningMembers{"url", "reason"};
enum WarningMember { kWarningURL, kReason };

constexpr std::array<std::string_view, 15> kBubbleMembers{
    "id",     "uuid",         "name",     "folderName",         "url",
    "format", "sourceFormat", "meta",     "skillURL",           "runScriptURL",
    "depth",  "parentID",     "children", "executionDirectory", "effectiveHidden"};
enum BubbleMember {
    kID,
    kUUID,
    kName,
    kFolderName,
    kURL,
    kFormat,
    kSourceFormat,
    kMeta,
    kSkillURL,
    kRunScriptURL,
    kDepth,
    kParentID,
    kChildren,
    kExecutionDirectory,
    kEffectiveHidden
};
constexpr std::uint32_t kRequiredBubbleMembers =
    1u << kID | 1u << kName | 1u << kFolderName | 1u << kURL | 1u << kFormat | 1u << kMeta |
    1u << kDepth | 1u << kChildren | 1u << kEffectiveHidden;

// The keys the meta record reads into its fields, byte for byte; "refs" is retired.
constexpr std::array<std::string_view, 11> kMetaMembers{
    "icon",        "color", "input", "trigger",  "hidden", "order",
    "interactive", "kind",  "demo",  "expanded", "refs"};
enum MetaMember {
    kIcon,
    kColor,
    kInput,
    kTrigger,
    kHidden,
    kOrder,
    kInteractive,
    kKind,
    kDemo,
    kExpanded,
    kRefs
};

// What the direct reading leaves to the generic one: it throws, and the generic reading
// then gives the answer it always has, or its error.
[[noreturn]] void leave(std::string_view what) {
    throw JsonError(JsonError::Kind::typeMismatch, std::string(what));
}

template <std::size_t N>
int memberIndex(std::string_view key, const std::array<std::string_view, N>& names,
                std::uint32_t& seen) {
    const int index = memberIndex(key, names);
    if (index >= 0) {
        // A key named twice: the generic reading resolves it.
        if ((seen & (1u << index)) != 0) leave("a repeated key");
        seen |= 1u << index;
    }
    return index;
}

}  // namespace

// Where JSON values end, found from their brackets and strings alone, unchecked. A large
// cache is read as pieces (a Bubble each, or a Bubble without its children): the parser
// then needs memory for one piece at a time, reuses it for the next, and reads the pieces
// where they lie. The pieces, the separators between them (checked here) and the
// skeletons they leave cover the whole text, and each is read and checked in full, so the
// text is valid exactly when they all are.
class Extents {
public:
    static constexpr std::size_t npos = std::string_view::npos;

    explicit Extents(std::string_view text) : text_(text) {}

    std::size_t space(std::size_t at) const {
        while (at < text_.size() && isSpace(text_[at]))
            ++at;
        return at;
    }

    // One past the closing quote of the string whose opening quote is at `at`.
    std::size_t stringEnd(std::size_t at) const {
        for (std::size_t i = at + 1; i < text_.size();) {
            i = next(i);
            if (i == npos) return npos;
            if (text_[i] == '"') return i + 1;
            i += 2;  // a backslash and the character it escapes
        }
        return npos;
    }

    // One past the value that starts at `at`.
    std::size_t valueEnd(std::size_t at) const {
        if (at >= text_.size()) return npos;
        const char first = text_[at];
        if (first == '"') return stringEnd(at);
        if (first == '{' || first == '[') return containerEnd(at);
        std::size_t i = at;
        while (i < text_.size() && !isSpace(text_[i]) && text_[i] != ',' && text_[i] != '}' &&
               text_[i] != ']') {
            ++i;
        }
        return i;
    }

    // The members of the object at `at`: where the array under the key `name` (written
    // without escapes) holds its elements, and where each element lies. False when the
    // text is no object as far as brackets and strings tell, or names the key twice.
    struct Split {
        std::size_t end = npos;  // one past the object
        bool found = false;
        std::size_t contentsBegin = 0;  // behind the array's "["
        std::size_t contentsEnd = 0;    // at its "]"
    };
    bool split(std::size_t at, std::string_view name, Split& out,
               std::vector<std::pair<std::size_t, std::size_t>>& elements) const {
        if (at >= text_.size() || text_[at] != '{') return false;
        std::size_t i = space(at + 1);
        if (i < text_.size() && text_[i] == '}') {
            out.end = i + 1;
            return true;
        }
        for (;;) {
            if (i >= text_.size() || text_[i] != '"') return false;
            const std::size_t keyEnd = stringEnd(i);
            if (keyEnd == npos) return false;
            const std::string_view key = text_.substr(i + 1, keyEnd - i - 2);
            i = space(keyEnd);
            if (i >= text_.size() || text_[i] != ':') return false;
            i = space(i + 1);
            std::size_t end;
            if (key == name) {
                if (out.found || i >= text_.size() || text_[i] != '[') return false;
                out.found = true;
                out.contentsBegin = i + 1;
                if (!items(i + 1, out.contentsEnd, elements)) return false;
                end = out.contentsEnd + 1;
            } else {
                end = valueEnd(i);
                if (end == npos) return false;
            }
            i = space(end);
            if (i >= text_.size()) return false;
            if (text_[i] == '}') {
                out.end = i + 1;
                return true;
            }
            if (text_[i] != ',') return false;
            i = space(i + 1);
        }
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

    // The elements of the array whose contents begin at `at`; `end` is its "]".
    bool items(std::size_t at, std::size_t& end,
               std::vector<std::pair<std::size_t, std::size_t>>& elements) const {
        std::size_t i = space(at);
        if (i < text_.size() && text_[i] == ']') {
            end = i;
            return true;
        }
        for (;;) {
            const std::size_t valueEnd = this->valueEnd(i);
            if (valueEnd == npos || valueEnd == i) return false;
            elements.emplace_back(i, valueEnd);
            i = space(valueEnd);
            if (i >= text_.size()) return false;
            if (text_[i] == ']') {
                end = i;
                return true;
            }
            if (text_[i] != ',') return false;
            i = space(i + 1);
        }
    }

    // The first quote or backslash from `at` on.
    std::size_t next(std::size_t at) const {
        const char* const data = text_.data();
        const std::size_t size = text_.size();
        std::size_t i = at;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        for (; i + 16 <= size; i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash))));
            if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
        }
#endif
        for (; i < size; ++i) {
            if (data[i] == '"' || data[i] == '\\') return i;
        }
        return npos;
    }

    // One byte of a container scan: true when it closes the outermost container.
    static bool step(char c, std::size_t& depth, bool& inString, bool& escaped) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            return false;
        }
        switch (c) {
            case '"':
                inString = true;
                return false;
            case '{':
            case '[':
                ++depth;
                return false;
            case '}':
            case ']':
                return --depth == 0;
            default:
                return false;
        }
    }

#if defined(__SSE2__)
    struct Masks {
        std::uint64_t quote = 0;
        std::uint64_t backslash = 0;
        std::uint64_t open = 0;
        std::uint64_t close = 0;
    };

    static Masks masks(const char* data) {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        // "[" and "{", "]" and "}" differ in one bit: matched with it set.
        const __m128i fold = _mm_set1_epi8(0x20);
        const __m128i open = _mm_set1_epi8('{');
        const __m128i close = _mm_set1_epi8('}');
        Masks masks;
        for (int k = 0; k < 4; ++k) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k));
            const __m128i folded = _mm_or_si128(block, fold);
            auto bits = [&](__m128i hits) {
                return static_cast<std::uint64_t>(
                           static_cast<std::uint16_t>(_mm_movemask_epi8(hits)))
                       << (16 * k);
            };
            masks.quote |= bits(_mm_cmpeq_epi8(block, quote));
            masks.backslash |= bits(_mm_cmpeq_epi8(block, backslash));
            masks.open |= bits(_mm_cmpeq_epi8(folded, open));
            masks.close |= bits(_mm_cmpeq_epi8(folded, close));
        }
        return masks;
    }

    // Bit i set when an odd number of the bits up to i are set.
    static std::uint64_t prefixXor(std::uint64_t bits) {
        for (unsigned shift = 1; shift < 64; shift <<= 1)
            bits ^= bits << shift;
        return bits;
    }
#endif

    // One past the container that opens at `at`: its brackets counted outside strings,
    // 64 bytes at a time where no escape intervenes.
    std::size_t containerEnd(std::size_t at) const {
        const char* const data = text_.data();
        const std::size_t size = text_.size();
        std::size_t depth = 0;
        bool inString = false;
        bool escaped = false;
        std::size_t i = at;
#if defined(__SSE2__)
        for (; i + 64 <= size; i += 64) {
            const Masks block = masks(data + i);
            if (block.backslash != 0 || escaped) {
                for (std::size_t j = i; j < i + 64; ++j) {
                    if (step(data[j], depth, inString, escaped)) return j + 1;
                }
                continue;
            }
            // Set from an opening quote up to its closing one.
            const std::uint64_t strings =
                prefixXor(block.quote) ^ (inString ? ~std::uint64_t{0} : std::uint64_t{0});
            inString = (strings >> 63) != 0;
            const std::uint64_t opens = block.open & ~strings;
            const std::uint64_t closes = block.close & ~strings;
            // A block without brackets needs no counting (a call on the baseline
            // instruction set).
            if ((opens | closes) == 0) continue;
            if (static_cast<std::size_t>(std::popcount(closes)) < depth) {
                depth += static_cast<std::size_t>(std::popcount(opens));
                depth -= static_cast<std::size_t>(std::popcount(closes));
                continue;
            }
            for (std::uint64_t bits = opens | closes; bits != 0; bits &= bits - 1) {
                const std::uint64_t bit = bits & (~bits + 1);
                if ((opens & bit) != 0) {
                    ++depth;
                } else if (--depth == 0) {
                    return i + static_cast<std::size_t>(std::countr_zero(bit)) + 1;
                }
            }
        }
#endif
        for (; i < size; ++i) {
            if (step(data[i], depth, inString, escaped)) return i + 1;
        }
        return npos;
    }

    std::string_view text_;
};

// Takes exactly what the generic reading takes (the reader's tree, then `decode`), for
// every document without a repeated key; anything else it leaves to that reading.
class LibraryTreeCacheReader {
public:
    static LibraryTree read(std::string_view text, const base::JsonReadOptions& options,
                            const detail::LibraryTreeCacheSplits& splits,
                            std::size_t* documents = nullptr) {
        if (text.size() > options.maxBytes) leave("too large");
        LibraryTreeCacheReader reader(text, options, splits);
        LibraryTree tree = reader.tree();
        if (documents != nullptr) *documents = reader.documents_;
        return tree;
    }

private:
    using Elements = std::vector<std::pair<std::size_t, std::size_t>>;

    LibraryTreeCacheReader(std::string_view text, const base::JsonReadOptions& options,
                           const detail::LibraryTreeCacheSplits& splits, bool parallel = true)
        : text_(text),
          options_(options),
          splits_(splits),
          extents_(text),
          json_(options),
          levels_(options.maxDepth + 1),
          parallel_(parallel) {}

    LibraryTree tree() {
        std::optional<LibraryTree> result;
        std::size_t start = 0;
        if (text_.starts_with("\xEF\xBB\xBF")) start = 3;
        start = extents_.space(start);
        Extents::Split split;
        Elements elements;
        if (text_.size() - start <= splits_.tree ||
            !extents_.split(start, "roots", split, elements) || !split.found) {
            ++documents_;
            json_.read(text_, [&](Value& root) { result.emplace(tree(root, nullptr)); });
            return std::move(*result);
        }
        std::vector<Bubble> roots = pieces(elements, 2);
        readSkeleton(0, split.contentsBegin, split.contentsEnd, text_.size(),
                     [&](Value& root) { result.emplace(tree(root, &roots)); });
        return std::move(*result);
    }

    // The Bubble whose text lies in [begin, end), at `depth`.
    Bubble piece(std::size_t begin, std::size_t end, std::size_t depth) {
        std::optional<Bubble> result;
        Extents::Split split;
        Elements elements;
        if (end - begin <= splits_.bubble || !extents_.split(begin, "children", split, elements) ||
            !split.found || split.end != end) {
            readPiece(begin, end, [&](Value& value) { result.emplace(bubble(value, depth)); });
            return std::move(*result);
        }
        std::vector<Bubble> children = pieces(elements, depth + 2);
        readSkeleton(begin, split.contentsBegin, split.contentsEnd, end,
                     [&](Value& value) { result.emplace(bubble(value, depth, &children)); });
        return std::move(*result);
    }

    // The Bubbles whose texts lie at `elements`, at `depth`, in order. A large library's
    // pieces are read on several threads at once, each taking a run of them with a reader
    // of its own; only the first split that is large enough is shared out so.
    std::vector<Bubble> pieces(const Elements& elements, std::size_t depth) {
        const std::vector<std::size_t> runs =
            parallel_ ? shares(elements) : std::vector<std::size_t>{};
        if (runs.size() <= 2) return readRun(elements, 0, elements.size(), depth).bubbles;
        parallel_ = false;
        std::vector<base::Task<Run>> others;
        others.reserve(runs.size() - 2);
        for (std::size_t r = 1; r + 1 < runs.size(); ++r) {
            others.emplace_back([this, &elements, from = runs[r], to = runs[r + 1], depth] {
                LibraryTreeCacheReader reader(text_, options_, splits_, false);
                return reader.readRun(elements, from, to, depth);
            });
        }
        std::vector<Bubble> bubbles = readRun(elements, runs[0], runs[1], depth).bubbles;
        bubbles.reserve(elements.size());
        for (base::Task<Run>& other : others) {
            Run run = other.get();
            documents_ += run.documents;
            std::move(run.bubbles.begin(), run.bubbles.end(), std::back_inserter(bubbles));
        }
        return bubbles;
    }

    struct Run {
        std::vector<Bubble> bubbles;
        std::size_t documents = 0;  // read for them
    };

    // The pieces [from, to) of `elements`, on this reader.
    Run readRun(const Elements& elements, std::size_t from, std::size_t to, std::size_t depth) {
        // The parser's room for the largest piece read whole, made once.
        std::size_t largest = 0;
        for (std::size_t i = from; i < to; ++i) {
            const std::size_t size = elements[i].second - elements[i].first;
            if (size <= splits_.bubble) largest = std::max(largest, size);
        }
        json_.reserve(largest);
        Run run;
        run.bubbles.reserve(to - from);
        const std::size_t before = documents_;
        for (std::size_t i = from; i < to; ++i)
            run.bubbles.push_back(piece(elements[i].first, elements[i].second, depth));
        run.documents = documents_ - before;
        return run;
    }

    // Where the runs of `elements` for the threads begin, and their end: contiguous runs
    // of about equal text, at least `perThread` bytes each, on no more threads than the
    // machine has cores, and four at most (each brings a parser of its own). Nothing when
    // one thread reads them all.
    std::vector<std::size_t> shares(const Elements& elements) const {
        constexpr std::size_t kMaxThreads = 4;
        std::size_t total = 0;
        for (const auto& [begin, end] : elements)
            total += end - begin;
        std::size_t threads = splits_.perThread == 0 ? elements.size() : total / splits_.perThread;
        threads = std::min({threads, elements.size(), kMaxThreads,
                            std::max<std::size_t>(std::thread::hardware_concurrency(), 1)});
        if (threads < 2) return {};
        std::vector<std::size_t> runs{0};
        std::size_t done = 0;
        for (std::size_t i = 0; i + 1 < elements.size() && runs.size() < threads; ++i) {
            done += elements[i].second - elements[i].first;
            if (done * threads >= total * runs.size()) runs.push_back(i + 1);
        }
        runs.push_back(elements.size());
        return runs;
    }

    // Reads [begin, end) where it lies when enough of the text follows it for the parser.
    template <class Body>
    void readPiece(std::size_t begin, std::size_t end, Body&& body) {
        ++documents_;
        const std::string_view slice = text_.substr(begin, end - begin);
        const std::size_t allocated = text_.size() - begin;
        if (allocated >= slice.size() + base::JsonOnDemand::kPadding) {
            json_.readInPlace(slice, allocated, body);
        } else {
            json_.read(slice, body);
        }
    }

    // Reads [begin, end) without the array contents [cut, resume).
    template <class Body>
    void readSkeleton(std::size_t begin, std::size_t cut, std::size_t resume, std::size_t end,
                      Body&& body) {
        ++documents_;
        skeleton_.clear();
        skeleton_.reserve(end - begin - (resume - cut) + base::JsonOnDemand::kPadding);
        skeleton_.append(text_.substr(begin, cut - begin));
        skeleton_.append(text_.substr(resume, end - resume));
        json_.readInPlace(skeleton_, skeleton_.capacity(), body);
    }

    // `spliced`: the roots, read as pieces; the skeleton's array must be empty.
    LibraryTree tree(Value& value, std::vector<Bubble>* spliced) {
        std::optional<std::filesystem::path> rootURL;
        std::vector<Bubble> roots;
        std::optional<LibraryTree::Date> generatedAt;
        std::vector<LibraryWarning> warnings;
        std::uint32_t seen = 0;
        json_.forEachMember(value, 0, [&](std::string_view key, Value& member) {
            switch (memberIndex(key, kTreeMembers, seen)) {
                case kRootURL:
                    rootURL = url(member);
                    break;
                case kRoots:
                    json_.forEachElement(member, 1, [&](Value& root) {
                        if (spliced != nullptr) leave("a skeleton that is not one");
                        roots.push_back(bubble(root, 2));
                    });
                    if (spliced != nullptr) roots = std::move(*spliced);
                    break;
                case kGeneratedAt: {
                    base::JsonNumber seconds(base::detail::CheckedNumberText{json_.number(member)});
                    generatedAt = base::ReferenceDate::fromSeconds(seconds.toDouble());
                    if (!generatedAt) leave("\"generatedAt\" is out of range");
                    break;
                }
                case kWarnings:
                    json_.forEachElement(
                        member, 1, [&](Value& entry) { warnings.push_back(warning(entry, 2)); });
                    break;
                default:
                    json_.node(member, 1);
                    break;
            }
        });
        if (seen != (1u << kTreeMembers.size()) - 1) leave("a missing member");
        return LibraryTree(std::move(*rootURL), std::move(roots), *generatedAt,
                           std::move(warnings));
    }

    LibraryWarning warning(Value& value, std::size_t depth) {
        std::optional<std::filesystem::path> location;
        std::string reason;
        std::uint32_t seen = 0;
        json_.forEachMember(value, depth, [&](std::string_view key, Value& member) {
            switch (memberIndex(key, kWarningMembers, seen)) {
                case kWarningURL:
                    location = url(member);
                    break;
                case kReason:
                    reason = json_.string(member);
                    break;
                default:
                    json_.node(member, depth + 1);
                    break;
            }
        });
        if (seen != 3) leave("a missing member");
        return LibraryWarning(std::move(*location), std::move(reason));
    }

    // `spliced`: the children, read as pieces; the skeleton's array must be empty.
    Bubble bubble(Value& value, std::size_t depth, std::vector<Bubble>* spliced = nullptr) {
        auto data = std::make_shared<Bubble::Data>();
        std::uint32_t seen = 0;
        json_.forEachMember(value, depth, [&](std::string_view key, Value& member) {
            switch (memberIndex(key, kBubbleMembers, seen)) {
                case kID:
                    data->id = id(member, depth + 1);
                    break;
                case kUUID:
                    if (!json_.isNull(member)) {
                        std::optional<base::Uuid> uuid = base::Uuid::parse(json_.string(member));
                        if (!uuid) leave("\"uuid\" is not a UUID");
                        data->uuid = *uuid;
                    }
                    break;
                case kName:
                    data->name = json_.string(member);
                    break;
                case kFolderName:
                    data->folderName = json_.string(member);
                    break;
                case kURL:
                    data->url = url(member);
                    break;
                case kFormat:
                    data->format = format(member);
                    break;
                case kSourceFormat:
                    if (!json_.isNull(member)) data->sourceFormat = format(member);
                    break;
                case kMeta:
                    meta(member, depth + 1, data->meta);
                    break;
                case kSkillURL:
                    data->skillURL = optionalURL(member);
                    break;
                case kRunScriptURL:
                    data->runScriptURL = optionalURL(member);
                    break;
                case kExecutionDirectory:
                    data->executionDirectory = optionalURL(member);
                    break;
                case kDepth: {
                    base::JsonNumber number(base::detail::CheckedNumberText{json_.number(member)});
                    std::optional<std::int64_t> value = number.toInt64();
                    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
                        leave("\"depth\" must be an integer");
                    }
                    data->depth = static_cast<int>(*value);
                    break;
                }
                case kParentID:
                    if (!json_.isNull(member)) data->parentID = id(member, depth + 1);
                    break;
                case kChildren: {
                    // Collected where the siblings of every level reuse the room, and
                    // then moved into a list of their exact size.
                    std::vector<Bubble>& children = levels_[depth];
                    json_.forEachElement(member, depth + 1, [&](Value& child) {
                        if (spliced != nullptr) leave("a skeleton that is not one");
                        children.push_back(bubble(child, depth + 2));
                    });
                    if (spliced != nullptr) {
                        data->children = std::move(*spliced);
                    } else {
                        data->children.reserve(children.size());
                        std::move(children.begin(), children.end(),
                                  std::back_inserter(data->children));
                        children.clear();
                    }
                    break;
                }
                case kEffectiveHidden:
                    data->effectiveHidden = json_.boolean(member);
                    break;
                default:
                    json_.node(member, depth + 1);
                    break;
            }
        });
        if ((seen & kRequiredBubbleMembers) != kRequiredBubbleMembers) leave("a missing member");
        return Bubble::make(std::move(data));
    }

    BubbleID id(Value& value, std::size_t depth) {
        std::optional<BubbleID> id;
        json_.forEachMember(value, depth, [&](std::string_view key, Value& member) {
            if (key != "rawValue") {
                json_.node(member, depth + 1);
                return;
            }
            if (id) leave("a repeated key");
            id.emplace(std::string(json_.string(member)));
        });
        if (!id) leave("a missing member");
        return std::move(*id);
    }

    // Read into the Bubble's own record, which holds the defaults.
    void meta(Value& value, std::size_t depth, BubbleMeta& meta) {
        std::uint32_t seen = 0;
        otherKeys_.clear();
        json_.forEachMember(value, depth, [&](std::string_view key, Value& member) {
            switch (memberIndex(key, kMetaMembers, seen)) {
                case kIcon:
                    meta.icon = optionalText(member);
                    break;
                case kColor:
                    meta.color = optionalText(member);
                    break;
                case kInput:
                    // Rare, and read by its own rules: taken as the generic reading takes it.
                    if (!json_.isNull(member)) {
                        meta.input = InputPlan::decode(json_.node(member, depth + 1));
                    }
                    break;
                case kTrigger:
                    meta.trigger = optionalText(member);
                    break;
                case kHidden:
                    meta.hidden = optionalFlag(member).value_or(false);
                    break;
                case kOrder:
                    if (!json_.isNull(member)) {
                        json_.forEachElement(member, depth + 1, [&](Value& name) {
                            meta.order.emplace_back(json_.string(name));
                        });
                    }
                    break;
                case kInteractive:
                    meta.interactive = optionalText(member);
                    break;
                case kKind:
                    meta.kind = optionalText(member);
                    break;
                case kDemo:
                    meta.demo = optionalFlag(member).value_or(false);
                    break;
                case kExpanded:
                    meta.expanded = optionalFlag(member);
                    break;
                case kRefs:
                    json_.node(member, depth + 1);
                    break;
                default: {
                    for (std::string_view other : otherKeys_) {
                        if (other == key) leave("a repeated key");
                    }
                    otherKeys_.push_back(key);
                    base::JsonNode node = json_.node(member, depth + 1);
                    if (!BubbleMeta::isRecognizedKey(key)) {
                        meta.extra.insert_or_assign(std::string(key), JSONValue(std::move(node)));
                    }
                    break;
                }
            }
        });
    }

    std::optional<std::string> optionalText(Value& value) {
        if (json_.isNull(value)) return std::nullopt;
        return std::string(json_.string(value));
    }

    std::optional<bool> optionalFlag(Value& value) {
        if (json_.isNull(value)) return std::nullopt;
        return json_.boolean(value);
    }

    std::filesystem::path url(Value& value) {
        std::optional<std::filesystem::path> path = base::FileUrl::path(json_.string(value));
        if (!path) leave("not a file URL");
        return std::move(*path);
    }

    std::optional<std::filesystem::path> optionalURL(Value& value) {
        if (json_.isNull(value)) return std::nullopt;
        return url(value);
    }

    BubbleFormat format(Value& value) {
        std::optional<BubbleFormat> format = bubbleFormat(json_.string(value));
        if (!format) leave("not a format");
        return *format;
    }

    std::string_view text_;
    base::JsonReadOptions options_;
    detail::LibraryTreeCacheSplits splits_;
    Extents extents_;
    base::JsonOnDemand json_;
    // By depth: the children of the Bubble being read there (the depth limit holds).
    std::vector<std::vector<Bubble>> levels_;
    std::string skeleton_;
    // How many documents the parser has read.
    std::size_t documents_ = 0;
    // The keys of the meta record being read that it does not read into fields.
    std::vector<std::string_view> otherKeys_;
    // Whether a split may still be shared out among threads.
    bool parallel_;
};

namespace {

base::JsonReadOptions treeReadOptions() {
    base::JsonReadOptions options;
    options.maxDepth = kTreeMaxDepth;
    options.maxBytes = kTreeMaxBytes;
    return options;
}

}  // namespace

LibraryTree detail::readLibraryTreeCacheDirectly(std::string_view text,
                                                 const LibraryTreeCacheSplits& splits,
                                                 std::size_t* documents) {
    return LibraryTreeCacheReader::read(text, treeReadOptions(), splits, documents);
}

LibraryTree detail::decodeLibraryTreeCache(std::string_view text,
                                           const LibraryTreeCacheSplits& splits) {
    try {
        return readLibraryTreeCacheDirectly(text, splits);
    } catch (const JsonError&) {
        // A damaged cache, or one with a repeated key: the generic reading decides, with
        // the answer and the errors it has always given.
    }
    return LibraryTree::decode(base::JsonReader::parse(text, treeReadOptions()));
}

LibraryTree LibraryTree::decode(std::string_view text) {
    return detail::decodeLibraryTreeCache(text, {});
}

LibraryTree LibraryTree::decode(base::JsonNode&& node) {
    base::JsonObject* object = node.ifObject();
    if (object == nullptr) fail("LibraryTree: expected an object");
    std::filesystem::path rootURL = urlMember(*object, "rootURL", "LibraryTree");

    JsonNode::Array* roots = member(*object, "roots", "LibraryTree").ifArray();
    if (roots == nullptr) fail("LibraryTree: \"roots\" must be an array");
    std::vector<Bubble> bubbles;
    bubbles.reserve(roots->size());
    for (JsonNode& root : *roots)
        bubbles.push_back(Bubble::decode(std::move(root)));

    const base::JsonNumber* seconds = member(*object, "generatedAt", "LibraryTree").ifNumber();
    if (seconds == nullptr) fail("LibraryTree: \"generatedAt\" must be a number");
    std::optional<Date> generatedAt = base::ReferenceDate::fromSeconds(seconds->toDouble());
    if (!generatedAt) fail("LibraryTree: \"generatedAt\" is out of range");

    JsonNode::Array* list = member(*object, "warnings", "LibraryTree").ifArray();
    if (list == nullptr) fail("LibraryTree: \"warnings\" must be an array");
    std::vector<LibraryWarning> warnings;
    warnings.reserve(list->size());
    for (JsonNode& entry : *list) {
        base::JsonObject* warning = entry.ifObject();
        if (warning == nullptr) fail("LibraryWarning: expected an object");
        std::filesystem::path url = urlMember(*warning, "url", "LibraryWarning");
        std::string* reason = member(*warning, "reason", "LibraryWarning").ifString();
        if (reason == nullptr) fail("LibraryWarning: \"reason\" must be a string");
        warnings.emplace_back(std::move(url), std::move(*reason));
    }
    return LibraryTree(std::move(rootURL), std::move(bubbles), *generatedAt, std::move(warnings));
}

}  // namespace velto::core

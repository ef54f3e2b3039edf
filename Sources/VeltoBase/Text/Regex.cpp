#include "VeltoBase/Text/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoBase/Text/UnicodeSupport.hpp"

namespace velto::base {

namespace {

// Backtracking memory per match; past it the match fails instead of exhausting the heap.
constexpr std::int32_t kStackLimitBytes = 8 * 1024 * 1024;
constexpr std::size_t kIdleMatcherLimit = 8;

// The input as UTF-16 (the form ICU's matcher is fastest on), with enough bookkeeping to
// turn UTF-16 indexes back into byte offsets of the original UTF-8. Ill-formed sequences
// become one U+FFFD each, so every UTF-16 index still maps to a byte boundary.
class Utf16Input {
public:
    explicit Utf16Input(std::string_view bytes) : bytes_(bytes), ascii_(isAscii(bytes)) {
        const std::int32_t length = detail::piece(bytes).length();
        const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
        char16_t* out = text_.getBuffer(length > 0 ? length : 1);
        if (out == nullptr) throw std::bad_alloc();
        std::int32_t i = 0;
        std::int32_t u = 0;
        if (ascii_) {
            for (; i < length; ++i)
                out[i] = static_cast<char16_t>(s[i]);
            u = length;
        } else {
            while (i < length) {
                if (static_cast<std::size_t>(u) >= checkpoints_.size() * kStride) {
                    checkpoints_.push_back({u, i});
                }
                UChar32 c = 0;
                U8_NEXT(s, i, length, c);
                if (c < 0) c = 0xFFFD;
                U16_APPEND_UNSAFE(out, u, c);
            }
        }
        text_.releaseBuffer(u);
    }

    const icu::UnicodeString& text() const { return text_; }

    std::size_t byteOffset(std::int64_t index) const {
        if (ascii_) return static_cast<std::size_t>(index);
        if (index >= text_.length()) return bytes_.size();
        std::size_t k = static_cast<std::size_t>(index) / kStride;
        if (k >= checkpoints_.size()) k = checkpoints_.size() - 1;
        while (k > 0 && checkpoints_[k].utf16 > index)
            --k;
        std::int32_t u = checkpoints_[k].utf16;
        std::int32_t i = checkpoints_[k].byte;
        const auto* s = reinterpret_cast<const std::uint8_t*>(bytes_.data());
        const auto length = static_cast<std::int32_t>(bytes_.size());
        while (u < index && i < length) {
            UChar32 c = 0;
            U8_NEXT(s, i, length, c);
            u += (c >= 0x10000) ? 2 : 1;
        }
        return static_cast<std::size_t>(i);
    }

    // The UTF-16 index of the first code point starting at or after byte `offset`.
    std::int64_t utf16Index(std::size_t offset) const {
        if (offset >= bytes_.size()) return text_.length();
        if (ascii_) return static_cast<std::int64_t>(offset);
        std::size_t k = 0;
        while (k + 1 < checkpoints_.size() &&
               static_cast<std::size_t>(checkpoints_[k + 1].byte) <= offset) {
            ++k;
        }
        std::int32_t u = checkpoints_[k].utf16;
        std::int32_t i = checkpoints_[k].byte;
        const auto* s = reinterpret_cast<const std::uint8_t*>(bytes_.data());
        const auto length = static_cast<std::int32_t>(bytes_.size());
        while (static_cast<std::size_t>(i) < offset && i < length) {
            UChar32 c = 0;
            U8_NEXT(s, i, length, c);
            u += (c >= 0x10000) ? 2 : 1;
        }
        return u;
    }

private:
    static constexpr std::size_t kStride = 64;
    struct Checkpoint {
        std::int32_t utf16;
        std::int32_t byte;
    };
    std::string_view bytes_;
    bool ascii_;
    icu::UnicodeString text_;
    std::vector<Checkpoint> checkpoints_;  // first code point at or after each kStride units
};

[[noreturn]] void throwMatchError(UErrorCode status, const std::string& pattern) {
    if (status == U_REGEX_TIME_OUT) {
        throw RegexError(RegexError::Kind::timeLimitExceeded,
                         fmt::format("regular expression {} exceeded its time limit", pattern));
    }
    if (status == U_REGEX_STACK_OVERFLOW) {
        throw RegexError(RegexError::Kind::stackLimitExceeded,
                         fmt::format("regular expression {} exceeded its memory limit", pattern));
    }
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    throw RegexError(RegexError::Kind::failed,
                     fmt::format("regular expression {} failed: {}", pattern, u_errorName(status)));
}

}  // namespace

struct Regex::Impl {
    std::string source;
    Options options;
    std::unique_ptr<icu::RegexPattern> pattern;
    std::size_t groupCount = 0;
    const icu::UnicodeString empty;

    std::mutex mutex;
    std::vector<std::unique_ptr<icu::RegexMatcher>> idle;

    std::unique_ptr<icu::RegexMatcher> makeMatcher() const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(status));
        if (U_SUCCESS(status)) matcher->setTimeLimit(options.timeLimit, status);
        if (U_SUCCESS(status)) matcher->setStackLimit(kStackLimitBytes, status);
        if (U_FAILURE(status)) throwMatchError(status, source);
        return matcher;
    }

    // A matcher for one call, returned to the idle list afterwards. Matchers are not
    // thread-safe, but making one per call costs more than the lock.
    class Lease {
    public:
        Lease(Impl& impl, const icu::UnicodeString& input) : impl_(impl) {
            {
                std::lock_guard lock(impl.mutex);
                if (!impl.idle.empty()) {
                    matcher_ = std::move(impl.idle.back());
                    impl.idle.pop_back();
                }
            }
            if (!matcher_) matcher_ = impl.makeMatcher();
            matcher_->reset(input);
        }
        ~Lease() {
            matcher_->reset(impl_.empty);
            std::lock_guard lock(impl_.mutex);
            if (impl_.idle.size() < kIdleMatcherLimit) impl_.idle.push_back(std::move(matcher_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        icu::RegexMatcher& operator*() const { return *matcher_; }

    private:
        Impl& impl_;
        std::unique_ptr<icu::RegexMatcher> matcher_;
    };

    RegexMatch current(icu::RegexMatcher& matcher, const Utf16Input& input,
                       std::string_view bytes) const {
        RegexMatch match;
        match.groups.resize(groupCount + 1);
        for (std::size_t g = 0; g <= groupCount; ++g) {
            UErrorCode status = U_ZERO_ERROR;
            const std::int64_t start = matcher.start64(static_cast<std::int32_t>(g), status);
            const std::int64_t end = matcher.end64(static_cast<std::int32_t>(g), status);
            if (U_FAILURE(status)) throwMatchError(status, source);
            if (start < 0) continue;
            RegexGroup group;
            group.begin = input.byteOffset(start);
            group.end = input.byteOffset(end);
            group.text.assign(bytes.substr(group.begin, group.end - group.begin));
            match.groups[g] = std::move(group);
        }
        return match;
    }
};

Regex::Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

Regex::Regex(std::string_view pattern, Options options) : impl_(std::make_shared<Impl>()) {
    impl_->source.assign(pattern);
    impl_->options = options;
    if (!isValidUtf8(pattern)) {
        throw RegexError(RegexError::Kind::invalidPattern, "regular expression is not valid UTF-8");
    }
    std::uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    if (options.dotMatchesLineEnds) flags |= UREGEX_DOTALL;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    impl_->pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(detail::piece(pattern)), flags, parseError, status));
    if (U_FAILURE(status)) {
        if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        throw RegexError(RegexError::Kind::invalidPattern,
                         fmt::format("invalid regular expression {}: {} at character {}",
                                     impl_->source, u_errorName(status), parseError.offset));
    }
    std::unique_ptr<icu::RegexMatcher> first = impl_->makeMatcher();
    impl_->groupCount = static_cast<std::size_t>(first->groupCount());
    impl_->idle.push_back(std::move(first));
}

const std::string& Regex::pattern() const {
    return impl_->source;
}

std::size_t Regex::groupCount() const {
    return impl_->groupCount;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view input, std::size_t from) const {
    const Utf16Input text(input);
    Impl::Lease matcher(*impl_, text.text());
    UErrorCode status = U_ZERO_ERROR;
    const bool found = (*matcher).find(text.utf16Index(from), status);
    if (U_FAILURE(status)) throwMatchError(status, impl_->source);
    if (!found) return std::nullopt;
    return impl_->current(*matcher, text, input);
}

std::vector<RegexMatch> Regex::allMatches(std::string_view input) const {
    const Utf16Input text(input);
    Impl::Lease matcher(*impl_, text.text());
    std::vector<RegexMatch> matches;
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const bool found = (*matcher).find(status);
        if (U_FAILURE(status)) throwMatchError(status, impl_->source);
        if (!found) break;
        matches.push_back(impl_->current(*matcher, text, input));
    }
    return matches;
}

namespace {

// One piece of a parsed replacement template: literal text, or a group reference.
struct ReplacementPart {
    std::string literal;
    std::int32_t group = -1;
};

std::vector<ReplacementPart> parseReplacement(std::string_view replacement,
                                              const icu::RegexPattern& pattern,
                                              std::size_t groupCount) {
    std::vector<ReplacementPart> parts(1);
    std::size_t i = 0;
    auto invalid = [&](std::string_view why) {
        throw RegexError(RegexError::Kind::invalidPattern,
                         fmt::format("invalid replacement {}: {}", replacement, why));
    };
    while (i < replacement.size()) {
        const char c = replacement[i];
        if (c == '\\') {
            if (i + 1 >= replacement.size()) invalid("trailing backslash");
            parts.back().literal.push_back(replacement[i + 1]);
            i += 2;
            continue;
        }
        if (c != '$') {
            parts.back().literal.push_back(c);
            ++i;
            continue;
        }
        ++i;
        std::int32_t group = -1;
        if (i < replacement.size() && replacement[i] == '{') {
            const std::size_t close = replacement.find('}', i);
            if (close == std::string_view::npos) invalid("unterminated group name");
            const std::string_view name = replacement.substr(i + 1, close - i - 1);
            UErrorCode status = U_ZERO_ERROR;
            group = pattern.groupNumberFromName(name.data(), static_cast<std::int32_t>(name.size()),
                                                status);
            if (U_FAILURE(status)) invalid(fmt::format("no group named {}", name));
            i = close + 1;
        } else {
            // The longest run of digits that still names an existing group, as ICU and Java do.
            if (i >= replacement.size() || replacement[i] < '0' || replacement[i] > '9') {
                invalid("\"$\" must be followed by a group number or {name}");
            }
            group = replacement[i] - '0';
            ++i;
            while (i < replacement.size() && replacement[i] >= '0' && replacement[i] <= '9') {
                const std::int64_t longer = group * 10 + (replacement[i] - '0');
                if (longer > static_cast<std::int64_t>(groupCount)) break;
                group = static_cast<std::int32_t>(longer);
                ++i;
            }
            if (static_cast<std::size_t>(group) > groupCount) {
                invalid(fmt::format("no group {}", group));
            }
        }
        parts.push_back({{}, group});
        parts.emplace_back();
    }
    return parts;
}

}  // namespace

std::string Regex::replaceAll(std::string_view input, std::string_view replacement) const {
    const std::vector<ReplacementPart> parts =
        parseReplacement(replacement, *impl_->pattern, impl_->groupCount);
    std::string out;
    out.reserve(input.size());
    std::size_t copied = 0;
    for (const RegexMatch& match : allMatches(input)) {
        out.append(input.substr(copied, match.begin() - copied));
        for (const ReplacementPart& part : parts) {
            if (part.group >= 0) {
                out.append(match.text(static_cast<std::size_t>(part.group)));
            } else {
                out.append(part.literal);
            }
        }
        copied = match.end();
    }
    out.append(input.substr(copied));
    return out;
}

}  // namespace velto::base

#pragma once

// Regular expressions over UTF-8 text, with ICU's syntax (every code point is one
// character, "\s" matches all Unicode white space, "." any character except line ends).
//
// A `Regex` is compiled once and immutable: share it freely between threads. Matching runs
// under a step limit so a pathological pattern or input fails with
// `RegexError::Kind::timeLimitExceeded` instead of hanging. All positions are byte offsets
// into the UTF-8 input. Ill-formed UTF-8 in the input matches as U+FFFD; the byte offsets
// still refer to the original bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Error.hpp"

namespace velto::base {

class RegexError : public Error {
public:
    enum class Kind { invalidPattern, timeLimitExceeded, stackLimitExceeded, failed };
    RegexError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct RegexGroup {
    std::size_t begin = 0;  // byte offsets into the input, [begin, end)
    std::size_t end = 0;
    std::string text;
};

struct RegexMatch {
    // Index 0 is the whole match; a group that took no part in the match is empty.
    std::vector<std::optional<RegexGroup>> groups;

    std::size_t begin() const { return groups[0]->begin; }
    std::size_t end() const { return groups[0]->end; }
    // The group's text, or "" when the group took no part (or does not exist).
    std::string text(std::size_t group = 0) const {
        return group < groups.size() && groups[group] ? groups[group]->text : std::string();
    }
};

class Regex {
public:
    // Units of the match engine's step counter: roughly milliseconds on current hardware,
    // but counted, so the outcome for a given pattern and input does not depend on load.
    static constexpr std::int32_t kDefaultTimeLimit = 1000;

    struct Options {
        bool caseInsensitive = false;
        bool multiline = false;                      // "^" and "$" also at line ends
        bool dotMatchesLineEnds = false;             // "." also matches line ends
        std::int32_t timeLimit = kDefaultTimeLimit;  // 0: no limit
    };

    // Throws RegexError(invalidPattern) with ICU's reason and the offset.
    explicit Regex(std::string_view pattern);
    Regex(std::string_view pattern, Options options);

    const std::string& pattern() const;
    std::size_t groupCount() const;  // capture groups, not counting group 0

    // The leftmost match starting at or after byte offset `from` (clamped to the input).
    std::optional<RegexMatch> firstMatch(std::string_view input, std::size_t from = 0) const;
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> allMatches(std::string_view input) const;
    // Replaces every match. In `replacement`, "$n" and "${name}" insert a group's text ("" for
    // a group that took no part), "\x" inserts x literally (so "\$" is a dollar sign).
    // Throws RegexError(invalidPattern) for a reference to a group that does not exist.
    std::string replaceAll(std::string_view input, std::string_view replacement) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velto::base

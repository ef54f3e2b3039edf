#include "VeltoCore/Index/PathReferenceParser.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoBase/Text/Regex.hpp"
#include "VeltoBase/Text/Unicode.hpp"

namespace velto::core {

namespace {

using base::RegexError;

// A quoted run (double, single or back quotes) on one line, or else a bare token with an
// optional URL scheme in front.
constexpr char16_t kMainPattern[] =
    uR"re("([^"\r\n]+)"|'([^'\r\n]+)'|`([^`\r\n]+)`|(?:[A-Za-z][A-Za-z0-9+.-]*:(?:\\?/){2,3})?[^\s"'`<>\[\](){},;:=，。；：]+)re";
constexpr char16_t kSpacedPrefix[] = uR"re((?<![\p{L}\p{N}_./$%\\-])(?:)re";
constexpr char16_t kSpacedSuffix[] =
    uR"re()(?![\p{L}\p{N}_@+%.-])(?:\\?/[^\s"'`<>\[\](){},;:，。；：]*)?)re";

constexpr std::int32_t kStackLimitBytes = 8 * 1024 * 1024;
constexpr std::size_t kContextCharacters = 160;

[[noreturn]] void throwMatchError(UErrorCode status, std::string_view which) {
    if (status == U_REGEX_TIME_OUT) {
        throw RegexError(RegexError::Kind::timeLimitExceeded,
                         fmt::format("path literal search ({}) exceeded its time limit", which));
    }
    if (status == U_REGEX_STACK_OVERFLOW) {
        throw RegexError(RegexError::Kind::stackLimitExceeded,
                         fmt::format("path literal search ({}) exceeded its memory limit", which));
    }
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    throw RegexError(RegexError::Kind::failed, fmt::format("path literal search ({}) failed: {}",
                                                           which, u_errorName(status)));
}

std::unique_ptr<icu::RegexPattern> compile(const icu::UnicodeString& source,
                                           std::string_view which) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(source, 0, parseError, status));
    if (U_FAILURE(status)) {
        if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        throw RegexError(RegexError::Kind::invalidPattern,
                         fmt::format("path literal pattern ({}) does not compile: {} at {}", which,
                                     u_errorName(status), parseError.offset));
    }
    return pattern;
}

// The main pattern, compiled once per process; a failure is kept and given to every parse.
struct MainPattern {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::optional<RegexError> error;

    static const MainPattern& shared() {
        static const MainPattern instance = [] {
            MainPattern main;
            try {
                main.pattern = compile(icu::UnicodeString(kMainPattern), "main");
            } catch (const RegexError& error) {
                main.error = error;
            }
            return main;
        }();
        return instance;
    }
};

std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern,
                                              std::int32_t timeLimit, std::string_view which) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_SUCCESS(status)) matcher->setTimeLimit(timeLimit, status);
    if (U_SUCCESS(status)) matcher->setStackLimit(kStackLimitBytes, status);
    if (U_FAILURE(status)) throwMatchError(status, which);
    return matcher;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The text below `prefix` + "/" ("/x" for "/r/x" under "/r"), or nothing.
std::optional<std::string_view> below(std::string_view path, std::string_view prefix) {
    if (path.size() <= prefix.size() || !startsWith(path, prefix) || path[prefix.size()] != '/') {
        return std::nullopt;
    }
    return path.substr(prefix.size());
}

std::string nfc(std::string_view text) {
    if (base::isAscii(text)) return std::string(text);
    return base::normalizeNFC(text);
}

std::string nfd(std::string_view text) {
    if (base::isAscii(text)) return std::string(text);
    return base::normalizeNFD(text);
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t start = 0;
    for (;;) {
        const std::size_t found = text.find(from, start);
        if (found == std::string_view::npos) break;
        out.append(text.substr(start, found - start));
        out.append(to);
        start = found + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string unescapeSlashes(std::string_view text) {
    if (text.find("\\/") == std::string_view::npos) return std::string(text);
    return replaceAll(text, "\\/", "/");
}

// The parent folder of an absolute path: "/a" for "/a/b.md", "/" for "/a".
std::string_view parentFolder(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool hasWhiteSpace(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) return true;
    }
    return false;
}

// Ill-formed sequences replaced by U+FFFD, so the text can be stored.
std::string wellFormed(std::string_view text) {
    if (base::isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(
                text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The percent-decoded path of a "file://" text: no host, an empty one or "localhost"; query
// and fragment are not part of it. Nothing for any other host, a malformed escape, a NUL,
// a path that is not absolute or decoded bytes that are not UTF-8.
std::optional<std::string> fileUrlPath(std::string_view url) {
    std::string_view rest = url.substr(7);
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view host = rest.substr(0, authorityEnd);
    if (!host.empty() && !equalIgnoringAsciiCase(host, "localhost")) return std::nullopt;
    if (authorityEnd == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(authorityEnd);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string decoded;
    decoded.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            decoded.push_back(rest[i]);
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hexValue(rest[i + 1]);
        const int low = hexValue(rest[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        decoded.push_back(static_cast<char>((high << 4) | low));
        i += 2;
    }
    if (!base::isValidUtf8(decoded)) return std::nullopt;
    return decoded;
}

// One line of the text in UTF-16 for the matchers, with the byte offset of every UTF-16
// index (ill-formed bytes become one U+FFFD each, so every index maps to a byte boundary).
class Utf16Line {
public:
    void assign(std::string_view text, std::size_t begin, std::size_t end) {
        if (end - begin > static_cast<std::size_t>(INT32_MAX)) {
            throw std::length_error("a line too long to search for paths");
        }
        base_ = begin;
        const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
        const auto length = static_cast<std::int32_t>(end - begin);
        s += begin;
        ascii_ = base::isAscii(text.substr(begin, end - begin));
        char16_t* out = text_.getBuffer(length > 0 ? length : 1);
        if (out == nullptr) throw std::bad_alloc();
        std::int32_t u = 0;
        if (ascii_) {
            for (; u < length; ++u)
                out[u] = static_cast<char16_t>(s[u]);
        } else {
            offsets_.clear();
            std::int32_t i = 0;
            while (i < length) {
                const std::int32_t start = i;
                UChar32 c = 0;
                U8_NEXT(s, i, length, c);
                if (c < 0) c = 0xFFFD;
                offsets_.push_back(static_cast<std::uint32_t>(start));
                if (c >= 0x10000) offsets_.push_back(static_cast<std::uint32_t>(start));
                U16_APPEND_UNSAFE(out, u, c);
            }
            offsets_.push_back(static_cast<std::uint32_t>(length));
        }
        text_.releaseBuffer(u);
    }

    const icu::UnicodeString& text() const { return text_; }

    std::size_t byteOffset(std::int64_t index) const {
        if (ascii_) return base_ + static_cast<std::size_t>(index);
        return base_ + offsets_[static_cast<std::size_t>(index)];
    }

private:
    std::size_t base_ = 0;
    bool ascii_ = true;
    icu::UnicodeString text_;
    std::vector<std::uint32_t> offsets_;
};

// Calls `found(begin, end)` with UTF-16 indexes for every match of `matcher` over `line`.
template <class Found>
void eachMatch(icu::RegexMatcher& matcher, const icu::UnicodeString& line, std::string_view which,
               Found&& found) {
    matcher.reset(line);
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const bool hit = matcher.find(status);
        if (U_FAILURE(status)) throwMatchError(status, which);
        if (!hit) return;
        found(matcher);
    }
}

// Whether a candidate can be a path literal at all: it holds a "/" and is no web address.
bool mayBePath(std::string_view candidate) {
    return candidate.find('/') != std::string_view::npos && !startsWith(candidate, "https://") &&
           !startsWith(candidate, "http://");
}

// The spaced pattern of a parse, built from the forms of the spaced targets.
struct SpacedPattern {
    std::unique_ptr<icu::RegexPattern> pattern;
    bool acrossLines = false;  // some form holds a line feed
};

}  // namespace

PathReferenceParser::PathReferenceParser(std::string root,
                                         std::map<std::string, PathReferenceTarget> targets,
                                         PathVariables variables, std::string home)
    : PathReferenceParser(std::move(root), std::move(targets), std::move(variables),
                          std::move(home), Options{}) {}

PathReferenceParser::PathReferenceParser(std::string root,
                                         std::map<std::string, PathReferenceTarget> targets,
                                         PathVariables variables, std::string home, Options options)
    : root_(std::move(root)),
      targets_(std::move(targets)),
      variables_(std::move(variables)),
      home_(std::move(home)),
      options_(std::move(options)) {
    if (options_.aliases == nullptr) options_.aliases = &storage::PathAliasTable::platform();
    homeKey_ = nfc(storage::PathAlias::standardized(home_));
    for (const auto& [name, path] : variables_)
        byLength_.push_back(Variable{name, nfc(name), path});
    std::stable_sort(byLength_.begin(), byLength_.end(), [](const Variable& a, const Variable& b) {
        return base::graphemeCount(a.key) > base::graphemeCount(b.key);
    });

    // The targets come in key order, so where two name the same former path the greater
    // key wins; then every present target's current path wins over any former one.
    for (const auto& [key, target] : targets_) {
        for (const std::string& alias : target.aliases)
            lookup_[nfc(alias)] = key;
        if (target.relativeAliases) {
            for (const std::string& alias : *target.relativeAliases)
                lookup_[nfc(root_ + "/" + alias)] = key;
        }
        if (!target.present) lookup_[nfc(target.path)] = key;
    }
    for (const auto& [key, target] : targets_) {
        if (target.present) lookup_[nfc(target.path)] = key;
    }
    for (const auto& [form, key] : lookup_) {
        longestForm_ = std::max(longestForm_, form.size());
        if (hasWhiteSpace(form)) spacedTargets_.push_back(form);
    }
    std::sort(spacedTargets_.begin(), spacedTargets_.end());
    std::set<std::string> needles;
    for (const std::string& target : spacedTargets_) {
        const std::string_view last = std::string_view(target).substr(target.rfind('/') + 1);
        if (last.empty()) continue;
        needles.insert(std::string(last));
        needles.insert(nfd(last));
    }
    spacedNeedles_.assign(needles.begin(), needles.end());
    spacedCache_ = std::make_shared<SpacedCache>();
}

std::string PathReferenceParser::relative(std::string_view base, std::string_view target) {
    const std::vector<std::string_view> from = storage::PathAlias::components(base);
    const std::vector<std::string_view> to = storage::PathAlias::components(target);
    std::size_t common = 0;
    while (common < from.size() && common < to.size() &&
           base::canonicallyEqual(from[common], to[common])) {
        ++common;
    }
    std::string result;
    for (std::size_t i = common; i < from.size(); ++i) {
        if (!result.empty()) result.push_back('/');
        result.append("..");
    }
    for (std::size_t i = common; i < to.size(); ++i) {
        if (!result.empty()) result.push_back('/');
        result.append(to[i]);
    }
    if (!startsWith(result, "../")) result.insert(0, "./");
    return result;
}

std::string PathReferenceParser::escapedPattern(std::string_view literal) {
    std::string out;
    out.reserve(literal.size() * 2);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(literal.data());
    const auto length = static_cast<std::int32_t>(literal.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) c = 0xFFFD;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.append(fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c)));
        }
    }
    return out;
}

std::string PathReferenceParser::unfoldAlias(std::string_view path) const {
    for (const storage::PathAliasTable::Entry& entry : options_.aliases->entries) {
        if (std::optional<std::string_view> rest = below(path, entry.alias)) {
            return entry.target + std::string(*rest);
        }
    }
    return std::string(path);
}

std::optional<std::pair<std::string, std::string>> PathReferenceParser::matchTarget(
    std::string_view path) const {
    std::string_view form = path;
    // No form is longer than the longest key: a long literal starts at the first prefix
    // that could be one, so a hostile path of a million components costs no more than the
    // keys do.
    if (form.size() > longestForm_) {
        const std::size_t slash = form.rfind('/', longestForm_);
        if (slash == std::string_view::npos || slash == 0) return std::nullopt;
        form = form.substr(0, slash);
    }
    while (form.size() > 1) {
        auto found = lookup_.find(form);
        if (found != lookup_.end()) return std::pair{found->second, std::string(form)};
        const std::size_t slash = form.rfind('/');
        if (slash == std::string_view::npos || slash == 0) break;
        form = form.substr(0, slash);
    }
    return std::nullopt;
}

std::optional<PathReference> PathReferenceParser::resolve(std::string_view literal,
                                                          std::string_view raw, std::int64_t offset,
                                                          std::int64_t line,
                                                          std::string_view file) const {
    const std::string v = nfc(literal);
    std::string path;
    PathReference reference;
    if (startsWith(v, "file://")) {
        std::optional<std::string> decoded = fileUrlPath(v);
        if (!decoded) return std::nullopt;
        path = std::move(*decoded);
        reference.style = PathReference::Style::fileURL;
    } else if (startsWith(v, "~/")) {
        path = homeKey_ + v.substr(1);
        reference.style = PathReference::Style::home;
    } else if (startsWith(v, "/")) {
        path = v;
        reference.style = PathReference::Style::absolute;
    } else if (startsWith(v, "../") || startsWith(v, "./")) {
        path = std::string(parentFolder(file)) + "/" + v;
        reference.style = PathReference::Style::fileRelative;
    } else if (startsWith(v, "$")) {
        for (const Variable& variable : byLength_) {
            if (std::optional<std::string_view> rest = below(v, variable.key)) {
                path = variable.path + std::string(*rest);
                reference.style = PathReference::Style::variable;
                reference.variable = variable.name;
                break;
            }
        }
        if (!reference.variable) return std::nullopt;
    } else {
        if (v.find_first_of(":=$\\") != std::string::npos) return std::nullopt;
        if (storage::PathAlias::components(v).size() < 2) return std::nullopt;
        path = root_ + "/" + v;
        reference.style = PathReference::Style::libraryRelative;
    }

    const std::string standardized = storage::PathAlias::standardized(path);
    const std::string folded = storage::PathAlias::fold(standardized, *options_.aliases);
    const std::string canonical = nfc(folded);
    if (canonical.empty() || canonical.front() != '/') return std::nullopt;

    std::optional<std::pair<std::string, std::string>> hit;
    if (canonical != "/") hit = matchTarget(canonical);
    if (!hit) {
        if (reference.style == PathReference::Style::libraryRelative) return std::nullopt;
        if (canonical != root_ && !below(canonical, root_)) return std::nullopt;
    }

    reference.offset = offset;
    reference.length = static_cast<std::int64_t>(raw.size());
    reference.line = line;
    reference.text = std::string(raw);
    reference.escaped = raw.find("\\/") != std::string_view::npos;
    reference.decomposed = !base::isAscii(raw) && base::normalizeNFC(raw) != raw;
    // What folding took away is put back on rewrite; with the empty alias table of this
    // system nothing is folded, so nothing is ever put back.
    reference.privatePrefix = folded != standardized;
    if (hit) {
        reference.targetUUID = std::move(hit->first);
        reference.targetPath = canonical.substr(hit->second.size());
    } else {
        reference.targetPath = canonical;
    }
    return reference;
}

std::optional<std::string> PathReferenceParser::replacement(const PathReference& reference,
                                                            std::string_view file) const {
    std::string path;
    if (reference.targetUUID) {
        auto target = targets_.find(*reference.targetUUID);
        if (target == targets_.end() || !target->second.present) return std::nullopt;
        path = target->second.path + reference.targetPath;
    } else {
        path = reference.targetPath;
    }

    std::string result;
    using Style = PathReference::Style;
    switch (reference.style) {
        case Style::absolute:
            result = path;
            break;
        case Style::home:
            if (std::optional<std::string_view> rest = below(path, homeKey_)) {
                result = "~" + std::string(*rest);
            } else if (path == homeKey_) {
                // The home folder itself: "~/" names it as well as the literal did.
                result = "~/";
            } else {
                result = path;
            }
            break;
        case Style::fileURL: {
            const bool folder = options_.isFolder && options_.isFolder(path);
            result = base::FileUrl::string(std::filesystem::path(path), folder);
            const std::string old = unescapeSlashes(reference.text);
            const std::size_t suffix = old.find_first_of("?#");
            if (suffix != std::string::npos) result.append(old.substr(suffix));
            break;
        }
        case Style::libraryRelative:
            // A target outside the root has no path relative to it: the absolute path
            // names it, as for "~/" and variables.
            if (std::optional<std::string_view> rest = below(path, root_)) {
                result = std::string(rest->substr(1));
            } else {
                result = path;
            }
            break;
        case Style::fileRelative: {
            result = relative(parentFolder(file), path);
            // "./../x" and "../x" name the same place: a literal written the first way keeps
            // its "./", so a current literal is not taken for an old one and not rewritten
            // for its spelling alone.
            const std::string old = unescapeSlashes(reference.text);
            if (old.starts_with("./../") && result.starts_with("../")) result.insert(0, "./");
            break;
        }
        case Style::variable: {
            if (!reference.variable) return std::nullopt;
            auto variable = variables_.find(*reference.variable);
            if (variable == variables_.end()) return std::nullopt;
            if (std::optional<std::string_view> rest = below(path, variable->second)) {
                result = variable->first + std::string(*rest);
            } else if (path == variable->second) {
                result = variable->first + "/";
            } else {
                result = path;
            }
            break;
        }
    }

    if (reference.privatePrefix &&
        (reference.style == Style::absolute || reference.style == Style::fileURL)) {
        if (startsWith(result, "file://")) {
            result = "file://" + unfoldAlias(std::string_view(result).substr(7));
        } else {
            result = unfoldAlias(result);
        }
    }
    if (reference.decomposed) result = nfd(result);
    if (reference.escaped) result = replaceAll(result, "/", "\\/");
    return result;
}

std::vector<std::string> PathReferenceParser::spacedForms(std::string_view file) const {
    const std::string_view base = parentFolder(file);
    std::vector<std::string> forms;
    for (const std::string& target : spacedTargets_) {
        forms.push_back(target);
        const std::string unfolded = unfoldAlias(target);
        if (unfolded != target) forms.push_back(unfolded);
        if (std::optional<std::string_view> rest = below(target, homeKey_)) {
            forms.push_back("~" + std::string(*rest));
        }
        if (std::optional<std::string_view> rest = below(target, root_)) {
            if (rest->find('/', 1) != std::string_view::npos) {
                forms.push_back(std::string(rest->substr(1)));
            }
        }
        const std::string fromFile = relative(base, target);
        forms.push_back(fromFile);
        if (startsWith(fromFile, "../")) forms.push_back("./" + fromFile);
        for (const Variable& variable : byLength_) {
            if (std::optional<std::string_view> rest = below(target, variable.path)) {
                forms.push_back(variable.name + std::string(*rest));
            }
        }
    }
    return forms;
}

namespace {

SpacedPattern spacedPattern(const std::vector<std::string>& forms) {
    std::set<std::string> kept;
    for (const std::string& form : forms) {
        if (!hasWhiteSpace(form)) continue;
        kept.insert(nfc(form));
        kept.insert(nfc(replaceAll(form, "/", "\\/")));
    }
    std::vector<icu::UnicodeString> alternatives;
    std::set<std::string> seen;
    SpacedPattern result;
    for (const std::string& form : kept) {
        for (const std::string& spelling : {form, nfd(form)}) {
            if (!seen.insert(spelling).second) continue;
            if (spelling.find('\n') != std::string::npos) result.acrossLines = true;
            alternatives.push_back(icu::UnicodeString::fromUTF8(spelling));
        }
    }
    if (alternatives.empty()) return result;
    std::stable_sort(alternatives.begin(), alternatives.end(),
                     [](const icu::UnicodeString& a, const icu::UnicodeString& b) {
                         return a.length() > b.length();
                     });
    icu::UnicodeString source(kSpacedPrefix);
    bool first = true;
    for (const icu::UnicodeString& alternative : alternatives) {
        if (!first) source.append(u'|');
        first = false;
        std::string utf8;
        alternative.toUTF8String(utf8);
        source.append(icu::UnicodeString::fromUTF8(PathReferenceParser::escapedPattern(utf8)));
    }
    source.append(kSpacedSuffix);
    result.pattern = compile(source, "spaced");
    return result;
}

// Calls `line(begin, end)` for every line (without its line feed) that holds a "/".
template <class Line>
void eachLineWithSlash(std::string_view text, Line&& line) {
    const char* const data = text.data();
    std::size_t from = 0;
    while (from < text.size()) {
        const void* slash = std::memchr(data + from, '/', text.size() - from);
        if (slash == nullptr) return;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(slash) - data);
        std::size_t begin = at;
        while (begin > from && data[begin - 1] != '\n')
            --begin;
        const void* feed = std::memchr(data + at, '\n', text.size() - at);
        const std::size_t end =
            feed == nullptr ? text.size()
                            : static_cast<std::size_t>(static_cast<const char*>(feed) - data);
        line(begin, end);
        from = end + 1;
    }
}

}  // namespace

// The compiled spaced patterns of one parser by the folder that bases the relative forms:
// documents of one folder share theirs.
struct PathReferenceParser::SpacedCache {
    static constexpr std::size_t kLimit = 64;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const SpacedPattern>, std::less<>> byBase;
};

std::vector<PathReferenceParser::Range> PathReferenceParser::spacedRanges(
    std::string_view text, std::string_view file) const {
    std::vector<Range> ranges;
    if (spacedTargets_.empty()) return ranges;

    // Every form of a spaced target ends with the target's last component (NFC or NFD), so
    // only lines that hold one can match; most documents hold none and need no pattern.
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    for (const std::string& needle : spacedNeedles_) {
        for (std::size_t at = text.find(needle); at != std::string_view::npos;
             at = text.find(needle, at + 1)) {
            const std::size_t feed = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
            const std::size_t begin = feed == std::string_view::npos ? 0 : feed + 1;
            std::size_t end = text.find('\n', at);
            if (end == std::string_view::npos) end = text.size();
            lines.emplace_back(begin, end);
            at = end;
        }
    }
    if (lines.empty()) return ranges;
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());

    const std::string_view base = parentFolder(file);
    std::shared_ptr<const SpacedPattern> spaced;
    {
        std::lock_guard lock(spacedCache_->mutex);
        auto found = spacedCache_->byBase.find(base);
        if (found != spacedCache_->byBase.end()) spaced = found->second;
    }
    if (!spaced) {
        spaced = std::make_shared<const SpacedPattern>(spacedPattern(spacedForms(file)));
        std::lock_guard lock(spacedCache_->mutex);
        if (spacedCache_->byBase.size() >= SpacedCache::kLimit) spacedCache_->byBase.clear();
        spacedCache_->byBase.emplace(std::string(base), spaced);
    }
    if (!spaced->pattern) return ranges;
    std::unique_ptr<icu::RegexMatcher> matcher =
        matcherFor(*spaced->pattern, options_.timeLimit, "spaced");
    Utf16Line line;
    auto matchLine = [&](std::size_t begin, std::size_t end) {
        line.assign(text, begin, end);
        eachMatch(*matcher, line.text(), "spaced", [&](icu::RegexMatcher& m) {
            UErrorCode status = U_ZERO_ERROR;
            const std::int64_t start = m.start64(status);
            const std::int64_t stop = m.end64(status);
            if (U_FAILURE(status)) throwMatchError(status, "spaced");
            ranges.push_back(Range{line.byteOffset(start), line.byteOffset(stop)});
        });
    };
    if (spaced->acrossLines) {
        matchLine(0, text.size());
    } else {
        for (const auto& [begin, end] : lines)
            matchLine(begin, end);
    }
    return ranges;
}

PathReferenceParser::Result PathReferenceParser::parse(std::string_view text,
                                                       std::string_view file) const {
    const MainPattern& main = MainPattern::shared();
    if (main.error) throw *main.error;
    std::unique_ptr<icu::RegexMatcher> matcher =
        matcherFor(*main.pattern, options_.timeLimit, "main");

    std::vector<Range> candidates;
    Utf16Line line;
    eachLineWithSlash(text, [&](std::size_t begin, std::size_t end) {
        line.assign(text, begin, end);
        eachMatch(*matcher, line.text(), "main", [&](icu::RegexMatcher& m) {
            UErrorCode status = U_ZERO_ERROR;
            std::int32_t group = 0;
            for (std::int32_t g = 1; g <= 3; ++g) {
                if (m.start64(g, status) >= 0) {
                    group = g;
                    break;
                }
            }
            const std::int64_t start = m.start64(group, status);
            const std::int64_t stop = m.end64(group, status);
            if (U_FAILURE(status)) throwMatchError(status, "main");
            const Range range{line.byteOffset(start), line.byteOffset(stop)};
            // A candidate without "/", or a web address, is nothing at all: dropping it
            // here is the same as passing it over below.
            if (mayBePath(text.substr(range.begin, range.end - range.begin))) {
                candidates.push_back(range);
            }
        });
    });
    for (const Range& range : spacedRanges(text, file)) {
        if (mayBePath(text.substr(range.begin, range.end - range.begin))) {
            candidates.push_back(range);
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Range& a, const Range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });

    Result result;
    std::size_t cursor = 0;
    std::size_t counted = 0;
    std::int64_t lineNumber = 1;
    std::size_t lineStart = 0;
    // The context of the line last needed: many unresolved literals may share one line.
    std::optional<std::size_t> contextLine;
    std::string context;
    for (const Range& range : candidates) {
        if (range.begin < cursor) continue;
        const std::string_view raw = text.substr(range.begin, range.end - range.begin);
        // Whatever is kept must be storable text.
        if (!base::isValidUtf8(raw)) continue;
        for (const char* feed = text.data() + counted;;) {
            feed = static_cast<const char*>(std::memchr(
                feed, '\n', range.begin - static_cast<std::size_t>(feed - text.data())));
            if (feed == nullptr) break;
            ++lineNumber;
            ++feed;
            lineStart = static_cast<std::size_t>(feed - text.data());
        }
        counted = range.begin;
        const std::string literal = unescapeSlashes(raw);
        std::optional<PathReference> reference =
            resolve(literal, raw, static_cast<std::int64_t>(range.begin), lineNumber, file);
        if (reference) {
            result.references.push_back(std::move(*reference));
            cursor = range.end;
            continue;
        }
        if (contextLine != lineStart) {
            std::size_t end = text.find('\n', lineStart);
            if (end == std::string_view::npos) end = text.size();
            // A CRLF line ends at its carriage return.
            if (end > lineStart && text[end - 1] == '\r') --end;
            // A long line is cut (at a code point) before it is copied; only characters
            // carrying dozens of combining marks each would give a shorter context.
            std::size_t cut = std::min(end, lineStart + kContextCharacters * 64);
            while (cut < end && cut > lineStart &&
                   (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            const std::string_view line = text.substr(lineStart, cut - lineStart);
            context = std::string(base::firstGraphemes(wellFormed(line), kContextCharacters));
            contextLine = lineStart;
        }
        PathReferenceFile::Unresolved unresolved;
        unresolved.line = lineNumber;
        unresolved.text = std::string(raw);
        unresolved.context = context;
        unresolved.reason =
            std::string(startsWith(literal, "$") ? PathReferenceFile::Unresolved::kUnsetVariable
                                                 : PathReferenceFile::Unresolved::kNoTarget);
        result.unresolved.push_back(std::move(unresolved));
    }
    return result;
}

std::optional<PathReferenceParser::Result> PathReferenceParser::parseDocument(
    std::string_view bytes, std::string_view file) const {
    if (!base::isValidUtf8(bytes)) return std::nullopt;
    const std::size_t bom = startsWith(bytes, "\xEF\xBB\xBF") ? 3 : 0;
    Result result = parse(bytes.substr(bom), file);
    for (PathReference& reference : result.references)
        reference.offset += static_cast<std::int64_t>(bom);
    return result;
}

}  // namespace velto::core

#include "VeltoCore/Diagnostics/DiagnosticRedactor.hpp"

#include <vector>

#include "VeltoBase/Platform/Folders.hpp"
#include "VeltoBase/Text/Regex.hpp"

namespace velto::core {

namespace {

struct Rule {
    base::Regex pattern;
    std::string_view replacement;
};

// Names of secrets, alone or as the last part of a longer name (api_key, apiKey,
// access_token, client_secret, X-Api-Key: after "_" or "-", or a capital after a lower-case
// letter or digit), with ":" or "=" and the value; the value may be a scheme and its
// credentials ("Basic dXNl..."). The regex finds the word and its value in one pass; the
// rest of a longer name is taken in by `redactAssignments`, so the work per position stays
// constant.
constexpr std::string_view kAssignment =
    R"((?i)["']?(?:\b|(?<=[_-])|(?<=[a-z0-9])(?=(?-i:[KTSPA])))(?:key|token|secret|password|authorization)\b["']?\s*[:=]\s*(?:"[^"\r\n]*"|'[^'\r\n]*'|(?:basic|digest)\s+[^\s,;\r\n]+|[^\s,;\r\n]+))";

const std::vector<Rule>& rulesBefore() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> list;
        list.push_back(
            {base::Regex(R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)"), DiagnosticRedactor::kToken});
        list.push_back({base::Regex(R"(\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)"),
                        DiagnosticRedactor::kToken});
        list.push_back({base::Regex(R"(\bsk-[A-Za-z0-9_-]+)"), DiagnosticRedactor::kToken});
        return list;
    }();
    return rules;
}

const Rule& assignmentRule() {
    static const Rule rule{base::Regex(kAssignment), DiagnosticRedactor::kToken};
    return rule;
}

const std::vector<Rule>& rulesAfter() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> list;
        list.push_back(
            {base::Regex(R"((?<![A-Za-z0-9+/=_-])[A-Za-z0-9+/_-]{32,}={0,2}(?![A-Za-z0-9+/=_-]))"),
             DiagnosticRedactor::kToken});
        list.push_back(
            {base::Regex("(?i)file://[^\\r\\n\\t<>\\\"'，；]*"), DiagnosticRedactor::kPath});
        list.push_back(
            {base::Regex(
                 "(?<![A-Za-z0-9:])(?:~/|/)[^/\\r\\n\\t<>\\\"'，； ]+/[^\\r\\n\\t<>\\\"'，；]*"),
             DiagnosticRedactor::kPath});
        return list;
    }();
    return rules;
}

bool isLocal(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
}

bool isNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool isLabel(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The matches of `[local]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+`, leftmost first, found from
// each "@" outwards: linear in the text, where a backtracking engine is quadratic on a long
// run of address characters without an "@".
std::string redactMailboxes(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find('@', from);
        if (at == std::string_view::npos) break;
        from = at + 1;
        std::size_t start = at;
        while (start > copied && isLocal(text[start - 1]))
            --start;
        if (start == at) continue;
        std::size_t end = at + 1;
        while (end < text.size() && isLabel(text[end]))
            ++end;
        if (end == at + 1) continue;
        std::size_t labels = 0;
        while (end + 1 < text.size() && text[end] == '.' && isLabel(text[end + 1])) {
            ++end;
            while (end < text.size() && isLabel(text[end]))
                ++end;
            ++labels;
        }
        if (labels == 0) continue;
        out.append(text.substr(copied, start - copied));
        out.append(DiagnosticRedactor::kMailbox);
        copied = end;
        from = end;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string lineByLine(const Rule& rule, std::string_view text) {
    std::string out;
    while (true) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        try {
            out += rule.pattern.replaceAll(line, rule.replacement);
        } catch (const base::RegexError&) {
            // A line the engine cannot judge in time is withheld whole rather than let
            // through.
            out += rule.replacement;
        }
        if (end == std::string_view::npos) break;
        out += '\n';
        text.remove_prefix(end + 1);
    }
    return out;
}

// Each assignment with the whole of its name, and the quote before the name when there is one.
std::string redactAssignments(const std::string& text) {
    const Rule& rule = assignmentRule();
    std::vector<base::RegexMatch> matches;
    try {
        matches = rule.pattern.allMatches(text);
    } catch (const base::RegexError&) {
        return lineByLine(rule, text);
    }
    if (matches.empty()) return text;
    std::string out;
    std::size_t copied = 0;
    for (const base::RegexMatch& match : matches) {
        std::size_t start = match.begin();
        if (text[start] != '"' && text[start] != '\'') {
            while (start > copied && isNameChar(text[start - 1]))
                --start;
            if (start > copied && (text[start - 1] == '"' || text[start - 1] == '\'')) --start;
        }
        out.append(text, copied, start - copied);
        out.append(rule.replacement);
        copied = match.end();
    }
    out.append(text, copied);
    return out;
}

std::string applyRule(const Rule& rule, const std::string& text) {
    try {
        return rule.pattern.replaceAll(text, rule.replacement);
    } catch (const base::RegexError&) {
        return lineByLine(rule, text);
    }
}

}  // namespace

std::string DiagnosticRedactor::redact(std::string_view text) {
    return redact(text, base::folders::home());
}

std::string DiagnosticRedactor::redact(std::string_view text, const std::filesystem::path& home) {
    std::string current(text);
    // The root as "home" would turn every "/" into "~".
    const std::string& folder = home.native();
    if (!folder.empty() && folder != "/") {
        std::string shortened;
        std::size_t copied = 0;
        for (std::size_t at = current.find(folder); at != std::string::npos;
             at = current.find(folder, at + folder.size())) {
            shortened.append(current, copied, at - copied);
            shortened += '~';
            copied = at + folder.size();
        }
        if (copied > 0) {
            shortened.append(current, copied);
            current = std::move(shortened);
        }
    }
    const std::vector<Rule>& before = rulesBefore();
    current = applyRule(before[0], current);
    current = redactAssignments(current);
    for (std::size_t i = 1; i < before.size(); ++i)
        current = applyRule(before[i], current);
    current = redactMailboxes(current);
    for (const Rule& rule : rulesAfter())
        current = applyRule(rule, current);
    return current;
}

}  // namespace velto::core

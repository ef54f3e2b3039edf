#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <string_view>

// Apart from the library tree: its headers and the ticket's declare clashing hash helpers.
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Text/Regex.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/PathFixupTicket.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"
#include "VeltoCore/Store/PathDiagnostic.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = PathReferenceLimits::kMaximumBytes;

// A literal that does not begin with "/" must not continue a word, a number or a path.
constexpr std::string_view kLeadingBoundary = R"re((?<![\p{L}\p{N}_./~%-]))re";
// A literal with a "/" ends where a path may end; one without must go on into a folder.
constexpr std::string_view kTrailingBoundary = R"re((?=/|[\s\"'`<>\[\](){},;:?!#，。；：]|$))re";
constexpr std::string_view kFolderBoundary = R"re((?=/))re";

constexpr std::string_view kEnumerationFailed = "复查枚举失败：";
constexpr std::string_view kUnreadable = "复查无法读取：";
constexpr std::string_view kStaleIndex = "索引仍指向旧地址";
constexpr std::string_view kLiteralLeft = "旧地址字面量残留，需重扫或补解析规则";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

struct LiteralPattern {
    std::string literal;
    base::Regex pattern;
    // Only a line holding these bytes can match; ill-formed bytes of a literal match as
    // U+FFFD, which a search for its own bytes would miss, so such a literal has no needle.
    bool searchable = true;
};

PathDiagnostic finding(std::string file, std::int64_t line, std::string text,
                       std::string_view reason) {
    return PathDiagnostic{std::move(file), line, std::move(text), std::string(reason)};
}

// The text of a document line by line, as the patterns are matched against it: JSON's
// escaped slashes undone and every line composed. `starts` holds where each line begins.
struct PreparedText {
    std::string_view text;
    std::string owned;
    std::vector<std::size_t> starts;

    explicit PreparedText(std::string_view bytes) {
        const bool plain = base::isAscii(bytes) && bytes.find("\\/") == std::string_view::npos;
        if (plain) {
            text = bytes;
            starts.push_back(0);
            for (std::size_t at = bytes.find('\n'); at != std::string_view::npos;
                 at = bytes.find('\n', at + 1))
                starts.push_back(at + 1);
            return;
        }
        owned.reserve(bytes.size());
        std::string line;
        std::size_t begin = 0;
        for (;;) {
            const std::size_t end = std::min(bytes.find('\n', begin), bytes.size());
            line.clear();
            for (std::size_t i = begin; i < end; ++i) {
                if (bytes[i] == '\\' && i + 1 < end && bytes[i + 1] == '/') {
                    line.push_back('/');
                    ++i;
                } else {
                    line.push_back(bytes[i]);
                }
            }
            starts.push_back(owned.size());
            if (base::isAscii(line)) {
                owned.append(line);
            } else {
                owned.append(base::normalizeNFC(line));
            }
            if (end == bytes.size()) break;
            owned.push_back('\n');
            begin = end + 1;
        }
        text = owned;
    }

    std::size_t lineCount() const { return starts.size(); }
    std::string_view line(std::size_t index) const {
        const std::size_t end = index + 1 < starts.size() ? starts[index + 1] - 1 : text.size();
        return text.substr(starts[index], end - starts[index]);
    }
    std::size_t lineAt(std::size_t offset) const {
        return static_cast<std::size_t>(std::ranges::upper_bound(starts, offset) - starts.begin()) -
               1;
    }
};

// Adds a finding for every line where a literal is still written, the first literal in
// order per line: later ones sort after it and would be dropped with the place's others.
void findLiterals(const std::string& path, std::string_view bytes,
                  const std::vector<LiteralPattern>& patterns,
                  std::vector<PathDiagnostic>& findings) {
    const PreparedText prepared(bytes);
    std::vector<bool> found(prepared.lineCount(), false);
    const auto report = [&](std::size_t line, const LiteralPattern& literal) {
        if (found[line] || !literal.pattern.firstMatch(prepared.line(line))) return;
        found[line] = true;
        findings.push_back(
            finding(path, static_cast<std::int64_t>(line) + 1, literal.literal, kLiteralLeft));
    };
    const std::string_view text = prepared.text;
    for (const LiteralPattern& literal : patterns) {
        if (!literal.searchable) {
            for (std::size_t line = 0; line < prepared.lineCount(); ++line)
                report(line, literal);
            continue;
        }
        // The patterns only look at the lines that hold the literal's bytes; a line is
        // matched once, whatever the number of its occurrences.
        std::size_t from = 0;
        while (from < text.size()) {
            const void* hit = ::memmem(text.data() + from, text.size() - from,
                                       literal.literal.data(), literal.literal.size());
            if (hit == nullptr) break;
            const std::size_t at =
                static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
            const std::size_t line = prepared.lineAt(at);
            report(line, literal);
            if (line + 1 >= prepared.lineCount()) break;
            from = prepared.starts[line + 1];
        }
    }
}

}  // namespace

std::vector<PathDiagnostic> PathReferenceIndex::verify(const PathFixupTicket& ticket) const {
    storage::FileSystem& files = *environment_.fileSystem;
    std::set<std::string> moved;
    for (const PathFixupTicket::Pair& pair : ticket.pairs)
        moved.insert(pair.uuid);
    std::set<std::string> documents;
    if (ticket.candidates) {
        for (const PathFixupTicket::Candidate& candidate : *ticket.candidates)
            documents.insert(canonical(candidate.path));
    }
    std::vector<PathDiagnostic> findings;

    // A change ticket looks at everything the moved Bubbles hold; an alias ticket named its
    // documents itself.
    if (!ticket.isIncremental()) {
        for (std::string& path : candidates(ticket))
            documents.insert(std::move(path));
        for (const auto& [path, file] : snapshot_.files) {
            if (moved.contains(file.owner)) documents.insert(path);
        }
        for (const std::string& key : moved) {
            if (!base::Uuid::parse(key)) continue;
            const auto target = snapshot_.targets.find(key);
            if (target == snapshot_.targets.end() || !target->second.present) continue;
            for (const fs::path& folder : {fs::path(target->second.path), internalFolder(key)}) {
                try {
                    verificationFiles(folder, documents);
                } catch (const std::bad_alloc&) {
                    throw;
                } catch (const std::exception& error) {
                    findings.push_back(finding(
                        canonical(folder), 0, {},
                        std::string(kEnumerationFailed) + ErrorDescription::describe(error)));
                }
            }
        }
    }

    std::vector<LiteralPattern> patterns;
    for (std::string& literal : verificationLiterals(ticket)) {
        std::string source;
        if (!literal.starts_with('/')) source.append(kLeadingBoundary);
        source.append(PathReferenceParser::escapedPattern(literal));
        source.append(literal.find('/') != std::string::npos ? kTrailingBoundary : kFolderBoundary);
        const bool searchable = base::isValidUtf8(literal);
        patterns.push_back(LiteralPattern{std::move(literal), base::Regex(source), searchable});
    }

    for (const std::string& path : documents) {
        if (!eligibleKey(path)) continue;
        const std::string disk = diskSpelling(path);
        if (!storage::FileIdentity::exists(files, disk)) continue;
        std::optional<std::string> read;
        try {
            StorageFiles::requireNoSymlinks(files, disk);
            read = readDocument(disk, fs::path(path));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& error) {
            findings.push_back(
                finding(path, 0, {}, std::string(kUnreadable) + ErrorDescription::describe(error)));
            continue;
        }
        if (!read || read->size() > kLimit || !base::isValidUtf8(*read)) continue;
        std::string& bytes = *read;

        if (const auto entry = snapshot_.files.find(path); entry != snapshot_.files.end()) {
            const PathReferenceFile& file = entry->second;
            for (const PathReference& reference : file.references) {
                if (!reference.targetUUID || !moved.contains(*reference.targetUUID)) continue;
                const std::optional<std::string> text = parser_->replacement(reference, path);
                if (text && *text != reference.text)
                    findings.push_back(finding(path, reference.line, reference.text, kStaleIndex));
            }
            // Only a hash that matches proves that the stored offsets still describe these
            // bytes: then a literal inside a reference already correct is no residue.
            if (file.hash == storage::ContentHash::sha256(bytes)) {
                for (const PathReference& reference : file.references) {
                    const std::optional<std::string> text = parser_->replacement(reference, path);
                    if (!text || *text != reference.text || !standsAt(reference, bytes)) continue;
                    std::fill_n(bytes.begin() + reference.offset, reference.length, ' ');
                }
            }
        }
        try {
            findLiterals(path, bytes, patterns, findings);
        } catch (const base::RegexError& error) {
            // A match that ran out of time leaves the document unexamined, which is a finding
            // of its own rather than the end of the pass.
            findings.push_back(
                finding(path, 0, {}, std::string(kUnreadable) + ErrorDescription::describe(error)));
        }
    }
    return PathDiagnostic::uniqueLocations(std::move(findings));
}

void PathReferenceIndex::verificationFiles(const fs::path& folder,
                                           std::set<std::string>& documents) const {
    storage::FileSystem& files = *environment_.fileSystem;
    const std::string key = canonical(folder);
    const std::string disk = diskSpelling(key);
    if (!storage::FileIdentity::exists(files, disk)) return;
    StorageFiles::requireNoSymlinks(files, disk);
    walkFolder(disk, key, [&](int, std::vector<WalkedDocument>& found) {
        for (WalkedDocument& document : found) {
            if (eligibleKey(document.key)) documents.insert(std::move(document.key));
        }
    });
}

std::vector<std::string> PathReferenceIndex::verificationLiterals(
    const PathFixupTicket& ticket) const {
    std::set<std::string> literals;
    const std::string inRoot = snapshot_.root + "/";
    for (const PathFixupTicket::Pair& pair : ticket.pairs) {
        const auto target = snapshot_.targets.find(pair.uuid);
        for (const std::string& old : pair.oldAbsolute) {
            std::string spelled = canonical(fs::path(old));
            if (target != snapshot_.targets.end() && target->second.path == spelled) continue;
            // The system may report the folded form while a document kept the long one.
            if (startsWith(spelled, "/var/") || startsWith(spelled, "/tmp/"))
                literals.insert("/private" + spelled);
            if (startsWith(spelled, inRoot)) literals.insert(spelled.substr(inRoot.size()));
            literals.insert(std::move(spelled));
        }
        // A move inside the library leaves its relative spelling behind as well.
        if (!pair.oldPath.starts_with('/') && pair.oldPath != pair.newPath)
            literals.insert(pair.oldPath);
    }
    literals.erase(std::string());
    return {literals.begin(), literals.end()};
}

}  // namespace velto::core

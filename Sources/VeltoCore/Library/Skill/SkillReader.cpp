#include "VeltoCore/Library/Skill/SkillReader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoBase/Text/Unicode.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void unreadable(const fs::path& url, int error) {
    throw LibraryError::unreadable(url,
                                   std::make_exception_ptr(storage::StorageError::io(url, error)));
}

// The whole regular file at `url` as UTF-8 text. The storage read refuses a link anywhere on
// the path, opens without blocking (a FIFO planted in the file's place answers at once) and
// stops one byte past the limit.
std::string readText(storage::FileSystem& files, const fs::path& url) {
    std::string text;
    try {
        text = storage::readAll(files, url, SkillReader::sizeLimit);
    } catch (const storage::StorageError&) {
        throw LibraryError::unreadable(url, std::current_exception());
    }
    if (!base::isValidUtf8(text)) {
        throw LibraryError::unreadable(
            url, std::make_exception_ptr(base::FileError(
                     base::FileErrorCode::readInapplicableStringEncoding, EILSEQ, url.native())));
    }
    return text;
}

// `body` on a detached task, awaited. The task starts without the caller's task-local values;
// the gate lease and exclusive access are carried over so that the reads still count as the
// caller's work under the gate.
template <class T, class Body>
T offCaller(Body&& body) {
    std::shared_ptr<LibraryLease> lease = LibraryLease::current();
    std::optional<LibraryExclusive> exclusive = LibraryExclusive::current();
    return base::Task<T>::detached(
               [&body, lease = std::move(lease), exclusive = std::move(exclusive)] {
                   return LibraryExclusive::withCurrent(exclusive, [&] {
                       return LibraryLease::withCurrent(lease, [&] { return body(); });
                   });
               })
        .get();
}

bool isSpace(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

const std::uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// `text` without white space and line breaks at either end.
std::string_view trimmed(std::string_view text) {
    const std::uint8_t* bytes = bytesOf(text);
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isSpace(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (!isSpace(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool isBlank(std::string_view text) {
    return trimmed(text).empty();
}

// The first word of a trimmed info string.
std::string_view firstWord(std::string_view info) {
    const std::uint8_t* bytes = bytesOf(info);
    const auto length = static_cast<std::int32_t>(info.size());
    std::int32_t at = 0;
    while (at < length) {
        std::int32_t next = at;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (isSpace(c)) break;
        at = next;
    }
    return info.substr(0, static_cast<std::size_t>(at));
}

struct Line {
    std::size_t start = 0;
    std::size_t end = 0;    // where its line break (or the text) begins
    std::size_t after = 0;  // just after its line break
};

// The line that starts at `start`. Breaks are LF, VT, FF, CR, CR LF, NEL, LS and PS.
Line lineAt(std::string_view text, std::size_t start) {
    const std::uint8_t* bytes = bytesOf(text);
    const auto length = static_cast<std::int32_t>(text.size());
    auto at = static_cast<std::int32_t>(start);
    while (at < length) {
        std::int32_t next = at;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c == '\r' && next < length && bytes[next] == '\n') ++next;
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0x2028 ||
            c == 0x2029) {
            return {start, static_cast<std::size_t>(at), static_cast<std::size_t>(next)};
        }
        at = next;
    }
    return {start, text.size(), text.size()};
}

struct Fence {
    char character = 0;
    std::size_t length = 0;
    std::string_view info;
};

// The fence a line opens or closes, when it is a fence line: at least three backticks or
// tildes after its leading white space. The run counts whole characters, so a combining
// mark after the last fence character takes that character out of the run.
std::optional<Fence> fenceOf(std::string_view line) {
    const std::string_view content = trimmed(line);
    if (content.empty() || (content.front() != '`' && content.front() != '~')) return std::nullopt;
    const char character = content.front();
    std::size_t run = content.find_first_not_of(character);
    if (run == std::string_view::npos) run = content.size();
    if (run < content.size()) {
        std::int32_t next = static_cast<std::int32_t>(run);
        UChar32 c = 0;
        U8_NEXT(bytesOf(content), next, static_cast<std::int32_t>(content.size()), c);
        if (c >= 0) {
            const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
            if (kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK) --run;
        }
    }
    if (run < 3) return std::nullopt;
    return Fence{character, run, trimmed(content.substr(run))};
}

}  // namespace

std::optional<std::string> SkillReader::firstRunBlock(std::string_view text) {
    struct Open {
        Fence fence;
        bool run = false;
        std::size_t body = 0;
    };
    // A plain value and a flag rather than an optional: some optimisation levels of the
    // compiler take the optional's payload for uninitialised.
    Open open;
    bool inBlock = false;
    std::size_t start = 0;
    for (;;) {
        const Line line = lineAt(text, start);
        if (const std::optional<Fence> fence =
                fenceOf(text.substr(line.start, line.end - line.start))) {
            if (!inBlock) {
                const bool run = fence->character == '`' && firstWord(fence->info) == "run";
                open = Open{*fence, run, line.after};
                inBlock = true;
            } else if (fence->character == open.fence.character &&
                       fence->length >= open.fence.length && fence->info.empty()) {
                if (open.run) return std::string(text.substr(open.body, line.start - open.body));
                inBlock = false;
            }
        }
        if (line.after >= text.size()) return std::nullopt;
        start = line.after;
    }
}

std::optional<LocalScript> SkillReader::runFile(storage::FileSystem& files,
                                                const std::optional<fs::path>& url) {
    if (!url) return std::nullopt;
    const fs::path folder = url->parent_path();
    // A path-only descriptor: examining the folder needs no permission to list it.
    const int opened = storage::openNoSymlinks(files, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened == -ENOENT || opened == -ENOTDIR || storage::isLinkRefusal(opened)) {
        return std::nullopt;
    }
    if (opened < 0) unreadable(folder, -opened);
    const storage::UniqueFd folderFd(files, opened);

    const std::string name = url->filename().native();
    struct ::statx status {};
    const int examined =
        files.statx(folderFd.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status);
    if (examined == -ENOENT) return std::nullopt;
    if (examined < 0) unreadable(*url, -examined);
    if ((status.stx_mask & STATX_TYPE) == 0 || !S_ISREG(status.stx_mode)) return std::nullopt;

    std::string text = readText(files, *url);
    if (isBlank(text)) return std::nullopt;
    return LocalScript{LocalScriptSource::runFile(*url), std::move(text)};
}

std::optional<std::string> SkillReader::read(storage::FileSystem& files, const Bubble& bubble) {
    if (!bubble.skillURL()) return std::nullopt;
    const fs::path url = *bubble.skillURL();
    return offCaller<std::optional<std::string>>(
        [&] { return std::optional<std::string>(readText(files, url)); });
}

std::optional<LocalScript> SkillReader::localScript(storage::FileSystem& files,
                                                    const Bubble& bubble) {
    const std::optional<fs::path> script = bubble.runScriptURL();
    if (auto found =
            offCaller<std::optional<LocalScript>>([&] { return runFile(files, script); })) {
        return found;
    }
    const std::optional<std::string> text = read(files, bubble);
    if (!text) return std::nullopt;
    std::optional<std::string> body = firstRunBlock(*text);
    if (!body) return std::nullopt;
    return LocalScript{LocalScriptSource::fencedBlock(), std::move(*body)};
}

}  // namespace velto::core

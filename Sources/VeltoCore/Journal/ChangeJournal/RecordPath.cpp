#include "VeltoCore/Journal/ChangeJournal/RecordPath.hpp"

#include "VeltoCore/Journal/JournalPaths.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::PathAlias;
using storage::PathAliasTable;

fs::path RecordPath::location(std::string_view text) {
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    return fs::path(text);
}

std::optional<std::string> RecordPath::below(const fs::path& url, const fs::path& folder) {
    if (!url.is_absolute()) return std::nullopt;
    const std::string text = PathAlias::canonical(url.native(), PathAliasTable::macOS());
    const auto offset = storage::PathRoot(folder, PathAliasTable::macOS()).below(text);
    if (!offset) return std::nullopt;
    return text.substr(*offset);
}

std::optional<fs::path> RecordPath::rebased(const fs::path& url, const fs::path& from,
                                            const fs::path& to) {
    const auto rest = below(url, from);
    if (!rest) return std::nullopt;
    std::string moved = location(to.native()).native();
    if (moved == "/" && !rest->empty()) moved.clear();
    return fs::path(moved + *rest);
}

bool RecordPath::same(const fs::path& a, const fs::path& b) {
    return JournalPaths::canonical(a) == JournalPaths::canonical(b);
}

}  // namespace velto::core

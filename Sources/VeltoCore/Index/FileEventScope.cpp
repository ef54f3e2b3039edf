#include "VeltoCore/Index/FileEventScope.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core::FileEventScopes {

namespace {

// Kept in the internal store beside what the index reads, and large or busy.
constexpr std::array<std::string_view, 6> kExcluded = {"history",     "journal", "references.json",
                                                       "diagnostics", "runs",    "engine-state"};
// The text documents of the internal store worth a look when polling.
constexpr std::array<std::string_view, 8> kTextExtensions = {"md", "txt",  "json", "sh",
                                                             "py", "html", "csv",  "vli"};

bool hidden(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

bool excluded(std::string_view name) {
    return std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end();
}

bool textDocument(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::find(kTextExtensions.begin(), kTextExtensions.end(), extension) !=
           kTextExtensions.end();
}

}  // namespace

FileEventScope top(bool isLibraryRoot, const std::filesystem::path& folder) {
    if (isLibraryRoot) return FileEventScope::library;
    const std::string name = folder.filename().native();
    if (name == "执行") return FileEventScope::library;
    if (name == "libraries") return FileEventScope::internal;
    return FileEventScope::storeRoot;
}

std::optional<FileEventScope> child(FileEventScope parent, std::string_view name) {
    switch (parent) {
        case FileEventScope::library:
            if (hidden(name) && name != ".bubble") return std::nullopt;
            return FileEventScope::library;
        case FileEventScope::storeRoot:
            if (base::Uuid::parse(name)) return FileEventScope::storeBubble;
            return std::nullopt;
        case FileEventScope::storeBubble:
            return std::nullopt;
        case FileEventScope::internal:
            if (hidden(name) || excluded(name)) return std::nullopt;
            return FileEventScope::internal;
    }
    return std::nullopt;
}

bool recordsFile(FileEventScope scope, std::string_view name) {
    if (hidden(name) && name != ".velto-id") return false;
    if (scope == FileEventScope::library) return true;
    return name != "origin.json" && !excluded(name) && textDocument(name);
}

bool recordsFolders(FileEventScope scope) {
    return scope == FileEventScope::library;
}

}  // namespace velto::core::FileEventScopes

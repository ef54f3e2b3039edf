#pragma once

// The bytes on disk of a path whose names are compared as Unicode text.
//
// Linux names are bytes: "café" may be stored composed (NFC) or decomposed (NFD), and one
// folder may even hold both. The system names items by text and compares names in NFC, so
// a stored name must find the entry that spells it differently. The resolver maps a path,
// component by component, to the entries whose NFC form equals the NFC form of the asked
// names. It only reads, through the given FileSystem: folders are opened with the
// link-refusing helpers of DirectoryHandle.hpp and listed with getdents64, and nothing is
// ever read through a symbolic link.
//
// The cheap cases stay cheap: a path of ASCII names is taken as it is without a system call,
// a path whose exact bytes exist costs one status read, and a folder is listed only when a
// name with a non-ASCII byte is missing under its exact bytes. When the exact bytes exist,
// they are the answer, even if the folder also holds an equivalent spelling.

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage {

class NameResolver {
public:
    struct Failure {
        enum class Kind {
            // Two entries of one folder are the asked name: which one is meant cannot be told.
            ambiguous,
            // The folder that may hold the name cannot be listed.
            unreadable,
        };
        Kind kind;
        // ambiguous: the second of the equivalent entries; unreadable: the folder.
        std::filesystem::path at;
        // unreadable: the errno.
        int error = 0;
    };

    // The file system must outlive the resolver.
    explicit NameResolver(FileSystem& fs) : fs_(&fs) {}

    // `path` (absolute; lexically standardised first when it holds a non-ASCII byte) spelled
    // as on disk: each component that exists is the folder's entry equivalent to it; from the
    // first component that names nothing on (or that lies below something that is no folder
    // or cannot be reached without following a link), the caller's spelling is kept, for the
    // caller's own probe to find nothing there or to refuse what is in the way. A name that
    // is not valid UTF-8 is only ever matched by its exact bytes.
    std::expected<std::filesystem::path, Failure> resolve(const std::filesystem::path& path) const;

    // Calls `visit` with every entry name of the folder open for reading as `folderFd`,
    // "." and ".." left out. Returns 0, or the negated errno of a failed read.
    static int forEachEntry(FileSystem& fs, int folderFd,
                            const std::function<void(std::string_view name)>& visit);
    // The same with the entry's type as the listing reports it (a DT_* value; DT_UNKNOWN
    // where the file system does not say): a hint only, since the entry may change before
    // it is opened.
    static int forEachEntry(
        FileSystem& fs, int folderFd,
        const std::function<void(std::string_view name, unsigned char type)>& visit);

private:
    std::expected<std::string, Failure> resolveText(const std::string& path) const;

    FileSystem* fs_;
};

}  // namespace velto::storage

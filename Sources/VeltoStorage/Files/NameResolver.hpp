#pragma once

// The bytes on disk of a path whose names are compared as Unicode text.
//
// Linux names are bytes: "café" may be stored composed (NFC) or decomposed (NFD), and one
// folder may even hold both. The system names items by text and compares names in NFC, so
// a stored name must find the entry that spells it differently, and a folder holding two
// spellings of the asked name must be refused: acting on either could act on the item the
// user did not mean. The resolver maps a path, component by component, to the entries whose
// NFC form equals the NFC form of the asked names. It only reads, through the given
// FileSystem: folders are opened with the link-refusing helpers of DirectoryHandle.hpp and
// listed with getdents64, and nothing is ever read through a symbolic link.
//
// A name with a non-ASCII byte is always checked against its folder's listing, even when
// its exact bytes exist there, since only the listing shows an equivalent twin. A name of
// ASCII bytes is taken as it is, without a system call: the only other spellings of an
// ASCII name are the few singletons that normalise to ASCII (U+212A KELVIN SIGN for "K",
// U+037E GREEK QUESTION MARK for ";", U+1FEF GREEK VARIA for "`"), which nobody types into
// a file name by accident. Listing every folder of every ASCII path for them would make the
// common case pay for a contrived one; they are caught wherever a listing is at hand anyway
// (remembered Listings below, and every folder walk, which refuses two equivalent names).
// A whole path of ASCII bytes therefore costs nothing.
//
// A listing costs one pass over the folder. Callers that resolve many names in the same
// folders in a row (planning the copy of a tree of 10,000 Chinese names) keep Listings, so
// each folder is listed once however many of its names are asked for.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

    // Folder listings kept from one look-up to the next, for a caller that may take each
    // folder as it stood when first listed (one planning command, which reads the disk and
    // never writes it): a later name in a folder listed before costs no system call, and an
    // ASCII name in such a folder is checked against the listing too. A failure to list is
    // never kept. Used by one thread at a time.
    class Listings {
    public:
        Listings() = default;
        Listings(const Listings&) = delete;
        Listings& operator=(const Listings&) = delete;

    private:
        friend class NameResolver;
        struct Spelling {
            std::string name;                 // the first entry listed with this NFC form
            std::optional<std::string> twin;  // a second one
        };
        // Folder as spelled on disk -> NFC form of an entry -> its spellings. Names that are
        // not UTF-8 are left out: they only ever match their own bytes.
        std::unordered_map<std::string, std::unordered_map<std::string, Spelling>> folders_;
    };

    // The file system must outlive the resolver.
    explicit NameResolver(FileSystem& fs) : fs_(&fs) {}

    // `path` (absolute; lexically standardised first when it holds a non-ASCII byte) spelled
    // as on disk: each component that exists is the folder's one entry equivalent to it; from
    // the first component that names nothing on (or that lies below something that is no
    // folder or cannot be reached without following a link), the caller's spelling is kept,
    // for the caller's own probe to find nothing there or to refuse what is in the way. A
    // name that is not valid UTF-8 is only ever matched by its exact bytes. A folder that
    // may be searched but not listed leaves a name as it is asked when those bytes exist
    // (nothing else could be told), and is `unreadable` otherwise. `listings`, when given,
    // answers from folders listed before and keeps the folders listed now.
    std::expected<std::filesystem::path, Failure> resolve(const std::filesystem::path& path,
                                                          Listings* listings = nullptr) const;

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
    // What a folder says of one name: its entries equivalent to it.
    struct Found {
        std::optional<std::string> name;
        std::optional<std::string> twin;
        // The folder's listing holds no such name.
        bool absent = false;
        // The folder could not be opened (missing, no folder, a link on the way): nothing
        // below it can be found.
        bool unreachable = false;
    };
    std::expected<Found, Failure> lookUp(const std::string& folder, std::string_view name,
                                         Listings* listings) const;

    FileSystem* fs_;
};

}  // namespace velto::storage

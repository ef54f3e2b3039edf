#pragma once

// Why the library folder cannot be read: the error that the library gate stores once access
// was denied and raises from every later admission and pause, with the reason and advice
// the user is shown. The probes that find it are in LibraryAccessProbe.hpp.
//
// The refusal is told apart by its errno: EACCES is the folder's own permissions; EPERM is a
// refusal the permissions do not explain (a security module, a mount option, a sandbox),
// which is explained by where the folder lies: in one of the user's protected folders
// (desktop, documents, downloads, as ~/.config/user-dirs.dirs names them) or on a mounted
// volume below /run/media/$USER, /media or /mnt.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoBase/Error.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

class LibraryAccessFailure : public base::Error {
public:
    class Cause {
    public:
        enum class Kind { privacy, permissions, undetermined };

        // The system's privacy protection refused access; `location` names the protected place.
        static Cause privacy(std::optional<std::string> location = std::nullopt) {
            return Cause(Kind::privacy, std::move(location));
        }
        static Cause permissions() { return Cause(Kind::permissions, std::nullopt); }
        static Cause undetermined() { return Cause(Kind::undetermined, std::nullopt); }

        Kind kind() const { return kind_; }
        // The protected location's display name of `privacy`; absent otherwise.
        const std::optional<std::string>& location() const { return location_; }

        friend bool operator==(const Cause& a, const Cause& b);

    private:
        Cause(Kind kind, std::optional<std::string> location)
            : kind_(kind), location_(std::move(location)) {}

        Kind kind_;
        std::optional<std::string> location_;
    };

    // `root` is the refused library folder's path text.
    LibraryAccessFailure(std::string root, Cause cause,
                         std::optional<std::string> detail = std::nullopt);

    const std::string& root() const { return root_; }
    const Cause& cause() const { return cause_; }
    const std::optional<std::string>& detail() const { return detail_; }

    bool opensPrivacySettings() const { return cause_.kind() == Cause::Kind::privacy; }
    // Why, in one sentence, with the detail in full-width brackets when present.
    std::string reason() const;
    // What the user can do about it.
    std::string recovery() const;
    // "无法访问库：" followed by the reason.
    std::string userMessage() const override;

    friend bool operator==(const LibraryAccessFailure& a, const LibraryAccessFailure& b);

    // Where the places that explain a refusal lie for one user.
    struct Places {
        // One protected user folder and the name it is shown by.
        struct Folder {
            std::filesystem::path path;
            std::string location;

            friend bool operator==(const Folder&, const Folder&) = default;
        };

        std::filesystem::path home;
        // The user's settings of their folders ("user-dirs.dirs"); read when a refusal is
        // explained, and only its plain lines (see `userFolders`).
        std::filesystem::path userDirectoriesFile;
        // The folders whose sub-folders are mounted volumes, most specific first.
        std::vector<std::filesystem::path> volumeParents;

        // This process's: $HOME, $XDG_CONFIG_HOME/user-dirs.dirs, and /run/media/$USER,
        // /media/$USER, /media and /mnt.
        static Places current();

        // The protected folders for the text of a user-dirs.dirs file, in the order
        // documents, desktop, downloads. A line counts only in its plain form
        // XDG_DOCUMENTS_DIR="$HOME/..." (or an absolute path in place of "$HOME/..."), with
        // "\" escapes and a comment after it; a line that would need a shell to read (another
        // variable, a command, unbalanced quotes), or names the home folder itself, is
        // ignored. A folder the text does not set is the usual English one in `home`.
        static std::vector<Folder> userFolders(std::string_view text,
                                               const std::filesystem::path& home);
    };

    // The failure that the error of a listing of `root` means, or nothing when it is no
    // refusal of access: by its errno (see `posixCode`), EPERM gives the cause and detail of
    // `protectedLocation`, EACCES `permissions`; without an errno, a file error with the code
    // readNoPermission gives `undetermined` with the error's description; anything else
    // nothing.
    static std::optional<LibraryAccessFailure> make(const std::filesystem::path& root,
                                                    const std::exception_ptr& error,
                                                    storage::FileSystem& files,
                                                    const Places& places = Places::current());
    // The errno an error carries, looked for in the errors it wraps (a nested exception, a
    // library error's underlying error), to any depth; nothing when none carries one.
    static std::optional<int> posixCode(const std::exception_ptr& error);
    // The cause (always `privacy`) and detail for an EPERM refusal of `root`, on the path as
    // written (no links resolved): a protected user folder or what lies in it gives the
    // folder's name; a folder on a mounted volume gives "网络宗卷" for NFS, SMB and FUSE and
    // "可移除的宗卷" for any other file system, or no name and the detail "无法判断宗卷类型："
    // with the system's text when the volume cannot be examined; anything else no name.
    static std::pair<Cause, std::optional<std::string>> protectedLocation(
        const std::filesystem::path& root, storage::FileSystem& files,
        const Places& places = Places::current());

private:
    std::string root_;
    Cause cause_;
    std::optional<std::string> detail_;
};

}  // namespace velto::core

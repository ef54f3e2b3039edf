#pragma once

// One world of the crash harness: a library, its package, a trash and a folder on a second
// volume, each in a folder the harness names, so that a parent and its child processes find
// the same world by its name. Everything the journal does goes through a file system that can
// fail calls and forget what was not synced.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::harness {

namespace fs = std::filesystem;

// Where the harness keeps its worlds: a memory file system when there is one (real syncs cost
// little there), and a folder on another device for transfers across volumes, when one exists.
struct HarnessPlaces {
    fs::path base;
    std::optional<fs::path> other;
};

inline bool writableFolder(const fs::path& folder) {
    struct ::stat status {};
    return ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           ::access(folder.c_str(), W_OK) == 0;
}

inline dev_t deviceOf(const fs::path& folder) {
    struct ::stat status {};
    return ::stat(folder.c_str(), &status) == 0 ? status.st_dev : 0;
}

// Fresh folders for one test, removed with it.
class HarnessScratch {
public:
    HarnessScratch() {
        const fs::path shm = "/dev/shm";
        if (writableFolder(shm)) {
            base_ = made(shm);
            if (deviceOf(temporary_.path()) != deviceOf(shm)) other_ = made(temporary_.path());
        } else {
            base_ = made(temporary_.path());
        }
    }
    ~HarnessScratch() {
        std::error_code ignored;
        fs::remove_all(base_, ignored);
        if (other_) fs::remove_all(*other_, ignored);
    }
    HarnessScratch(const HarnessScratch&) = delete;
    HarnessScratch& operator=(const HarnessScratch&) = delete;

    HarnessPlaces places() const { return {base_, other_}; }

private:
    static fs::path made(const fs::path& in) {
        std::string pattern = (in / "velto-harness-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category());
        return pattern;
    }

    velto::test::TempDir temporary_;
    fs::path base_;
    std::optional<fs::path> other_;
};

struct HarnessWorld {
    HarnessWorld(const HarnessPlaces& places, const std::string& name)
        : root(places.base / name),
          library(root / "Library"),
          layout{root / "pkg" / "bubbles"},
          trash(root / "trash"),
          disk(std::make_shared<velto::test::FaultInjectingFileSystem>()) {
        if (places.other) other = *places.other / name;
    }

    // The folders every world starts with.
    void create() const {
        fs::create_directories(library);
        fs::create_directories(layout.internalRoot);
        fs::create_directories(trash / "files");
        if (other) fs::create_directories(*other);
    }

    // A journal of the library; the trash moves an item into "trash/files" under its own
    // name, numbered when the name is taken, and is not part of the simulated disk.
    std::unique_ptr<ChangeJournal> make() {
        const fs::path files = trash / "files";
        ChangeJournal::Setup setup{
            .root = storage::LibraryRoot::open(disk, library),
            .store = StoreFiles::open(layout, storage::StorageEnvironment::system(disk)),
            .gate = LibraryGate::create(),
            .trashRoots = {trash},
            .recycle =
                [files](const fs::path& url) {
                    fs::path to = files / url.filename();
                    for (int n = 2; fs::symlink_status(to).type() != fs::file_type::not_found;
                         ++n) {
                        to = files / (url.filename().native() + "." + std::to_string(n));
                    }
                    fs::rename(url, to);
                    return to;
                },
            .onFixupsQueued = {},
        };
        return std::make_unique<ChangeJournal>(std::move(setup));
    }

    fs::path journalFolder() const {
        return layout.journal(storage::LibraryRoot::open(velto::test::realFileSystem(), library));
    }

    // Whether another descriptor can take the writer lock now (it is free, or there is none).
    bool lockFree() const {
        const fs::path lock = journalFolder() / ".lock";
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno == ENOENT;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }

    fs::path root;
    fs::path library;
    StoreLayout layout;
    fs::path trash;
    std::optional<fs::path> other;
    std::shared_ptr<velto::test::FaultInjectingFileSystem> disk;
};

// What a world's visible places hold: every entry of the library ("L/"), of the folder on the
// other volume ("O/") and of the trash ("T/"), each as its kind, and for a file its permission
// bits and digest. Write temporaries are left out: whether they are gone is checked apart.
using HarnessSnapshot = std::map<std::string, std::string>;

inline bool isTemporary(const fs::path& name) {
    const std::string text = name.filename().native();
    return text.size() > 4 && text.ends_with(".tmp");
}

inline HarnessSnapshot snapshotOf(const HarnessWorld& world) {
    HarnessSnapshot result;
    const auto walk = [&](const fs::path& top, const std::string& prefix) {
        if (fs::symlink_status(top).type() != fs::file_type::directory) return;
        for (auto it = fs::recursive_directory_iterator(top);
             it != fs::recursive_directory_iterator(); ++it) {
            if (isTemporary(it->path())) continue;
            const std::string key = prefix + fs::relative(it->path(), top).native();
            const fs::file_status status = it->symlink_status();
            if (status.type() == fs::file_type::directory) {
                result[key] = "folder";
            } else if (status.type() == fs::file_type::regular) {
                std::ostringstream text;
                text << "file " << std::oct << (static_cast<unsigned>(status.permissions()) & 0777)
                     << " " << storage::ContentHash::sha256(velto::test::readFile(it->path()));
                result[key] = text.str();
            } else {
                result[key] = "other";
            }
        }
    };
    walk(world.library, "L/");
    if (world.other) walk(*world.other, "O/");
    walk(world.trash / "files", "T/");
    return result;
}

// What a change cut short may leave and the next change must have cleared: write temporaries
// and copy staging folders in the library, on the other volume and in the trash, items still
// staged for the record `id`'s trash; and, where the journal clears its own leftovers, write
// temporaries anywhere in the package (the journal folder included) and the record's two
// trash staging folders themselves.
inline std::vector<std::string> leftoversOf(const HarnessWorld& world, const base::Uuid& id,
                                            bool clearsRecordLeftovers) {
    std::vector<std::string> leftovers;
    const auto scan = [&](const fs::path& top) {
        if (!fs::is_directory(top)) return;
        for (auto it = fs::recursive_directory_iterator(top);
             it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().native();
            if (isTemporary(it->path()) || name.starts_with(".velto-copy-")) {
                leftovers.push_back(it->path().native());
            }
        }
    };
    scan(world.library);
    if (world.other) scan(*world.other);
    scan(world.trash);
    // The library's staging folder, and the package's beside the journal folder.
    const std::vector<fs::path> stagings = {
        world.library / ".velto" / "trash-staging" / id.uuidString(),
        world.journalFolder().parent_path() / "trash-staging" / id.uuidString(),
    };
    // A staged item of a finished record has gone on to the trash.
    for (const fs::path& staging : stagings) {
        if (!fs::is_directory(fs::symlink_status(staging))) continue;
        for (const auto& slot : fs::directory_iterator(staging)) {
            if (fs::is_directory(slot.symlink_status()) && !fs::is_empty(slot.path()))
                leftovers.push_back(slot.path().native() + " (a staged item)");
        }
    }
    if (clearsRecordLeftovers) {
        scan(world.layout.package());
        for (const fs::path& staging : stagings) {
            if (fs::symlink_status(staging).type() != fs::file_type::not_found)
                leftovers.push_back(staging.native());
        }
    }
    return leftovers;
}

// The entries where two snapshots differ, a few lines at most.
inline std::string differences(const HarnessSnapshot& expected, const HarnessSnapshot& actual) {
    std::ostringstream out;
    int shown = 0;
    const auto show = [&](const std::string& key, const std::string& want, const std::string& got) {
        if (++shown > 12) return;
        out << "\n  " << key << ": expected " << (want.empty() ? "nothing" : want) << ", found "
            << (got.empty() ? "nothing" : got);
    };
    for (const auto& [key, value] : expected) {
        const auto found = actual.find(key);
        if (found == actual.end()) {
            show(key, value, "");
        } else if (found->second != value) {
            show(key, value, found->second);
        }
    }
    for (const auto& [key, value] : actual) {
        if (!expected.contains(key)) show(key, "", value);
    }
    if (shown > 12) out << "\n  ... " << shown - 12 << " more";
    return out.str();
}

}  // namespace velto::core::harness

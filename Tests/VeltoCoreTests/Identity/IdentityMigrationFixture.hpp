#pragma once

// A test edition's folder beside a release folder in a temporary folder, and the migration
// between them with a trash and carry-over of its own inside that folder, so that the whole
// outcome can be compared as one tree.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/Identity/IdentityMigration.hpp"

namespace velto::core::migrationtest {

namespace fs = std::filesystem;

inline constexpr const char* kFrameKey = "NSWindow Frame VeltoMainWindow";
inline constexpr const char* kFrame = "10 20 800 600 0 0 1440 900 ";

// The contents below `base`: folders as "/", files as their bytes with `base` (also as
// JSON writes it, "/" escaped) spelled "@".
inline std::map<std::string, std::string> snapshot(const fs::path& base) {
    std::map<std::string, std::string> tree;
    if (!fs::exists(base)) return tree;
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        const std::string relative = fs::relative(entry.path(), base).native();
        if (entry.is_symlink()) {
            tree[relative] = "->" + fs::read_symlink(entry.path()).native();
        } else if (entry.is_directory()) {
            tree[relative] = "/";
        } else {
            std::string bytes = velto::test::readFile(entry.path());
            std::string escaped;
            for (const char c : base.native()) {
                if (c == '/') escaped += '\\';
                escaped += c;
            }
            for (const std::string& spelling : {base.native(), escaped}) {
                for (std::size_t at = bytes.find(spelling); at != std::string::npos;
                     at = bytes.find(spelling, at)) {
                    bytes.replace(at, spelling.size(), "@");
                }
            }
            tree[relative] = bytes;
        }
    }
    return tree;
}

struct MigrationSetup {
    fs::path base;
    fs::path support() const { return base / "Velto"; }
    fs::path legacy() const { return base / "VeltoTest"; }
    fs::path trash() const { return base / "trash"; }
    fs::path preferences() const { return base / "preferences.json"; }

    // The trash: items keep their names in a folder of their own.
    IdentityMigration::Recycle recycle() const {
        return [trash = trash()](const fs::path& item) {
            fs::create_directories(trash);
            fs::rename(item, trash / item.filename());
        };
    }

    // The preferences of the release edition as one file, written only when missing; the
    // note as a read-only file made exclusively.
    IdentityMigration::Carryover carryover() const {
        IdentityMigration::Carryover carryover;
        carryover.read = [](const base::Environment&) {
            return std::map<std::string, std::string>{{kFrameKey, kFrame}};
        };
        carryover.apply = [file = preferences()](const std::map<std::string, std::string>& values,
                                                 const base::Environment&,
                                                 const storage::StorageEnvironment&) {
            if (fs::exists(file)) return;
            std::string text;
            for (const auto& [key, value] : values)
                text += key + "=" + value + "\n";
            velto::test::writeFile(file, text);
        };
        carryover.leave = [](const fs::path& at, const fs::path& movedTo,
                             const storage::StorageEnvironment&) {
            const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
            if (fd < 0) return;
            const std::string text = "moved to " + movedTo.native() + "\n";
            [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
            ::close(fd);
        };
        return carryover;
    }

    std::unique_ptr<IdentityMigration> migration(IdentityMigration::Checkpoint checkpoint = {}) {
        return std::make_unique<IdentityMigration>(
            support(), 1, LegacyStorageEnvironment::with(velto::test::realFileSystem()), recycle(),
            std::move(checkpoint), carryover());
    }

    // Two scripts naming the old folder (one large enough to lie beside the plan), a demo
    // account, a library journal, and two tree caches in the release folder.
    void populate() const {
        const std::string old = legacy().native();
        fs::create_directories(legacy() / "agents/bin");
        velto::test::writeFile(legacy() / "agents/start.sh",
                               "#!/bin/sh\nexec \"" + old + "/agents/bin/run.sh\"\n");
        velto::test::writeFile(legacy() / "agents/bin/run.sh",
                               "#!/bin/sh\n# " + std::string(20000, 'x') + "\ncd '" + old +
                                   "'\nexec " + old + "/engine/run\n");
        ::chmod((legacy() / "agents/bin/run.sh").c_str(), 0755);
        velto::test::writeFile(legacy() / "account-demo.json", "{\"demo\":true}");
        velto::test::writeFile(legacy() / "libraries/k/journal/.lock", "");
        velto::test::writeFile(legacy() / "notes.txt", "kept as it is " + old);
        fs::create_directories(support());
        velto::test::writeFile(support() / "index-abc.json", "{}");
        velto::test::writeFile(support() / "index-x.json", "[]");
    }
};

}  // namespace velto::core::migrationtest

#pragma once

// A library, its package and a trash in a temporary folder, and the change journal of that
// library working through a file system that can fail chosen calls. The trash moves an item
// into "trash/files" under its own name.

#include <filesystem>
#include <functional>
#include <memory>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

namespace velto::core::test {

struct JournalFixture {
    JournalFixture()
        : library(dir / "Library"),
          layout{dir / "pkg" / "bubbles"},
          disk(std::make_shared<velto::test::FaultInjectingFileSystem>()) {
        std::filesystem::create_directories(library);
        std::filesystem::create_directories(dir / "pkg" / "bubbles");
        std::filesystem::create_directories(dir / "trash" / "files");
        journal = make();
    }

    std::unique_ptr<ChangeJournal> make() {
        auto root = storage::LibraryRoot::open(disk, library);
        ChangeJournal::Setup setup{
            .root = root,
            .store = StoreFiles::open(layout, storage::StorageEnvironment::system(disk)),
            .gate = LibraryGate::create(),
            .trashRoots = {dir / "trash"},
            .recycle =
                [this](const std::filesystem::path& url) {
                    const auto to = dir / "trash" / "files" / url.filename();
                    std::filesystem::rename(url, to);
                    return to;
                },
            .onFixupsQueued = {},
        };
        return std::make_unique<ChangeJournal>(std::move(setup));
    }

    std::filesystem::path journalFolder() const { return journal->location(); }

    velto::test::TempDir tempDir;
    std::filesystem::path dir = tempDir.path();
    std::filesystem::path library;
    StoreLayout layout;
    std::shared_ptr<velto::test::FaultInjectingFileSystem> disk;
    std::unique_ptr<ChangeJournal> journal;
};

}  // namespace velto::core::test

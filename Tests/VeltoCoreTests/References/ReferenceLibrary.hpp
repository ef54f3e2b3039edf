#pragma once

// A library with two Bubbles, "A" and "Old", for tests that move "Old" to "New" and look at
// what the reference index makes of the documents that named it. HOME is the temporary
// folder, so "~/" literals stay inside it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/References/PathReferenceIndex.hpp"

namespace velto::core::referencetest {

inline const base::Uuid kA = *base::Uuid::parse("11111111-1111-1111-1111-111111111111");
inline const base::Uuid kB = *base::Uuid::parse("22222222-2222-2222-2222-222222222222");
inline const base::Uuid kC = *base::Uuid::parse("33333333-3333-3333-3333-333333333333");
inline const std::string kKeyA = "11111111-1111-1111-1111-111111111111";
inline const std::string kKeyB = "22222222-2222-2222-2222-222222222222";
inline const std::string kKeyC = "33333333-3333-3333-3333-333333333333";

inline std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class ReferenceLibraryTest : public ::testing::Test {
protected:
    ReferenceLibraryTest() {
        if (const char* home = std::getenv("HOME")) savedHome = home;
        ::setenv("HOME", dir.path().c_str(), 1);
        std::filesystem::create_directories(library / "A");
        std::filesystem::create_directories(library / "Old");
        std::filesystem::create_directories(dir.path() / "pkg" / "bubbles");
    }
    ~ReferenceLibraryTest() override {
        if (savedHome) {
            ::setenv("HOME", savedHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    PathReferenceIndex index() {
        auto environment = storage::StorageEnvironment::system(disk);
        return PathReferenceIndex(
            storage::LibraryRoot::open(disk, library),
            StoreFiles::open(StoreLayout{dir.path() / "pkg" / "bubbles"}, environment), environment,
            LibraryGate::create());
    }

    // The folder of the moved Bubble's own data in the internal store.
    std::filesystem::path internalFolderOfB() const {
        return dir.path() / "pkg" / "bubbles" / "22222222-2222-2222-2222-222222222222";
    }

    velto::test::TempDir dir;
    std::filesystem::path library = dir.path() / "Library";
    std::string root = library.native();
    std::shared_ptr<velto::test::FaultInjectingFileSystem> disk =
        std::make_shared<velto::test::FaultInjectingFileSystem>();
    std::optional<std::string> savedHome;
};

// The full rescan, and the targets alone, with Bubble "A" and the moved one at `moved`
// (and, when given, a third Bubble at `third`). Defined apart from the tree's headers.
void reconcileAt(PathReferenceIndex& index, const std::filesystem::path& library,
                 const std::string& moved, const std::optional<std::string>& third = std::nullopt);
void targetsAt(PathReferenceIndex& index, const std::filesystem::path& library,
               const std::string& moved, const std::optional<std::string>& third = std::nullopt);
// The incremental update for changed documents.
void updateAt(PathReferenceIndex& index, const std::filesystem::path& library,
              const std::string& moved, const std::vector<std::filesystem::path>& changed);

}  // namespace velto::core::referencetest

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "PlanFixture.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Library/Session/LibrarySessionError.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core::plantest {
namespace {

using K = PlanStep::Kind;

StoredPath lib(std::string_view relative) {
    return StoredPath::library(storage::RelativePath(relative));
}

TEST(PlanCopy, TransferOnOneVolumeIsAMove) {
    PlanFixture f;
    test::writeFile(f.lib / "a", "a");
    auto builder = f.builder();
    builder.transfer(f.lib / "a", f.lib / "b", false);
    EXPECT_EQ(kinds(builder.plan()), std::vector<K>{K::move});
}

TEST(PlanCopy, FolderTransferredByCopy) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "x", "x");
    auto builder = f.builder();
    builder.transfer(f.lib / "src", f.lib / "dst", true);
    ASSERT_EQ(kinds(builder.plan()),
              (std::vector<K>{K::copyTree, K::move, K::removeTree, K::write}));
    const auto& steps = builder.plan().steps;
    std::string staging = ".velto-copy-" + f.planId.uuidString() + "-0";
    EXPECT_EQ(*steps[0].to, lib(staging));
    EXPECT_EQ(steps[0].completeMarker, true);
    EXPECT_EQ(*steps[0].manifest, TreeManifest::read(realFiles(), f.lib / "src"));
    EXPECT_EQ(steps[1].path, lib(staging));
    EXPECT_EQ(steps[1].identity->tree, steps[0].manifest);
    EXPECT_EQ(steps[2].manifest, steps[0].manifest);
    EXPECT_EQ(steps[3].path, lib("dst/.velto-complete"));
    EXPECT_FALSE(steps[3].content);
    EXPECT_EQ(steps[3].previous->sha256,
              storage::ContentHash::sha256(steps[0].manifest->markerData()));
    // A second transfer stages under another name.
    test::writeFile(f.lib / "other", "o");
    builder.transfer(f.lib / "other", f.lib / "o2", true);
    EXPECT_EQ(steps[4].path, lib(".velto-copy-" + f.planId.uuidString() + "-4"));
}

TEST(PlanCopy, FileTransferredByCopy) {
    PlanFixture f;
    test::writeFile(f.lib / "f", "body");
    auto builder = f.builder();
    builder.transfer(f.lib / "f", f.lib / "g", true);
    ASSERT_EQ(kinds(builder.plan()), (std::vector<K>{K::write, K::move, K::write}));
    const auto& steps = builder.plan().steps;
    EXPECT_EQ(steps[1].identity->sha256, realFiles().digest(f.lib / "f"));
    EXPECT_EQ(steps[2].path, lib("f"));
    EXPECT_FALSE(steps[2].content);
}

TEST(PlanCopy, TransferRefusals) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "x", "x");
    test::writeFile(f.lib / "marked" / "deep" / ".velto-complete", "");
    test::writeFile(f.lib / "taken", "t");
    auto builder = f.builder();
    builder.write(f.lib / "planned", bytes("p"));
    builder.directory(f.lib / "planneddir");
    struct Case {
        fs::path source, destination;
        JournalError::Kind kind;
    };
    const Case cases[] = {
        {f.lib / "planned", f.lib / "p2", JournalError::Kind::conflict},
        {f.lib / "planneddir", f.lib / "p3", JournalError::Kind::conflict},
        {f.lib / "missing", f.lib / "p4", JournalError::Kind::conflict},
        {f.lib / "src", f.lib / "src" / "inner", JournalError::Kind::unsafePath},
        {f.lib / "marked", f.lib / "m2", JournalError::Kind::conflict},
    };
    for (const auto& c : cases) {
        auto failure = journalFailure([&] { builder.transfer(c.source, c.destination, true); });
        ASSERT_TRUE(failure) << c.source;
        EXPECT_EQ(failure->kind(), c.kind) << c.source;
    }
    EXPECT_THROW(builder.transfer(f.lib / "src", f.lib / "taken", true), EditorError);
}

TEST(PlanCopy, InlineLimitAndPermissions) {
    PlanFixture f;
    test::writeFile(f.lib / "small", std::string(65536, 's'));
    test::writeFile(f.lib / "large", std::string(65537, 'l'));
    test::writeFile(f.lib / "twin", std::string(65536, 's'));
    ::chmod((f.lib / "small").c_str(), 0640);
    ::chmod((f.lib / "twin").c_str(), 0640);
    auto builder = f.builder();
    builder.copy(f.lib / "small", f.lib / "out" / "small");
    builder.copy(f.lib / "large", f.lib / "out" / "large");
    ASSERT_EQ(kinds(builder.plan()), (std::vector<K>{K::mkdir, K::write, K::write}));
    EXPECT_TRUE(builder.plan().steps[1].content->bytes);
    EXPECT_EQ(builder.plan().steps[1].permissions, 0640);
    ASSERT_TRUE(builder.plan().steps[2].content->file);
    EXPECT_EQ(builder.plan().steps[2].content->file->count, 65537);

    builder.copy(f.lib / "small", f.lib / "twin");
    EXPECT_EQ(builder.plan().steps.size(), 3u);
    ::chmod((f.lib / "twin").c_str(), 0600);
    builder.copy(f.lib / "small", f.lib / "twin");
    ASSERT_EQ(builder.plan().steps.size(), 4u);
    EXPECT_EQ(builder.plan().steps[3].previous->sha256, builder.plan().steps[3].content->sha256);
}

TEST(PlanCopy, CopiedFolderFollowsThePlan) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "keep", "k");
    test::writeFile(f.lib / "src" / "drop", "d");
    test::writeFile(f.lib / "src" / "leave", "l");
    test::writeFile(f.lib / "src" / ".velto-id", f.bubbleId.uuidString());
    auto builder = f.builder();
    builder.write(f.lib / "src" / "added", bytes("a"), 0600);
    builder.write(f.lib / "src" / "drop", std::nullopt);
    builder.move(f.lib / "src" / "leave", f.lib / "left");
    auto before = builder.plan().steps.size();
    builder.copy(f.lib / "src", f.lib / "dst");
    std::vector<std::string> written;
    for (auto i = before; i < builder.plan().steps.size(); ++i) {
        written.push_back(builder.plan().steps[i].path.relative.string());
    }
    EXPECT_EQ(written, (std::vector<std::string>{"dst", "dst/.velto-id", "dst/added", "dst/keep"}));
    EXPECT_EQ(builder.plan().steps[before + 1].kind, K::marker);
    EXPECT_EQ(builder.plan().steps[before + 2].permissions, 0600);
    EXPECT_TRUE(builder.plan().steps[before + 2].content->bytes);
}

TEST(PlanCopy, CopyIntoAnInternalFolderAndRefusals) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "origin.json", "{}");
    fs::create_symlink("/etc/passwd", f.lib / "linked");
    test::writeFile(f.lib / "tree" / "ok", "x");
    fs::create_symlink("/etc", f.lib / "tree" / "escape");
    auto builder = f.builder();
    builder.copy(f.lib / "src", f.internal());
    EXPECT_EQ(builder.plan().steps.back().kind, K::origin);
    EXPECT_EQ(builder.plan().subjects, std::vector<base::Uuid>{f.bubbleId});
    EXPECT_EQ(journalFailure([&] { builder.copy(f.lib / "linked", f.lib / "l2"); })->kind(),
              JournalError::Kind::unsafePath);
    EXPECT_EQ(journalFailure([&] { builder.copy(f.lib / "tree", f.lib / "t2"); })->kind(),
              JournalError::Kind::unsafePath);
    EXPECT_EQ(journalFailure([&] { builder.copy(f.lib / "tree", f.lib / "tree" / "in"); })->kind(),
              JournalError::Kind::unsafePath);
}

TEST(PlanCopy, NestedTreeIntoANewFolder) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "a" / "b" / "one", "1");
    test::writeFile(f.lib / "src" / "a" / "two", "2");
    test::writeFile(f.lib / "src" / "three", "3");
    auto builder = f.builder();
    builder.copy(f.lib / "src", f.lib / "new" / "dst");
    std::vector<std::string> paths;
    for (const auto& step : builder.plan().steps)
        paths.push_back(step.path.relative.string());
    EXPECT_EQ(paths,
              (std::vector<std::string>{"new", "new/dst", "new/dst/a", "new/dst/a/b",
                                        "new/dst/a/b/one", "new/dst/a/two", "new/dst/three"}));
    EXPECT_EQ(kinds(builder.plan()), (std::vector<K>{K::mkdir, K::mkdir, K::mkdir, K::mkdir,
                                                     K::write, K::write, K::write}));

    // Each command reads the disk afresh: a file that appeared since the last command is
    // seen, and one equal to the source needs no step.
    test::writeFile(f.lib / "new" / "same", "3");
    ::chmod((f.lib / "new" / "same").c_str(), 0644);
    ::chmod((f.lib / "src" / "three").c_str(), 0644);
    builder.copy(f.lib / "src" / "three", f.lib / "new" / "same");
    EXPECT_EQ(builder.plan().steps.size(), 7u);
}

TEST(PlanCopy, AFolderIsListedOnceAndItsFilesReachedThroughIt) {
    // Each further file costs a look at it and one read through its folder: no walk of
    // its whole path, whatever the depth of the folder.
    auto callsFor = [](int files) {
        PlanFixture f;
        fs::path source = f.lib / "deep" / "er" / "src";
        for (int i = 0; i < files; ++i)
            test::writeFile(source / ("f" + std::to_string(i)), std::to_string(i));
        auto counted = std::make_shared<test::FaultInjectingFileSystem>();
        PlanBuilder builder(ChangeKind::duplicate, "t", f.context(), counted);
        builder.copy(source, f.lib / "dst");
        EXPECT_EQ(builder.plan().steps.size(), static_cast<std::size_t>(files + 1));
        return std::pair{counted->count(test::FsCall::openat2), counted->calls().size()};
    };
    auto [walksFew, callsFew] = callsFor(3);
    auto [walksMany, callsMany] = callsFor(13);
    EXPECT_EQ(walksMany, walksFew);
    // Open, examine, read and close the file: no look at it by name before.
    EXPECT_LE(callsMany - callsFew, 10u * 4u);
}

TEST(PlanCopy, FolderEntriesThatAreNoRegularFilesAreRefused) {
    // Whatever the listing says of an entry, a link or a FIFO among the files of a copied
    // folder fails the copy, and the FIFO is never waited on.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"file link", [](const fs::path& at) { fs::create_symlink(at.parent_path() / "a", at); }},
        {"outside link", [](const fs::path& at) { fs::create_symlink("/etc/passwd", at); }},
        {"dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); }},
        {"folder link", [](const fs::path& at) { fs::create_symlink("/etc", at); }},
    };
    for (const auto& c : cases) {
        PlanFixture f;
        test::writeFile(f.lib / "src" / "a", "a");
        test::writeFile(f.lib / "src" / "z", "z");
        c.make(f.lib / "src" / "m");
        auto builder = f.builder();
        auto failure = journalFailure([&] { builder.copy(f.lib / "src", f.lib / "dst"); });
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->kind(), JournalError::Kind::unsafePath) << c.name;
    }
}

TEST(PlanCopy, FilesOfAFolderKeepTheirBytesAndPermissions) {
    PlanFixture f;
    test::writeFile(f.lib / "src" / "empty", "");
    ::chmod((f.lib / "src" / "empty").c_str(), 0644);
    test::writeFile(f.lib / "src" / "private", "secret");
    ::chmod((f.lib / "src" / "private").c_str(), 0640);
    test::writeFile(f.lib / "src" / "sub" / "open", "shared");
    ::chmod((f.lib / "src" / "sub" / "open").c_str(), 0755);
    // Already in place with the same bytes and permissions: nothing to write.
    test::writeFile(f.lib / "dst" / "private", "secret");
    ::chmod((f.lib / "dst" / "private").c_str(), 0640);
    auto builder = f.builder();
    builder.copy(f.lib / "src", f.lib / "dst");
    std::map<std::string, const PlanStep*> steps;
    for (const auto& step : builder.plan().steps)
        steps[step.path.relative.string()] = &step;
    EXPECT_EQ(steps.size(), 3u);
    ASSERT_TRUE(steps.contains("dst/empty") && steps.contains("dst/sub/open"));
    EXPECT_EQ(steps["dst/sub"]->kind, K::mkdir);
    EXPECT_EQ(steps["dst/empty"]->content->bytes, bytes(""));
    EXPECT_EQ(steps["dst/empty"]->permissions, 0644);
    EXPECT_EQ(steps["dst/sub/open"]->content->bytes, bytes("shared"));
    EXPECT_EQ(steps["dst/sub/open"]->permissions, 0755);
}

TEST(PlanCopy, OutdatedContextRefusesVisiblePaths) {
    PlanFixture f;
    test::writeFile(f.lib / "a", "a");
    test::writeFile(f.internal() / "x", "x");
    auto builder = f.builder(true);
    EXPECT_THROW(builder.copy(f.lib / "a", f.lib / "b"), LibrarySessionError);
    EXPECT_THROW(builder.copy(f.internal() / "x", f.lib / "b"), LibrarySessionError);
    EXPECT_THROW(builder.copy(f.lib / "a", f.internal() / "y"), LibrarySessionError);
    EXPECT_THROW(builder.transfer(f.lib / "a", f.internal() / "y", false), LibrarySessionError);
    EXPECT_THROW(builder.transfer(f.internal() / "x", f.lib / "b", true), LibrarySessionError);
    EXPECT_TRUE(builder.isEmpty());
    builder.copy(f.internal() / "x", f.internal() / "y");
    builder.transfer(f.internal() / "x", f.internal() / "z", false);
    EXPECT_EQ(kinds(builder.plan()), (std::vector<K>{K::write, K::move}));
}

// A library on one file system and the internal data package on another.
TEST(PlanCopy, TransferAcrossVolumesCopiesThenRemoves) {
    std::string pattern = "/dev/shm/velto-plan-XXXXXX";
    if (::access("/dev/shm", W_OK) != 0 || ::mkdtemp(pattern.data()) == nullptr) {
        GTEST_SKIP() << "no second file system";
    }
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{pattern};
    PlanFixture f;
    fs::path lib = cleanup.path / "lib";
    test::writeFile(lib / "folder" / "inner", "i");
    test::writeFile(lib / "file", "f");
    fs::create_directories(f.internal());
    if (realFiles().deviceContaining(lib, lib) ==
        realFiles().deviceContaining(f.bubbles, f.bubbles)) {
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    PlanBuilder builder(ChangeKind::create, "t",
                        PlanContext{storage::LibraryRoot::resolve(*realFileSystem(), lib),
                                    StoreLayout{f.bubbles}, nullptr, false},
                        realFileSystem(), {}, ChangeInitiator::user, f.planId);
    builder.transfer(lib / "folder", f.internal() / "folder", false);
    builder.transfer(lib / "file", f.internal() / "file", false);
    EXPECT_EQ(kinds(builder.plan()), (std::vector<K>{K::copyTree, K::move, K::removeTree, K::write,
                                                     K::write, K::move, K::write}));
    const auto& steps = builder.plan().steps;
    EXPECT_EQ(steps[0].path, StoredPath::library(storage::RelativePath("folder")));
    EXPECT_EQ(steps[2].to, StoredPath::bubble(f.bubbleId, storage::RelativePath("folder")));
    EXPECT_EQ(steps[3].path,
              StoredPath::bubble(f.bubbleId, storage::RelativePath("folder/.velto-complete")));
    EXPECT_EQ(steps[5].to, StoredPath::bubble(f.bubbleId, storage::RelativePath("file")));
    EXPECT_EQ(steps[5].identity->sha256, realFiles().digest(lib / "file"));
    EXPECT_EQ(steps[6].path, StoredPath::library(storage::RelativePath("file")));
    EXPECT_EQ(builder.plan().subjects, std::vector<base::Uuid>{f.bubbleId});
}

// Run as an ordinary user: folders and files this user may not write or read.
TEST(PlanCopy, PermissionFailures) {
    PlanFixture f;
    ::chmod(f.temp.path().c_str(), 0755);
    test::writeFile(f.lib / "src" / "open", "o");
    test::writeFile(f.lib / "secret", "s");
    ::chmod((f.lib / "secret").c_str(), 0600);
    test::writeFile(f.lib / "listed" / "hidden", "h");
    ::chmod((f.lib / "listed").c_str(), 0644);  // may be listed, not searched
    fs::create_directories(f.lib / "readonly");

    // Which check failed, by number; 0 when all held.
    int status = test::runUnprivileged([&]() -> int {
        auto builder = f.builder();
        auto ioCode = [](const EditorError& error) {
            try {
                std::rethrow_exception(error.underlying());
            } catch (const base::FileError& failure) {
                return failure.code();
            } catch (...) {
                return base::FileErrorCode::writeUnknown;
            }
        };
        try {
            builder.write(f.lib / "readonly" / "new", bytes("x"));
            return 1;
        } catch (const EditorError& error) {
            if (ioCode(error) != base::FileErrorCode::writeNoPermission) return 2;
        }
        try {
            builder.copy(f.lib / "src", f.lib / "readonly" / "copy");
            return 3;
        } catch (const EditorError& error) {
            if (ioCode(error) != base::FileErrorCode::writeNoPermission) return 4;
        }
        try {
            builder.copy(f.lib / "secret", f.lib / "src" / "copy");
            return 5;
        } catch (const std::exception&) {
        }
        try {
            // An item that cannot be examined is not silently left out of the copy.
            builder.copy(f.lib / "listed", f.lib / "src" / "listed");
            return 6;
        } catch (const JournalError& error) {
            if (error.kind() != JournalError::Kind::io) return 7;
        }
        return 0;
    });
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::core::plantest

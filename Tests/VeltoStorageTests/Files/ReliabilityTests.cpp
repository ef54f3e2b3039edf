// Crashes (a killed process, a simulated power loss) at every step of a durable write, and
// symbolic links planted on or swapped into the paths of the storage operations.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/TreeCopy.hpp"
#include "VeltoStorage/StorageError.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "VeltoStorageTests/Support/StorageTestSupport.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::FsCall;
using velto::test::FsCallInfo;
using velto::test::readFile;
using velto::test::TempDir;
using velto::test::writeFile;

std::string pattern(char seed, size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>(seed + i % 23);
    return text;
}

// The file system of a child that dies at its `stopAt`-th call.
std::shared_ptr<velto::test::FaultInjectingFileSystem> dyingAt(int stopAt) {
    return std::make_shared<velto::test::FaultInjectingFileSystem>(
        [stopAt](const FsCallInfo& call) -> long {
            if (call.index == stopAt) ::raise(SIGKILL);
            // Small writes, so the content goes out in many steps.
            return call.call == FsCall::write ? 16384 : 0;
        });
}

TEST(StagedWriteCrash, KilledAtEveryStepLeavesOldOrNewContent) {
    TempDir temp;
    const fs::path target = temp / "state.json";
    const std::string before = pattern('a', 50000);
    const std::string after = pattern('K', 120000);
    for (Durability durability : {Durability::full, Durability::visible}) {
        int step = 1;
        for (;; ++step) {
            writeFile(target, before);
            int status = velto::test::runInChild([&] {
                AtomicFile(test::environmentWith(dyingAt(step))).write(after, target, durability);
                return 0;
            });
            std::string found = readFile(target);
            EXPECT_TRUE(found == before || found == after) << "step " << step;
            // Whatever was left behind, the next write goes through.
            AtomicFile(StorageEnvironment::system(velto::test::realFileSystem()))
                .write("next", target, Durability::full);
            EXPECT_EQ(readFile(target), "next");
            if (status == 0) {
                EXPECT_EQ(found, after);
                break;
            }
            ASSERT_EQ(status, 128 + SIGKILL) << "step " << step;
            ASSERT_LT(step, 200);
        }
        EXPECT_GT(step, 10) << durabilityName(durability);
    }
}

TEST(StagedWriteCrash, KilledDuringAnExclusiveRenameLeavesExactlyOneName) {
    TempDir temp;
    for (int step = 1;; ++step) {
        fs::remove_all(temp / "b");
        writeFile(temp / "a", "content");
        int status = velto::test::runInChild([&] {
            AtomicFile(test::environmentWith(dyingAt(step))).rename(temp / "a", temp / "b");
            return 0;
        });
        const bool a = fs::exists(temp / "a");
        const bool b = fs::exists(temp / "b");
        EXPECT_NE(a, b) << "step " << step;
        EXPECT_EQ(readFile(a ? temp / "a" : temp / "b"), "content");
        if (status == 0) break;
        ASSERT_EQ(status, 128 + SIGKILL);
        ASSERT_LT(step, 100);
        fs::remove_all(temp / "a");
        if (b) fs::rename(temp / "b", temp / "a");
    }
}

// The file system of a machine that loses power at its `stopAt`-th call: that call and
// every later one do nothing and fail, and the test's simulated crash then takes back
// whatever had not been made durable.
std::shared_ptr<velto::test::FaultInjectingFileSystem> losingPowerAt(int stopAt) {
    return std::make_shared<velto::test::FaultInjectingFileSystem>(
        [stopAt](const FsCallInfo& call) -> long {
            if (call.index >= stopAt) return -EIO;
            return call.call == FsCall::write ? 16384 : 0;
        });
}

// Whether the power loss came after the last call (the operation ran to its end).
bool ranToTheEnd(const velto::test::FaultInjectingFileSystem& system, int stopAt) {
    return stopAt > static_cast<int>(system.calls().size());
}

TEST(StagedWriteCrash, PowerLostAtEveryStepLeavesOldOrNewContentAndDurableWritesSurvive) {
    TempDir temp;
    const fs::path target = temp / "state.json";
    const std::string before = pattern('a', 50000);
    const std::string after = pattern('K', 120000);
    for (Durability durability : {Durability::full, Durability::barrier, Durability::visible}) {
        int step = 1;
        for (;; ++step) {
            writeFile(target, before);
            auto system = losingPowerAt(step);
            bool written = false;
            try {
                AtomicFile(test::environmentWith(system)).write(after, target, durability);
                written = true;
            } catch (const StorageError&) {
                // The power went while it ran.
            }
            system->simulateCrash();
            const std::string found = readFile(target);
            EXPECT_TRUE(found == before || found == after)
                << durabilityName(durability) << " step " << step;
            if (written && durability != Durability::visible) {
                EXPECT_EQ(found, after) << durabilityName(durability) << " step " << step;
            }
            // Nothing that was not durable stays behind: no staging file.
            EXPECT_EQ(test::listNames(temp.path()), std::vector<std::string>{"state.json"})
                << durabilityName(durability) << " step " << step;
            if (ranToTheEnd(*system, step)) break;
            ASSERT_LT(step, 200);
        }
        EXPECT_GT(step, 10) << durabilityName(durability);
    }
}

TEST(StagedWriteCrash, PowerLostDuringARenameLeavesExactlyOneNameAndADoneRenameSurvives) {
    TempDir temp;
    fs::create_directories(temp / "other");
    for (const fs::path& destination : {temp / "b", temp / "other" / "b"}) {
        for (int step = 1;; ++step) {
            writeFile(temp / "a", "content");
            auto system = losingPowerAt(step);
            bool renamed = false;
            try {
                AtomicFile(test::environmentWith(system)).rename(temp / "a", destination);
                renamed = true;
            } catch (const StorageError&) {
            }
            system->simulateCrash();
            const bool a = fs::exists(temp / "a");
            const bool b = fs::exists(destination);
            EXPECT_NE(a, b) << destination << " step " << step;
            EXPECT_EQ(readFile(a ? temp / "a" : destination), "content");
            if (renamed) {
                EXPECT_TRUE(b) << destination << " step " << step;
            }
            fs::remove(temp / "a");
            fs::remove(destination);
            if (ranToTheEnd(*system, step)) break;
            ASSERT_LT(step, 100);
        }
    }
}

// Every durable operation, once it has returned, survives a power loss right after it.
TEST(StorageCrash, CompletedDurableOperationsSurviveAPowerLoss) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::function<void(const StorageEnvironment&, const fs::path&)> run;
        std::function<void(const fs::path&)> check;
    };
    auto nothing = [](const fs::path&) {};
    const Case cases[] = {
        {"write full", [](const fs::path& d) { writeFile(d / "f", "old"); },
         [](const StorageEnvironment& e, const fs::path& d) {
             AtomicFile(e).write("new", d / "f", Durability::full);
         },
         [](const fs::path& d) { EXPECT_EQ(readFile(d / "f"), "new"); }},
        {"write barrier, new file", nothing,
         [](const StorageEnvironment& e, const fs::path& d) {
             AtomicFile(e).write("new", d / "f", Durability::barrier, CreationMode::exact(0600));
         },
         [](const fs::path& d) { EXPECT_EQ(readFile(d / "f"), "new"); }},
        {"replace", [](const fs::path& d) { writeFile(d / "source", pattern('s', 300000)); },
         [](const StorageEnvironment& e, const fs::path& d) {
             AtomicFile(e).replace(d / "source", d / "copy", Durability::full);
         },
         [](const fs::path& d) { EXPECT_EQ(readFile(d / "copy"), pattern('s', 300000)); }},
        {"copyFile", [](const fs::path& d) { writeFile(d / "source", "copied"); },
         [](const StorageEnvironment& e, const fs::path& d) {
             TreeCopy(e).copyFile(d / "source", d / "copy", Staging::unique(),
                                  CreationMode::systemDefault(), Durability::full);
         },
         [](const fs::path& d) { EXPECT_EQ(readFile(d / "copy"), "copied"); }},
        {"visible write, then synchronize and the folder's sync", nothing,
         [](const StorageEnvironment& e, const fs::path& d) {
             AtomicFile atomic(e);
             atomic.write("synced later", d / "f", Durability::visible);
             atomic.synchronize(d / "f", Durability::full);
             DirectorySync(e).sync(d);
         },
         [](const fs::path& d) { EXPECT_EQ(readFile(d / "f"), "synced later"); }},
        {"rename across folders",
         [](const fs::path& d) {
             writeFile(d / "from" / "a", "A");
             fs::create_directories(d / "to");
         },
         [](const StorageEnvironment& e, const fs::path& d) {
             AtomicFile(e).rename(d / "from" / "a", d / "to" / "b");
         },
         [](const fs::path& d) {
             EXPECT_FALSE(fs::exists(d / "from" / "a"));
             EXPECT_EQ(readFile(d / "to" / "b"), "A");
         }},
        {"renameSameItem", [](const fs::path& d) { writeFile(d / "note", "N"); },
         [](const StorageEnvironment& e, const fs::path& d) {
             AtomicFile(e).renameSameItem(d / "note", d / "Note");
         },
         [](const fs::path& d) {
             EXPECT_EQ(test::listNames(d), std::vector<std::string>{"Note"});
         }},
        {"remove", [](const fs::path& d) { writeFile(d / "f", "x"); },
         [](const StorageEnvironment& e, const fs::path& d) {
             AtomicFile(e).remove(d / "f", Durability::full);
         },
         [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "f")); }},
        {"create a chain", nothing,
         [](const StorageEnvironment& e, const fs::path& d) {
             Directories(e).create(d / "x" / "y" / "z");
             Directories(e).createOne(d / "x" / "mode", 0700);
         },
         [](const fs::path& d) {
             EXPECT_TRUE(fs::is_directory(d / "x" / "y" / "z"));
             EXPECT_TRUE(fs::is_directory(d / "x" / "mode"));
         }},
        {"removeEmpty", [](const fs::path& d) { fs::create_directories(d / "empty"); },
         [](const StorageEnvironment& e, const fs::path& d) {
             Directories(e).removeEmpty(d / "empty");
         },
         [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "empty")); }},
    };
    TempDir temp;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = temp / c.name;
        fs::create_directories(folder);
        c.prepare(folder);
        auto system = std::make_shared<velto::test::FaultInjectingFileSystem>();
        c.run(test::environmentWith(system), folder);
        system->simulateCrash();
        c.check(folder);
    }
}

// A library folder with an "outside" folder that links may point to.
class LinkAttackTest : public ::testing::Test {
protected:
    TempDir temp;
    fs::path lib = temp / "lib";
    fs::path outside = temp / "outside";

    void SetUp() override {
        fs::create_directories(lib / "a" / "b");
        fs::create_directories(outside / "b");
        writeFile(outside / "victim", "keep");
        writeFile(outside / "b" / "victim", "keep");
    }

    std::vector<std::string> outsideNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(outside)) {
            names.push_back(fs::relative(entry.path(), outside).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    void expectOutsideUntouched() const {
        EXPECT_EQ(outsideNames(), (std::vector<std::string>{"b", "b/victim", "victim"}));
        EXPECT_EQ(readFile(outside / "victim"), "keep");
        EXPECT_EQ(readFile(outside / "b" / "victim"), "keep");
    }
    // Replaces `folder` by a link to `outside`, keeping the folder under another name.
    void swapForLink(const fs::path& folder) const {
        fs::rename(folder, fs::path(folder.string() + ".moved"));
        fs::create_symlink(outside, folder);
    }
};

TEST_F(LinkAttackTest, LinkPlantedAtAnyAncestorIsRefusedByEveryOperation) {
    writeFile(temp / "source", "data");
    const fs::path ancestors[] = {lib, lib / "a", lib / "a" / "b"};
    for (const auto& ancestor : ancestors) {
        swapForLink(ancestor);
        const fs::path inside = lib / "a" / "b" / "victim";
        AtomicFile atomic(StorageEnvironment::system(velto::test::realFileSystem()));
        Directories directories(StorageEnvironment::system(velto::test::realFileSystem()));
        TreeCopy copy(StorageEnvironment::system(velto::test::realFileSystem()));
        std::vector<std::pair<const char*, std::function<void()>>> operations = {
            {"write", [&] { atomic.write("evil", inside, Durability::full); }},
            {"replace", [&] { atomic.replace(temp / "source", inside, Durability::full); }},
            {"rename into", [&] { atomic.rename(temp / "source", inside); }},
            {"rename out of", [&] { atomic.rename(inside, temp / "taken"); }},
            {"renameSameItem", [&] { atomic.renameSameItem(temp / "source", inside); }},
            {"remove", [&] { atomic.remove(inside, Durability::full); }},
            {"synchronize", [&] { atomic.synchronize(inside, Durability::full); }},
            {"createOne", [&] { directories.createOne(lib / "a" / "b" / "new"); }},
            {"create", [&] { directories.create(lib / "a" / "b" / "new" / "deeper"); }},
            {"removeEmpty", [&] { directories.removeEmpty(lib / "a" / "b" / "b"); }},
            {"copyFile",
             [&] {
                 copy.copyFile(temp / "source", inside, Staging::unique(),
                               CreationMode::systemDefault(), Durability::full);
             }},
        };
        for (const auto& [name, operation] : operations) {
            try {
                operation();
                ADD_FAILURE() << name << " passed through a link at " << ancestor;
            } catch (const StorageError& error) {
                EXPECT_EQ(error.kind(), StorageError::Kind::symbolicLink)
                    << name << " at " << ancestor << ": " << error.what();
            }
            expectOutsideUntouched();
        }
        fs::remove(ancestor);
        fs::rename(fs::path(ancestor.string() + ".moved"), ancestor);
    }
    EXPECT_EQ(readFile(temp / "source"), "data");
}

TEST_F(LinkAttackTest, FolderSwappedForALinkBetweenStepsNeverSendsAWriteOutside) {
    const FsCall moments[] = {FsCall::statx,  FsCall::openat, FsCall::write,
                              FsCall::fchmod, FsCall::fsync,  FsCall::renameat2};
    for (FsCall moment : moments) {
        const fs::path folder = lib / "a" / "b";
        bool swapped = false;
        auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>(
            [&](const FsCallInfo& call) -> long {
                if (call.call == moment && !swapped) {
                    swapped = true;
                    swapForLink(folder);
                }
                return 0;
            });
        AtomicFile atomic(test::environmentWith(fs));
        try {
            atomic.write("evil", folder / "victim", Durability::full, CreationMode::exact(0644));
        } catch (const StorageError&) {
            // Failing is fine; landing outside is not.
        }
        EXPECT_TRUE(swapped) << velto::test::fsCallName(moment);
        expectOutsideUntouched();
        // The write went to the folder it resolved at the start, wherever that is now.
        EXPECT_EQ(readFile(fs::path(folder.string() + ".moved") / "victim"), "evil")
            << velto::test::fsCallName(moment);
        fs::remove(folder);
        fs::remove_all(fs::path(folder.string() + ".moved"));
        fs::create_directories(folder);
    }
}

TEST_F(LinkAttackTest, SwapsDuringRenameRemoveAndCreateStayInside) {
    const fs::path folder = lib / "a" / "b";
    struct Case {
        const char* name;
        FsCall moment;
        std::function<void(AtomicFile&, Directories&)> run;
    } cases[] = {
        {"rename", FsCall::renameat2,
         [&](AtomicFile& atomic, Directories&) {
             atomic.rename(folder / "victim", folder / "renamed");
         }},
        {"remove", FsCall::unlinkat,
         [&](AtomicFile& atomic, Directories&) {
             atomic.remove(folder / "victim", Durability::full);
         }},
        {"createOne", FsCall::mkdirat,
         [&](AtomicFile&, Directories& directories) {
             directories.createOne(folder / "new", 0700);
         }},
        {"removeEmpty", FsCall::unlinkat,
         [&](AtomicFile&, Directories& directories) { directories.removeEmpty(folder / "b"); }},
    };
    for (const auto& c : cases) {
        writeFile(folder / "victim", "mine");
        fs::create_directories(folder / "b");
        bool swapped = false;
        auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>(
            [&](const FsCallInfo& call) -> long {
                if (call.call == c.moment && !swapped) {
                    swapped = true;
                    swapForLink(folder);
                }
                return 0;
            });
        AtomicFile atomic(test::environmentWith(fs));
        Directories directories(test::environmentWith(fs));
        try {
            c.run(atomic, directories);
        } catch (const StorageError&) {
        }
        EXPECT_TRUE(swapped) << c.name;
        expectOutsideUntouched();
        fs::remove(folder);
        fs::remove_all(fs::path(folder.string() + ".moved"));
        fs::create_directories(folder);
    }
}

TEST(OpenNoSymlinks, ComponentWalkWhereOpenat2IsMissing) {
    TempDir temp;
    fs::create_directories(temp / "dir" / "sub");
    writeFile(temp / "dir" / "file", "x");
    fs::create_symlink(temp / "dir", temp / "dirLink");
    fs::create_symlink(temp / "dir" / "file", temp / "fileLink");
    auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>(
        [](const FsCallInfo& call) -> long { return call.call == FsCall::openat2 ? -ENOSYS : 0; });
    struct Case {
        fs::path path;
        int flags;
        int expected;  // 0: opens
    } cases[] = {
        {temp / "dir" / "file", O_RDONLY | O_CLOEXEC, 0},
        {temp / "dir" / "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0},
        {"/", O_PATH | O_CLOEXEC, 0},
        {temp / "dirLink" / "file", O_RDONLY | O_CLOEXEC, -ELOOP},
        {temp / "fileLink", O_RDONLY | O_CLOEXEC, -ELOOP},
        {temp / "fileLink", O_PATH | O_CLOEXEC, -ELOOP},
        {temp / "dirLink", O_RDONLY | O_DIRECTORY | O_CLOEXEC, -ELOOP},
        {temp / "fileLink", O_PATH | O_NOFOLLOW | O_CLOEXEC, 0},
        {temp / "missing" / "x", O_RDONLY | O_CLOEXEC, -ENOENT},
        {temp / "dir" / "file" / "x", O_RDONLY | O_CLOEXEC, -ENOTDIR},
    };
    for (const auto& c : cases) {
        for (auto* system :
             {static_cast<FileSystem*>(fs.get()), velto::test::realFileSystem().get()}) {
            int fd = openNoSymlinks(*system, c.path, c.flags);
            if (c.expected == 0) {
                EXPECT_GE(fd, 0) << c.path;
                if (fd >= 0) ::close(fd);
            } else {
                EXPECT_EQ(fd, c.expected) << c.path;
            }
        }
    }
    EXPECT_GT(fs->count(FsCall::openat), 0);
}

}  // namespace
}  // namespace velto::storage

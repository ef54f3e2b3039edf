#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/AIRuns/AIRunResult.hpp"
#include "VeltoCore/AIRuns/Recording/AIRunFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {
namespace integrityrunstests {

namespace fs = std::filesystem;
using storage::ContentHash;
using Entry = AIRunSnapshot::Entry;

const base::Uuid kBubble = *base::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
const base::Uuid kOther = *base::Uuid::parse("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");

void setModified(const fs::path& file, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Every file below `folder` with its bytes, by path relative to it.
std::map<std::string, std::string> contentsBelow(const fs::path& folder) {
    std::map<std::string, std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            found[fs::relative(item.path(), folder).string()] = test::readFile(item.path());
        }
    }
    return found;
}

class InternalIntegrityRunsTest : public ::testing::Test {
protected:
    InternalIntegrityRunsTest() {
        fs::create_directories(library());
        fs::create_directories(layout().directory(kBubble));
    }

    fs::path library() const { return dir_ / "lib"; }
    fs::path package() const { return dir_ / "pkg"; }
    StoreLayout layout() const { return StoreLayout{package() / "bubbles"}; }
    InternalIntegrity integrity() const {
        return InternalIntegrity(layout(), gate_, storage::StorageEnvironment::system(files_));
    }
    fs::path file(const std::string& relative, const base::Uuid& bubble = kBubble) const {
        return layout().file(bubble, relative);
    }
    fs::path write(const std::string& relative, const std::string& bytes) const {
        const fs::path path = file(relative);
        test::writeFile(path, bytes);
        fs::permissions(path, fs::perms(0644));
        setModified(path, 1700000000);
        return path;
    }
    Entry entryOf(const fs::path& path) const {
        auto entry = AIRunFiles::entry(*files_, path, true);
        EXPECT_TRUE(entry) << path;
        return entry.value_or(Entry{});
    }
    // The accepted fingerprint of a protected file that has a baseline (absent: accepted as
    // not existing).
    std::optional<InternalFingerprint> baseline(const std::string& relative) const {
        const auto all = integrity().baselines(kBubble);
        const auto found = all.find(relative);
        if (found == all.end()) {
            ADD_FAILURE() << "no baseline for " << relative;
            return std::nullopt;
        }
        return found->second.fingerprint;
    }
    fs::path marker(const base::Uuid& run) const {
        return package() / "integrity" / "ai-runs" / (run.lowercaseString() + ".json");
    }

    AIRunSnapshot snapshotOf(const base::Uuid& run, const base::Uuid& bubble,
                             const fs::path& root) const {
        AIRunSnapshot snapshot;
        snapshot.id = run;
        snapshot.library = root;
        snapshot.bubble = bubble;
        snapshot.directory = layout().runs(bubble) / run.lowercaseString();
        snapshot.temporaryDirectory = "/tmp/velto-run-" + run.uuidString();
        snapshot.createdAt = PlanTime{std::chrono::seconds{1767312003}};
        snapshot.roots = {library() / "研究", layout().directory(bubble)};
        snapshot.elapsed = 0.5;
        return snapshot;
    }
    // Writes the manifest of a run of `bubble` over the library `root`.
    base::Uuid manifest(const base::Uuid& bubble, const fs::path& root,
                        base::Uuid run = base::Uuid::random()) const {
        const fs::path folder = layout().runs(bubble) / run.lowercaseString();
        fs::create_directories(folder);
        test::writeFile(folder / "manifest.json", snapshotOf(run, bubble, root).manifestJson());
        return run;
    }

    test::TempDir dir_;
    std::shared_ptr<test::FaultInjectingFileSystem> files_ =
        std::make_shared<test::FaultInjectingFileSystem>();
    std::shared_ptr<LibraryGate> gate_ = LibraryGate::create();
};

TEST_F(InternalIntegrityRunsTest, TheRunsOfTheLibraryAreVisitedAndOthersPassedOver) {
    fs::create_directories(layout().directory(kOther));
    const base::Uuid first = manifest(kBubble, library());
    // The same library spelled with a trailing "/" and a "." still is this library.
    const base::Uuid second = manifest(kBubble, fs::path(library().string() + "/./"));
    const base::Uuid third = manifest(kOther, library());
    manifest(kBubble, dir_ / "other library");
    manifest(kOther, dir_ / "lib2");
    // Folders not named as a UUID and run folders without a manifest are passed over.
    fs::create_directories(layout().runs(kBubble) / "notes");
    test::writeFile(layout().runs(kBubble) / "notes" / "manifest.json", "not JSON");
    fs::create_directories(layout().runs(kBubble) / base::Uuid::random().lowercaseString());
    test::writeFile(layout().runs(kOther) / base::Uuid::random().lowercaseString(), "a file");
    // A Bubble without a runs folder is passed over too.
    fs::create_directories(layout().directory(base::Uuid::random()));
    // A result left in a run folder by anyone is not a sign of a finished run to trust.
    AIRunResult claimed;
    claimed.snapshot = snapshotOf(first, kBubble, library());
    test::writeFile(layout().runs(kBubble) / first.lowercaseString() / "result.json",
                    claimed.json());

    const std::vector<base::Uuid> found = integrity().snapshotRunIDs(library());
    // Bubbles in the order of their names, runs in listing order within each.
    ASSERT_LT(kOther.lowercaseString(), kBubble.lowercaseString());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], third);
    std::vector<base::Uuid> ofBubble{found[1], found[2]};
    std::sort(ofBubble.begin(), ofBubble.end());
    std::vector<base::Uuid> expected{first, second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ofBubble, expected);

    EXPECT_TRUE(integrity().snapshotRunIDs(dir_ / "nowhere").empty());
    // Only manifests are read: nothing in the package was written, no run was accepted.
    EXPECT_FALSE(fs::exists(package() / "integrity"));
}

TEST_F(InternalIntegrityRunsTest, APackageWithoutInternalFoldersHasNoRuns) {
    EXPECT_TRUE(integrity().snapshotRunIDs(library()).empty());
    fs::remove_all(layout().internalRoot);
    EXPECT_TRUE(integrity().snapshotRunIDs(library()).empty());
}

TEST_F(InternalIntegrityRunsTest, ADamagedManifestFailsTheVisitWhateverItsLibrary) {
    manifest(kBubble, library());
    const base::Uuid run = base::Uuid::random();
    const fs::path folder = layout().runs(kBubble) / run.lowercaseString();
    fs::create_directories(folder);
    for (const std::string& damaged :
         {std::string("{"), std::string("[]"), std::string(),
          snapshotOf(run, kBubble, dir_ / "elsewhere").manifestJson().substr(10),
          R"({"id":")" + run.uuidString() + R"("})"}) {
        test::writeFile(folder / "manifest.json", damaged);
        EXPECT_THROW((void)integrity().snapshotRunIDs(library()), DecodingError) << damaged;
    }
    // A manifest that is not a regular file cannot be read either.
    fs::remove(folder / "manifest.json");
    fs::create_directory(folder / "manifest.json");
    EXPECT_THROW((void)integrity().snapshotRunIDs(library()), JournalError);
}

TEST_F(InternalIntegrityRunsTest, LinksOnTheWayToAManifestAreRefused) {
    const fs::path elsewhere = dir_ / "elsewhere";
    const base::Uuid run = base::Uuid::random();
    fs::create_directories(elsewhere / "runs" / run.lowercaseString());
    test::writeFile(elsewhere / "runs" / run.lowercaseString() / "manifest.json",
                    snapshotOf(run, kBubble, library()).manifestJson());
    test::writeFile(elsewhere / "manifest.json",
                    snapshotOf(run, kBubble, library()).manifestJson());

    struct Case {
        const char* name;
        void (*plant)(const fs::path& runs, const fs::path& elsewhere, const base::Uuid& run);
    };
    const Case cases[] = {
        {"the runs folder",
         [](const fs::path& runs, const fs::path& elsewhere, const base::Uuid&) {
             fs::create_directory_symlink(elsewhere / "runs", runs);
         }},
        {"a link named like a run folder",
         [](const fs::path& runs, const fs::path& elsewhere, const base::Uuid& run) {
             fs::create_directories(runs);
             fs::create_directory_symlink(elsewhere / "runs" / run.lowercaseString(),
                                          runs / run.lowercaseString());
         }},
        {"the manifest",
         [](const fs::path& runs, const fs::path& elsewhere, const base::Uuid& run) {
             fs::create_directories(runs / run.lowercaseString());
             fs::create_symlink(elsewhere / "manifest.json",
                                runs / run.lowercaseString() / "manifest.json");
         }},
    };
    for (const Case& c : cases) {
        const fs::path runs = layout().runs(kBubble);
        fs::remove_all(runs);
        c.plant(runs, elsewhere, run);
        const auto error =
            test::errorOf<JournalError>([&] { (void)integrity().snapshotRunIDs(library()); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath) << c.name;
    }
}

// A run of the Bubble: the state before (bootstrapped baselines) and the result as the run
// left the files.
class AcceptedRunTest : public InternalIntegrityRunsTest {
protected:
    AcceptedRunTest() {
        write("skill.md", "# before");
        write("模板/a.md", "a");
        write("模板/b.md", "b");
        write("memory.md", "not protected");
        integrity().bootstrap();
        result.snapshot = snapshotOf(base::Uuid::random(), kBubble, library());
        for (const char* relative : {"skill.md", "模板", "模板/a.md", "模板/b.md", "memory.md"})
            result.snapshot.entries.push_back(entryOf(file(relative)));
    }

    // The run rewrites skill.md and deletes 模板/b.md; `after` is what it left.
    void run() {
        write("skill.md", "# after the run");
        fs::remove(file("模板/b.md"));
        result.after.clear();
        for (const char* relative : {"skill.md", "模板", "模板/a.md", "memory.md"})
            result.after.push_back(entryOf(file(relative)));
    }

    AIRunResult result;
};

TEST_F(AcceptedRunTest, WhatTheRunLeftIsAcceptedAndTheMarkerWritten) {
    run();
    integrity().completed(result);
    EXPECT_EQ(baseline("skill.md"), InternalFingerprint::from(entryOf(file("skill.md"))));
    EXPECT_EQ(baseline("模板/b.md"), std::nullopt);
    EXPECT_EQ(test::readFile(marker(result.recordID())), "true");
    struct stat info {};
    ASSERT_EQ(::lstat(marker(result.recordID()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const fs::path diagnostics = package() / "diagnostics";
    EXPECT_TRUE(integrity().check(kBubble, diagnostics, PlanTime{}).empty());
}

TEST_F(AcceptedRunTest, AcceptingTheSameRunAgainChangesNothingAndReadsNoFileOfTheRun) {
    run();
    integrity().completed(result);
    const auto before = contentsBelow(package() / "integrity");
    // The run's files change again; a second acceptance must not even look at them.
    write("skill.md", "# edited later");
    fs::remove(file("模板/a.md"));
    files_->clear();
    files_->setHook([](const test::FsCallInfo& call) -> long {
        const std::string_view path = call.path;
        const bool ofTheRun = path.find("skill.md") != std::string_view::npos ||
                              path.find("a.md") != std::string_view::npos ||
                              path.find("模板") != std::string_view::npos;
        return ofTheRun ? -EIO : 0;
    });
    EXPECT_NO_THROW(integrity().completed(result));
    files_->setHook({});
    for (const std::string& call : files_->calls()) {
        EXPECT_EQ(call.find("skill.md"), std::string::npos) << call;
        EXPECT_EQ(call.find("模板"), std::string::npos) << call;
    }
    EXPECT_EQ(contentsBelow(package() / "integrity"), before);
}

TEST_F(AcceptedRunTest, AFileChangedAfterTheRunIsLeftForTheCheck) {
    run();
    const auto accepted = baseline("skill.md");
    write("skill.md", "# edited after the run");
    integrity().completed(result);
    EXPECT_EQ(baseline("skill.md"), accepted);
    EXPECT_TRUE(fs::exists(marker(result.recordID())));
    const auto found = integrity().check(kBubble, package() / "diagnostics", PlanTime{});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, "skill.md");
}

TEST_F(AcceptedRunTest, OnlyTheFieldsOfAFingerprintDecide) {
    struct Case {
        const char* name;
        void (*change)(Entry&);
        bool accepted;
    };
    const Case cases[] = {
        {"as left", [](Entry&) {}, true},
        {"another identity and change time",
         [](Entry& e) {
             e.identity = "1:2:3:4";
             e.changed = 1.0;
             e.clone = "clones/0/skill.md";
         },
         true},
        {"another size", [](Entry& e) { e.size += 1; }, false},
        {"another modification time", [](Entry& e) { e.modified += 1e-6; }, false},
        {"another hash", [](Entry& e) { e.hash = std::string(64, '0'); }, false},
        {"no hash", [](Entry& e) { e.hash.reset(); }, false},
        {"other permissions", [](Entry& e) { e.permissions = 0600; }, false},
        {"a link", [](Entry& e) { e.kind = Entry::Kind::symbolicLink; }, false},
    };
    run();
    const auto original = baseline("skill.md");
    for (const Case& c : cases) {
        AIRunResult changed = result;
        changed.snapshot.id = base::Uuid::random();
        c.change(changed.after[0]);
        integrity().completed(changed);
        EXPECT_EQ(baseline("skill.md") != original, c.accepted) << c.name;
        EXPECT_TRUE(fs::exists(marker(changed.recordID()))) << c.name;
        // Back to the state before the run, for the next case.
        InternalIntegrity::save(InternalBaseline{"skill.md", original},
                                integrity().baselineURL(kBubble, "skill.md"),
                                storage::StorageEnvironment::system(files_));
    }
}

TEST_F(AcceptedRunTest, ARemovalIsAcceptedOnlyWhileTheItemIsGone) {
    run();
    const auto b = baseline("模板/b.md");
    // Deleted by the run, then made again before the acceptance.
    test::writeFile(file("模板/b.md"), "b again");
    integrity().completed(result);
    EXPECT_EQ(baseline("模板/b.md"), b);
    ASSERT_TRUE(b.has_value());

    AIRunResult second = result;
    second.snapshot.id = base::Uuid::random();
    fs::remove(file("模板/b.md"));
    integrity().completed(second);
    EXPECT_EQ(baseline("模板/b.md"), std::nullopt);
}

TEST_F(AcceptedRunTest, AWholeFolderRemovedByTheRunIsAcceptedAsGone) {
    result.after.clear();
    fs::remove_all(file("模板"));
    for (const char* relative : {"skill.md", "memory.md"})
        result.after.push_back(entryOf(file(relative)));
    integrity().completed(result);
    EXPECT_EQ(baseline("模板/a.md"), std::nullopt);
    EXPECT_EQ(baseline("模板/b.md"), std::nullopt);
    EXPECT_NE(baseline("skill.md"), std::nullopt);
}

TEST_F(AcceptedRunTest, AFailureLeavesTheMarkerUnwrittenForTheNextAttempt) {
    run();
    files_->setHook([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::statx &&
                       std::string_view(call.path).find("skill.md") != std::string_view::npos
                   ? -EACCES
                   : 0;
    });
    const auto error = test::errorOf<JournalError>([&] { integrity().completed(result); });
    files_->setHook({});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, JournalError::io(file("skill.md"), EACCES));
    EXPECT_FALSE(fs::exists(marker(result.recordID())));

    integrity().completed(result);
    EXPECT_TRUE(fs::exists(marker(result.recordID())));
    EXPECT_EQ(baseline("skill.md"), InternalFingerprint::from(entryOf(file("skill.md"))));
}

TEST_F(AcceptedRunTest, FilesGoneSinceTheRunAndUnprotectedOnesArePassedOver) {
    run();
    write("memory.md", "changed, but not protected");
    fs::remove(file("skill.md"));
    // An entry below a file: ENOTDIR.
    Entry below = result.after[0];
    below.path = file("skill.md") / "x";
    result.after.push_back(below);
    test::writeFile(file("skill.md.tmp"), "x");
    Entry outside = entryOf(file("skill.md.tmp"));
    outside.path = library() / "研究" / "skill.md";
    result.after.push_back(outside);
    const auto accepted = baseline("skill.md");
    files_->clear();
    integrity().completed(result);
    EXPECT_EQ(baseline("skill.md"), accepted);
    for (const std::string& call : files_->calls())
        EXPECT_EQ(call.find("memory.md"), std::string::npos) << call;
    EXPECT_TRUE(fs::exists(marker(result.recordID())));
}

TEST_F(AcceptedRunTest, ALinkOnTheMarkersWayIsRefusedBeforeAnythingIsAccepted) {
    run();
    const auto accepted = baseline("skill.md");
    fs::create_directories(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", package() / "integrity" / "ai-runs");
    const auto error = test::errorOf<JournalError>([&] { integrity().completed(result); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), JournalError::Kind::unsafePath);
    EXPECT_EQ(baseline("skill.md"), accepted);
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

}  // namespace integrityrunstests
}  // namespace
}  // namespace velto::core

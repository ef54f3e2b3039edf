#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/AIRuns/AIRunResult.hpp"
#include "VeltoCore/AIRuns/Recording/AIRunFiles.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleOrigin.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {
namespace integritylibrarytests {

namespace fs = std::filesystem;

const base::Uuid kA = *base::Uuid::parse("1a000000-0000-4000-8000-000000000001");
const base::Uuid kB = *base::Uuid::parse("2b000000-0000-4000-8000-000000000002");
const base::Uuid kC = *base::Uuid::parse("3c000000-0000-4000-8000-000000000003");

PlanTime at(long long seconds) {
    return PlanTime{std::chrono::seconds{seconds}};
}

class InternalIntegrityLibraryTest : public ::testing::Test {
protected:
    InternalIntegrityLibraryTest() {
        fs::create_directories(library());
        fs::create_directories(package());
    }

    fs::path library() const { return dir_ / "lib"; }
    fs::path package() const { return dir_ / "pkg"; }
    fs::path diagnostics() const { return dir_ / "diagnostics"; }
    StoreLayout layout() const { return StoreLayout{package() / "bubbles"}; }
    InternalIntegrity integrity() const {
        return InternalIntegrity(layout(), gate_,
                                 storage::StorageEnvironment::system(test::realFileSystem()));
    }

    // A Bubble folder of the library with its marker.
    fs::path bubbleFolder(const std::string& name, const base::Uuid& uuid) const {
        const fs::path folder = library() / name;
        fs::create_directories(folder);
        test::writeFile(folder / BubbleMarker::fileName, BubbleMarker::text(uuid));
        return folder;
    }
    void origin(const base::Uuid& uuid, const fs::path& folder) const {
        BubbleOrigin record;
        record.folderURL = folder;
        fs::create_directories(layout().directory(uuid));
        test::writeFile(layout().file(uuid, "origin.json"), record.compactJson());
    }
    // A protected file with a baseline, then changed behind the application's back.
    fs::path tamper(const base::Uuid& uuid) const {
        const fs::path file = layout().file(uuid, "skill.md");
        fs::create_directories(file.parent_path());
        test::writeFile(file, "accepted\n");
        integrity().accept(file, std::nullopt);
        test::writeFile(file, "changed outside\n");
        return file;
    }
    AIRunSnapshot snapshotOf(const base::Uuid& run, const base::Uuid& bubble) const {
        AIRunSnapshot snapshot;
        snapshot.id = run;
        snapshot.library = library();
        snapshot.bubble = bubble;
        snapshot.directory = layout().runs(bubble) / run.lowercaseString();
        snapshot.temporaryDirectory = "/tmp/velto-run-" + run.uuidString();
        snapshot.createdAt = at(1767312003);
        snapshot.roots = {library() / "a", layout().directory(bubble)};
        return snapshot;
    }
    base::Uuid manifest(const base::Uuid& bubble) const {
        const base::Uuid run = base::Uuid::random();
        const fs::path folder = layout().runs(bubble) / run.lowercaseString();
        fs::create_directories(folder);
        test::writeFile(folder / "manifest.json", snapshotOf(run, bubble).manifestJson());
        return run;
    }
    std::vector<base::Uuid> bubblesOf(const std::vector<InternalTamper>& found) const {
        std::vector<base::Uuid> bubbles;
        for (const InternalTamper& tamper : found)
            bubbles.push_back(tamper.bubble);
        return bubbles;
    }

    test::TempDir dir_;
    std::shared_ptr<LibraryGate> gate_ = LibraryGate::create();
};

TEST_F(InternalIntegrityLibraryTest, AnEmptyLibraryHasNothingToReport) {
    EXPECT_TRUE(integrity().check(library(), {}, diagnostics(), at(1)).empty());
}

TEST_F(InternalIntegrityLibraryTest, TheTreeAndTheOriginsChooseTheBubblesInUuidOrder) {
    // C is in the tree; A left the tree but its origin still names a folder of the library;
    // B's origin names another library.
    origin(kC, bubbleFolder("c", kC));
    origin(kA, library() / "gone");
    origin(kB, dir_ / "other" / "b");
    tamper(kA);
    tamper(kB);
    tamper(kC);

    const auto found = integrity().check(library(), {}, diagnostics(), at(5));
    EXPECT_EQ(bubblesOf(found), (std::vector<base::Uuid>{kA, kC}));
    // Found once: a second check of the same state is silent.
    EXPECT_TRUE(integrity().check(library(), {}, diagnostics(), at(6)).empty());
}

TEST_F(InternalIntegrityLibraryTest,
       ABubbleARunMayStillBeWritingIsLeftOutUntilTheJournalArchivedIt) {
    origin(kA, bubbleFolder("a", kA));
    const fs::path file = tamper(kA);
    const base::Uuid run = manifest(kA);
    // A result in the run folder is no proof: anyone who could write the run could write it.
    AIRunResult claimed;
    claimed.snapshot = snapshotOf(run, kA);
    test::writeFile(layout().runs(kA) / run.lowercaseString() / "result.json", claimed.json());

    EXPECT_TRUE(integrity().check(library(), {}, diagnostics(), at(5)).empty());
    EXPECT_FALSE(fs::exists(integrity().runAcceptedURL(run)));

    // Archived by the journal: the run's final state is accepted, then the Bubble checked.
    AIRunResult archived;
    archived.snapshot = snapshotOf(run, kA);
    archived.after = {*AIRunFiles::entry(*test::realFileSystem(), file, true)};
    EXPECT_TRUE(integrity().check(library(), {{run, archived}}, diagnostics(), at(6)).empty());
    EXPECT_TRUE(fs::exists(integrity().runAcceptedURL(run)));

    // Changed again after the run: reported.
    test::writeFile(file, "after the run\n");
    EXPECT_EQ(bubblesOf(integrity().check(library(), {{run, archived}}, diagnostics(), at(7))),
              std::vector<base::Uuid>{kA});
}

TEST_F(InternalIntegrityLibraryTest, ADamagedManifestFailsTheCheck) {
    origin(kA, bubbleFolder("a", kA));
    const fs::path folder = layout().runs(kA) / base::Uuid::random().lowercaseString();
    fs::create_directories(folder);
    test::writeFile(folder / "manifest.json", "{\"id\":");
    EXPECT_ANY_THROW(integrity().check(library(), {}, diagnostics(), at(1)));
}

TEST_F(InternalIntegrityLibraryTest, AFailedBubbleDoesNotStopTheOthersAndItsErrorIsThrown) {
    for (const auto& [uuid, name] :
         std::map<base::Uuid, std::string>{{kA, "a"}, {kB, "b"}, {kC, "c"}})
        origin(uuid, bubbleFolder(name, uuid));
    tamper(kA);
    tamper(kC);
    // B's baselines cannot be read: one of them is damaged.
    const fs::path entries = package() / "integrity" / kB.lowercaseString() / "entries";
    fs::create_directories(entries);
    test::writeFile(entries / (std::string(64, 'a') + ".json"), "{}");

    const auto error = test::errorOf<DecodingError>(
        [&] { integrity().check(library(), {}, diagnostics(), at(5)); });
    ASSERT_TRUE(error);
    // The third Bubble was still checked: its change is on record in the diagnostics.
    std::size_t reported = 0;
    for (const auto& item : fs::directory_iterator(diagnostics())) {
        if (item.path().filename().string().starts_with("tamper-")) ++reported;
    }
    EXPECT_EQ(reported, 2u);
}

}  // namespace integritylibrarytests
}  // namespace
}  // namespace velto::core

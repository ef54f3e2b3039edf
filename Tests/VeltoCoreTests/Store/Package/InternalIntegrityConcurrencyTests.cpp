#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {
namespace integrityconcurrency {

namespace fs = std::filesystem;
using storage::ContentHash;

struct Package {
    test::TempDir dir;
    StoreLayout layout{dir / "pkg" / "bubbles"};
    std::shared_ptr<LibraryGate> gate = LibraryGate::create();
    InternalIntegrity integrity{layout, gate,
                                storage::StorageEnvironment::system(test::realFileSystem())};
    std::vector<base::Uuid> bubbles;

    explicit Package(int count) {
        fs::create_directories(layout.bubbles());
        for (int i = 0; i < count; ++i)
            bubbles.push_back(base::Uuid::random());
    }

    // Every baseline decodes and names a protected file; every object holds what its name
    // says; no staging file is left anywhere in the store.
    void expectConsistent() const {
        for (const base::Uuid& bubble : bubbles) {
            for (const auto& [path, baseline] : integrity.baselines(bubble)) {
                ASSERT_TRUE(baseline.fingerprint) << path;
                ASSERT_TRUE(baseline.fingerprint->sha256) << path;
                const fs::path object = integrity.object(*baseline.fingerprint->sha256);
                EXPECT_EQ(ContentHash::sha256(test::readFile(object)),
                          *baseline.fingerprint->sha256);
            }
        }
        for (const auto& item : fs::recursive_directory_iterator(dir / "pkg" / "integrity")) {
            EXPECT_FALSE(item.path().filename().native().ends_with(".tmp")) << item.path();
        }
    }
};

// Many threads accept files of several Bubbles at once, sharing contents (and so objects):
// every acceptance succeeds and the store ends consistent.
TEST(InternalIntegrityConcurrency, AcceptancesFromManyThreadsShareObjectsSafely) {
    Package package(3);
    constexpr int kThreads = 6;
    std::vector<fs::path> files;
    for (const base::Uuid& bubble : package.bubbles) {
        for (int i = 0; i < 4; ++i) {
            const fs::path file = package.layout.file(bubble, "模板/f" + std::to_string(i) + ".md");
            test::writeFile(file, "shared content " + std::to_string(i % 2));
            files.push_back(file);
        }
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < files.size(); ++i) {
                    const fs::path& file = files[(i + static_cast<std::size_t>(t)) % files.size()];
                    try {
                        package.integrity.accept(file, std::nullopt);
                    } catch (const std::exception&) {
                        failures.fetch_add(1);
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (const base::Uuid& bubble : package.bubbles) {
        EXPECT_EQ(package.integrity.baselines(bubble).size(), 4u);
    }
    package.expectConsistent();
}

// The lock is one for the process and recursive: its holder may accept (and so take it
// again) while another thread's acceptance waits for it.
TEST(InternalIntegrityConcurrency, TheLockIsRecursiveAndKeepsOtherThreadsOut) {
    Package package(1);
    const fs::path mine = package.layout.skill(package.bubbles[0]);
    const fs::path theirs = package.layout.meta(package.bubbles[0]);
    test::writeFile(mine, "mine");
    test::writeFile(theirs, "theirs");
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::thread other;
    {
        std::unique_lock held(InternalIntegrity::lock());
        package.integrity.accept(mine, ContentHash::sha256("mine"));
        other = std::thread([&] {
            started = true;
            package.integrity.accept(theirs, std::nullopt);
            finished = true;
        });
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(finished.load());
        // Still the holder's to take again.
        package.integrity.acceptTree(package.layout.directory(package.bubbles[0]));
    }
    other.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(package.integrity.baselines(package.bubbles[0]).size(), 2u);
    package.expectConsistent();
}

// A bootstrap running while writers accept the same Bubbles ends with every file accepted
// and every Bubble marked.
TEST(InternalIntegrityConcurrency, BootstrapAlongsideAcceptances) {
    Package package(8);
    for (const base::Uuid& bubble : package.bubbles) {
        test::writeFile(package.layout.skill(bubble), "skill " + bubble.lowercaseString());
        test::writeFile(package.layout.file(bubble, "提示词·脚本/p.md"), "prompt");
    }
    std::atomic<int> failures{0};
    std::thread bootstrapping([&] {
        try {
            package.integrity.bootstrap();
        } catch (const std::exception&) {
            failures.fetch_add(1);
        }
    });
    std::thread writing([&] {
        for (const base::Uuid& bubble : package.bubbles) {
            try {
                package.integrity.acceptTree(package.layout.directory(bubble));
            } catch (const std::exception&) {
                failures.fetch_add(1);
            }
        }
    });
    bootstrapping.join();
    writing.join();
    EXPECT_EQ(failures.load(), 0);
    for (const base::Uuid& bubble : package.bubbles) {
        EXPECT_EQ(package.integrity.baselines(bubble).size(), 2u);
        EXPECT_TRUE(fs::exists(package.integrity.initializedURL(bubble)));
    }
    package.expectConsistent();
}

}  // namespace integrityconcurrency
}  // namespace
}  // namespace velto::core

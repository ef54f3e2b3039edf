#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::core {
namespace {
namespace tamperconcurrency {

namespace fs = std::filesystem;
using storage::ContentHash;

struct Package {
    test::TempDir dir;
    StoreLayout layout{dir / "pkg" / "bubbles"};
    InternalIntegrity integrity{layout, LibraryGate::create(),
                                storage::StorageEnvironment::system(test::realFileSystem())};
    fs::path diagnostics = dir / "pkg" / "libraries" / "k" / "diagnostics";

    Package() { fs::create_directories(layout.bubbles()); }

    fs::path write(const base::Uuid& bubble, const std::string& relative,
                   const std::string& bytes) const {
        const fs::path file = layout.directory(bubble) / relative;
        test::writeFile(file, bytes);
        return file;
    }
};

PlanTime at(int seconds) {
    return PlanTime(base::ReferenceDate::epoch) + std::chrono::seconds(seconds);
}

// Checks of one Bubble racing each other still report every difference exactly once.
TEST(InternalIntegrityTamperConcurrency, RacingChecksReportEachDifferenceOnce) {
    Package package;
    const base::Uuid bubble = base::Uuid::random();
    package.integrity.accept(package.write(bubble, "skill.md", "accepted"), std::nullopt);
    package.write(bubble, "skill.md", "changed");
    package.integrity.accept(package.write(bubble, "meta.json", "{}"), std::nullopt);
    fs::remove(package.layout.directory(bubble) / "meta.json");
    for (int i = 0; i < 4; ++i)
        package.write(bubble, "模板/" + std::to_string(i) + ".md", "new");

    constexpr int kThreads = 6;
    std::mutex guard;
    std::vector<std::string> ids;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                for (const InternalTamper& tamper :
                     package.integrity.check(bubble, package.diagnostics, at(t))) {
                    const std::lock_guard held(guard);
                    ids.push_back(tamper.id);
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    for (const auto& item : fs::recursive_directory_iterator(package.dir / "pkg")) {
        EXPECT_FALSE(item.path().filename().native().ends_with(".tmp")) << item.path();
    }
}

// Acceptances of another Bubble that share the before-version's object run beside checks
// without failing either side.
TEST(InternalIntegrityTamperConcurrency, ChecksAndAcceptancesShareObjectsSafely) {
    Package package;
    const base::Uuid checked = base::Uuid::random();
    const base::Uuid written = base::Uuid::random();
    package.integrity.accept(package.write(checked, "skill.md", "shared"), std::nullopt);
    fs::remove(package.layout.directory(checked) / "skill.md");

    std::atomic<int> failures{0};
    std::atomic<int> reported{0};
    std::thread accepting([&] {
        try {
            for (int i = 0; i < 20; ++i) {
                const std::string name = "模板/" + std::to_string(i) + ".md";
                package.integrity.accept(package.write(written, name, "shared"),
                                         ContentHash::sha256("shared"));
            }
        } catch (...) {
            ++failures;
        }
    });
    std::vector<std::thread> checking;
    for (int t = 0; t < 3; ++t) {
        checking.emplace_back([&, t] {
            try {
                for (int i = 0; i < 5; ++i) {
                    reported += static_cast<int>(
                        package.integrity.check(checked, package.diagnostics, at(t)).size());
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    accepting.join();
    for (std::thread& thread : checking)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(reported.load(), 1);
    EXPECT_TRUE(package.integrity.check(written, package.diagnostics, at(9)).empty());
}

}  // namespace tamperconcurrency
}  // namespace
}  // namespace velto::core

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "VeltoCoreTests/Store/Maintenance/SweepFixture.hpp"

namespace velto::core::sweeptest {

class JunkSweeperConcurrencyTest : public ::testing::Test, protected SweepFixture {};

// A writer keeps creating files in the folders of junk conversations while the sweep deletes
// them: every file it managed to create is still there afterwards, and every conversation
// either went whole or stays with an error or untouched.
TEST_F(JunkSweeperConcurrencyTest, NothingAWriterCreatesDuringASweepIsLost) {
    std::vector<base::Uuid> ids;
    for (int i = 0; i < 150; ++i)
        ids.push_back(conversation(Record{}, kGreeting));
    std::vector<fs::path> folders;
    for (const base::Uuid& id : ids) {
        folders.push_back(working(id));
        folders.push_back(inbox(id));
    }

    std::atomic<bool> done{false};
    std::vector<fs::path> written;
    std::thread writer([&] {
        for (int round = 0; !done.load(); ++round) {
            for (std::size_t i = round % 7; i < folders.size(); i += 7) {
                const fs::path file = folders[i] / ("w-" + std::to_string(round) + ".txt");
                const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) continue;
                ::close(fd);
                written.push_back(file);
            }
        }
    });
    const JunkSweep::Report report = sweep(keep());
    done = true;
    writer.join();

    for (const fs::path& file : written)
        EXPECT_TRUE(fs::exists(file)) << file;
    for (const auto& item : report.removed) {
        EXPECT_FALSE(fs::exists(item.path)) << item.path;
    }
    EXPECT_EQ(report.removed.size() + report.errors.size() <= ids.size(), true);
}

}  // namespace velto::core::sweeptest

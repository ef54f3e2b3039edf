#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/CustomProvider/CustomProvider.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Settings/Settings.hpp"
#include "VeltoCore/Settings/SettingsStore.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core::test {

using velto::test::ScopedEnv;

// The real file system, with chosen calls failing and a trace of the calls that matter for
// the order of a replacement.
class SettingsFaultFileSystem : public storage::RealFileSystem {
public:
    // renameat2 onto a "broken-" name fails with this errno (0: no fault).
    std::atomic<int> failQuarantineRename{0};
    // write(2) fails with this errno (0: no fault).
    std::atomic<int> failWrite{0};

    int openat(int dirfd, const char* path, int flags, mode_t mode) override {
        int fd = RealFileSystem::openat(dirfd, path, flags, mode);
        if (fd >= 0 && (flags & O_CREAT) != 0 && std::string_view(path).starts_with(".velto-")) {
            std::lock_guard lock(mutex_);
            stagingFd_ = fd;
            trace_.push_back("create-staging");
        }
        return fd;
    }
    ssize_t write(int fd, const void* bytes, size_t count) override {
        if (int error = failWrite.load()) return -error;
        return RealFileSystem::write(fd, bytes, count);
    }
    int fsync(int fd) override {
        {
            std::lock_guard lock(mutex_);
            trace_.push_back(fd == stagingFd_ ? "fsync-staging" : "fsync-other");
        }
        return RealFileSystem::fsync(fd);
    }
    int fdatasync(int fd) override {
        {
            std::lock_guard lock(mutex_);
            trace_.push_back("fdatasync");
        }
        return RealFileSystem::fdatasync(fd);
    }
    int close(int fd) override {
        {
            std::lock_guard lock(mutex_);
            if (fd == stagingFd_) stagingFd_ = -1;
        }
        return RealFileSystem::close(fd);
    }
    int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                  unsigned flags) override {
        bool quarantine = std::string_view(newpath).find(".broken-") != std::string_view::npos;
        {
            std::lock_guard lock(mutex_);
            trace_.push_back(quarantine ? "rename-aside" : "rename");
        }
        if (quarantine) {
            if (int error = failQuarantineRename.load()) return -error;
        }
        return RealFileSystem::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
    }

    std::vector<std::string> trace() const {
        std::lock_guard lock(mutex_);
        return trace_;
    }
    void clearTrace() {
        std::lock_guard lock(mutex_);
        trace_.clear();
    }

private:
    mutable std::mutex mutex_;
    int stagingFd_ = -1;
    std::vector<std::string> trace_;
};

inline storage::StorageEnvironment environmentWith(std::shared_ptr<storage::FileSystem> fs) {
    return storage::StorageEnvironment::system(std::move(fs));
}

inline storage::StorageEnvironment realEnvironment() {
    return environmentWith(velto::test::realFileSystem());
}

// The names in `folder`, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The copies of a damaged settings file moved aside in `folder`.
inline std::vector<std::filesystem::path> brokenCopies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".broken-") != std::string::npos) {
            copies.push_back(entry.path());
        }
    }
    return copies;
}

inline Settings withLibrary(const std::string& path) {
    Settings settings;
    settings.libraryPath = path;
    return settings;
}

inline CustomProvider provider(const std::string& id) {
    return CustomProvider(id, "n-" + id, "https://h/" + id, std::nullopt,
                          CustomProvider::Format::openAI);
}

struct StoreFixture {
    velto::test::TempDir dir;
    std::filesystem::path file = dir / "settings.json";
    std::shared_ptr<LibraryGate> gate = LibraryGate::create();
    std::shared_ptr<SettingsFaultFileSystem> faults = std::make_shared<SettingsFaultFileSystem>();
    SettingsStore store{file, gate, environmentWith(faults)};
};

}  // namespace velto::core::test

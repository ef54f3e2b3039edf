#pragma once

// The environment handed to every durable operation.
//
// `sync` decides whether syncs are made or only recorded; `fileSystem` is the door through
// which every system call of the storage operations goes (tests inject faults there);
// `clock`, `now` and `device` are carried for the layers above.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/SyncRecorder.hpp"

namespace velto::storage {

class StorageEnvironment {
public:
    class SyncPolicy {
    public:
        enum class Kind { recordOnly, real };

        static SyncPolicy real() { return SyncPolicy(Kind::real, nullptr); }
        static SyncPolicy recordOnly(std::shared_ptr<SyncRecorder> recorder) {
            return SyncPolicy(Kind::recordOnly, std::move(recorder));
        }

        Kind kind() const { return kind_; }
        bool isReal() const { return kind_ == Kind::real; }
        // The recorder of `recordOnly`; null for `real`.
        const std::shared_ptr<SyncRecorder>& recorder() const { return recorder_; }

    private:
        SyncPolicy(Kind kind, std::shared_ptr<SyncRecorder> recorder)
            : kind_(kind), recorder_(std::move(recorder)) {}
        Kind kind_;
        std::shared_ptr<SyncRecorder> recorder_;
    };

    // Monotonic time that keeps counting while the machine sleeps (CLOCK_BOOTTIME).
    using Clock = std::function<std::chrono::nanoseconds()>;
    using Now = std::function<std::chrono::system_clock::time_point()>;
    // The device number of the volume holding a path (which need not exist yet); may throw.
    using Device = std::function<uint64_t(const std::filesystem::path&)>;

    StorageEnvironment(SyncPolicy sync, Clock clock, Now now, Device device,
                       std::shared_ptr<FileSystem> fileSystem = FileSystem::real());

    // The live clock, date and device functions and the real file system.
    static StorageEnvironment system(SyncPolicy sync = SyncPolicy::real());
    static std::chrono::nanoseconds bootClock();

    SyncPolicy sync;
    Clock clock;
    Now now;
    Device device;
    std::shared_ptr<FileSystem> fileSystem;
};

}  // namespace velto::storage

#pragma once

// The environment handed to every durable operation.
//
// `sync` decides whether syncs are made or only recorded; `fileSystem` is the door through
// which every system call of the storage operations goes (tests inject faults there);
// `now` is the date the layers above read (tests set it).

#include <chrono>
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

    using Now = std::function<std::chrono::system_clock::time_point()>;

    // `fileSystem` must not be null.
    StorageEnvironment(SyncPolicy sync, Now now, std::shared_ptr<FileSystem> fileSystem);

    // The system date with the given file system.
    static StorageEnvironment system(std::shared_ptr<FileSystem> fileSystem,
                                     SyncPolicy sync = SyncPolicy::real());

    SyncPolicy sync;
    Now now;
    std::shared_ptr<FileSystem> fileSystem;
};

}  // namespace velto::storage

#include "VeltoStorage/Files/StorageEnvironment.hpp"

#include <time.h>

#include "VeltoStorage/Files/Durability.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/WriteReceipt.hpp"

namespace velto::storage {

const char* durabilityName(Durability durability) {
    switch (durability) {
        case Durability::full:
            return "full";
        case Durability::barrier:
            return "barrier";
        case Durability::visible:
            return "visible";
    }
    return "unknown";
}

const char* syncedName(WriteReceipt::Synced synced) {
    switch (synced) {
        case WriteReceipt::Synced::dedicated:
            return "dedicated";
        case WriteReceipt::Synced::fsyncFallback:
            return "fsyncFallback";
        case WriteReceipt::Synced::notRequested:
            return "notRequested";
        case WriteReceipt::Synced::recordedOnly:
            return "recordedOnly";
    }
    return "unknown";
}

StorageEnvironment::StorageEnvironment(SyncPolicy sync, Clock clock, Now now, Device device,
                                       std::shared_ptr<FileSystem> fileSystem)
    : sync(std::move(sync)),
      clock(std::move(clock)),
      now(std::move(now)),
      device(std::move(device)),
      fileSystem(fileSystem ? std::move(fileSystem) : FileSystem::real()) {}

std::chrono::nanoseconds StorageEnvironment::bootClock() {
    struct timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

StorageEnvironment StorageEnvironment::system(SyncPolicy sync) {
    return StorageEnvironment(
        std::move(sync), &StorageEnvironment::bootClock,
        [] { return std::chrono::system_clock::now(); },
        [](const std::filesystem::path& url) { return FileIdentity::deviceContaining(url); });
}

}  // namespace velto::storage

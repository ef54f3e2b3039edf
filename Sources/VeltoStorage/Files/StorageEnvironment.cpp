#include "VeltoStorage/Files/StorageEnvironment.hpp"

#include <cassert>

#include "VeltoStorage/Files/Durability.hpp"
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

StorageEnvironment::StorageEnvironment(SyncPolicy sync, Now now,
                                       std::shared_ptr<FileSystem> fileSystem)
    : sync(std::move(sync)), now(std::move(now)), fileSystem(std::move(fileSystem)) {
    assert(this->fileSystem != nullptr);
}

StorageEnvironment StorageEnvironment::system(std::shared_ptr<FileSystem> fileSystem,
                                              SyncPolicy sync) {
    return StorageEnvironment(
        std::move(sync), [] { return std::chrono::system_clock::now(); }, std::move(fileSystem));
}

}  // namespace velto::storage

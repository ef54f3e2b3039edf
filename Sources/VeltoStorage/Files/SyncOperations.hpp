#pragma once

// The two syncs on which every durable write rests, and how their outcome is reported.
//
// `dedicated` is the durability's own call (fsync for `full`, fdatasync for `barrier`);
// `ordinary` is the plain fsync that serves where a volume refuses the dedicated call.
// Both return 0 or the negated errno, as the file system does. Tests put other functions
// in their place.

#include <filesystem>
#include <functional>
#include <memory>

#include "VeltoStorage/Files/Durability.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"
#include "VeltoStorage/Files/SyncRecorder.hpp"
#include "VeltoStorage/Files/WriteReceipt.hpp"

namespace velto::storage {

struct SyncOperations {
    std::function<int(int fd, Durability durability)> dedicated;
    std::function<int(int fd)> ordinary;

    // The calls of the given file system.
    static SyncOperations over(std::shared_ptr<FileSystem> fileSystem);

    // `visible`: notRequested, no call. Otherwise the dedicated call; EINVAL or ENOTSUP
    // fall back to the ordinary sync. Failures: StorageError::unconfirmed(at, errno).
    WriteReceipt::Synced perform(int fd, Durability durability,
                                 const std::filesystem::path& at) const;

    // Hands the request to the recorder. A `directory` request yields recordedOnly whatever
    // the answer; others yield fsyncFallback for `fallback` and recordedOnly for
    // `dedicated`. A throwing recorder gives StorageError::unconfirmed.
    static WriteReceipt::Synced recorded(SyncRecorder& recorder, const std::filesystem::path& at,
                                         const SyncRequest& request);
};

}  // namespace velto::storage

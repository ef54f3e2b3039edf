#include "VeltoCore/Fixups/FixupQueue.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

FixupQueue::FixupQueue(fs::path directory, storage::StorageEnvironment environment)
    : directory_(std::move(directory)), environment_(std::move(environment)) {}

std::vector<fs::path> FixupQueue::listTickets() const {
    return PathFixupTicket::list(directory_, *environment_.fileSystem);
}

PathFixupTicket::Reading FixupQueue::readTickets() const {
    PathFixupTicket::Reading reading =
        PathFixupTicket::readOrderedSettingAside(listTickets(), environment_);
    // Every ticket read has a creation time: one without was set aside.
    std::ranges::stable_sort(
        reading.tickets, [](const PathFixupTicket::Entry& a, const PathFixupTicket::Entry& b) {
            return std::forward_as_tuple(a.ticket.creationTime(), a.url.filename().native()) <
                   std::forward_as_tuple(b.ticket.creationTime(), b.url.filename().native());
        });
    return reading;
}

std::vector<PathFixupTicket::Entry> FixupQueue::orderedTickets() const {
    return readTickets().tickets;
}

void FixupQueue::writeTicket(const PathFixupTicket& ticket, const fs::path& url) const {
    const std::string bytes = ticket.encoded();
    storage::FileSystem& files = *environment_.fileSystem;
    try {
        storage::PathGuard::requireNoSymlinks(files, url);
        storage::Directories(environment_).createOne(directory_);
        // A ticket's first write is its only copy: it reaches the medium before anything
        // relies on it. Later rewrites only need to stay in order.
        const bool existed = storage::FileIdentity::exists(files, url);
        storage::AtomicFile(environment_)
            .write(bytes, url, existed ? storage::Durability::barrier : storage::Durability::full,
                   storage::CreationMode::privateFile(), storage::Staging::unique());
    } catch (const storage::StorageError& error) {
        throwCoreError(error, url);
    }
}

}  // namespace velto::core

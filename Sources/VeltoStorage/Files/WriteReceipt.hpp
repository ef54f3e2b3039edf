#pragma once

// What a durable write actually did for the file's content and for its folder.

#include "VeltoStorage/Files/Durability.hpp"

namespace velto::storage {

struct WriteReceipt {
    enum class Synced {
        dedicated,      // the durability's own sync succeeded (for a folder: its fsync)
        fsyncFallback,  // the volume refused it and the plain fsync served
        notRequested,   // `visible`: nothing was synced
        recordedOnly,   // handed to the recorder of the record-only policy
    };

    Durability requested = Durability::visible;
    Synced file = Synced::notRequested;
    Synced directory = Synced::notRequested;

    // False when either part was only recorded; a `visible` write counts as durable.
    bool isDurable() const {
        return file != Synced::recordedOnly && directory != Synced::recordedOnly;
    }

    friend bool operator==(const WriteReceipt&, const WriteReceipt&) = default;
};

const char* syncedName(WriteReceipt::Synced synced);

}  // namespace velto::storage

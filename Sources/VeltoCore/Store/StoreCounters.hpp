#pragma once

// Counters of the store's own work, shared by the store, the library scanner and the
// built-in content installer, and their snapshot for diagnostics. Any thread may count;
// every count and every read takes the one lock, and a snapshot reads all four at once.

#include <cstdint>
#include <mutex>

namespace velto::core {

// The counters as they stood at one moment.
struct StoreDiagnostics {
    std::int64_t fullScans = 0;
    std::int64_t originTouches = 0;
    std::int64_t builtinInventories = 0;
    std::int64_t sampleDirectories = 0;

    friend bool operator==(const StoreDiagnostics&, const StoreDiagnostics&) = default;
};

class StoreCounters {
public:
    // A full library scan.
    void countScan() { add(scans_); }
    // An origin record written by a touch.
    void countOrigin() { add(origins_); }
    // An inventory taken by the built-in content installer.
    void countInventory() { add(inventories_); }
    // A sample folder inspected by the built-in content installer.
    void countSample() { add(samples_); }

    StoreDiagnostics snapshot() const {
        std::lock_guard guard(lock_);
        return StoreDiagnostics{scans_, origins_, inventories_, samples_};
    }

private:
    void add(std::int64_t& counter) {
        std::lock_guard guard(lock_);
        ++counter;
    }

    mutable std::mutex lock_;
    std::int64_t scans_ = 0;
    std::int64_t origins_ = 0;
    std::int64_t inventories_ = 0;
    std::int64_t samples_ = 0;
};

}  // namespace velto::core

#pragma once

// Reading the diagnostic event file, and recognising a missing file.

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Diagnostics/DiagnosticEvent.hpp"

namespace velto::storage {
class FileSystem;
}

namespace velto::core {

class DiagnosticFiles {
public:
    DiagnosticFiles() = delete;

    // The event file in the logs folder.
    static constexpr const char* kEventFileName = "diagnostic-events.jsonl";
    // How long events are kept, and how many at most.
    static constexpr std::chrono::seconds kRetention{1'209'600};
    static constexpr std::size_t kMaximumEvents = 200;
    // A file beyond this size is not one the log wrote.
    static constexpr std::size_t kMaximumFileBytes = 4 * 1024 * 1024;

    struct Contents {
        std::vector<DiagnosticEvent> events;
        // Lines that did not decode and were left out (a file too large to be ours counts
        // as one), and the error code of the first of them.
        std::size_t skipped = 0;
        std::optional<std::string> firstFailure;
    };

    // The events of the file: lines split at line feeds (empty ones left out), each decoded
    // as one event; those dated at or after `now` less the retention, the newest
    // kMaximumEvents of them, in file order. A missing file holds no events. A line that
    // does not decode is left out and counted, so one damaged line never hides the others;
    // any other read failure is thrown.
    static Contents read(storage::FileSystem& fs, const std::filesystem::path& file,
                         DiagnosticEvent::Time now);
    // The events alone.
    static std::vector<DiagnosticEvent> events(storage::FileSystem& fs,
                                               const std::filesystem::path& file,
                                               DiagnosticEvent::Time now);

    // Keeps the events dated at or after `now` less the retention (later ones too), then the
    // newest kMaximumEvents, in order.
    static void bound(std::vector<DiagnosticEvent>& events, DiagnosticEvent::Time now);

    // Whether the failure is the file system's no-such-file error: the file domain's code
    // 260 (reading) or 4. A bare POSIX ENOENT (std::system_error) is not.
    static bool missing(const std::exception& error);
    static bool missing(const std::exception_ptr& error);
};

}  // namespace velto::core

#pragma once

// The saved main-window frame of the window shell reserved for test instances, kept in one
// small JSON file ({"value":"<frame>"}) that the store's creator names.
//
// Operations on one store run one at a time; each reads or writes the whole file through the
// file system the store is given. Every failure reaches the caller unchanged; a damaged file
// stays untouched until the next save replaces it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class TestInstancePreferences {
public:
    // A window frame in the window system's saved-frame text form: eight numbers separated
    // by white space (the window's x, y, width, height, then those of its screen's visible
    // area), kept exactly as given.
    class Frame {
    public:
        // Fails with base::FileError (corrupt data) unless the text holds exactly eight
        // finite numbers with positive widths and heights.
        explicit Frame(std::string value);

        const std::string& value() const { return value_; }

        friend bool operator==(const Frame&, const Frame&) = default;

    private:
        std::string value_;
    };

    // No file access.
    TestInstancePreferences(std::shared_ptr<storage::FileSystem> fileSystem,
                            std::filesystem::path url);

    const std::filesystem::path& url() const { return url_; }

    // The saved frame, or none when the file does not exist. Fails when a symbolic link lies
    // on the path (JournalError::unsafePath), the file cannot be read, or it holds no valid
    // frame (base::FileError, corrupt data).
    std::optional<Frame> load();
    // Writes the frame (compact JSON) by an atomic whole-file replace, creating missing
    // folders first; nothing is synced.
    void save(const Frame& frame);

private:
    const std::shared_ptr<storage::FileSystem> fileSystem_;
    const std::filesystem::path url_;
    std::mutex operation_;
};

}  // namespace velto::core

#pragma once

// The internal data package's format gate: data written by a newer Velto, or a damaged file.
// Still to come: the format gate itself.

#include <cstdint>
#include <filesystem>
#include <string>

#include "VeltoBase/Error.hpp"

namespace velto::core {

class PackageFormatError : public base::Error {
public:
    enum class Kind { requiresNewerApp, damagedFile };

    static PackageFormatError requiresNewerApp(std::filesystem::path package, std::string field,
                                               std::int64_t actual, std::int64_t supported);
    static PackageFormatError damagedFile(std::filesystem::path url);

    Kind kind() const { return kind_; }
    // The package of requiresNewerApp, the file of damagedFile.
    const std::filesystem::path& url() const { return url_; }
    const std::string& field() const { return field_; }
    std::int64_t actual() const { return actual_; }
    std::int64_t supported() const { return supported_; }

    // requiresNewerApp names the place, the field and both versions; damagedFile has no
    // text of its own.
    std::string userMessage() const override;

    friend bool operator==(const PackageFormatError& a, const PackageFormatError& b) {
        return a.kind_ == b.kind_ && a.url_ == b.url_ && a.field_ == b.field_ &&
               a.actual_ == b.actual_ && a.supported_ == b.supported_;
    }

private:
    PackageFormatError(Kind kind, std::filesystem::path url, std::string field, std::int64_t actual,
                       std::int64_t supported);

    Kind kind_;
    std::filesystem::path url_;
    std::string field_;
    std::int64_t actual_ = 0;
    std::int64_t supported_ = 0;
};

}  // namespace velto::core

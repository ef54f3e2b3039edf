#pragma once

// Why the internal data package may not be opened: it was written for a newer Velto (a
// newer schema, migration marker or writer generation, or a database of a newer schema), or
// its format marker is damaged. Nothing is written when either is raised, and a damaged
// file is left exactly as it was found.

#include <cstdint>
#include <filesystem>
#include <string>

#include "VeltoBase/Error.hpp"

namespace velto::core {

class PackageFormatError : public base::Error {
public:
    // Cases in their declaration order.
    enum class Kind { requiresNewerApp, damagedFile };

    // `field` names what is too new ("schema", "minimumWriter", "migration.version",
    // "changelog.schema"); `actual` is its value, `supported` what this Velto handles.
    static PackageFormatError requiresNewerApp(std::filesystem::path package, std::string field,
                                               std::int64_t actual, std::int64_t supported);
    static PackageFormatError damagedFile(std::filesystem::path url);

    Kind kind() const { return kind_; }
    // The package of requiresNewerApp, the file of damagedFile.
    const std::filesystem::path& url() const { return url_; }
    // The field, the value found and the value supported of requiresNewerApp; empty and 0
    // for damagedFile.
    const std::string& field() const { return field_; }
    std::int64_t actual() const { return actual_; }
    std::int64_t supported() const { return supported_; }

    // requiresNewerApp names the package, the field and both numbers; damagedFile names the
    // file and says that it was kept.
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

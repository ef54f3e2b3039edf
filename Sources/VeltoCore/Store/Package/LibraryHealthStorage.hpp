#pragma once

// One library's diagnostics folder ("diagnostics" in its storage folder of the internal
// package): its health reports, the summary of the latest one, and the other JSON files the
// journal's maintenance keeps there.
//
// Files: "health-YYYY-MM-DD.json" (one report per UTC day, the 30 newest kept),
// "summary.json" (the summary of the latest saved report, naming its report file). Every
// file is written atomically, 0600 when new, synced with a barrier; nothing is read, written
// or removed through a symbolic link. Errors are the core's: a link or storage failure as
// the journal or editor error for that path, a file that does not decode as DecodingError.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoCore/Store/Package/LibraryHealthReport.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class LibraryHealthStorage {
public:
    static constexpr std::string_view summaryName = "summary.json";
    static constexpr std::string_view residualsName = "residuals.json";
    static constexpr std::size_t keptReports = 30;

    LibraryHealthStorage(std::filesystem::path directory, storage::StorageEnvironment environment);

    const std::filesystem::path& directory() const { return directory_; }
    const storage::StorageEnvironment& environment() const { return environment_; }

    // Writes `value` (anything with `encode(JsonWriter&)`, or a list of such) as the file
    // `name` in the folder, creating the folder when needed.
    template <class T>
    void write(const T& value, std::string_view name) const {
        writeText(encoded(value), name);
    }

    // Writes the report under its summary's `reportFile`, then "summary.json", then removes
    // the report files beyond the 30 newest days and syncs the folder. The report just
    // written is never removed, even when a clock set back makes it the oldest.
    void save(const LibraryHealthReport& report) const;

    // The report "summary.json" names, or nothing when there is no summary. A summary that
    // names any file but the one of its own day is JournalError::invalidRecord.
    std::optional<LibraryHealthReport> latest() const;

private:
    static base::JsonWriter makeWriter();

    template <class T>
    static std::string encoded(const T& value) {
        base::JsonWriter writer = makeWriter();
        value.encode(writer);
        return writer.take();
    }
    template <class T>
    static std::string encoded(const std::vector<T>& values) {
        base::JsonWriter writer = makeWriter();
        PlanJson::writeList(writer, values);
        return writer.take();
    }

    void writeText(const std::string& text, std::string_view name) const;
    void prune(const std::string& spared) const;
    std::string readFile(const std::filesystem::path& url) const;

    std::filesystem::path directory_;
    storage::StorageEnvironment environment_;
};

}  // namespace velto::core

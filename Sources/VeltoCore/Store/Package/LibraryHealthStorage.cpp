#include "VeltoCore/Store/Package/LibraryHealthStorage.hpp"

#include <algorithm>
#include <cerrno>

#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/JsonFile.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;

namespace {

// Health files are small; anything this large is not one of ours.
constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

bool isReportName(std::string_view name) {
    constexpr std::string_view prefix = "health-";
    constexpr std::string_view extension = ".json";
    // The extension is what follows the last dot: "health-x.json.tmp" is a "tmp" file.
    return name.size() >= prefix.size() + extension.size() && name.starts_with(prefix) &&
           name.ends_with(extension);
}

}  // namespace

LibraryHealthStorage::LibraryHealthStorage(fs::path directory,
                                           storage::StorageEnvironment environment)
    : directory_(std::move(directory)), environment_(std::move(environment)) {}

base::JsonWriter LibraryHealthStorage::makeWriter() {
    return base::JsonWriter(
        base::JsonWriteOptions{.pretty = true, .sortedKeys = true, .escapeSlashes = false});
}

void LibraryHealthStorage::writeText(const std::string& text, std::string_view name) const {
    const fs::path target = directory_ / fs::path(std::string(name));
    storage::FileSystem& files = *environment_.fileSystem;
    StorageFiles::requireNoSymlinks(files, target);
    try {
        storage::Writability::check(files, target);
        storage::Directories(environment_).create(directory_);
        storage::AtomicFile(environment_)
            .write(text, target, storage::Durability::barrier,
                   storage::CreationMode::privateFile());
    } catch (const storage::StorageError& error) {
        throwCoreError(error, target);
    }
}

void LibraryHealthStorage::save(const LibraryHealthReport& report) const {
    write(report, report.summary.reportFile);
    write(report.summary, summaryName);
    prune(report.summary.reportFile);
}

void LibraryHealthStorage::prune(const std::string& spared) const {
    storage::FileSystem& files = *environment_.fileSystem;
    std::vector<std::string> reports;
    for (const JournalItem::Child& child : JournalItem::at(directory_, files).children()) {
        if (isReportName(child.name)) reports.push_back(child.name);
    }
    // Names carry the day, so the newest days come first.
    std::sort(reports.begin(), reports.end(), std::greater<>());
    for (std::size_t i = keptReports; i < reports.size(); ++i) {
        // A clock set back can date the new report before every kept one; the summary just
        // written names it, so it stays.
        if (reports[i] == spared) continue;
        const fs::path url = directory_ / reports[i];
        StorageFiles::requireNoSymlinks(files, url);
        storage::AtomicFile(environment_).remove(url, storage::Durability::visible);
    }
    StorageFiles(environment_).syncDirectory(directory_);
}

std::string LibraryHealthStorage::readFile(const fs::path& url) const {
    return storage::JsonFile::readText(*environment_.fileSystem, url, kMaxFileBytes);
}

std::optional<LibraryHealthReport> LibraryHealthStorage::latest() const {
    storage::FileSystem& files = *environment_.fileSystem;
    const fs::path summaryUrl = directory_ / summaryName;
    StorageFiles::requireNoSymlinks(files, summaryUrl);
    if (!storage::FileIdentity::exists(files, summaryUrl)) return std::nullopt;
    const auto summary = PlanJson::decode<LibraryHealthReport::Summary>(readFile(summaryUrl));
    // The summary can only ever lead to the report of its own day, never to another file.
    const std::string expected = LibraryHealthReport::reportFileName(summary.checkedAt);
    if (summary.reportFile != expected) {
        throw JournalError::invalidRecord("summary.json names " + summary.reportFile + ", not " +
                                          expected);
    }
    const fs::path reportUrl = directory_ / expected;
    StorageFiles::requireNoSymlinks(files, reportUrl);
    return PlanJson::decode<LibraryHealthReport>(readFile(reportUrl));
}

}  // namespace velto::core

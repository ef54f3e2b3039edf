#pragma once

// The one owner of `settings.json` at run time.
//
// Every `load()` and `update()` reads the file again: the store keeps no copy of the record.
// Operations on one store run strictly one after another (first come, first served), so an
// update's read and write see no other operation in between and concurrent updates all
// land. Writes and the moving aside of a damaged file are admitted through the library
// gate under named entries; they never wait for it, and while it is closed they are refused
// with the gate's own error.
//
// A damaged file is never lost: it is renamed beside itself to
// "settings.json.broken-<UTC time>-<UUID>" before anything replaces it. When it cannot be
// moved aside (the gate is closed, the rename fails) it stays in place, and so does a file
// that exists but cannot be read: a save then fails rather than replace a file whose
// content nobody has seen.
//
// `lastError` is the outcome of the last read or write: none after a success, the failure
// otherwise, `corrupt` (with the preserved copy) after `load()` moved a damaged file aside.
//
// The file is replaced as a whole: the new text goes to a staging file beside it, which is
// flushed to disk and renamed over the target; the folder itself is not synced.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoBase/Concurrency/AsyncStream.hpp"
#include "VeltoBase/Concurrency/FifoMutex.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Settings/Settings.hpp"
#include "VeltoCore/Settings/SettingsStoreError.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"

namespace velto::core {

class SettingsStore {
public:
    using Changes = base::AsyncStream<Settings>::Subscription;
    using Mutation = std::function<void(Settings&)>;

    // The environment variable that names the settings file.
    static constexpr std::string_view kLocationVariable = "VELTO_SETTINGS";
    static constexpr std::string_view kFileName = "settings.json";
    // The gate labels of the store's entries.
    static constexpr std::string_view kSaveLabel = "保存设置";
    static constexpr std::string_view kUpdateLabel = "更新设置";
    static constexpr std::string_view kQuarantineLabel = "隔离损坏设置";

    // A store over `url` (none: "settings.json" in the support folder, resolved on every
    // access) admitted through `gate`. No file access. `environment` carries the file
    // system, syncs and clock of every access, the support folder's too (tests inject faults
    // there).
    SettingsStore(std::optional<std::filesystem::path> url, std::shared_ptr<LibraryGate> gate,
                  storage::StorageEnvironment environment);
    // Finishes every `changes()` stream.
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // The settings file for a value of VELTO_SETTINGS: none when unset or empty; a leading
    // "~" or "~user" expanded to that home folder; a relative path taken from the current
    // folder. Pure apart from the user database lookup of "~user".
    static std::optional<std::filesystem::path> location(std::optional<std::string_view> value,
                                                         const std::filesystem::path& home);
    // The same for this process's VELTO_SETTINGS and home folder.
    static std::optional<std::filesystem::path> locationFromEnvironment();

    const std::optional<std::filesystem::path>& url() const { return url_; }
    const std::shared_ptr<LibraryGate>& gate() const { return gate_; }

    std::optional<SettingsStoreError> lastError() const;

    // The current record; the defaults when the file is missing, damaged or unreadable
    // (then `lastError()` says why). Never fails. Takes no gate entry of its own; only the
    // moving aside of a damaged file enters the gate.
    Settings load();
    // Writes `settings` as the whole file. Fails with the gate's refusal (nothing else
    // happens), base::CancellationError when the running task was cancelled, or
    // SettingsStoreError.
    void save(const Settings& settings);
    // Applies `mutation` to the file's current content, writes the result (also when
    // nothing changed) and returns it. The mutation runs inside the store's serial section:
    // it must not call the store. Fails as `save`.
    Settings update(const Mutation& mutation);
    // Every record the store writes from now on, in write order, with an unbounded buffer.
    // Dropping the subscription unsubscribes; destroying the store ends it.
    Changes changes();
    // Subscribers currently listening (for diagnostics and tests).
    std::size_t subscriberCount() const { return changes_.subscriberCount(); }

    // The settings file: `url`, or "settings.json" in the support folder, which is created
    // when missing (its failure passes through as LibraryError).
    std::filesystem::path destination() const;

private:
    // Both run inside the serial section.
    Settings read();
    void write(const Settings& settings);

    // The file's bytes; none when it does not exist. base::FileError otherwise.
    std::optional<std::string> readBytes(const std::filesystem::path& url) const;
    // Moves a damaged file aside under the gate; returns the preserved copy.
    // SettingsStoreError::quarantine when it stays in place.
    std::filesystem::path moveAside(const std::filesystem::path& url);
    // Makes sure that replacing the file loses nothing: a damaged file is moved aside, an
    // unreadable one refuses the write.
    void protectExisting(const std::filesystem::path& url);
    void replace(const std::filesystem::path& url, const std::string& text) const;

    void setLastError(std::optional<SettingsStoreError> error);

    const std::optional<std::filesystem::path> url_;
    const std::shared_ptr<LibraryGate> gate_;
    const storage::StorageEnvironment environment_;

    // The store's serial section: one operation at a time, in arrival order.
    base::FifoMutex operations_;
    mutable std::mutex stateMutex_;
    std::optional<SettingsStoreError> lastError_;
    base::AsyncStream<Settings> changes_;
};

}  // namespace velto::core

#include "VeltoCore/Identity/IdentityMigration.hpp"

#include "VeltoCore/Identity/IdentityPreferences.hpp"
#include "VeltoCore/Identity/IdentityTombstone.hpp"

#include <algorithm>
#include <cerrno>

#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/JournalItem.hpp"
#include "VeltoCore/Journal/JournalTestHooks.hpp"
#include "VeltoCore/Library/LibraryPaths.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoCore/Settings/Settings.hpp"
#include "VeltoCore/Store/Package/PackageFormatGate.hpp"
#include "VeltoCore/Store/Package/PackageWriterLocks.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/DirectorySync.hpp"
#include "VeltoStorage/Files/FileLock.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Files/SystemRecycler.hpp"
#include "VeltoStorage/Paths/PathAlias.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace fs = std::filesystem;
using storage::StorageError;

namespace {

const base::Logger& logger() {
    static const base::Logger instance("IdentityMigration");
    return instance;
}

fs::path standardized(const fs::path& path) {
    return fs::path(storage::PathAlias::standardized(path.native()));
}

// The plan and the marker are a few kilobytes; the plan's inline bodies stay below the
// side-file threshold, but a plan written by an earlier build may carry whole databases.
constexpr std::size_t kMaxPlanBytes = std::size_t{1} << 32;
constexpr std::size_t kMaxMarkerBytes = std::size_t{1} << 16;
constexpr std::size_t kMaxSettingsBytes = std::size_t{64} << 20;

constexpr std::string_view kNotice = "Velto 已更新，资料和会话已保留。请在头像面板重新登录一次。";
constexpr std::string_view kProvidersNotice =
    "外接 API 的配置已保留，请逐个编辑接口并重新填写 API Key。";

std::string readFile(storage::FileSystem& fileSystem, const fs::path& file, std::size_t limit) {
    JournalTestHooks::consultReading(file);
    try {
        return storage::readAll(fileSystem, file, limit);
    } catch (const StorageError& error) {
        throwCoreError(error, file);
    }
}

bool isHex64(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A tree cache of the library index directly in the release folder: "index-", at least one
// character, ".json", and nothing that leads elsewhere.
bool isCacheName(std::string_view name) {
    return name.starts_with("index-") && name.ends_with(".json") &&
           name.size() > std::string_view("index-.json").size() &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A folder's location as the plan keeps it: its file URL ending with "/".
void writeFolder(base::JsonWriter& writer, const fs::path& folder) {
    writer.string(base::FileUrl::string(folder, true));
}

fs::path readFolder(const PlanJsonValue& value) {
    const std::optional<fs::path> path = base::FileUrl::path(value.string());
    if (!path) value.fail(DecodingError::Kind::dataCorrupted, "not a file URL");
    return standardized(*path);
}

void encodeEdit(base::JsonWriter& writer, const IdentityMigration::StoredEdit& stored) {
    if (!stored.aside) {
        stored.edit.encode(writer);
        return;
    }
    const IdentityRelocation::Edit& edit = stored.edit;
    writer.beginObject();
    writer.key("relative");
    writer.string(edit.relative);
    writer.key("before");
    writer.string(edit.before);
    // An object where the Base64 text would be: a reader that does not know side files
    // fails on it rather than writing an empty file.
    writer.key("data");
    writer.beginObject();
    writer.key("sha256");
    writer.string(stored.after);
    writer.key("size");
    writer.number(stored.size);
    writer.endObject();
    writer.key("permissions");
    writer.number(edit.permissions);
    if (edit.remove) {
        writer.key("remove");
        writer.boolean(*edit.remove);
    }
    writer.endObject();
}

IdentityMigration::StoredEdit decodeEdit(const PlanJsonValue& value) {
    IdentityMigration::StoredEdit stored;
    const PlanJsonValue data = value.required("data");
    if (!data.node().isObject()) {
        stored.edit = IdentityRelocation::Edit::decode(value);
        stored.after = storage::ContentHash::sha256(stored.edit.data);
        stored.size = stored.edit.data.size();
        return stored;
    }
    IdentityRelocation::Edit& edit = stored.edit;
    edit.relative = value.required("relative").string();
    edit.before = value.required("before").string();
    edit.permissions = value.required("permissions").uint16();
    if (auto remove = value.optional("remove")) edit.remove = remove->boolean();
    const PlanJsonValue hash = data.required("sha256");
    stored.after = hash.string();
    // The hash names the side file: nothing but a digest may reach the path.
    if (!isHex64(stored.after)) hash.fail(DecodingError::Kind::dataCorrupted, "not a digest");
    stored.size = data.required("size").uint64();
    stored.aside = true;
    return stored;
}

template <class T>
auto decodeRecord(std::string_view text, std::string_view what) {
    try {
        const base::JsonNode node = PlanJson::parse(text);
        return T::fromValue(PlanJsonValue(node));
    } catch (const DecodingError& error) {
        throw JournalError::invalidRecord(std::string(what) + ": " + error.what());
    }
}

}  // namespace

// MARK: - Errors

IdentityMigrationError::IdentityMigrationError(Kind kind, fs::path url)
    : base::Error(""), kind_(kind), url_(std::move(url)) {
    setDescription(userMessage());
}

IdentityMigrationError IdentityMigrationError::destinationOccupied(fs::path support) {
    return IdentityMigrationError(Kind::destinationOccupied, std::move(support));
}

IdentityMigrationError IdentityMigrationError::legacyRunning() {
    return IdentityMigrationError(Kind::legacyRunning, {});
}

std::string IdentityMigrationError::userMessage() const {
    switch (kind_) {
        case Kind::destinationOccupied:
            return "新的支持目录已有非缓存内容，已停止迁移，没有合并或覆盖：" + url_.native();
        case Kind::legacyRunning:
            return "旧版 Velto Test 还开着，资料还没有搬到 Velto。请先退出 Velto Test，再重新打开 "
                   "Velto。";
    }
    return {};
}

std::string_view IdentityMigrationError::caseName() const noexcept {
    return kind_ == Kind::destinationOccupied ? "destinationOccupied" : "legacyRunning";
}

// MARK: - Files

std::string IdentityMigration::Plan::json() const {
    base::JsonWriter writer(base::JsonWriteOptions{.escapeSlashes = true});
    writer.beginObject();
    writer.key("version");
    writer.number(version);
    writer.key("source");
    writeFolder(writer, source);
    writer.key("destination");
    writeFolder(writer, destination);
    writer.key("edits");
    writer.beginArray();
    for (const StoredEdit& edit : edits)
        encodeEdit(writer, edit);
    writer.endArray();
    writer.key("caches");
    writer.beginArray();
    for (const std::string& name : caches)
        writer.string(name);
    writer.endArray();
    writer.key("preferences");
    writer.beginObject();
    for (const auto& [key, value] : preferences) {
        writer.key(key);
        writer.string(value);
    }
    writer.endObject();
    writer.key("providers");
    writer.boolean(providers);
    writer.endObject();
    return writer.take();
}

namespace {
struct PlanReader {
    static IdentityMigration::Plan fromValue(const PlanJsonValue& value) {
        IdentityMigration::Plan plan;
        plan.version = value.required("version").int64();
        plan.source = readFolder(value.required("source"));
        plan.destination = readFolder(value.required("destination"));
        plan.edits = value.required("edits").list(decodeEdit);
        // The plan's caches go to the trash by name: a name that is no cache's would reach
        // whatever it names.
        plan.caches = value.required("caches").list([](const PlanJsonValue& name) {
            std::string text = name.string();
            if (!isCacheName(text)) name.fail(DecodingError::Kind::dataCorrupted, "not a cache");
            return text;
        });
        const PlanJsonValue preferences = value.required("preferences");
        for (const base::JsonMember& member : preferences.object()) {
            const PlanJsonValue entry(member.value, preferences, member.key);
            plan.preferences.emplace(member.key, entry.string());
        }
        plan.providers = value.required("providers").boolean();
        return plan;
    }
};
struct MarkerReader {
    static IdentityMigration::Marker fromValue(const PlanJsonValue& value) {
        IdentityMigration::Marker marker;
        marker.version = value.required("version").int64();
        marker.noticePending = value.required("noticePending").boolean();
        marker.providers = value.required("providers").boolean();
        return marker;
    }
};
}  // namespace

IdentityMigration::Plan IdentityMigration::Plan::decode(std::string_view text) {
    return decodeRecord<PlanReader>(text, "identity migration plan");
}

std::string IdentityMigration::Marker::json() const {
    base::JsonWriter writer;
    writer.beginObject();
    writer.key("version");
    writer.number(version);
    writer.key("noticePending");
    writer.boolean(noticePending);
    writer.key("providers");
    writer.boolean(providers);
    writer.endObject();
    return writer.take();
}

IdentityMigration::Marker IdentityMigration::Marker::decode(std::string_view text) {
    return decodeRecord<MarkerReader>(text, "identity migration marker");
}

// MARK: - Instance

IdentityMigration& IdentityMigration::shared(std::shared_ptr<storage::FileSystem> fileSystem) {
    static IdentityMigration migration = [&] {
        const storage::StorageEnvironment environment =
            LegacyStorageEnvironment::with(std::move(fileSystem));
        Carryover carryover{
            .read =
                [environment](const base::Environment& variables) {
                    return IdentityPreferences::read(variables, environment);
                },
            .apply = &IdentityPreferences::apply,
            .leave = &IdentityTombstone::leave,
        };
        return IdentityMigration(LibraryPaths::supportDirectory(), 1, environment, Recycle{},
                                 Checkpoint{}, std::move(carryover));
    }();
    return migration;
}

IdentityMigration::IdentityMigration(const fs::path& support, std::int64_t writerGeneration,
                                     storage::StorageEnvironment storageEnvironment,
                                     Recycle recycle, Checkpoint checkpoint, Carryover carryover)
    : writerGeneration_(writerGeneration),
      storageEnvironment_(std::move(storageEnvironment)),
      support_(standardized(support)),
      legacy_(standardized(support_.parent_path() / legacyFolderName)),
      recycle_(std::move(recycle)),
      checkpoint_(std::move(checkpoint)),
      carryover_(std::move(carryover)) {
    if (!recycle_) {
        recycle_ = [environment = storageEnvironment_](const fs::path& item) {
            storage::SystemRecycler(environment).recycle(item);
        };
    }
}

std::optional<fs::path> IdentityMigration::instanceLockFile(std::string_view bundleID,
                                                            const base::Environment& environment) {
    const auto runtime = environment.nonEmpty("XDG_RUNTIME_DIR");
    if (!runtime || !runtime->starts_with('/')) return std::nullopt;
    return standardized(fs::path(*runtime) / (std::string(bundleID) + ".instance.lock"));
}

bool IdentityMigration::editionRunning(std::string_view bundleID,
                                       const base::Environment& environment,
                                       std::shared_ptr<storage::FileSystem> fileSystem) {
    if (environment.value(LibraryPaths::kSupportRootVariable)) return false;
    const std::optional<fs::path> file = instanceLockFile(bundleID, environment);
    if (!file) return false;
    try {
        // A shared lock makes no file where none is: an edition that never ran left none.
        const auto probe = storage::SharedLock::acquire(*file, std::move(fileSystem));
        if (probe) probe->release();
        return false;
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::lockBusy) return true;
        throwCoreError(error, *file);
    }
}

std::shared_ptr<storage::ExclusiveLock> IdentityMigration::holdInstanceLock(
    std::string_view bundleID, const base::Environment& environment,
    std::shared_ptr<storage::FileSystem> fileSystem) {
    const std::optional<fs::path> file = instanceLockFile(bundleID, environment);
    if (!file) return nullptr;
    try {
        return storage::ExclusiveLock::acquire(*file, std::move(fileSystem));
    } catch (const StorageError& error) {
        throwCoreError(error, *file);
    }
}

// MARK: - Steps

void IdentityMigration::step(const std::string& name, const std::function<void()>& body) {
    if (checkpoint_) checkpoint_("before:" + name);
    body();
    if (checkpoint_) checkpoint_("after:" + name);
}

void IdentityMigration::writeFile(std::string_view bytes, const fs::path& file) {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    StorageFiles::requireNoSymlinks(fileSystem, file);
    try {
        storage::Writability::check(fileSystem, file);
        storage::Directories(storageEnvironment_).create(file.parent_path());
        storage::AtomicFile(storageEnvironment_)
            .write(bytes, file, storage::Durability::full, storage::CreationMode::privateFile(),
                   storage::Staging::unique());
    } catch (const StorageError& error) {
        throwCoreError(error, file);
    }
}

std::optional<fs::path> IdentityMigration::checkedOverride(const base::Environment& environment) {
    const std::optional<fs::path> store = LibraryPaths::storeOverride(environment);
    if (!store) return std::nullopt;
    const fs::path package = store->parent_path();
    PackageFormatGate::checkedFormat(*storageEnvironment_.fileSystem, package, writerGeneration_);
    return package;
}

std::optional<fs::path> IdentityMigration::migrationRoot() {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    const fs::path package(LibraryPaths::kInternalDataPackageName);
    PackageFormatGate::checkedFormat(fileSystem, support_ / package, writerGeneration_);

    const fs::path marker = support_ / markerFileName;
    if (PackageFormatGate::isPresent(fileSystem, marker)) {
        const Marker record = Marker::decode(readFile(fileSystem, marker, kMaxMarkerBytes));
        if (record.version != 1) throw JournalError::invalidRecord("identity migration marker");
        return std::nullopt;
    }
    if (support_ == legacy_) throw JournalError::conflict(support_);
    if (PackageFormatGate::isPresent(fileSystem, support_ / planFileName)) return support_;
    if (PackageFormatGate::isPresent(fileSystem, legacy_)) {
        PackageFormatGate::checkedFormat(fileSystem, legacy_ / package, writerGeneration_);
        return legacy_;
    }
    return std::nullopt;
}

void IdentityMigration::dropAsideOnceComplete() {
    if (PackageFormatGate::isPresent(*storageEnvironment_.fileSystem, support_ / markerFileName))
        dropAside(support_);
}

void IdentityMigration::checkPackages(const fs::path& source,
                                      const std::optional<fs::path>& override) {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    const fs::path package(LibraryPaths::kInternalDataPackageName);
    PackageFormatGate::checkedFormat(fileSystem, support_ / package, writerGeneration_);
    if (source != support_)
        PackageFormatGate::checkedFormat(fileSystem, source / package, writerGeneration_);
    if (override) PackageFormatGate::checkedFormat(fileSystem, *override, writerGeneration_);
}

std::vector<std::string> IdentityMigration::destinationCaches() {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    if (!PackageFormatGate::isPresent(fileSystem, support_)) return {};
    std::vector<std::string> names;
    for (const JournalItem::Child& child : JournalItem::at(support_, fileSystem).children()) {
        const fs::path entry = support_ / child.name;
        JournalTestHooks::consultReading(entry);
        StorageFiles::requireNoSymlinks(fileSystem, entry);
        const std::string_view name = child.name;
        if (!name.starts_with("index-") || !name.ends_with(".json") ||
            name.size() <= std::string_view("index-.json").size()) {
            throw IdentityMigrationError::destinationOccupied(support_);
        }
        if (!StorageFiles::attributes(fileSystem, entry).isRegular())
            throw IdentityMigrationError::destinationOccupied(support_);
        names.push_back(child.name);
    }
    std::ranges::sort(names);
    return names;
}

IdentityRelocation::Edit IdentityMigration::body(const StoredEdit& stored, const fs::path& root) {
    if (!stored.aside) return stored.edit;
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    const fs::path file = root / asideFolderName / stored.after;
    IdentityRelocation::Edit edit = stored.edit;
    try {
        JournalTestHooks::consultReading(file);
        edit.data = storage::readAll(fileSystem, file, stored.size);
    } catch (const StorageError& error) {
        // Side files go only once the marker is there: one missing before is damage.
        if (error.kind() == StorageError::Kind::io && error.errorNumber() == ENOENT)
            throw JournalError::invalidRecord("identity migration side file missing");
        throwCoreError(error, file);
    }
    if (edit.data.size() != stored.size || storage::ContentHash::sha256(edit.data) != stored.after)
        throw JournalError::invalidRecord("identity migration side file damaged");
    return edit;
}

void IdentityMigration::dropAside(const fs::path& folder) {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    const fs::path aside = folder / asideFolderName;
    try {
        if (!PackageFormatGate::isPresent(fileSystem, aside)) return;
        const storage::AtomicFile files(storageEnvironment_);
        for (const JournalItem::Child& child : JournalItem::at(aside, fileSystem).children()) {
            try {
                files.remove(aside / child.name, storage::Durability::visible);
            } catch (const StorageError& error) {
                throwCoreError(error, aside / child.name);
            }
        }
        try {
            storage::Directories(storageEnvironment_).removeEmpty(aside);
        } catch (const StorageError& error) {
            throwCoreError(error, aside);
        }
    } catch (const std::exception& error) {
        // The move is complete; the copies beside its plan are only space, tried again on
        // the next start.
        logger().error("迁移的旁存文件没有删掉：{}", error.what());
    }
}

std::optional<IdentityMigration::Plan> IdentityMigration::readPlan(const fs::path& root) {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    const fs::path planFile = root / planFileName;
    StorageFiles::requireNoSymlinks(fileSystem, planFile);
    if (!PackageFormatGate::isPresent(fileSystem, planFile)) return std::nullopt;
    Plan plan = Plan::decode(readFile(fileSystem, planFile, kMaxPlanBytes));
    if (plan.version != 1 || plan.source != legacy_ || plan.destination != support_)
        throw JournalError::invalidRecord("identity migration plan for other folders");
    return plan;
}

void IdentityMigration::requireKnownCaches(const std::vector<std::string>& found,
                                           const Plan& plan) {
    for (const std::string& name : found) {
        if (std::ranges::find(plan.caches, name) == plan.caches.end())
            throw JournalError::conflict(support_);
    }
}

IdentityMigration::Plan IdentityMigration::readOrMakePlan(const fs::path& root,
                                                          const base::Environment& environment) {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    if (std::optional<Plan> existing = readPlan(root)) return std::move(*existing);

    const fs::path planFile = root / planFileName;
    Plan plan;
    plan.source = legacy_;
    plan.destination = support_;
    plan.caches = destinationCaches();
    for (IdentityRelocation::Edit& edit :
         IdentityRelocation::plan(legacy_, support_, storageEnvironment_)) {
        StoredEdit stored;
        stored.after = storage::ContentHash::sha256(edit.data);
        stored.size = edit.data.size();
        stored.aside = edit.data.size() > asideThreshold;
        stored.edit = std::move(edit);
        plan.edits.push_back(std::move(stored));
    }
    const fs::path settings = legacy_ / "settings.json";
    if (PackageFormatGate::isPresent(fileSystem, settings)) {
        plan.providers = !Settings::decode(readFile(fileSystem, settings, kMaxSettingsBytes))
                              .customProviders.empty();
    }
    if (carryover_.read) plan.preferences = carryover_.read(environment);

    step("plan", [&] {
        // The side files first, each synced: the plan that names them is written only once
        // they are all on disk.
        for (StoredEdit& stored : plan.edits) {
            if (!stored.aside) continue;
            writeFile(stored.edit.data, root / asideFolderName / stored.after);
            stored.edit.data.clear();
            stored.edit.data.shrink_to_fit();
        }
        writeFile(plan.json(), planFile);
    });
    return plan;
}

void IdentityMigration::verify(const Plan& plan) {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    for (const StoredEdit& stored : plan.edits) {
        const fs::path file = stored.edit.file(support_, fileSystem);
        if (stored.edit.removes()) {
            if (PackageFormatGate::isPresent(fileSystem, file)) throw JournalError::conflict(file);
            continue;
        }
        if (StorageFiles::hash(fileSystem, file) != stored.after)
            throw JournalError::conflict(file);
    }
}

void IdentityMigration::migrate(const fs::path& root, const std::optional<fs::path>& override,
                                const base::Environment& environment) {
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    const bool moved = root == support_;
    std::optional<PackageWriterLocks> writers;
    try {
        writers.emplace(std::vector<fs::path>{root, root / LibraryPaths::kInternalDataPackageName},
                        storageEnvironment_.fileSystem);
    } catch (const JournalError& error) {
        if (error.kind() == JournalError::Kind::busy) throw IdentityMigrationError::legacyRunning();
        throw;
    }
    checkPackages(root, override);
    const Plan plan = readOrMakePlan(root, environment);

    if (!moved) {
        requireKnownCaches(destinationCaches(), plan);
        for (const std::string& name : plan.caches) {
            step("cache:" + name, [&] {
                const fs::path file = support_ / name;
                JournalTestHooks::consultReading(file);
                StorageFiles::requireNoSymlinks(fileSystem, file);
                if (!PackageFormatGate::isPresent(fileSystem, file)) return;
                recycle_(file);
                StorageFiles(storageEnvironment_).syncDirectory(support_);
            });
        }
        if (PackageFormatGate::isPresent(fileSystem, support_)) {
            step("empty-destination", [&] {
                if (!JournalItem::at(support_, fileSystem).children().empty())
                    throw JournalError::conflict(support_);
                try {
                    storage::Directories(storageEnvironment_).removeEmpty(support_);
                } catch (const StorageError& error) {
                    throwCoreError(error, support_);
                }
            });
        }
        for (std::size_t index = 0; index < plan.edits.size(); ++index) {
            step("edit:" + std::to_string(index),
                 [&] { body(plan.edits[index], root).apply(legacy_, storageEnvironment_); });
        }
        step("demo", [&] {
            const fs::path demo = legacy_ / demoFileName;
            StorageFiles::requireNoSymlinks(fileSystem, demo);
            if (!PackageFormatGate::isPresent(fileSystem, demo)) return;
            recycle_(demo);
            StorageFiles(storageEnvironment_).syncDirectory(legacy_);
        });
        step("rename", [&] {
            try {
                StorageFiles(storageEnvironment_).move(legacy_, support_);
            } catch (const JournalError& error) {
                if (error.kind() == JournalError::Kind::io &&
                    (error.errorNumber() == ENOTEMPTY || error.errorNumber() == EEXIST)) {
                    throw IdentityMigrationError::destinationOccupied(support_);
                }
                throw;
            }
        });
    }

    verify(plan);
    step("preferences", [&] {
        if (carryover_.apply) carryover_.apply(plan.preferences, environment, storageEnvironment_);
    });
    step("tombstone", [&] {
        if (carryover_.leave) carryover_.leave(legacy_, support_, storageEnvironment_);
    });
    step("complete", [&] {
        writeFile(Marker{.version = 1, .noticePending = true, .providers = plan.providers}.json(),
                  support_ / markerFileName);
    });
    dropAside(support_);
}

void IdentityMigration::prepare(const base::Environment& environment, bool legacyRunning) {
    const std::lock_guard guard(mutex_);
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;

    const std::optional<fs::path> override = checkedOverride(environment);
    // The package named there is used as it is: nothing of the support folder is moved.
    if (override && !environment.value(LibraryPaths::kSupportRootVariable)) return;

    if (!migrationRoot()) {
        dropAsideOnceComplete();
        return;
    }

    const fs::path lockFile = support_.parent_path() / lockFileName;
    StorageFiles::requireNoSymlinks(fileSystem, lockFile);
    std::shared_ptr<storage::ExclusiveLock> lock;
    try {
        lock = storage::ExclusiveLock::acquire(lockFile, storageEnvironment_.fileSystem);
    } catch (const StorageError& error) {
        throwCoreError(error, lockFile);
    }
    struct Release {
        storage::ExclusiveLock& lock;
        ~Release() { lock.release(); }
    } release{*lock};

    const std::optional<fs::path> root = migrationRoot();
    if (!root) {
        dropAsideOnceComplete();
        return;
    }
    if (legacyRunning) throw IdentityMigrationError::legacyRunning();
    migrate(*root, override, environment);
}

std::optional<std::string> IdentityMigration::takeNotice() {
    const std::lock_guard guard(mutex_);
    storage::FileSystem& fileSystem = *storageEnvironment_.fileSystem;
    const fs::path file = support_ / markerFileName;
    StorageFiles::requireNoSymlinks(fileSystem, file);
    if (!PackageFormatGate::isPresent(fileSystem, file)) return std::nullopt;
    Marker marker = Marker::decode(readFile(fileSystem, file, kMaxMarkerBytes));
    if (marker.version != 1) throw JournalError::invalidRecord("identity migration marker");
    if (!marker.noticePending) return std::nullopt;
    marker.noticePending = false;
    writeFile(marker.json(), file);
    std::string notice(kNotice);
    if (marker.providers) notice += kProvidersNotice;
    return notice;
}

}  // namespace velto::core

#pragma once

// Inbox conversations, boards and a junk sweeper over a real library and package in a
// temporary folder.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Platform/FileUrl.hpp"
#include "VeltoCore/Conversation/JunkSweep.hpp"
#include "VeltoCore/Store/BubbleStorage.hpp"
#include "VeltoCore/Store/Maintenance/JunkSweeper.hpp"
#include "VeltoCoreTests/Store/Operations/StoreFixture.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/StorageEnvironment.hpp"
#include "../NoIntegrity.hpp"

namespace velto::core::sweeptest {

namespace fs = std::filesystem;
using Date = JunkSweep::Date;

// A whole second, so that ages computed from file times are exact.
inline Date wholeSecondsNow() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

inline std::string iso(Date date) {
    return base::Iso8601::format(date);
}

// Sets the modification time of an item (not following a link).
inline void setModified(const fs::path& path, Date date) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch());
    struct timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A board page carrying `json` as its payload.
inline std::string boardPage(const std::string& json) {
    return "<!doctype html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>b</title>"
           "</head>\n<body><h1>b · Velto 白板</h1>\n<script>(function(){})();</script>\n"
           "<script type=\"application/json\" id=\"velto-board\">" +
           json + "</script></body></html>";
}

// The payload of a new empty board named `name`.
inline std::string blankBoardJson(const std::string& name) {
    return R"({"board":{"nodes":[],"version":1,"view":{"x":0.0,"y":0.0,"z":1.0}},"name":")" + name +
           R"(","version":1})";
}

inline std::string entry(const std::string& event) {
    return R"({"event":)" + event + R"(,"time":"2026-01-02T03:04:05Z"})" + "\n";
}
inline const std::string kGreeting = entry(R"({"assistantText":{"_0":"你好"}})");
inline const std::string kStatus = entry(R"({"status":{"_0":"done"}})");
inline const std::string kNotice = entry(R"({"notice":{"_0":"n"}})");
inline const std::string kUser = entry(R"({"user":{"attachments":[],"text":"hi"}})");
inline const std::string kPartial =
    entry(R"({"assistantPartial":{"id":"6F0D3B9E-6E4B-4C8E-9D51-0A7F4E1C2B3D","text":"x"}})");
inline const std::string kStep = entry(R"({"step":{"id":"s","name":"n","summary":"m"}})");

struct SweepFixture : storetest::StoreFixture {
    Date now = wholeSecondsNow();
    Date old = now - std::chrono::hours(2);

    fs::path libraryInbox() const { return library / ".velto" / "inbox"; }

    JunkSweep::Keep keep() const {
        JunkSweep::Keep keep;
        keep.now = now;
        keep.sessionAge = 3600;
        keep.boardAge = 86400;
        return keep;
    }

    JunkSweeper sweeper(std::shared_ptr<storage::FileSystem> fileSystem = nullptr) const {
        const auto environment =
            storage::StorageEnvironment::system(fileSystem ? fileSystem : files);
        return JunkSweeper(BubbleStorage::open(layout, storage::AtomicFile(environment),
                                               std::make_shared<NoIntegrity>()),
                           environment, store->gate());
    }

    JunkSweep::Report sweep(const JunkSweep::Keep& with,
                            std::shared_ptr<storage::FileSystem> fileSystem = nullptr) const {
        return sweeper(std::move(fileSystem))
            .sweep(library, LibraryTree(library, {}, now, {}), with);
    }

    struct Record {
        std::string kind = "new";
        std::string title = "草稿";
        std::optional<fs::path> workingDirectory;  // the conversation's working folder
        std::string extra;                         // more members, each followed by ","
        std::optional<Date> updatedAt;
        std::optional<base::Uuid> id;
    };

    std::string recordJson(const base::Uuid& uuid, const Record& record) const {
        const fs::path folder =
            record.workingDirectory.value_or(libraryInbox() / uuid.uuidString());
        const Date updated = record.updatedAt.value_or(old);
        return "{" + record.extra + R"("createdAt":")" + iso(updated) + R"(","id":")" +
               record.id.value_or(uuid).uuidString() + R"(","kind":")" + record.kind +
               R"(","status":"done","title":")" + record.title + R"(","updatedAt":")" +
               iso(updated) + R"(","workingDirectory":")" + base::FileUrl::string(folder, true) +
               "\"}\n";
    }

    fs::path inbox(const base::Uuid& uuid) const { return layout.inbox(uuid); }
    fs::path history(const base::Uuid& uuid) const { return layout.inboxHistory(uuid); }
    fs::path working(const base::Uuid& uuid) const { return libraryInbox() / uuid.uuidString(); }

    // An inbox conversation: its internal folder (with a record and a log when given) and its
    // working folder in the library, both last modified long ago.
    base::Uuid conversation(const std::optional<Record>& record,
                            const std::optional<std::string>& log,
                            bool withWorkingFolder = true) const {
        const base::Uuid uuid = base::Uuid::random();
        fs::create_directories(history(uuid));
        if (record)
            velto::test::writeFile(history(uuid) / (uuid.uuidString() + ".json"),
                                   recordJson(uuid, *record));
        if (log) velto::test::writeFile(history(uuid) / (uuid.uuidString() + ".jsonl"), *log);
        if (withWorkingFolder) fs::create_directories(working(uuid));
        age(uuid);
        return uuid;
    }

    void age(const base::Uuid& uuid) const {
        setModified(history(uuid), old);
        setModified(inbox(uuid), old);
        if (fs::exists(working(uuid))) setModified(working(uuid), old);
    }

    // A blank board named after its file, last modified `when`.
    fs::path board(const fs::path& folder, const std::string& file, Date when) const {
        fs::create_directories(folder);
        const fs::path url = folder / file;
        velto::test::writeFile(url, boardPage(blankBoardJson(fs::path(file).stem().string())));
        setModified(url, when);
        return url;
    }
};

}  // namespace velto::core::sweeptest

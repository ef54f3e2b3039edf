#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "VeltoCoreTests/Schedule/ScheduleTestSupport.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/Iso8601.hpp"
#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Model/Bubble.hpp"
#include "VeltoCore/Model/LibraryTree.hpp"
#include "VeltoCore/Schedule/TodayItem.hpp"

namespace velto::core {

inline void PrintTo(TodayItem::State state, std::ostream* out) {
    *out << toString(state);
}

namespace todaytest {

struct BubbleSpec {
    std::string id;  // "A" or "A/x": the folder path below the library
    std::optional<std::string> trigger;
    std::optional<base::Uuid> uuid;
    std::optional<std::filesystem::path> executionDirectory;
    std::vector<Bubble> children;
    bool hidden = false;
};

// A Bubble whose folder is `library / spec.id`.
inline Bubble makeBubble(const std::filesystem::path& library, BubbleSpec spec) {
    const auto slash = spec.id.rfind('/');
    const std::string folder = slash == std::string::npos ? spec.id : spec.id.substr(slash + 1);
    std::optional<BubbleID> parent;
    int depth = 0;
    if (slash != std::string::npos) {
        parent = BubbleID(spec.id.substr(0, slash));
        for (char c : spec.id)
            depth += c == '/';
    }
    BubbleMeta meta;
    meta.trigger = spec.trigger;
    meta.hidden = spec.hidden;
    return Bubble(BubbleID(spec.id), folder, folder, library / spec.id, BubbleFormat::bubble,
                  std::move(meta), std::nullopt, std::nullopt, depth, parent,
                  std::move(spec.children), spec.hidden, spec.uuid, spec.executionDirectory);
}

inline LibraryTree makeTree(const std::filesystem::path& library, std::vector<Bubble> roots) {
    return LibraryTree(library, std::move(roots), base::Iso8601::TimePoint{}, {});
}

// A conversation record as the conversation log store writes it, plus other keys.
inline std::string record(const std::string& status, const std::string& updatedAt) {
    return R"({"id":"x","messages":[{"role":"user","text":"hi"}],"status":")" + status +
           R"(","title":"t","updatedAt":")" + updatedAt + R"("})";
}

inline base::Instant utc(const std::string& iso) {
    const auto time = base::Iso8601::parse(iso, {.allowFraction = true, .allowOffset = true});
    if (!time) throw std::logic_error("bad ISO text in test: " + iso);
    return std::chrono::floor<std::chrono::milliseconds>(*time);
}

}  // namespace todaytest
}  // namespace velto::core

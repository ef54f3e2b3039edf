#pragma once

// A library folder and an internal data package in a temporary folder, with a builder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Plan/PlanBuilder.hpp"
#include "VeltoCore/Journal/Plan/PlanFiles.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

namespace velto::core {

// The file system a program hands down to what it builds.
inline std::shared_ptr<storage::FileSystem> realFileSystem() {
    return std::make_shared<storage::RealFileSystem>();
}

// Probes over the real file system.
inline const PlanFiles& realFiles() {
    static const PlanFiles files(realFileSystem());
    return files;
}

// The builder's unchecked operations, for tests that set up a plan step by step.
struct PlanBuilderTestAccess {
    static void append(PlanBuilder& builder, PlanStep step) { builder.append(std::move(step)); }
    static StoredPath store(PlanBuilder& builder, const std::filesystem::path& url,
                            bool directory) {
        return builder.store(url, directory);
    }
};

}  // namespace velto::core

namespace velto::core::plantest {

namespace fs = std::filesystem;

struct PlanFixture {
    test::TempDir temp;
    fs::path lib = temp / "lib";
    fs::path bubbles = temp / "pkg" / "bubbles";
    fs::path package = temp / "pkg";
    base::Uuid planId = *base::Uuid::parse("11111111-2222-3333-4444-555555555555");
    base::Uuid bubbleId = *base::Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

    PlanFixture() {
        fs::create_directories(lib);
        fs::create_directories(bubbles);
    }
    PlanContext context(bool outdated = false) const {
        return PlanContext{storage::LibraryRoot::resolve(*realFileSystem(), lib),
                           StoreLayout{bubbles}, nullptr, outdated};
    }
    PlanBuilder builder(bool outdated = false, std::vector<base::Uuid> subjects = {}) const {
        return PlanBuilder(ChangeKind::create, "t", context(outdated), realFileSystem(), subjects,
                           ChangeInitiator::user, planId);
    }
    fs::path storage() const {
        return StoreLayout{bubbles}.libraryStorage(
            storage::LibraryRoot::resolve(*realFileSystem(), lib));
    }
    fs::path internal() const { return bubbles / bubbleId.lowercaseString(); }
};

inline std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The kind of the JournalError `body` throws, or nothing.
inline std::optional<JournalError> journalFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const JournalError& error) {
        return error;
    }
    return std::nullopt;
}

inline std::vector<PlanStep::Kind> kinds(const ChangePlan& plan) {
    std::vector<PlanStep::Kind> out;
    for (const auto& step : plan.steps)
        out.push_back(step.kind);
    return out;
}

}  // namespace velto::core::plantest

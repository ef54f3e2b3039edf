#pragma once

// Hooks through which tests observe the journal's path reads. The application never sets
// them. Still to come: the record journal's own reads.

#include <filesystem>
#include <functional>
#include <memory>

#include "VeltoBase/Concurrency/TaskLocal.hpp"

namespace velto::core::JournalTestHooks {

// Called with every path about to be read; may throw to fail the read.
using ReadingHook = std::function<void(const std::filesystem::path&)>;

// The running task's hook; null when none is bound.
const base::TaskLocal<std::shared_ptr<const ReadingHook>>& reading();

}  // namespace velto::core::JournalTestHooks

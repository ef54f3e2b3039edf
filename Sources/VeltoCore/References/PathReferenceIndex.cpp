#include "VeltoCore/References/PathReferenceIndex.hpp"

#include <utility>

#include "VeltoBase/Log/Log.hpp"
#include "VeltoCore/Errors/ErrorDescription.hpp"

namespace velto::core {

namespace {

const base::Logger& log() {
    static const base::Logger instance("PathReference");
    return instance;
}

}  // namespace

PathReferenceIndex::PathReferenceIndex(storage::LibraryRoot root, StoreFiles storage,
                                       storage::StorageEnvironment environment,
                                       std::shared_ptr<LibraryGate> gate)
    : root_(std::move(root)),
      storage_(std::move(storage)),
      environment_(std::move(environment)),
      gate_(std::move(gate)) {}

void PathReferenceIndex::load() {}

void PathReferenceIndex::synchronizeOrigins() {}

void PathReferenceIndex::completed(const ReferenceCompletion&) {}

void PathReferenceIndex::record(const std::exception& error) noexcept {
    try {
        lastError_ = ErrorDescription::describe(error);
        log().error("路径索引：{}", *lastError_);
    } catch (...) {
        // Out of memory while describing a failure: nothing better is left to do with it.
    }
}

}  // namespace velto::core

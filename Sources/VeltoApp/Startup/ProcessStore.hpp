#pragma once

// The process-wide Bubble store as start-up makes it: over the package's "bubbles" folder
// (VELTO_STORE, else the support folder's package), with the store code's sync policy, a new
// library gate and the integrity baselines of the package. Still to grow: the trash it hands
// to its journals; until then a change that would trash an item fails.

#include <memory>

namespace velto::core {
class BubbleStore;
}
namespace velto::storage {
class FileSystem;
}

namespace velto::app::ProcessStore {

// A store over `fileSystem`, not yet installed. Touches no file.
std::shared_ptr<core::BubbleStore> make(std::shared_ptr<storage::FileSystem> fileSystem);

}  // namespace velto::app::ProcessStore

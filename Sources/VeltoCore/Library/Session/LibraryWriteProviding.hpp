#pragma once

// What writers of a library need from a Bubble store. Still to grow: the rest of the library
// registry and session that provide it.

#include <filesystem>
#include <memory>

namespace velto::core {

class BubbleStorage;
class ChangePreparing;
class LibraryGate;

class LibraryWriteProviding {
public:
    virtual ~LibraryWriteProviding() = default;

    // The gate that admits the store's work on its libraries.
    virtual std::shared_ptr<LibraryGate> gate() const = 0;
    // The store's access to the Bubbles' internal folders.
    virtual const BubbleStorage& storage() const = 0;
    // The writer of the library that holds `folder`; may fail.
    virtual std::shared_ptr<ChangePreparing> writer(const std::filesystem::path& folder) = 0;
};

}  // namespace velto::core

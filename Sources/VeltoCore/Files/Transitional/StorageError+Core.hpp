#pragma once

// The one translation of storage failures into the errors the library core reports and
// describes to the user. Every resulting error keeps a location: the one the storage error
// carries, or `at`, the location the caller was working on.

#include <exception>
#include <filesystem>
#include <variant>

#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Store/PackageFormatError.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

using CoreError = std::variant<JournalError, EditorError, PackageFormatError>;

// Journal errors for path, conflict, lock and I/O failures; the editor's `io` with a
// no-permission file error for `notWritable`; the package-format error for a database
// written by a newer Velto (field "changelog.schema", supported version 1).
CoreError coreError(const storage::StorageError& error, const std::filesystem::path& at);
std::exception_ptr coreErrorPointer(const storage::StorageError& error,
                                    const std::filesystem::path& at);
[[noreturn]] void throwCoreError(const storage::StorageError& error,
                                 const std::filesystem::path& at);

// The editor's `io` for a failed write of the library editor: no permission, out of space
// and other write failures as file errors, anything else wrapping `coreError`.
EditorError editorWriteError(const storage::StorageError& error, const std::filesystem::path& at);

}  // namespace velto::core

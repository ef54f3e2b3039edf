#pragma once

// The JSON form of the records the library editor writes into a Bubble (pretty-printed,
// keys sorted, one line feed at the end), and the temporary folder that work which must
// not be seen half done is prepared in. Still to come: the editor's direct file operations
// (tree copy, same-item test, write check, name check, atomic write).

#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Model/BubbleMeta.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

struct EditorFiles {
    static std::vector<std::uint8_t> json(const BubbleMeta& meta);
    // Any JSON value in the same form ("/" written as "\/").
    static std::vector<std::uint8_t> json(const base::JsonNode& value);
    // Any record that writes itself in this form (the origin record).
    template <class Record>
    requires requires(const Record& record) {
        { record.prettyJson() } -> std::convertible_to<std::string>;
    }
    static std::vector<std::uint8_t> json(const Record& record) {
        const std::string text = record.prettyJson();
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }

    // Runs `body` with a new folder ".velto-<UPPER-CASE UUID>" made in `in` (which must
    // exist; reached without links, beneath a trusted root where one holds it) and returns
    // what the body returns. The folder is removed afterwards: after success a failure to
    // remove it is only logged; after a failure of the body the body's error is thrown, or
    // EditorError::rollback (the body's error, the removal's) when the folder could not be
    // removed. A failure to make the folder is thrown as base::FileError.
    template <class Body>
    static std::invoke_result_t<Body&, const std::filesystem::path&> temporary(
        const std::filesystem::path& in, Body&& body, storage::FileSystem& fs) {
        const std::filesystem::path folder = makeTemporary(in, fs);
        try {
            if constexpr (std::is_void_v<
                              std::invoke_result_t<Body&, const std::filesystem::path&>>) {
                std::invoke(body, folder);
                removeTemporaryAfterSuccess(folder, fs);
            } else {
                auto result = std::invoke(body, folder);
                removeTemporaryAfterSuccess(folder, fs);
                return result;
            }
        } catch (...) {
            removeTemporaryAfterFailure(folder, std::current_exception(), fs);
        }
    }

    // Removes a temporary folder whose work is done; a failure is logged, not thrown: the
    // work itself has succeeded.
    static void removeTemporaryAfterSuccess(const std::filesystem::path& folder,
                                            storage::FileSystem& fs);

private:
    static std::filesystem::path makeTemporary(const std::filesystem::path& in,
                                               storage::FileSystem& fs);
    [[noreturn]] static void removeTemporaryAfterFailure(const std::filesystem::path& folder,
                                                         std::exception_ptr failure,
                                                         storage::FileSystem& fs);
};

}  // namespace velto::core

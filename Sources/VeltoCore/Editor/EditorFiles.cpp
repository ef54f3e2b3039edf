#include "VeltoCore/Editor/EditorFiles.hpp"

#include <cerrno>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoBase/Log/Log.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Files/FileCopy.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"

namespace velto::core {

namespace {

const base::Logger& logger() {
    static const base::Logger instance("Editor");
    return instance;
}

}  // namespace

std::vector<std::uint8_t> EditorFiles::json(const BubbleMeta& meta) {
    const std::string text = meta.encoded();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::filesystem::path EditorFiles::makeTemporary(const std::filesystem::path& in,
                                                 storage::FileSystem& fs) {
    const std::filesystem::path folder = in / (".velto-" + base::Uuid::random().uuidString());
    const auto parent = storage::DirectoryHandle::openParent(fs, folder);
    // Without intermediate folders: a missing `in` is the caller's mistake, not something
    // to paper over here.
    const int rc = parent ? fs.mkdirat(parent->fd(), parent->name().c_str(), 0777) : parent.error();
    if (rc < 0) {
        throw base::FileError::fromErrno(-rc, base::FileOperation::write, folder.native());
    }
    return folder;
}

void EditorFiles::removeTemporaryAfterSuccess(const std::filesystem::path& folder,
                                              storage::FileSystem& fs) {
    try {
        FileCopy::removeItem(folder, fs);
    } catch (const std::exception& error) {
        logger().error("temporary folder left behind: {}", error.what());
    }
}

void EditorFiles::removeTemporaryAfterFailure(const std::filesystem::path& folder,
                                              std::exception_ptr failure, storage::FileSystem& fs) {
    try {
        FileCopy::removeItem(folder, fs);
    } catch (...) {
        throw EditorError::rollback(failure, std::current_exception());
    }
    std::rethrow_exception(failure);
}

std::vector<std::uint8_t> EditorFiles::json(const base::JsonNode& value) {
    std::string text = base::JsonWriter::write(
        value, base::JsonWriteOptions{.pretty = true, .sortedKeys = true, .escapeSlashes = true});
    text.push_back('\n');
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace velto::core

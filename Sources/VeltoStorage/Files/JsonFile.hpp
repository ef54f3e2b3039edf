#pragma once

// JSON documents and JSON-lines files read whole through a FileSystem.
//
// The file is opened as a path names it (links followed), never blocking on a FIFO, and must be
// a regular file. Failures are those of reading any file: base::FileError (a read failure, with
// the errno: EISDIR for a folder, EINVAL for another item that is no regular file), and
// base::JsonError (sizeLimit) for a file larger than the limit, before it is read when its size
// says so already.

#include <cstddef>
#include <filesystem>
#include <string>

#include "VeltoBase/Json/JsonNode.hpp"
#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::storage::JsonFile {

// The whole content of the file, at most `limit` bytes of it.
std::string readText(FileSystem& fs, const std::filesystem::path& path, std::size_t limit);

// One JSON document from the file, no larger than the reader's `maxBytes`, read by `reader`.
base::JsonNode read(FileSystem& fs, const std::filesystem::path& path, base::JsonReader& reader);

// The JSON lines of the file, no larger than `options.maxFileBytes`.
base::JsonLinesReader readLines(FileSystem& fs, const std::filesystem::path& path,
                                base::JsonReadOptions options = {});

}  // namespace velto::storage::JsonFile

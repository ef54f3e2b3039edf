#pragma once

// The one codec of the record journal's files: a change record file's bytes to and from a
// ChangeRecord (with its migration checkpoint companion merged in), the location of a content
// blob, and a content's bytes checked against its digest. Stateless; never changes, moves or
// deletes a file.
//
// A record file is compact JSON with sorted keys, "/" written as "\/", raw UTF-8, dates as
// ISO 8601 in whole seconds and bytes as padded Base64, with no line feed at the end; its
// name is the record's id in upper-case UUID text followed by ".json". Its companion lies
// beside it under the record file's name followed by ".checkpoint". A blob lies in "blobs/"
// of the journal folder under its key, the SHA-256 of its bytes in lower-case hexadecimal.
//
// How failures divide: DecodingError (the bytes are no record, or no companion) and
// JournalError::invalidRecord (a record that breaks a structural rule, a companion that does
// not fit it, a malformed blob key or content, bytes that differ from their digest) mean the
// file is unreadable. A link on a path is JournalError::unsafePath naming the link; a file
// that cannot be read is JournalError::io of it; a record written by a newer Velto is
// PackageFormatError::requiresNewerApp (field "changelog.schema", supported 2). Files are
// read through the file system handed in, never following a link.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoBase/Json/Uuid.hpp"
#include "VeltoCore/Journal/Legacy/ChangeRecord.hpp"
#include "VeltoCore/Journal/Legacy/JournalContent.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {

class LegacyRecordCodec {
public:
    // The newest record format this version reads.
    static constexpr std::int64_t newestSchema = 2;
    static constexpr std::string_view checkpointSuffix = ".checkpoint";
    static constexpr std::string_view blobFolderName = "blobs";

    // "<ID>.json", the id in upper-case UUID text.
    static std::string fileName(const base::Uuid& id);
    // The companion beside the record file at `recordURL`.
    static std::filesystem::path checkpointURL(const std::filesystem::path& recordURL);

    // The bytes of the record's file.
    static std::string encode(const ChangeRecord& record);

    // The record stored in the file at `url`, with its companion merged in when the stored
    // record takes one (`takesCheckpoint`) and one exists there, checked for structural
    // validity.
    static ChangeRecord read(const std::filesystem::path& url, storage::FileSystem& fs);

    // `read` without the disk: `bytes` of the record file at `url`, and `companion`, which
    // is asked for the companion's bytes (nothing when none exists) only when the stored
    // record takes one.
    static ChangeRecord decode(std::string_view bytes, const std::filesystem::path& url,
                               const std::function<std::optional<std::string>()>& companion);
    // Whether a companion beside the stored record is merged into it: the record says it
    // keeps one and is still `intent` or `running`. Any other companion is ignored.
    static bool takesCheckpoint(const ChangeRecord& stored);
    // JournalError::invalidRecord unless `fileName` is the record's file name (exactly),
    // the schema is 1 (or 2 with `migrationCheckpoint` true), the cursor lies from 0 to the
    // number of steps, every step's index is its position and the rollback cursor is absent
    // or from -1 to the number of steps minus 1.
    static void validate(const ChangeRecord& record, std::string_view fileName);

    // The blob file of `key` in the journal folder `journal`: JournalError::invalidRecord
    // for a key that is not 64 characters of "0"-"9" and "a"-"f"; unsafePath for a link on
    // the way. The file itself is not looked at.
    static std::filesystem::path blob(std::string_view key, const std::filesystem::path& journal,
                                      storage::FileSystem& fs);
    // The same without the link test.
    static std::filesystem::path blobURL(std::string_view key,
                                         const std::filesystem::path& journal);

    // The content's bytes, inline or read whole from its blob, checked against its digest.
    // JournalError::invalidRecord for a content with both or neither of bytes and blob, or
    // bytes that differ from the digest; a missing blob is JournalError::io of it.
    static std::vector<std::uint8_t> bytes(const JournalContent& content,
                                           const std::filesystem::path& journal,
                                           storage::FileSystem& fs);
    // The same, written to the open descriptor `into` (named `target` in errors) a piece at a
    // time and hashed on the way, so that a blob of any size needs a bounded buffer. Returns
    // the number of bytes written. An inline content is checked before it is written; a blob
    // only once it has been copied: on JournalError::invalidRecord the caller discards what
    // was written.
    static std::uint64_t streamBytes(const JournalContent& content,
                                     const std::filesystem::path& journal, storage::FileSystem& fs,
                                     int into, const std::filesystem::path& target);

    // The inline bytes of a content, or nothing for a content kept in a blob;
    // JournalError::invalidRecord for both or neither.
    static const std::vector<std::uint8_t>* inlineBytes(const JournalContent& content);
    // JournalError::invalidRecord unless `digest`, taken from the content's bytes, is its
    // `sha256`.
    static void checkDigest(const JournalContent& content, std::string_view digest);
};

}  // namespace velto::core

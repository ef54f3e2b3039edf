#include <cerrno>

#include "VeltoCore/Files/Transitional/StorageError+Core.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Records/PlanJson.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/FileIdentity.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

namespace fs = std::filesystem;
using storage::StorageError;

// The first symbolic link on the way to `url`, below the trusted root it lies in (links
// above a root were resolved when the root was opened); `url` itself when none is found.
fs::path linkOn(const fs::path& url, storage::FileSystem& files) {
    std::string text;
    try {
        text = storage::spelledPath(url);
    } catch (const StorageError&) {
        return url;
    }
    std::string prefix;
    std::string_view rest = text;
    std::optional<storage::PathGuard::TrustedBase> base = storage::PathGuard::trustedBase(text);
    if (base) {
        rest = base->relative;
        prefix = text.substr(0, text.size() - rest.size());
    }
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t slash = rest.find('/', start);
        if (slash == std::string_view::npos) slash = rest.size();
        if (slash > start) {
            prefix += '/';
            prefix.append(rest.substr(start, slash - start));
            try {
                (void)storage::FileIdentity::stat(files, prefix);
            } catch (const StorageError& error) {
                if (error.kind() == StorageError::Kind::symbolicLink) return prefix;
                return url;
            }
        }
        start = slash + 1;
    }
    return url;
}

// Runs `body`, reporting storage failures about `url` as the core does, a link as
// JournalError::unsafePath naming the link.
template <class F>
decltype(auto) onDisk(const fs::path& url, storage::FileSystem& files, F&& body) {
    try {
        return body();
    } catch (const StorageError& error) {
        if (error.kind() == StorageError::Kind::symbolicLink) {
            throw JournalError::unsafePath(linkOn(fs::path(error.location()), files));
        }
        throwCoreError(error, url);
    }
}

std::string readWhole(const fs::path& url, storage::FileSystem& files) {
    return onDisk(url, files, [&] {
        try {
            return storage::readAll(files, url, PlanJson::maxDocumentBytes);
        } catch (const StorageError& error) {
            // Larger than any record: unreadable as one, like text that is no JSON.
            if (error.kind() == StorageError::Kind::io && error.errorNumber() == EFBIG) {
                throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                                    "The given data was not valid JSON. (too large)");
            }
            throw;
        }
    });
}

storage::FileStream readingThrough(storage::FileSystem& files) {
    storage::FileStream stream;
    stream.read = [&files](int fd, void* buffer, size_t count) {
        return files.read(fd, buffer, count);
    };
    return stream;
}

}  // namespace

ChangeRecord LegacyRecordCodec::read(const fs::path& url, storage::FileSystem& files) {
    const std::string bytes = readWhole(url, files);
    return decode(bytes, url, [&]() -> std::optional<std::string> {
        const fs::path companion = checkpointURL(url);
        if (!storage::FileIdentity::exists(files, companion)) return std::nullopt;
        return readWhole(companion, files);
    });
}

fs::path LegacyRecordCodec::blob(std::string_view key, const fs::path& journal,
                                 storage::FileSystem& files) {
    fs::path url = blobURL(key, journal);
    onDisk(url, files, [&] { (void)storage::FileIdentity::ancestor(files, url); });
    return url;
}

std::vector<std::uint8_t> LegacyRecordCodec::bytes(const JournalContent& content,
                                                   const fs::path& journal,
                                                   storage::FileSystem& files) {
    if (const std::vector<std::uint8_t>* inlined = inlineBytes(content)) {
        checkDigest(content, storage::ContentHash::sha256(std::as_bytes(std::span(*inlined))));
        return *inlined;
    }
    const fs::path url = blob(*content.blob, journal, files);
    std::vector<std::uint8_t> out;
    storage::FileStream stream = readingThrough(files);
    stream.write = [&out](int, const void* piece, size_t count) -> ssize_t {
        const auto* first = static_cast<const std::uint8_t*>(piece);
        out.insert(out.end(), first, first + count);
        return static_cast<ssize_t>(count);
    };
    // The sink above writes to memory; the descriptor it is handed means nothing.
    constexpr int kMemory = -1;
    const std::string digest =
        onDisk(url, files, [&] { return stream.consume(files, url, kMemory, url); });
    checkDigest(content, digest);
    return out;
}

std::uint64_t LegacyRecordCodec::streamBytes(const JournalContent& content, const fs::path& journal,
                                             storage::FileSystem& files, int into,
                                             const fs::path& target) {
    auto write = [&files](int fd, const void* piece, size_t count) {
        return files.write(fd, piece, count);
    };
    if (const std::vector<std::uint8_t>* inlined = inlineBytes(content)) {
        checkDigest(content, storage::ContentHash::sha256(std::as_bytes(std::span(*inlined))));
        const int rc = storage::writeAll(write, into, inlined->data(), inlined->size());
        if (rc < 0) throw JournalError::io(target, -rc);
        return inlined->size();
    }
    const fs::path url = blob(*content.blob, journal, files);
    std::uint64_t written = 0;
    storage::FileStream stream = readingThrough(files);
    // A sparse blob is copied as sparse as it is.
    stream.seeking = &files;
    stream.write = [&](int fd, const void* piece, size_t count) {
        const ssize_t done = write(fd, piece, count);
        if (done > 0) written += static_cast<std::uint64_t>(done);
        return done;
    };
    const std::string digest =
        onDisk(url, files, [&] { return stream.consume(files, url, into, target); });
    checkDigest(content, digest);
    return written;
}

}  // namespace velto::core

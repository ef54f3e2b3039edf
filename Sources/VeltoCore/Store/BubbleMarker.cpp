#include "VeltoCore/Store/BubbleMarker.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/uchar.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/Directories.hpp"
#include "VeltoStorage/Files/StagedWrite.hpp"
#include "VeltoStorage/Files/SyncRecorder.hpp"
#include "VeltoStorage/Files/UniqueFd.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

namespace {

constexpr std::size_t kUuidLength = 36;

std::exception_ptr posixError(int error) {
    return std::make_exception_ptr(std::system_error(error, std::generic_category()));
}

// What a marker's write asks of the folders it makes: nothing, as of the marker itself.
class NothingSynced final : public storage::SyncRecorder {
public:
    storage::SyncAnswer requested(const std::filesystem::path&,
                                  const storage::SyncRequest&) override {
        return storage::SyncAnswer::dedicated;
    }
};

// The editor's error for a failed write of the marker `url`: refusals and a full disk as
// the file errors the user is told about, anything else with the storage failure itself.
EditorError writeError(const storage::StorageError& error, const std::filesystem::path& url) {
    using Kind = storage::StorageError::Kind;
    switch (error.kind()) {
        case Kind::notWritable:
            return EditorError::io(
                url, std::make_exception_ptr(base::FileError(base::FileErrorCode::writeNoPermission,
                                                             EACCES, error.location())));
        case Kind::unconfirmed:
        case Kind::io: {
            const int number = error.errorNumber();
            base::FileErrorCode code = base::FileErrorCode::writeUnknown;
            if (number == EPERM || number == EACCES) code = base::FileErrorCode::writeNoPermission;
            if (number == ENOSPC) code = base::FileErrorCode::writeOutOfSpace;
            return EditorError::io(
                url, std::make_exception_ptr(base::FileError(code, number, url.native())));
        }
        default:
            return EditorError::io(url, std::make_exception_ptr(error));
    }
}

// The marker's text as it is read: checked as UTF-8 throughout, and of its content only
// what can still be a UUID between white space (Unicode's, line ends included) is kept, so
// a file of any size costs one piece of memory.
class MarkerText {
public:
    // False when the bytes so far are not UTF-8.
    bool feed(const unsigned char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!byte(bytes[i])) return false;
        }
        return true;
    }
    bool complete() const { return due_ == 0; }
    // The UUID the trimmed text names, if it names one.
    std::optional<base::Uuid> uuid() const {
        if (spoiled_) return std::nullopt;
        return base::Uuid::parse(core_);
    }

private:
    bool byte(unsigned char c) {
        if (due_ > 0) {
            if (c < low_ || c > high_) return false;
            low_ = 0x80;
            high_ = 0xBF;
            sequence_[length_++] = c;
            point_ = (point_ << 6) | (c & 0x3F);
            if (--due_ == 0) character();
            return true;
        }
        length_ = 0;
        sequence_[length_++] = c;
        if (c < 0x80) {
            point_ = c;
            character();
            return true;
        }
        // The first byte fixes the length and, for the next byte, the range that rules out
        // overlong forms, surrogates and values past U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            due_ = 1;
            point_ = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            due_ = 2;
            point_ = c & 0x0F;
            if (c == 0xE0) low_ = 0xA0;
            if (c == 0xED) high_ = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            due_ = 3;
            point_ = c & 0x07;
            if (c == 0xF0) low_ = 0x90;
            if (c == 0xF4) high_ = 0x8F;
        } else {
            return false;
        }
        return true;
    }

    void character() {
        const bool space = u_isUWhiteSpace(static_cast<UChar32>(point_));
        if (spoiled_ || (space && core_.empty())) return;
        if (space) {
            ended_ = true;
        } else if (ended_ || core_.size() + length_ > kUuidLength) {
            spoiled_ = true;
        } else {
            core_.append(reinterpret_cast<const char*>(sequence_.data()), length_);
        }
    }

    std::string core_;
    bool ended_ = false;    // white space followed the content
    bool spoiled_ = false;  // more than one UUID's worth of content
    std::array<unsigned char, 4> sequence_{};
    std::size_t length_ = 0;
    int due_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
    char32_t point_ = 0;
};

}  // namespace

std::string BubbleMarker::text(const base::Uuid& uuid) {
    return uuid.lowercaseString() + "\n";
}

std::optional<base::Uuid> BubbleMarker::parse(std::string_view bytes) {
    if (bytes.size() > sizeLimit) return std::nullopt;
    MarkerText text;
    if (!text.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) ||
        !text.complete()) {
        return std::nullopt;
    }
    return text.uuid();
}

std::optional<base::Uuid> BubbleMarker::read(const std::filesystem::path& folder,
                                             storage::FileSystem& fileSystem) {
    const std::string path = storage::systemPath(folder / fileName);
    return readAt(AT_FDCWD, path.c_str(), folder, fileSystem);
}

std::optional<base::Uuid> BubbleMarker::read(int folderFd, const std::filesystem::path& folder,
                                             storage::FileSystem& fileSystem) {
    return readAt(folderFd, fileName, folder, fileSystem);
}

std::optional<base::Uuid> BubbleMarker::readAt(int dirFd, const char* path,
                                               const std::filesystem::path& folder,
                                               storage::FileSystem& fileSystem) {
    const std::filesystem::path url = folder / fileName;
    const int opened = fileSystem.openat(
        dirFd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (opened == -ENOENT) return std::nullopt;
    if (opened == -ELOOP) throw BubbleStoreError::invalidMarker(url);
    if (opened < 0) throw BubbleStoreError::io(url, posixError(-opened));
    const storage::UniqueFd fd(fileSystem, opened);

    struct ::statx status {};
    const int examined =
        fileSystem.statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &status);
    if (examined < 0) throw BubbleStoreError::io(url, posixError(-examined));
    if ((status.stx_mask & STATX_TYPE) == 0) throw BubbleStoreError::io(url, posixError(EIO));
    if (!S_ISREG(status.stx_mode)) throw BubbleStoreError::invalidMarker(url);
    if ((status.stx_mask & STATX_SIZE) != 0 && status.stx_size > sizeLimit) {
        throw BubbleStoreError::invalidMarker(url);
    }

    MarkerText text;
    std::array<unsigned char, 1024> piece{};
    std::size_t total = 0;
    for (;;) {
        const ssize_t got = fileSystem.read(fd.get(), piece.data(), piece.size());
        if (got == -EINTR) continue;
        if (got < 0) {
            throw base::FileError::fromErrno(static_cast<int>(-got), base::FileOperation::read,
                                             url.native());
        }
        if (got == 0) break;
        // The file may have grown since it was examined.
        total += static_cast<std::size_t>(got);
        if (total > sizeLimit) throw BubbleStoreError::invalidMarker(url);
        if (!text.feed(piece.data(), static_cast<std::size_t>(got))) {
            throw base::FileError(base::FileErrorCode::readInapplicableStringEncoding, EILSEQ,
                                  url.native());
        }
    }
    if (!text.complete()) {
        throw base::FileError(base::FileErrorCode::readInapplicableStringEncoding, EILSEQ,
                              url.native());
    }
    auto uuid = text.uuid();
    if (!uuid) throw BubbleStoreError::invalidMarker(url);
    return uuid;
}

void BubbleMarker::write(const std::filesystem::path& folder, const base::Uuid& uuid,
                         const storage::StorageEnvironment& environment) {
    read(folder, *environment.fileSystem);
    const std::filesystem::path url = folder / fileName;
    try {
        storage::Writability::check(*environment.fileSystem, url);
        storage::Directories(
            storage::StorageEnvironment(storage::StorageEnvironment::SyncPolicy::recordOnly(
                                            std::make_shared<NothingSynced>()),
                                        environment.now, environment.fileSystem))
            .create(folder);
        storage::AtomicFile(environment)
            .write(text(uuid), url, storage::Durability::visible,
                   storage::CreationMode::systemDefault(), storage::Staging::unique());
    } catch (const storage::StorageError& error) {
        throw writeError(error, url);
    }
}

}  // namespace velto::core

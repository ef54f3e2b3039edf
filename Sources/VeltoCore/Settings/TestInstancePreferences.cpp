#include "VeltoCore/Settings/TestInstancePreferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "VeltoBase/Json/JsonReader.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Files/Transitional/LegacyStorageEnvironment.hpp"
#include "VeltoCore/Files/Transitional/StorageFiles.hpp"
#include "VeltoStorage/Files/AtomicFile.hpp"
#include "VeltoStorage/Files/DirectoryHandle.hpp"
#include "VeltoStorage/Files/Directories.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kValueKey = "value";
// A frame file is a few dozen bytes; anything far larger is not one.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

[[noreturn]] void corrupt(const std::string& path = {}) {
    throw base::FileError(base::FileErrorCode::readCorruptFile, EINVAL, path);
}

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> splitAtWhiteSpace(std::string_view text) {
    std::vector<std::string_view> pieces;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = -1;
    for (std::int32_t at = 0; at < length;) {
        const std::int32_t here = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        const bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space && start >= 0) {
            pieces.push_back(text.substr(static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(here - start)));
            start = -1;
        } else if (!space && start < 0) {
            start = here;
        }
    }
    if (start >= 0) pieces.push_back(text.substr(static_cast<std::size_t>(start)));
    return pieces;
}

// The whole piece as a double, independent of the process locale.
std::optional<double> parseNumber(std::string_view piece) {
    static const locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
    const std::string text(piece);
    char* end = nullptr;
    errno = 0;
    const double value = ::strtod_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool isValidFrame(std::string_view text) {
    const std::vector<std::string_view> pieces = splitAtWhiteSpace(text);
    if (pieces.size() != 8) return false;
    double numbers[8];
    for (std::size_t i = 0; i < 8; ++i) {
        std::optional<double> number = parseNumber(pieces[i]);
        if (!number || !std::isfinite(*number)) return false;
        numbers[i] = *number;
    }
    return numbers[2] > 0 && numbers[3] > 0 && numbers[6] > 0 && numbers[7] > 0;
}

// The whole file, at most `kMaxFileBytes` of it, or none when it does not exist. A link
// anywhere on the path fails the open, so nothing swapped in after the path check is read.
std::optional<std::string> readWhole(storage::FileSystem& fileSystem, const fs::path& url) {
    const auto failed = [&](int posixError) {
        return base::FileError::fromErrno(posixError, base::FileOperation::read, url.native());
    };
    const int fd =
        storage::openNoSymlinks(fileSystem, url, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -ENOENT) return std::nullopt;
    if (fd < 0) throw failed(-fd);
    // The descriptor is closed on every way out; a failed close only matters once the
    // read succeeded.
    const auto abandon = [&](auto error) {
        fileSystem.close(fd);
        throw error;
    };
    struct ::statx status {};
    const int examined = fileSystem.statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &status);
    if (examined < 0) abandon(failed(-examined));
    if (!S_ISREG(status.stx_mode)) {
        abandon(base::FileError(base::FileErrorCode::readCorruptFile, EINVAL, url.native()));
    }
    // One byte past the limit tells a file that is too large from one that just fits.
    std::string bytes(kMaxFileBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = fileSystem.read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got == -EINTR) continue;
        if (got < 0) abandon(failed(static_cast<int>(-got)));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    const int closed = fileSystem.close(fd);
    if (closed < 0 && closed != -EINTR) throw failed(-closed);
    if (filled > kMaxFileBytes) corrupt(url.native());
    bytes.resize(filled);
    return bytes;
}

}  // namespace

TestInstancePreferences::Frame::Frame(std::string value) : value_(std::move(value)) {
    if (!isValidFrame(value_)) corrupt();
}

TestInstancePreferences::TestInstancePreferences(std::shared_ptr<storage::FileSystem> fileSystem,
                                                 fs::path url)
    : fileSystem_(std::move(fileSystem)), url_(std::move(url)) {}

std::optional<TestInstancePreferences::Frame> TestInstancePreferences::load() {
    std::lock_guard serial(operation_);
    StorageFiles::requireNoSymlinks(*fileSystem_, url_);
    std::optional<std::string> bytes = readWhole(*fileSystem_, url_);
    if (!bytes) return std::nullopt;
    std::string value;
    try {
        base::JsonReadOptions options;
        options.maxDepth = 16;
        options.maxBytes = kMaxFileBytes;
        const base::JsonNode json = base::JsonReader::parse(*bytes, options);
        const base::JsonNode* member = json.isObject() ? json.find(kValueKey) : nullptr;
        if (member == nullptr || !member->isString()) corrupt(url_.native());
        value = member->asString();
    } catch (const base::FileError&) {
        throw;
    } catch (const std::exception&) {
        corrupt(url_.native());
    }
    return Frame(std::move(value));
}

void TestInstancePreferences::save(const Frame& frame) {
    std::lock_guard serial(operation_);
    StorageFiles::requireNoSymlinks(*fileSystem_, url_);
    storage::StorageEnvironment environment = LegacyStorageEnvironment::with(fileSystem_);
    storage::Directories(environment).create(url_.parent_path());
    base::JsonWriter writer;
    writer.beginObject();
    writer.key(kValueKey);
    writer.string(frame.value());
    writer.endObject();
    storage::AtomicFile(std::move(environment))
        .write(writer.take(), url_, storage::Durability::visible);
}

}  // namespace velto::core

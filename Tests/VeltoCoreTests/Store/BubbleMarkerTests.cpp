#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Store/BubbleMarker.hpp"
#include "VeltoCore/Store/BubbleStoreError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

const base::Uuid kBubble = *base::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const std::string kLower = kBubble.lowercaseString();
const std::string kUpper = kBubble.uuidString();

storage::FileSystem& realFileSystem() {
    return *velto::test::realFileSystem();
}

// What reading the marker of a folder gave: a UUID, nothing, or the kind of failure.
struct Outcome {
    std::optional<base::Uuid> uuid;
    std::string failure;  // "", "invalidMarker", "io", "notUtf8", "read"

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    if (!outcome.failure.empty()) return out << outcome.failure;
    return out << (outcome.uuid ? outcome.uuid->uuidString() : "none");
}

Outcome readMarker(const fs::path& folder, storage::FileSystem& fileSystem = realFileSystem()) {
    try {
        return {BubbleMarker::read(folder, fileSystem), ""};
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.url(), folder / ".velto-id");
        return {std::nullopt,
                error.kind() == BubbleStoreError::Kind::invalidMarker ? "invalidMarker" : "io"};
    } catch (const base::FileError& error) {
        return {std::nullopt, error.code() == base::FileErrorCode::readInapplicableStringEncoding
                                  ? "notUtf8"
                                  : "read"};
    }
}

const Outcome kValid{kBubble, ""};
const Outcome kNone{std::nullopt, ""};
const Outcome kDamaged{std::nullopt, "invalidMarker"};

TEST(BubbleMarker, TextAroundTheUuid) {
    struct Case {
        const char* label;
        std::string content;
        Outcome expected;
    };
    const Case cases[] = {
        {"as written", kLower + "\n", kValid},
        {"upper case", kUpper, kValid},
        {"spaces and tabs", " \t" + kLower + "\t ", kValid},
        {"CR LF", kLower + "\r\n", kValid},
        {"Unicode white space", "\u3000\u00A0" + kLower + "\u2028\u0085", kValid},
        {"long white space", std::string(5000, ' ') + kLower + std::string(300'000, '\n'), kValid},
        {"empty", "", kDamaged},
        {"only white space", " \n", kDamaged},
        {"braces", "{" + kLower + "}", kDamaged},
        {"two UUIDs", kLower + "\n" + kLower + "\n", kDamaged},
        {"a comment after it", kLower + " # mine", kDamaged},
        {"no hyphens", "6ba7b8109dad11d180b400c04fd430c8", kDamaged},
        {"a long text", std::string(100'000, 'x'), kDamaged},
        {"a byte that is no UTF-8", kLower + "\xFF", {std::nullopt, "notUtf8"}},
        {"an overlong form", "\xC0\xA0" + kLower, {std::nullopt, "notUtf8"}},
        {"an encoded surrogate", kLower + "\xED\xA0\x80", {std::nullopt, "notUtf8"}},
        {"a cut sequence", kLower + "\xE3\x80", {std::nullopt, "notUtf8"}},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        const fs::path folder = dir / c.label;
        test::writeFile(folder / ".velto-id", c.content);
        EXPECT_EQ(readMarker(folder), c.expected) << c.label;
        // Marker text held in a record follows the same rule as a marker on disk.
        EXPECT_EQ(BubbleMarker::parse(c.content), c.expected.uuid) << c.label;
    }
}

TEST(BubbleMarker, KindOfTheEntry) {
    test::TempDir dir;
    test::writeFile(dir / "valid" / ".velto-id", kLower + "\n");
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> setUp;
        Outcome expected;
    };
    const Case cases[] = {
        {"no marker", [](const fs::path& f) { fs::create_directories(f); }, kNone},
        {"no folder", [](const fs::path&) {}, kNone},
        {"a link to a valid marker",
         [&](const fs::path& f) {
             fs::create_directories(f);
             fs::create_symlink(dir / "valid" / ".velto-id", f / ".velto-id");
         },
         kDamaged},
        {"a folder", [](const fs::path& f) { fs::create_directories(f / ".velto-id"); }, kDamaged},
        {"a FIFO, without waiting for a writer",
         [](const fs::path& f) {
             fs::create_directories(f);
             ASSERT_EQ(::mkfifo((f / ".velto-id").c_str(), 0600), 0);
         },
         kDamaged},
    };
    for (const Case& c : cases) {
        const fs::path folder = dir / c.label;
        c.setUp(folder);
        EXPECT_EQ(readMarker(folder), c.expected) << c.label;
    }

    // A link above the folder is the caller's business: only the marker's own name is
    // examined without following it.
    fs::create_directory_symlink(dir / "valid", dir / "through");
    EXPECT_EQ(readMarker(dir / "through"), kValid);
}

// Fails one kind of call on the marker with a chosen errno.
class FailingFileSystem : public storage::RealFileSystem {
public:
    enum class Call { open, examine, read };
    FailingFileSystem(Call call, int error) : call_(call), error_(error) {}

    int openat(int dirfd, const char* path, int flags, mode_t mode) override {
        if (call_ == Call::open) return -error_;
        return RealFileSystem::openat(dirfd, path, flags, mode);
    }
    int statx(int dirfd, const char* path, int flags, unsigned mask, struct ::statx* out) override {
        if (call_ == Call::examine) return -error_;
        return RealFileSystem::statx(dirfd, path, flags, mask, out);
    }
    ssize_t read(int fd, void* buffer, size_t count) override {
        if (call_ == Call::read && interrupted_++ > 0) return -error_;
        if (call_ == Call::read) return -EINTR;
        return RealFileSystem::read(fd, buffer, count);
    }

private:
    Call call_;
    int error_;
    int interrupted_ = 0;
};

TEST(BubbleMarker, ReadsThroughTheFileSystemItIsGiven) {
    test::TempDir dir;
    test::writeFile(dir / "B" / ".velto-id", kLower + "\n");
    using Call = FailingFileSystem::Call;

    FailingFileSystem refused(Call::open, EACCES);
    EXPECT_EQ(readMarker(dir / "B", refused), (Outcome{std::nullopt, "io"}));
    FailingFileSystem gone(Call::open, ENOENT);
    EXPECT_EQ(readMarker(dir / "B", gone), kNone);
    FailingFileSystem unexamined(Call::examine, EIO);
    EXPECT_EQ(readMarker(dir / "B", unexamined), (Outcome{std::nullopt, "io"}));

    // An interrupted read is repeated; a failed one is the reading error itself.
    FailingFileSystem failedRead(Call::read, EIO);
    try {
        BubbleMarker::read(dir / "B", failedRead);
        FAIL() << "the read should fail";
    } catch (const base::FileError& error) {
        EXPECT_EQ(error.posixError(), EIO);
        EXPECT_EQ(error.path(), (dir / "B" / ".velto-id").native());
    }

    try {
        BubbleMarker::read(dir / "B", refused);
        FAIL() << "the open should fail";
    } catch (const BubbleStoreError& error) {
        try {
            std::rethrow_exception(error.underlying());
        } catch (const std::system_error& cause) {
            EXPECT_EQ(cause.code().value(), EACCES);
        }
    }
}

}  // namespace
}  // namespace velto::core

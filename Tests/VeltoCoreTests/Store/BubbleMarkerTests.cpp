#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Editor/EditorError.hpp"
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
        {"white space up to the limit", std::string(2000, ' ') + kLower + std::string(2060, '\n'),
         kValid},
        {"empty", "", kDamaged},
        {"only white space", " \n", kDamaged},
        {"braces", "{" + kLower + "}", kDamaged},
        {"two UUIDs", kLower + "\n" + kLower + "\n", kDamaged},
        {"a comment after it", kLower + " # mine", kDamaged},
        {"no hyphens", "6ba7b8109dad11d180b400c04fd430c8", kDamaged},
        {"a long text", std::string(4000, 'x'), kDamaged},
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

// Counts the bytes read through it.
class CountingFileSystem : public storage::RealFileSystem {
public:
    ssize_t read(int fd, void* buffer, size_t count) override {
        const ssize_t got = RealFileSystem::read(fd, buffer, count);
        if (got > 0) bytes += static_cast<std::size_t>(got);
        return got;
    }
    std::size_t bytes = 0;
};

// A marker larger than a marker can be is damaged and is not read: not a 100 MB one (a
// sparse file here), nor one that grows past the limit while it is read.
TEST(BubbleMarker, ALargeMarkerIsDamagedWithoutBeingRead) {
    test::TempDir dir;
    struct Case {
        const char* label;
        std::size_t size;
        Outcome expected;
    };
    const Case cases[] = {
        {"at the limit", BubbleMarker::sizeLimit, kValid},
        {"one byte more", BubbleMarker::sizeLimit + 1, kDamaged},
        {"100 MB", std::size_t{100} << 20, kDamaged},
    };
    for (const Case& c : cases) {
        const fs::path folder = dir / c.label;
        // Spaces up to the limit, and past it a hole that costs no disk.
        const std::size_t padded = std::min(c.size, BubbleMarker::sizeLimit);
        test::writeFile(folder / ".velto-id", kLower + std::string(padded - kLower.size(), ' '));
        ASSERT_EQ(::truncate((folder / ".velto-id").c_str(), static_cast<off_t>(c.size)), 0);
        CountingFileSystem counting;
        EXPECT_EQ(readMarker(folder, counting), c.expected) << c.label;
        EXPECT_LE(counting.bytes, BubbleMarker::sizeLimit) << c.label;
    }

    // Marker text held in a record follows the same limit.
    EXPECT_EQ(BubbleMarker::parse(kLower + std::string(BubbleMarker::sizeLimit - 36, ' ')),
              kBubble);
    EXPECT_EQ(BubbleMarker::parse(kLower + std::string(BubbleMarker::sizeLimit - 35, ' ')),
              std::nullopt);

    // Small when examined, large when read.
    class Growing : public storage::RealFileSystem {
    public:
        int statx(int dirfd, const char* path, int flags, unsigned mask,
                  struct ::statx* out) override {
            const int rc = RealFileSystem::statx(dirfd, path, flags, mask, out);
            out->stx_size = 37;
            return rc;
        }
        std::size_t bytes = 0;
        ssize_t read(int fd, void* buffer, size_t count) override {
            const ssize_t got = RealFileSystem::read(fd, buffer, count);
            if (got > 0) bytes += static_cast<std::size_t>(got);
            return got;
        }
    } growing;
    const fs::path grown = dir / "grown";
    test::writeFile(grown / ".velto-id", kLower + std::string(1 << 20, ' '));
    EXPECT_EQ(readMarker(grown, growing), kDamaged);
    EXPECT_LE(growing.bytes, BubbleMarker::sizeLimit + 1024);
}

// A FIFO named like a marker is refused at once: nothing waits for a writer.
TEST(BubbleMarker, AFifoNeverHangsTheReader) {
    test::TempDir dir;
    fs::create_directories(dir / "B");
    const fs::path fifo = dir / "B" / ".velto-id";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int status = test::runInChild([&] {
        ::alarm(10);
        return readMarker(dir / "B") == kDamaged ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "128 + 14 is a hang";
}

std::string modeOf(const fs::path& path) {
    struct ::stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return std::to_string(status.st_mode & 07777);
}

// What writing a marker into a folder gives: "ok" or the kind of failure.
std::string writeMarker(
    const fs::path& folder, const base::Uuid& uuid,
    const std::shared_ptr<storage::FileSystem>& fileSystem = test::realFileSystem()) {
    try {
        BubbleMarker::write(folder, uuid, storage::StorageEnvironment::system(fileSystem));
        return "ok";
    } catch (const BubbleStoreError& error) {
        return error.kind() == BubbleStoreError::Kind::invalidMarker ? "invalidMarker" : "io";
    } catch (const EditorError& error) {
        try {
            std::rethrow_exception(error.underlying());
        } catch (const base::FileError& cause) {
            if (cause.code() == base::FileErrorCode::writeNoPermission) return "noPermission";
            if (cause.code() == base::FileErrorCode::writeOutOfSpace) return "outOfSpace";
        } catch (...) {
        }
        return "editor";
    } catch (const base::FileError&) {
        return "read";
    }
}

const base::Uuid kOther = *base::Uuid::parse("0F5EB2C4-3E36-4B8E-9F3A-1D2C3B4A5E6F");

TEST(BubbleMarker, WriteIsThirtySevenLowerCaseBytes) {
    test::TempDir dir;
    fs::create_directories(dir / "B");
    EXPECT_EQ(writeMarker(dir / "B", *base::Uuid::parse(kUpper)), "ok");
    EXPECT_EQ(test::readFile(dir / "B" / ".velto-id"), kLower + "\n");
    EXPECT_EQ(fs::file_size(dir / "B" / ".velto-id"), 37u);
    EXPECT_EQ(readMarker(dir / "B"), kValid);

    // No permissions of its own: the system's default for a new file.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(modeOf(dir / "B" / ".velto-id"), std::to_string(0666 & ~mask));

    // Into a folder that does not exist yet: the folder is made.
    EXPECT_EQ(writeMarker(dir / "new" / "B", kBubble), "ok");
    EXPECT_EQ(test::readFile(dir / "new" / "B" / ".velto-id"), kLower + "\n");

    // Nothing but the marker is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "B")) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{".velto-id"});
}

// A valid marker of any UUID is replaced; a damaged one, or one that cannot be examined,
// is never written over.
TEST(BubbleMarker, WriteOverWhatIsThere) {
    test::TempDir dir;
    test::writeFile(dir / "elsewhere" / ".velto-id", kLower + "\n");
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> setUp;
        std::string expected;
    };
    auto marker = [](std::string text) {
        return [text](const fs::path& f) { test::writeFile(f / ".velto-id", text); };
    };
    const Case cases[] = {
        {"the same UUID", marker(kLower + "\n"), "ok"},
        {"another UUID in upper case", marker(kOther.uuidString()), "ok"},
        {"CR LF", marker(kOther.lowercaseString() + "\r\n"), "ok"},
        {"garbage", marker("not a uuid"), "invalidMarker"},
        {"braces", marker("{" + kOther.lowercaseString() + "}"), "invalidMarker"},
        {"two lines", marker(kOther.lowercaseString() + "\n" + kLower + "\n"), "invalidMarker"},
        {"not UTF-8", marker("\xFF"), "read"},
        {"a link",
         [&](const fs::path& f) {
             fs::create_directories(f);
             fs::create_symlink(dir / "elsewhere" / ".velto-id", f / ".velto-id");
         },
         "invalidMarker"},
        {"a folder", [](const fs::path& f) { fs::create_directories(f / ".velto-id"); },
         "invalidMarker"},
        {"a FIFO",
         [](const fs::path& f) {
             fs::create_directories(f);
             ASSERT_EQ(::mkfifo((f / ".velto-id").c_str(), 0600), 0);
         },
         "invalidMarker"},
        {"100 MB",
         [](const fs::path& f) {
             test::writeFile(f / ".velto-id", "");
             ASSERT_EQ(::truncate((f / ".velto-id").c_str(), off_t{100} << 20), 0);
         },
         "invalidMarker"},
    };
    for (const Case& c : cases) {
        const fs::path folder = dir / c.label;
        c.setUp(folder);
        const fs::file_status before = fs::symlink_status(folder / ".velto-id");
        const std::string content =
            fs::is_regular_file(before) && fs::file_size(folder / ".velto-id") < 100
                ? test::readFile(folder / ".velto-id")
                : "";
        EXPECT_EQ(writeMarker(folder, kBubble), c.expected) << c.label;
        if (c.expected == "ok") {
            EXPECT_EQ(test::readFile(folder / ".velto-id"), kLower + "\n") << c.label;
            continue;
        }
        EXPECT_EQ(fs::symlink_status(folder / ".velto-id").type(), before.type()) << c.label;
        if (!content.empty()) {
            EXPECT_EQ(test::readFile(folder / ".velto-id"), content) << c.label;
        }
    }
    EXPECT_EQ(test::readFile(dir / "elsewhere" / ".velto-id"), kLower + "\n");
}

// Bubble folders that refuse the user: one that cannot be searched fails the read with
// EACCES (and so the write), one that can be read but not written fails the write as a
// permission error and keeps the old marker.
TEST(BubbleMarker, FoldersThatRefuseTheUser) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    test::writeFile(dir / "closed" / ".velto-id", kLower + "\n");
    test::writeFile(dir / "readOnly" / ".velto-id", kOther.lowercaseString() + "\n");
    ::chmod((dir / "readOnly" / ".velto-id").c_str(), 0644);
    ::chmod((dir / "closed").c_str(), 0000);
    ::chmod((dir / "readOnly").c_str(), 0555);
    const fs::path root = dir.path();
    const int status = test::runUnprivileged([&]() -> int {
        try {
            BubbleMarker::read(root / "closed", realFileSystem());
            return 2;
        } catch (const BubbleStoreError& error) {
            if (error.kind() != BubbleStoreError::Kind::io) return 3;
            if (base::posixErrorOf(error.underlying()) != EACCES) return 4;
        }
        if (writeMarker(root / "closed", kBubble) != "io") return 5;
        if (writeMarker(root / "readOnly", kBubble) != "noPermission") return 6;
        if (readMarker(root / "readOnly") != Outcome{kOther, ""}) return 7;
        return 0;
    });
    ::chmod((dir / "closed").c_str(), 0755);
    ::chmod((dir / "readOnly").c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
    EXPECT_EQ(status, 0);
}

// A refusal that is no permission problem (EPERM), and a full disk, as they reach the
// caller.
TEST(BubbleMarker, RefusedAndFullDisks) {
    test::TempDir dir;
    test::writeFile(dir / "B" / ".velto-id", kLower + "\n");
    const std::string marker = (dir / "B" / ".velto-id").native();
    auto refused =
        std::make_shared<test::FaultInjectingFileSystem>([&](const test::FsCallInfo& call) -> long {
            return call.call == test::FsCall::openat && call.path == marker ? -EPERM : 0;
        });
    try {
        BubbleMarker::read(dir / "B", *refused);
        FAIL() << "read despite EPERM";
    } catch (const BubbleStoreError& error) {
        EXPECT_EQ(error.kind(), BubbleStoreError::Kind::io);
        EXPECT_EQ(base::posixErrorOf(error.underlying()), EPERM);
    }
    EXPECT_EQ(writeMarker(dir / "B", kOther, refused), "io");

    auto full =
        std::make_shared<test::FaultInjectingFileSystem>([](const test::FsCallInfo& call) -> long {
            return call.call == test::FsCall::write ? -ENOSPC : 0;
        });
    EXPECT_EQ(writeMarker(dir / "B", kOther, full), "outOfSpace");
    EXPECT_EQ(test::readFile(dir / "B" / ".velto-id"), kLower + "\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "B"))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no staging file left";
}

}  // namespace
}  // namespace velto::core

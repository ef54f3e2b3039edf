#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Support/StorageErrors.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/FileStream.hpp"
#include "VeltoStorage/StorageError.hpp"
#include "Support/FaultInjectingFileSystem.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;
using velto::test::realFileSystem;
using velto::test::storageErrorOf;
using velto::test::TempDir;
using velto::test::writeFile;

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(ContentHash, KnownDigests) {
    EXPECT_EQ(ContentHash::sha256(std::string_view()), kEmpty);
    EXPECT_EQ(ContentHash::sha256(std::string_view("abc")), kAbc);
    std::string zeros(3, '\0');
    EXPECT_EQ(ContentHash::sha256(std::as_bytes(std::span(zeros))),
              ContentHash::sha256(std::string_view(zeros)));

    ContentHash::Running nothing;
    EXPECT_EQ(nothing.finish(), kEmpty);
    ContentHash::Running pieces;
    pieces.update("a", 1);
    pieces.update("", 0);
    pieces.update("bc", 2);
    EXPECT_EQ(pieces.finish(), kAbc);
}

TEST(ContentHash, FilesHashLikeTheirBytes) {
    TempDir temp;
    writeFile(temp / "empty", "");
    writeFile(temp / "abc", "abc");
    // Larger than the buffer, and not a multiple of it.
    std::string big(3 * (1 << 20) + 12345, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + (i >> 13));
    writeFile(temp / "big", big);
    EXPECT_EQ(ContentHash::sha256File(*realFileSystem(), temp / "empty"), kEmpty);
    EXPECT_EQ(ContentHash::sha256File(*realFileSystem(), temp / "abc"), kAbc);
    EXPECT_EQ(ContentHash::sha256File(*realFileSystem(), temp / "big"),
              ContentHash::sha256(std::string_view(big)));
}

TEST(ContentHash, RefusesWhatIsNotARegularFile) {
    TempDir temp;
    fs::create_directories(temp / "dir");
    writeFile(temp / "file", "x");
    fs::create_symlink(temp / "file", temp / "link");
    fs::create_symlink(temp / "dir", temp / "dirLink");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);

    struct Case {
        fs::path path;
        StorageError expected;
    } cases[] = {
        {temp / "dir", StorageError::io((temp / "dir").string(), EINVAL)},
        // Opening a FIFO for reading must not wait for a writer.
        {temp / "fifo", StorageError::io((temp / "fifo").string(), EINVAL)},
        {temp / "link", StorageError::symbolicLink((temp / "link").string())},
        {temp / "dirLink" / "x", StorageError::symbolicLink((temp / "dirLink" / "x").string())},
        {temp / "missing", StorageError::io((temp / "missing").string(), ENOENT)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storageErrorOf([&] { ContentHash::sha256File(*realFileSystem(), c.path); }),
                  c.expected)
            << c.path;
        EXPECT_EQ(storageErrorOf([&] {
                      FileStream::over(realFileSystem())
                          .consume(*realFileSystem(), c.path, std::nullopt, temp / "t");
                  }),
                  c.expected)
            << c.path;
    }
}

TEST(FileStream, ConsumeCopiesAndHashes) {
    TempDir temp;
    std::string content(2 * (1 << 20) + 7, 'q');
    writeFile(temp / "source", content);
    int out = ::open((temp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    EXPECT_EQ(FileStream::over(realFileSystem())
                  .consume(*realFileSystem(), temp / "source", out, temp / "out"),
              ContentHash::sha256(std::string_view(content)));
    ::close(out);
    EXPECT_EQ(velto::test::readFile(temp / "out"), content);

    // Without a destination it only hashes.
    auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>();
    EXPECT_EQ(FileStream::over(fs).consume(*fs, temp / "source", std::nullopt, temp / "out"),
              ContentHash::sha256(std::string_view(content)));
    EXPECT_EQ(fs->count(velto::test::FsCall::write), 0);
}

TEST(FileStream, WriteFailuresNameTheTargetAndShortWritesAreContinued) {
    TempDir temp;
    writeFile(temp / "source", std::string(10000, 'z'));
    auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>();
    int out = ::open((temp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    int writes = 0;
    fs->setHook([&](const velto::test::FsCallInfo& call) -> long {
        if (call.call != velto::test::FsCall::write) return 0;
        ++writes;
        if (writes == 2) return -EINTR;
        return 1000;  // short writes
    });
    FileStream stream = FileStream::over(fs);
    EXPECT_EQ(stream.consume(*fs, temp / "source", out, temp / "out"),
              ContentHash::sha256(std::string_view(std::string(10000, 'z'))));
    EXPECT_EQ(fs::file_size(temp / "out"), 10000u);

    fs->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::write ? -ENOSPC : 0;
    });
    EXPECT_EQ(storageErrorOf([&] { stream.consume(*fs, temp / "source", out, temp / "target"); }),
              StorageError::io((temp / "target").string(), ENOSPC));
    fs->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::read ? -EIO : 0;
    });
    EXPECT_EQ(storageErrorOf([&] { stream.consume(*fs, temp / "source", out, temp / "target"); }),
              StorageError::io((temp / "source").string(), EIO));
    ::close(out);
}

// A sparse source: its holes are hashed as the zeros they read as, without being read, and
// a copy keeps them as holes.
TEST(FileStream, ASparseSourceIsHashedWithoutReadingItsHolesAndCopiedAsSparse) {
    TempDir temp;
    constexpr off_t kSize = off_t{24} << 20;
    struct Case {
        const char* name;
        std::vector<std::pair<off_t, std::string>> data;
    };
    const Case cases[] = {
        {"holes between pieces", {{0, "head"}, {kSize / 2 + 1, "middle"}, {kSize - 4, "tail"}}},
        {"a hole at the end", {{4096, std::string(5000, 'd')}}},
        {"a hole at the start, a long piece", {{kSize - (3 << 20) - 5, std::string(3 << 20, 'e')}}},
        {"nothing but a hole", {}},
    };
    for (const Case& c : cases) {
        const fs::path source = temp / "source";
        const fs::path copy = temp / "copy";
        fs::remove(source);
        fs::remove(copy);
        std::string content(static_cast<std::size_t>(kSize), '\0');
        {
            const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, kSize), 0);
            for (const auto& [at, bytes] : c.data) {
                ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at),
                          static_cast<ssize_t>(bytes.size()));
                content.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
            }
            ::close(fd);
        }
        const std::string digest = ContentHash::sha256(std::string_view(content));

        auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>();
        std::size_t asked = 0;
        fs->setHook([&](const velto::test::FsCallInfo& call) -> long {
            if (call.call == velto::test::FsCall::read) asked += call.count;
            return 0;
        });
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0);
        EXPECT_EQ(FileStream::over(fs).consume(*fs, source, out, copy), digest) << c.name;
        ::close(out);
        EXPECT_EQ(ContentHash::sha256File(*fs, source), digest) << c.name;
        fs->setHook({});
        // Each of the two passes reads the pieces and one buffer at the end, never the holes.
        EXPECT_LT(asked, std::size_t{12} << 20) << c.name;

        struct ::stat status {};
        ASSERT_EQ(::stat(copy.c_str(), &status), 0);
        EXPECT_EQ(status.st_size, kSize) << c.name;
        EXPECT_LT(status.st_blocks * 512, off_t{6} << 20) << c.name;
        // Every byte of the copy, holes included, read as they are.
        FileStream plain;
        plain.read = [](int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); };
        EXPECT_EQ(plain.consume(*realFileSystem(), copy, std::nullopt, copy), digest) << c.name;
    }
}

TEST(ReadAll, ReadsARegularFileUpToItsLimit) {
    TempDir temp;
    writeFile(temp / "small", "12345");
    writeFile(temp / "empty", "");
    fs::create_directories(temp / "dir");
    fs::create_symlink(temp / "small", temp / "link");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    FileSystem& real = *realFileSystem();
    EXPECT_EQ(readAll(real, temp / "small", 5), "12345");
    EXPECT_EQ(readAll(real, temp / "small", 1000), "12345");
    EXPECT_EQ(readAll(real, temp / "empty", 0), "");

    struct Case {
        fs::path path;
        std::size_t limit;
        StorageError expected;
    } cases[] = {
        {temp / "small", 4, StorageError::io((temp / "small").string(), EFBIG)},
        {temp / "empty" / "x", 10, StorageError::io((temp / "empty" / "x").string(), ENOTDIR)},
        {temp / "missing", 10, StorageError::io((temp / "missing").string(), ENOENT)},
        {temp / "dir", 10, StorageError::io((temp / "dir").string(), EINVAL)},
        // Never waits for a writer to come.
        {temp / "fifo", 10, StorageError::io((temp / "fifo").string(), EINVAL)},
        {temp / "link", 10, StorageError::symbolicLink((temp / "link").string())},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(storageErrorOf([&] { readAll(real, c.path, c.limit); }), c.expected) << c.path;
    }
}

TEST(ReadAll, ReadsThroughTheFileSystemItIsGiven) {
    TempDir temp;
    const std::string content(200000, 'r');
    writeFile(temp / "big", content);
    auto fs = std::make_shared<velto::test::FaultInjectingFileSystem>();
    int reads = 0;
    fs->setHook([&](const velto::test::FsCallInfo& call) -> long {
        if (call.call != velto::test::FsCall::read) return 0;
        return ++reads == 2 ? -EINTR : 1000;  // short and interrupted reads
    });
    EXPECT_EQ(readAll(*fs, temp / "big", content.size()), content);
    EXPECT_EQ(fs->count(velto::test::FsCall::close), 1);
    fs->setHook([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::read ? -EIO : 0;
    });
    EXPECT_EQ(storageErrorOf([&] { readAll(*fs, temp / "big", content.size()); }),
              StorageError::io((temp / "big").string(), EIO));
}

}  // namespace
}  // namespace velto::storage

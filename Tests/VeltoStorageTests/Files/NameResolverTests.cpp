#include "VeltoStorage/Files/NameResolver.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Support/TestSupport.hpp"

namespace velto::storage {
namespace {

namespace fs = std::filesystem;

const std::string kComposed = "caf\xC3\xA9";     // café, NFC
const std::string kDecomposed = "cafe\xCC\x81";  // café, NFD
// Two spellings of one name, neither of them composed: a-dot-below-circumflex with its
// marks in canonical order and in the other order; composed it is U+1EAD.
const std::string kMarksInOrder = "a\xCC\xA3\xCC\x82";
const std::string kMarksSwapped = "a\xCC\x82\xCC\xA3";
const std::string kMarksComposed = "\xE1\xBA\xAD";

// The real file system, counting the calls the resolver makes and failing listings on
// request.
class CountingFileSystem : public RealFileSystem {
public:
    int statx(int dirfd, const char* path, int flags, unsigned mask, struct ::statx* out) override {
        ++statusReads;
        return RealFileSystem::statx(dirfd, path, flags, mask, out);
    }
    int openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) override {
        ++opens;
        return RealFileSystem::openat2(dirfd, path, flags, mode, resolve);
    }
    ssize_t getdents64(int fd, void* buffer, size_t count) override {
        ++listings;
        if (listingError != 0) return -listingError;
        return RealFileSystem::getdents64(fd, buffer, count);
    }
    int statusReads = 0;
    int opens = 0;
    int listings = 0;
    int listingError = 0;
};

struct Fixture {
    test::TempDir temp;
    CountingFileSystem fs;
    NameResolver names{fs};

    fs::path resolved(const fs::path& path) {
        auto result = names.resolve(path);
        EXPECT_TRUE(result) << path;
        return result ? *result : fs::path();
    }
};

TEST(NameResolver, AsciiPathsCostNoSystemCall) {
    Fixture f;
    test::writeFile(f.temp / "a" / "b.txt", "x");
    for (const fs::path& path : {f.temp / "a" / "b.txt", f.temp / "missing" / "c"})
        EXPECT_EQ(f.resolved(path), path);
    EXPECT_EQ(f.fs.statusReads + f.fs.opens + f.fs.listings, 0);
}

TEST(NameResolver, ExactBytesAreCheckedAgainstTheListingOfTheirFolder) {
    Fixture f;
    test::writeFile(f.temp / kComposed / "x", "x");
    EXPECT_EQ(f.resolved(f.temp / kComposed / "x"), f.temp / kComposed / "x");
    // The one folder holding a non-ASCII name is listed; its ASCII name below is not.
    EXPECT_EQ(f.fs.opens, 1);
    EXPECT_GE(f.fs.listings, 1);
}

TEST(NameResolver, FindsTheOtherNormalisationComponentByComponent) {
    Fixture f;
    test::writeFile(f.temp / kDecomposed / "x", "x");
    test::writeFile(f.temp / "d" / kComposed, "y");
    struct Case {
        fs::path asked;
        fs::path expected;
    } cases[] = {
        {f.temp / kComposed, f.temp / kDecomposed},
        {f.temp / kComposed / "x", f.temp / kDecomposed / "x"},
        // Below the entry found, a missing name keeps the caller's spelling.
        {f.temp / kComposed / "new" / kComposed, f.temp / kDecomposed / "new" / kComposed},
        {f.temp / "d" / kDecomposed, f.temp / "d" / kComposed},
        {f.temp / "d" / ("x" + kComposed), f.temp / "d" / ("x" + kComposed)},
        {f.temp / "missing" / kComposed, f.temp / "missing" / kComposed},
        // Standardised first.
        {f.temp / "." / kComposed / "", f.temp / kDecomposed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.resolved(c.asked), c.expected) << c.asked;
}

TEST(NameResolver, TwoEquivalentEntriesAreAmbiguousWhicheverSpellingIsAsked) {
    struct Case {
        std::string first, second, asked;
    } cases[] = {
        // Both normal forms on disk, each asked for by its exact bytes.
        {kComposed, kDecomposed, kComposed},
        {kComposed, kDecomposed, kDecomposed},
        // Neither composed: asked composed, and asked as one of them.
        {kMarksInOrder, kMarksSwapped, kMarksComposed},
        {kMarksInOrder, kMarksSwapped, kMarksSwapped},
    };
    for (const auto& c : cases) {
        for (bool remembering : {false, true}) {
            Fixture f;
            test::writeFile(f.temp / "d" / c.first, "1");
            test::writeFile(f.temp / "d" / c.second, "2");
            NameResolver::Listings listings;
            auto result =
                f.names.resolve(f.temp / "d" / c.asked / "x", remembering ? &listings : nullptr);
            ASSERT_FALSE(result) << c.asked;
            EXPECT_EQ(result.error().kind, NameResolver::Failure::Kind::ambiguous);
            EXPECT_EQ(result.error().at.parent_path(), f.temp / "d");
            const std::string twin = result.error().at.filename().native();
            EXPECT_TRUE(twin == c.first || twin == c.second) << twin;
        }
    }
}

TEST(NameResolver, RememberedListingsListEachFolderOnce) {
    Fixture f;
    const std::string folder = "\xE7\x9B\xAE\xE5\xBD\x95";  // 目录
    for (int i = 0; i < 50; ++i)
        test::writeFile(f.temp / folder / ("\xE6\x96\x87" + std::to_string(i)), "x");  // 文
    test::writeFile(f.temp / folder / kDecomposed, "y");
    NameResolver::Listings listings;
    auto resolve = [&](const fs::path& path) {
        auto result = f.names.resolve(path, &listings);
        EXPECT_TRUE(result) << path;
        return result ? *result : fs::path();
    };
    for (int i = 0; i < 50; ++i) {
        const fs::path path = f.temp / folder / ("\xE6\x96\x87" + std::to_string(i));
        EXPECT_EQ(resolve(path), path);
    }
    EXPECT_EQ(resolve(f.temp / folder / kComposed), f.temp / folder / kDecomposed);
    EXPECT_EQ(resolve(f.temp / folder / "missing" / kComposed),
              f.temp / folder / "missing" / kComposed);
    // The temporary folder and the folder below it, each opened once.
    EXPECT_EQ(f.fs.opens, 2);
}

TEST(NameResolver, RememberedListingsCheckAsciiNamesToo) {
    // KELVIN SIGN composes to the letter "K": the only kind of twin an ASCII name can have.
    const std::string kelvin = "\xE2\x84\xAA";
    Fixture f;
    test::writeFile(f.temp / "d\xC3\xA9" / "K", "1");
    test::writeFile(f.temp / "d\xC3\xA9" / kelvin, "2");
    test::writeFile(f.temp / "d\xC3\xA9" / "L", "3");
    // Without a listing at hand, an ASCII name is taken as it is.
    EXPECT_EQ(f.resolved(f.temp / "d\xC3\xA9" / "K"), f.temp / "d\xC3\xA9" / "K");
    NameResolver::Listings listings;
    ASSERT_TRUE(f.names.resolve(f.temp / "d\xC3\xA9" / kelvin, &listings).error().kind ==
                NameResolver::Failure::Kind::ambiguous);
    auto result = f.names.resolve(f.temp / "d\xC3\xA9" / "K", &listings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, NameResolver::Failure::Kind::ambiguous);
    EXPECT_EQ(f.names.resolve(f.temp / "d\xC3\xA9" / "L", &listings).value(),
              f.temp / "d\xC3\xA9" / "L");
}

TEST(NameResolver, ASearchableFolderThatCannotBeListedKeepsExactBytes) {
    Fixture f;
    test::writeFile(f.temp / "d" / kComposed, "x");
    // Searchable by everyone, readable by nobody.
    ::chmod((f.temp / "d").c_str(), 0111);
    const int status = test::runUnprivileged([&] {
        NameResolver names(f.fs);
        auto present = names.resolve(f.temp / "d" / kComposed);
        if (!present || *present != f.temp / "d" / kComposed) return 1;
        auto missing = names.resolve(f.temp / "d" / kDecomposed);
        if (missing || missing.error().kind != NameResolver::Failure::Kind::unreadable) return 2;
        return 0;
    });
    ::chmod((f.temp / "d").c_str(), 0700);
    if (status == -1) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(status, 0);
}

TEST(NameResolver, AFolderThatCannotBeListedIsReported) {
    Fixture f;
    fs::create_directories(f.temp / "d");
    f.fs.listingError = EIO;
    auto result = f.names.resolve(f.temp / "d" / kComposed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, NameResolver::Failure::Kind::unreadable);
    EXPECT_EQ(result.error().at, f.temp / "d");
    EXPECT_EQ(result.error().error, EIO);
}

TEST(NameResolver, NeverListsThroughALink) {
    Fixture f;
    test::writeFile(f.temp / "real" / kDecomposed, "x");
    fs::create_directory_symlink(f.temp / "real", f.temp / "link");
    EXPECT_EQ(f.resolved(f.temp / "link" / kComposed), f.temp / "link" / kComposed);
    EXPECT_EQ(f.fs.listings, 0);
}

TEST(NameResolver, NamesThatAreNotTextMatchOnlyThemselves) {
    Fixture f;
    const std::string raw = "caf\xE9";  // Latin-1, not UTF-8
    test::writeFile(f.temp / raw, "x");
    test::writeFile(f.temp / kDecomposed, "y");
    EXPECT_EQ(f.resolved(f.temp / raw), f.temp / raw);
    EXPECT_EQ(f.resolved(f.temp / kComposed), f.temp / kDecomposed);
    EXPECT_EQ(f.resolved(f.temp / ("x" + raw)), f.temp / ("x" + raw));
}

}  // namespace
}  // namespace velto::storage

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "VeltoStorage/Files/ContentHash.hpp"

namespace velto::storage {
namespace {

// A content of `size` bytes that no two offsets of a piece's length repeat in step.
std::string contentOf(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    return content;
}

// Feeds `content` in pieces of at most `piece` bytes (shorter ones in between, as short
// reads give them) and returns the digest.
std::string feed(ContentHash::Background& hash, const std::string& content, std::size_t piece) {
    std::size_t at = 0;
    for (std::size_t round = 0; at < content.size(); ++round) {
        const std::size_t count =
            std::min({piece, content.size() - at, round % 3 == 1 ? piece / 3 + 1 : piece});
        char* buffer = hash.next();
        // Asked again before it is handed back, the same buffer.
        EXPECT_EQ(hash.next(), buffer);
        std::memcpy(buffer, content.data() + at, count);
        hash.add(count);
        at += count;
    }
    return hash.finish();
}

TEST(ContentHashConcurrency, ABackgroundDigestIsThatOfThePiecesInTheirOrder) {
    struct Case {
        std::size_t size;
        std::size_t piece;
        std::size_t depth;
    };
    for (const Case& c : {Case{0, 16, 1}, Case{1, 16, 2}, Case{100000, 4096, 1},
                          Case{1 << 20, 1000, 2}, Case{3 << 20, 65536, 8}}) {
        const std::string content = contentOf(c.size);
        std::string written;
        ContentHash::Background plain(c.piece, c.depth);
        EXPECT_EQ(plain.bufferSize(), c.piece);
        EXPECT_EQ(feed(plain, content, c.piece), ContentHash::sha256(content)) << c.size;
        ContentHash::Background sunk(c.piece, c.depth, [&](const char* bytes, std::size_t count) {
            written.append(bytes, count);
        });
        EXPECT_EQ(feed(sunk, content, c.piece), ContentHash::sha256(content)) << c.size;
        // The sink got every piece, in order, before the digest was given.
        EXPECT_TRUE(written == content) << c.size;
    }
}

TEST(ContentHashConcurrency, ASinkThatThrowsStopsTheStreamWithItsError) {
    const std::string content = contentOf(1 << 20);
    for (const bool finishing : {false, true}) {
        std::size_t taken = 0;
        ContentHash::Background hash(4096, 2, [&](const char*, std::size_t) {
            if (++taken == 3) throw std::runtime_error("disk full");
        });
        try {
            // The caller learns of it at its next buffer at the latest (the buffers run out),
            // or from `finish`.
            std::size_t at = 0;
            while (at < content.size() && (!finishing || at < 5 * 4096)) {
                std::memcpy(hash.next(), content.data() + at, 4096);
                hash.add(4096);
                at += 4096;
            }
            hash.finish();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "disk full");
        }
        // Nothing more was given to the sink after it failed.
        EXPECT_EQ(taken, 3u);
    }
}

TEST(ContentHashConcurrency, ABackgroundHashLeftUnfinishedStopsItsHelpers) {
    const std::string content = contentOf(1 << 16);
    std::size_t taken = 0;
    {
        ContentHash::Background hash(1024, 4, [&](const char*, std::size_t) { ++taken; });
        for (std::size_t at = 0; at < content.size(); at += 1024) {
            std::memcpy(hash.next(), content.data() + at, 1024);
            hash.add(1024);
        }
        // Left without `finish`, as when the reading fails: the destructor returns.
    }
    EXPECT_LE(taken, content.size() / 1024);
}

}  // namespace
}  // namespace velto::storage

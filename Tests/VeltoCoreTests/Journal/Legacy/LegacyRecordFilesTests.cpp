// Reading record files, companions and blobs from disk.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "RecordFixture.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCore/Journal/Legacy/MigrationCheckpoint.hpp"
#include "VeltoStorage/Files/ContentHash.hpp"
#include "VeltoStorage/Files/PathGuard.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

struct JournalFolder {
    test::TempDir temp;
    fs::path journal = temp / "journal";
    fs::path active = journal / "active";

    JournalFolder() {
        fs::create_directories(active);
        fs::create_directories(journal / "blobs");
    }

    fs::path save(const ChangeRecord& record, const fs::path& folder) const {
        fs::path url = folder / LegacyRecordCodec::fileName(record.id);
        test::writeFile(url, LegacyRecordCodec::encode(record));
        return url;
    }
    fs::path save(const ChangeRecord& record) const { return save(record, active); }

    // A blob of `body` under its own key; its content reference.
    JournalContent blob(const std::string& body) const {
        const std::string key = storage::ContentHash::sha256(std::string_view(body));
        test::writeFile(journal / "blobs" / key, body);
        return JournalContent{key, std::nullopt, key};
    }
};

void expectJournalError(const std::function<void()>& body, JournalError::Kind kind,
                        const fs::path& url = {}, int errorNumber = 0) {
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const JournalError& error) {
        EXPECT_EQ(error.kind(), kind) << error.what();
        if (!url.empty()) {
            EXPECT_EQ(error.url(), url) << error.what();
        }
        if (errorNumber != 0) {
            EXPECT_EQ(error.errorNumber(), errorNumber) << error.what();
        }
    }
}

std::string contentOf(const fs::path& url) {
    return test::readFile(url);
}

TEST(LegacyRecordFiles, ReadsARecordThroughTheFileSystemHandedIn) {
    JournalFolder folder;
    ChangeRecord record = fixture::smallRecord();
    record.createdAt = fixture::at(2, 3);
    const fs::path url = folder.save(record);
    EXPECT_EQ(contentOf(url).back(), '}');

    test::FaultInjectingFileSystem files;
    EXPECT_EQ(LegacyRecordCodec::read(url, files), record);
    EXPECT_GT(files.count(test::FsCall::read), 0);

    files.setHook([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::read ? -EIO : 0;
    });
    expectJournalError([&] { (void)LegacyRecordCodec::read(url, files); }, JournalError::Kind::io,
                       url, EIO);
    // Pieces of any size make the same record.
    files.setHook([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::read ? 7 : 0;
    });
    EXPECT_EQ(LegacyRecordCodec::read(url, files), record);
}

TEST(LegacyRecordFiles, AMissingOrMisnamedFile) {
    JournalFolder folder;
    ChangeRecord record = fixture::smallRecord();
    const fs::path missing = folder.active / LegacyRecordCodec::fileName(record.id);
    expectJournalError([&] { (void)LegacyRecordCodec::read(missing, *test::realFileSystem()); },
                       JournalError::Kind::io, missing, ENOENT);

    const fs::path lower = folder.active / (record.id.lowercaseString() + ".json");
    test::writeFile(lower, LegacyRecordCodec::encode(record));
    expectJournalError([&] { (void)LegacyRecordCodec::read(lower, *test::realFileSystem()); },
                       JournalError::Kind::invalidRecord);

    test::writeFile(missing, "{\"schema\":1,");
    EXPECT_THROW((void)LegacyRecordCodec::read(missing, *test::realFileSystem()), DecodingError);
}

TEST(LegacyRecordFiles, ALinkOnTheWayIsRefusedByName) {
    JournalFolder folder;
    ChangeRecord record = fixture::smallRecord();
    auto& files = *test::realFileSystem();

    // The folder of the record is a link.
    fs::create_directories(folder.temp / "elsewhere");
    const fs::path elsewhere = folder.save(record, folder.temp / "elsewhere");
    fs::create_directory_symlink(folder.temp / "elsewhere", folder.journal / "attention");
    const fs::path viaLink = folder.journal / "attention" / elsewhere.filename();
    expectJournalError([&] { (void)LegacyRecordCodec::read(viaLink, files); },
                       JournalError::Kind::unsafePath, folder.journal / "attention");

    // The record file itself is a link to a sound record.
    const fs::path linked = folder.active / elsewhere.filename();
    fs::create_symlink(elsewhere, linked);
    expectJournalError([&] { (void)LegacyRecordCodec::read(linked, files); },
                       JournalError::Kind::unsafePath, linked);
}

TEST(LegacyRecordFiles, LinksAboveATrustedRootDoNotCount) {
    JournalFolder folder;
    auto& files = *test::realFileSystem();
    ChangeRecord record = fixture::bareRecord();
    const fs::path url = folder.save(record);
    // The library's store reached through a link the user made above it.
    fs::create_directory_symlink(folder.temp.path(), folder.temp / "up");
    const fs::path spelled = folder.temp / "up" / "journal";
    auto root = storage::PathGuard::openRoot(test::realFileSystem(), spelled);
    EXPECT_EQ(LegacyRecordCodec::read(spelled / "active" / url.filename(), files), record);

    fs::create_directory_symlink(folder.active, folder.journal / "history");
    expectJournalError(
        [&] { (void)LegacyRecordCodec::read(spelled / "history" / url.filename(), files); },
        JournalError::Kind::unsafePath, spelled / "history");
}

TEST(LegacyRecordFiles, TheCompanionOnDisk) {
    JournalFolder folder;
    auto& files = *test::realFileSystem();
    ChangeRecord record = fixture::migrationRecord(3);
    record.status = ChangeRecord::Status::running;
    const fs::path url = folder.save(record);
    const fs::path companion = LegacyRecordCodec::checkpointURL(url);
    EXPECT_EQ(companion.filename(), url.filename().native() + ".checkpoint");

    EXPECT_EQ(LegacyRecordCodec::read(url, files).cursor, 0);
    MigrationCheckpoint progress = MigrationCheckpoint::of(record);
    progress.cursor = 2;
    test::writeFile(companion, progress.encode());
    EXPECT_EQ(LegacyRecordCodec::read(url, files).cursor, 2);

    test::writeFile(companion, "{");
    EXPECT_THROW((void)LegacyRecordCodec::read(url, files), DecodingError);

    // A companion that is a link is refused, even one leading to a sound companion.
    fs::remove(companion);
    const fs::path real = folder.temp / "real.checkpoint";
    test::writeFile(real, progress.encode());
    fs::create_symlink(real, companion);
    expectJournalError([&] { (void)LegacyRecordCodec::read(url, files); },
                       JournalError::Kind::unsafePath, companion);

    // Beside a record that is no longer running it is not looked at.
    record.status = ChangeRecord::Status::attention;
    folder.save(record);
    EXPECT_EQ(LegacyRecordCodec::read(url, files).status, ChangeRecord::Status::attention);
}

TEST(LegacyRecordFiles, BlobBytesAreCheckedAgainstTheirDigest) {
    JournalFolder folder;
    auto& files = *test::realFileSystem();
    const std::string body = "第一行\n第二行\n";
    JournalContent content = folder.blob(body);
    EXPECT_EQ(LegacyRecordCodec::blob(*content.blob, folder.journal, files),
              folder.journal / "blobs" / *content.blob);
    std::vector<std::uint8_t> bytes = LegacyRecordCodec::bytes(content, folder.journal, files);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), body);

    // One byte altered.
    std::string altered = body;
    altered[0] ^= 1;
    test::writeFile(folder.journal / "blobs" / *content.blob, altered);
    expectJournalError([&] { (void)LegacyRecordCodec::bytes(content, folder.journal, files); },
                       JournalError::Kind::invalidRecord);

    // A well-formed key without its file is a read failure, not a damaged record.
    JournalContent missing{std::string(64, 'a'), std::nullopt, std::string(64, 'a')};
    expectJournalError([&] { (void)LegacyRecordCodec::bytes(missing, folder.journal, files); },
                       JournalError::Kind::io, folder.journal / "blobs" / std::string(64, 'a'),
                       ENOENT);
    EXPECT_NO_THROW((void)LegacyRecordCodec::blob(*missing.blob, folder.journal, files));

    JournalContent badKey{std::string(64, 'A'), std::nullopt, std::string(64, 'A')};
    expectJournalError([&] { (void)LegacyRecordCodec::bytes(badKey, folder.journal, files); },
                       JournalError::Kind::invalidRecord);

    // Inline bytes are checked the same way.
    JournalContent inlined{storage::ContentHash::sha256(std::string_view("x")),
                           std::vector<std::uint8_t>{'x'}, std::nullopt};
    EXPECT_EQ(LegacyRecordCodec::bytes(inlined, folder.journal, files),
              std::vector<std::uint8_t>{'x'});
    inlined.bytes = std::vector<std::uint8_t>{'y'};
    expectJournalError([&] { (void)LegacyRecordCodec::bytes(inlined, folder.journal, files); },
                       JournalError::Kind::invalidRecord);
}

TEST(LegacyRecordFiles, ALinkToTheBlobsIsRefusedByName) {
    JournalFolder folder;
    auto& files = *test::realFileSystem();
    JournalContent content = folder.blob("body");
    fs::rename(folder.journal / "blobs", folder.temp / "other-blobs");
    fs::create_directory_symlink(folder.temp / "other-blobs", folder.journal / "blobs");
    expectJournalError([&] { (void)LegacyRecordCodec::blob(*content.blob, folder.journal, files); },
                       JournalError::Kind::unsafePath, folder.journal / "blobs");
    expectJournalError([&] { (void)LegacyRecordCodec::bytes(content, folder.journal, files); },
                       JournalError::Kind::unsafePath, folder.journal / "blobs");

    fs::remove(folder.journal / "blobs");
    fs::create_directories(folder.journal / "blobs");
    const fs::path blobFile = folder.journal / "blobs" / *content.blob;
    fs::create_symlink(folder.temp / "other-blobs" / *content.blob, blobFile);
    expectJournalError([&] { (void)LegacyRecordCodec::bytes(content, folder.journal, files); },
                       JournalError::Kind::unsafePath, blobFile);
}

TEST(LegacyRecordFiles, StreamingABlobKeepsItsBytesExactly) {
    JournalFolder folder;
    auto& real = *test::realFileSystem();
    // Larger than one read of the stream, and not a multiple of it.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 7919) >> 3);
    JournalContent content = folder.blob(body);

    const fs::path target = folder.temp / "target";
    auto streamInto = [&](const JournalContent& c, storage::FileSystem& files) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        try {
            std::uint64_t count =
                LegacyRecordCodec::streamBytes(c, folder.journal, files, fd, target);
            ::close(fd);
            return count;
        } catch (...) {
            ::close(fd);
            throw;
        }
    };
    EXPECT_EQ(streamInto(content, real), body.size());
    EXPECT_EQ(contentOf(target), body);

    // Short reads and writes change nothing.
    test::FaultInjectingFileSystem choppy([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::read || call.call == test::FsCall::write ? 4093 : 0;
    });
    EXPECT_EQ(streamInto(content, choppy), body.size());
    EXPECT_EQ(contentOf(target), body);

    test::FaultInjectingFileSystem full([](const test::FsCallInfo& call) -> long {
        return call.call == test::FsCall::write ? -ENOSPC : 0;
    });
    expectJournalError([&] { (void)streamInto(content, full); }, JournalError::Kind::io, target,
                       ENOSPC);

    std::string altered = body;
    altered[body.size() / 2] ^= 0x20;
    test::writeFile(folder.journal / "blobs" / *content.blob, altered);
    expectJournalError([&] { (void)streamInto(content, real); }, JournalError::Kind::invalidRecord);

    // An inline body that differs from its digest is refused before anything is written.
    JournalContent inlined{storage::ContentHash::sha256(std::string_view("abc")),
                           std::vector<std::uint8_t>{'a', 'b', 'd'}, std::nullopt};
    expectJournalError([&] { (void)streamInto(inlined, real); }, JournalError::Kind::invalidRecord);
    EXPECT_EQ(contentOf(target), "");
    inlined.bytes = std::vector<std::uint8_t>{'a', 'b', 'c'};
    EXPECT_EQ(streamInto(inlined, real), 3u);
    EXPECT_EQ(contentOf(target), "abc");
}

}  // namespace
}  // namespace velto::core

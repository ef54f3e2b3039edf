#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Json/JsonWriter.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoStorage/Files/JsonFile.hpp"

namespace velto::storage {
namespace {

using base::FileError;
using base::FileErrorCode;
using base::JsonError;
using velto::test::TempDir;
using velto::test::writeFile;

FileSystem& jsonFiles() {
    return *velto::test::realFileSystem();
}

TEST(JsonFile, ReadsOneDocumentUpToTheReadersLimit) {
    TempDir dir;
    writeFile(dir / "good.json", "{\"a\":[1,\"x\"]}\n");
    base::JsonReader reader;
    EXPECT_EQ(base::JsonWriter::write(JsonFile::read(jsonFiles(), dir / "good.json", reader)),
              "{\"a\":[1,\"x\"]}");

    writeFile(dir / "big.json", "[" + std::string(1000, ' ') + "]");
    base::JsonReader small({.maxBytes = 100});
    try {
        JsonFile::read(jsonFiles(), dir / "big.json", small);
        ADD_FAILURE() << "no size error";
    } catch (const JsonError& failure) {
        EXPECT_EQ(failure.kind(), JsonError::Kind::sizeLimit);
    }
    base::JsonReader roomy({.maxBytes = 2000});
    EXPECT_TRUE(JsonFile::read(jsonFiles(), dir / "big.json", roomy).asArray().empty());

    writeFile(dir / "bad.json", "{\"a\":");
    EXPECT_THROW(JsonFile::read(jsonFiles(), dir / "bad.json", reader), JsonError);
}

TEST(JsonFile, WhatCannotBeReadIsAFileError) {
    TempDir dir;
    base::JsonReader reader;
    try {
        JsonFile::read(jsonFiles(), dir / "missing.json", reader);
        ADD_FAILURE() << "no error";
    } catch (const FileError& error) {
        EXPECT_EQ(error.code(), FileErrorCode::readNoSuchFile);
    }
    struct Case {
        std::filesystem::path path;
        int error;
    } cases[] = {{dir.path(), EISDIR}, {dir / "fifo", EINVAL}};
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const Case& c : cases) {
        try {
            JsonFile::read(jsonFiles(), c.path, reader);
            ADD_FAILURE() << "read " << c.path;
        } catch (const FileError& error) {
            EXPECT_EQ(error.posixError(), c.error) << c.path;
        }
    }
}

TEST(JsonFile, ReadsJsonLinesUpToTheFileLimit) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text += "{\"id\":" + std::to_string(i) + ",\"text\":\"line \\\"" + std::to_string(i) +
                "\\\" 中文\"}\n";
    }
    writeFile(dir / "events.jsonl", text);
    base::JsonLinesReader reader = JsonFile::readLines(jsonFiles(), dir / "events.jsonl");
    int count = 0;
    while (auto value = reader.next()) {
        EXPECT_EQ(value->find("id")->asNumber().toInt64(), count);
        EXPECT_EQ(value->find("text")->asString(), "line \"" + std::to_string(count) + "\" 中文");
        ++count;
    }
    EXPECT_EQ(count, 1000);
    EXPECT_THROW(JsonFile::readLines(jsonFiles(), dir / "missing.jsonl"), FileError);
    try {
        JsonFile::readLines(jsonFiles(), dir / "events.jsonl", {.maxFileBytes = 1000});
        ADD_FAILURE() << "no size error";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.kind(), JsonError::Kind::sizeLimit);
    }
}

// The file is read through the given file system; its failures are the read's, and the
// descriptor is closed through it as well.
TEST(JsonFile, ReadsThroughTheGivenFileSystem) {
    TempDir dir;
    writeFile(dir / "good.json", "[1]");
    velto::test::FaultInjectingFileSystem failing([](const velto::test::FsCallInfo& call) -> long {
        return call.call == velto::test::FsCall::read ? -EIO : 0;
    });
    base::JsonReader reader;
    try {
        JsonFile::read(failing, dir / "good.json", reader);
        ADD_FAILURE() << "read past a failing file system";
    } catch (const FileError& error) {
        EXPECT_EQ(error.posixError(), EIO);
    }
    EXPECT_EQ(failing.count(velto::test::FsCall::openat), 1);
    EXPECT_EQ(failing.count(velto::test::FsCall::close), 1);
}

}  // namespace
}  // namespace velto::storage

#include <gtest/gtest.h>

#include <cerrno>

#include "VeltoBase/Platform/Errno.hpp"

namespace velto::base {
namespace {

TEST(Errno, MapsErrnoToFileErrorCodes) {
    struct Case {
        int error;
        FileOperation op;
        int code;
    };
    const Case cases[] = {
        {ENOENT, FileOperation::write, 4},      {ENOENT, FileOperation::read, 260},
        {ENOTDIR, FileOperation::read, 260},    {EACCES, FileOperation::write, 513},
        {EPERM, FileOperation::write, 513},     {EACCES, FileOperation::read, 257},
        {ENOSPC, FileOperation::write, 640},    {EDQUOT, FileOperation::write, 640},
        {EIO, FileOperation::write, 512},       {EIO, FileOperation::read, 256},
        {EEXIST, FileOperation::write, 516},    {EROFS, FileOperation::write, 642},
        {ECANCELED, FileOperation::read, 3072},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(fileErrorCode(c.error, c.op)), c.code) << errnoName(c.error);
    }
}

TEST(Errno, SymbolicNames) {
    EXPECT_EQ(errnoName(ENOENT), "ENOENT");
    EXPECT_EQ(errnoName(ELOOP), "ELOOP");
    EXPECT_EQ(errnoName(99999), "E99999");
}

TEST(Errno, FileErrorCarriesCodeErrnoAndPath) {
    try {
        throw FileError::fromErrno(EACCES, FileOperation::write, "/x/y");
    } catch (const Error& e) {
        auto& fe = dynamic_cast<const FileError&>(e);
        EXPECT_EQ(fe.code(), FileErrorCode::writeNoPermission);
        EXPECT_EQ(fe.posixError(), EACCES);
        EXPECT_EQ(fe.path(), "/x/y");
        EXPECT_NE(std::string(e.what()).find("EACCES"), std::string::npos);
        EXPECT_TRUE(e.userMessage().empty());
    }
}

}  // namespace
}  // namespace velto::base

#include "VeltoCore/Diagnostics/DiagnosticErrorCode.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <system_error>

#include "VeltoBase/Json/JsonError.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Diagnostics/DiagnosticFiles.hpp"
#include "VeltoCore/Records/DecodingError.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::core {

// Errors of the application's own kinds, as a producer would declare them.
namespace diagnosticsample {

class SampleError : public base::Error {
public:
    using base::Error::Error;
};

// Names its case through the description only, as "case(data)".
class Described : public base::Error {
public:
    using base::Error::Error;
};

template <class T>
class Generic : public base::Error {
public:
    Generic() : base::Error("failed") {}
};

struct Outer {
    class Inner : public base::Error {
    public:
        Inner() : base::Error("gone") {}
    };
};

}  // namespace diagnosticsample

namespace {

using diagnosticsample::Described;

TEST(DiagnosticErrorCode, PlatformFailuresKeepTheirDomainAndNumber) {
    struct Case {
        std::exception_ptr error;
        std::string code;
    };
    const Case cases[] = {
        // A file that is not there while reading: the file domain's 260.
        {std::make_exception_ptr(base::FileError::fromErrno(ENOENT, base::FileOperation::read,
                                                            "/home/someone/secret.txt")),
         "NSCocoaErrorDomain#260"},
        {std::make_exception_ptr(
             base::FileError::fromErrno(ENOENT, base::FileOperation::write, "/x")),
         "NSCocoaErrorDomain#4"},
        {std::make_exception_ptr(
             base::FileError::fromErrno(EACCES, base::FileOperation::read, "/x")),
         "NSCocoaErrorDomain#257"},
        // A bare POSIX error keeps its domain, ENOENT included.
        {std::make_exception_ptr(std::system_error(ENOENT, std::generic_category())),
         "NSPOSIXErrorDomain#2"},
        {std::make_exception_ptr(std::system_error(EACCES, std::system_category(), "/etc")),
         "NSPOSIXErrorDomain#13"},
        // Another library's domain is "other".
        {std::make_exception_ptr(
             std::system_error(std::make_error_code(std::future_errc::broken_promise))),
         "other#" + std::to_string(static_cast<int>(std::future_errc::broken_promise))},
        // The storage layer's failures with an errno are platform failures too.
        {std::make_exception_ptr(storage::StorageError::io("/home/someone/a", EACCES)),
         "NSPOSIXErrorDomain#13"},
        {std::make_exception_ptr(storage::StorageError::io("/home/someone/a", ENOSPC)),
         "NSPOSIXErrorDomain#28"},
        {std::make_exception_ptr(storage::StorageError::unconfirmed("/a", EIO)),
         "NSPOSIXErrorDomain#5"},
        {std::make_exception_ptr(storage::StorageError::io("/home/someone/a", ENOENT)),
         "NSCocoaErrorDomain#4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DiagnosticErrorCode::make(c.error), c.code);
        EXPECT_TRUE(DiagnosticErrorCode::isValid(c.code)) << c.code;
    }
    EXPECT_EQ(DiagnosticErrorCode::system("com.example.custom", -1), "other#-1");
    EXPECT_EQ(DiagnosticErrorCode::system("NSURLErrorDomain", -1001), "NSURLErrorDomain#-1001");
}

TEST(DiagnosticErrorCode, OwnErrorsGiveTypeAndCaseNeverTheirText) {
    struct Case {
        std::exception_ptr error;
        std::string code;
    };
    const Case cases[] = {
        {std::make_exception_ptr(storage::StorageError::symbolicLink("/home/someone/link")),
         "VeltoStorage.StorageError.symbolicLink"},
        {std::make_exception_ptr(storage::StorageError::crossVolume()),
         "VeltoStorage.StorageError.crossVolume"},
        {std::make_exception_ptr(base::JsonError(base::JsonError::Kind::syntax, "at {\"a\"")),
         "VeltoBase.JsonError.syntax"},
        {std::make_exception_ptr(DecodingError(DecodingError::Kind::keyNotFound, {"t"}, "none")),
         "VeltoCore.DecodingError.keyNotFound"},
        // Without a case name: the description's text before "(".
        {std::make_exception_ptr(Described("removed(\"/home/someone/file\", 3)")),
         "VeltoCore.diagnosticsample.Described.removed"},
        {std::make_exception_ptr(Described("removed")),
         "VeltoCore.diagnosticsample.Described.removed"},
        {std::make_exception_ptr(Described(" removed")), "VeltoCore.diagnosticsample.Described.?"},
        {std::make_exception_ptr(Described("could not read /etc/passwd")),
         "VeltoCore.diagnosticsample.Described.?"},
        {std::make_exception_ptr(Described("")), "VeltoCore.diagnosticsample.Described.?"},
        {std::make_exception_ptr(diagnosticsample::Outer::Inner()),
         "VeltoCore.diagnosticsample.Outer.Inner.gone"},
        // A type with template arguments has no name of the type form.
        {std::make_exception_ptr(diagnosticsample::Generic<int>()), "Unknown.failed"},
        // Other libraries' descriptions are free text: only the type is kept.
        {std::make_exception_ptr(std::runtime_error("password")), "std.runtime_error.?"},
        {std::make_exception_ptr(42), "Unknown.?"},
        {std::exception_ptr(), "Unknown.?"},
    };
    for (const Case& c : cases) {
        const std::string code = DiagnosticErrorCode::make(c.error);
        EXPECT_EQ(code, c.code);
        EXPECT_TRUE(DiagnosticErrorCode::isValid(code)) << code;
    }
}

TEST(DiagnosticErrorCode, AnonymousScopesGiveUnknown) {
    struct Local : base::Error {
        Local() : base::Error("local") {}
    };
    EXPECT_EQ(DiagnosticErrorCode::make(Local()), "Unknown.local");
}

TEST(DiagnosticErrorCode, Validity) {
    for (const char* valid : {"a.b", "a.?", "other#12", "NSCocoaErrorDomain#-4", "a.b.c",
                              "NSPOSIXErrorDomain#2", "_x.y_1"}) {
        EXPECT_TRUE(DiagnosticErrorCode::isValid(valid)) << valid;
    }
    for (const char* invalid : {"a", "a.b-c", "a..b", "1a.b", "foo#1", "other#", "other#1.5", "",
                                "?", "a.?.b", ".a.b", "a.b.", "a.b c", "other#-", "other#1#x",
                                "x#y.other#3", "NSCocoaErrorDomain#+4", "a.b\n"}) {
        EXPECT_FALSE(DiagnosticErrorCode::isValid(invalid)) << invalid;
    }
}

TEST(DiagnosticFiles, MissingIsTheFileDomainsNoSuchFileOnly) {
    EXPECT_TRUE(DiagnosticFiles::missing(
        base::FileError::fromErrno(ENOENT, base::FileOperation::read, "/x")));
    EXPECT_TRUE(DiagnosticFiles::missing(
        base::FileError::fromErrno(ENOENT, base::FileOperation::write, "/x")));
    EXPECT_TRUE(DiagnosticFiles::missing(storage::StorageError::io("/x", ENOENT)));
    EXPECT_FALSE(DiagnosticFiles::missing(std::system_error(ENOENT, std::generic_category())));
    EXPECT_FALSE(DiagnosticFiles::missing(
        base::FileError::fromErrno(EACCES, base::FileOperation::read, "/x")));
    EXPECT_FALSE(DiagnosticFiles::missing(std::runtime_error("NSCocoaErrorDomain#260")));
    EXPECT_FALSE(DiagnosticFiles::missing(std::exception_ptr()));
}

}  // namespace
}  // namespace velto::core

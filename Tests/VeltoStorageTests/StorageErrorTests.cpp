#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <ios>
#include <stdexcept>
#include <system_error>

#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoStorage/StorageError.hpp"

namespace velto::storage {
namespace {

TEST(StorageError, EqualityComparesCaseAndEveryPayload) {
    EXPECT_EQ(StorageError::crossVolume(), StorageError::crossVolume());
    EXPECT_NE(StorageError::io("/a", EIO), StorageError::io("/a", ENOSPC));
    EXPECT_EQ(StorageError::io("/a", EIO), StorageError::io("/a", EIO));
    EXPECT_NE(StorageError::databaseDamaged("/d", "x"), StorageError::databaseDamaged("/d", "y"));
    EXPECT_NE(StorageError::lockBusy("/a"), StorageError::notWritable("/a"));
    EXPECT_NE(StorageError::io("/a", EIO), StorageError::unconfirmed("/a", EIO));
    EXPECT_NE(StorageError::databaseNewer("/d", 2), StorageError::databaseNewer("/d", 3));
}

TEST(StorageError, CarriesNoUserText) {
    EXPECT_TRUE(StorageError::io("/a", EIO).userMessage().empty());
    EXPECT_STREQ(StorageError::io("/a", EIO).what(), "io(/a, EIO)");
}

// The errno of a failure is read in one place, whatever layer threw it.
TEST(StorageError, CarriesTheErrnoOfItsIoCasesOnly) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::optional<int> expected;
    } cases[] = {
        {"io", std::make_exception_ptr(StorageError::io("/a", ENOSPC)), ENOSPC},
        {"unconfirmed", std::make_exception_ptr(StorageError::unconfirmed("/a", EIO)), EIO},
        // The stored version shares the payload slot; it is no errno.
        {"databaseNewer", std::make_exception_ptr(StorageError::databaseNewer("/d", 3)),
         std::nullopt},
        {"lockBusy", std::make_exception_ptr(StorageError::lockBusy("/a")), std::nullopt},
        {"file error",
         std::make_exception_ptr(
             base::FileError::fromErrno(EACCES, base::FileOperation::write, "/a")),
         EACCES},
        {"system error", std::make_exception_ptr(std::system_error(EROFS, std::generic_category())),
         EROFS},
        {"stream error", std::make_exception_ptr(std::ios_base::failure("x")), std::nullopt},
        {"other", std::make_exception_ptr(std::runtime_error("x")), std::nullopt},
        {"no failure", std::exception_ptr(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::posixErrorOf(c.failure), c.expected) << c.name;
    }
    EXPECT_EQ(StorageError::databaseNewer("/d", 3).errorNumber(), 0);
    EXPECT_EQ(StorageError::databaseNewer("/d", 3).version(), 3);
    EXPECT_EQ(StorageError::io("/a", ENOSPC).version(), 0);
}

}  // namespace
}  // namespace velto::storage

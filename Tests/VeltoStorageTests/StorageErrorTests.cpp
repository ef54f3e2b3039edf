#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
}  // namespace velto::storage

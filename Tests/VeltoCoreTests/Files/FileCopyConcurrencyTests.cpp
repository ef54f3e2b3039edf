#include <gtest/gtest.h>

#include <filesystem>

#include "Support/TestSupport.hpp"
#include "VeltoCore/Files/FileCopy.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/LibraryGate/LibraryGateError.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

storage::FileSystem& realFiles() {
    return *velto::test::realFileSystem();
}

TEST(FileCopyConcurrency, GateRefusalsAndLeases) {
    TempDir dir;
    auto gate = LibraryGate::create();
    writeFile(dir / "a.txt", "a");

    // Inside the caller's lease the copy takes no lease of its own.
    gate->withEntry("外层", [&] {
        FileCopy::copy(dir / "a.txt", dir / "b.txt", *gate, realFiles());
        EXPECT_EQ(gate->snapshot().transactions().size(), 1u);
    });
    EXPECT_EQ(readFile(dir / "b.txt"), "a");
    EXPECT_TRUE(gate->snapshot().transactions().empty());

    auto pause = gate->beginPause(LibraryGateSnapshot::Intent::startup());
    EXPECT_THROW(FileCopy::copy(dir / "a.txt", dir / "c.txt", *gate, realFiles()), LibraryPaused);
    EXPECT_FALSE(fs::exists(dir / "c.txt"));
    pause.cancel();
    FileCopy::copy(dir / "a.txt", dir / "c.txt", *gate, realFiles());
    EXPECT_EQ(readFile(dir / "c.txt"), "a");
}

}  // namespace
}  // namespace velto::core

#include <gtest/gtest.h>

#include <memory>

#include "Support/TestSupport.hpp"
#include "VeltoCore/LibraryGate/LibraryGate.hpp"
#include "VeltoCore/Store/Package/InternalIntegrity.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

// Writers hold the integrity service through the interface; files outside the protected
// set are accepted without error and leave nothing behind.
TEST(InternalIntegrity, AcceptsOutsideTheProtectedSetWithoutRecording) {
    test::TempDir dir;
    fs::create_directories(dir / "pkg" / "bubbles");
    test::writeFile(dir / "outside.txt", "x");
    const InternalIntegrity integrity(StoreLayout{dir / "pkg" / "bubbles"}, LibraryGate::create(),
                                      storage::StorageEnvironment::system(test::realFileSystem()));
    const IntegrityAccepting& accepting = integrity;
    EXPECT_NO_THROW(accepting.accept(dir / "outside.txt", std::string(64, '0')));
    EXPECT_NO_THROW(accepting.acceptRemoval(dir / "gone.txt"));
    EXPECT_NO_THROW(accepting.acceptTree(dir / "pkg"));
    EXPECT_FALSE(fs::exists(dir / "pkg" / "integrity"));
}

}  // namespace
}  // namespace velto::core

#include <gtest/gtest.h>

#include <filesystem>

#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Environment.hpp"
#include "VeltoCore/Store/BubbleStore.hpp"
#include "VeltoCore/Store/InternalStorePackage.hpp"
#include "VeltoCore/Store/Layout/StoreLayout.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

TEST(BubbleStore, DefaultRootChoices) {
    test::ScopedEnv support("VELTO_SUPPORT_ROOT", "/srv/support");
    const base::Environment store{{"VELTO_STORE", "/data/store/bubbles/"}};
    EXPECT_EQ(BubbleStore::defaultRoot(std::nullopt, store), fs::path("/data/store/bubbles"));
    EXPECT_EQ(StoreLayout{BubbleStore::defaultRoot(std::nullopt, store)}.package(),
              fs::path("/data/store"));
    EXPECT_EQ(BubbleStore::defaultRoot(std::nullopt, {{"VELTO_STORE", ""}}),
              fs::path("/srv/support/Velto Data.veltodata/bubbles"));
    EXPECT_EQ(BubbleStore::defaultRoot(std::nullopt, {}),
              fs::path("/srv/support/Velto Data.veltodata/bubbles"));
    // A store bound for the running task comes before the environment.
    EXPECT_EQ(BubbleStore::defaultRoot(fs::path("/t/bubbles"), store), fs::path("/t/bubbles"));

    test::ScopedEnv variable("VELTO_STORE", "/p/q/bubbles");
    EXPECT_EQ(BubbleStore::defaultRoot(), fs::path("/p/q/bubbles"));
}

TEST(InternalStorePackage, MembersInTheirOrder) {
    const std::array<std::string_view, 5> expected{"bubbles", "libraries", "inbox", "library-moves",
                                                   "integrity"};
    EXPECT_EQ(InternalStorePackage::members, expected);
    // Every member the layout names is one of them, under the same name.
    const StoreLayout layout{"/x/Velto Data.veltodata/bubbles"};
    EXPECT_EQ(layout.bubbles().filename(), InternalStorePackage::members[0]);
    EXPECT_EQ(layout.inboxRoot().filename(), InternalStorePackage::members[2]);
    EXPECT_EQ(layout.libraryMoves().filename(), InternalStorePackage::members[3]);
}

}  // namespace
}  // namespace velto::core

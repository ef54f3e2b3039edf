#include <gtest/gtest.h>

#include <vector>

#include "VeltoBase/Concurrency/Task.hpp"
#include "VeltoCore/Identity/AppIdentity.hpp"

namespace velto::core {
namespace {

// The callback is parsed on first use; threads that race to it all get the one value.
TEST(AppIdentityConcurrency, EveryThreadReadsTheSameValues) {
    std::vector<base::Task<const AppIdentity::Url*>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.emplace_back([] {
            const AppIdentity::Url* first = &AppIdentity::callback();
            for (int n = 0; n < 1000; ++n) {
                if (&AppIdentity::callback() != first || AppIdentity::bundleID != "com.velto.app") {
                    return static_cast<const AppIdentity::Url*>(nullptr);
                }
            }
            return first;
        });
    }
    const AppIdentity::Url* seen = nullptr;
    for (auto& reader : readers) {
        const AppIdentity::Url* url = reader.get();
        ASSERT_NE(url, nullptr);
        if (seen == nullptr) seen = url;
        EXPECT_EQ(url, seen);
    }
    EXPECT_EQ(seen->text, "velto://auth/callback");
}

}  // namespace
}  // namespace velto::core

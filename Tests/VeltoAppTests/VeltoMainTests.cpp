#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "VeltoApp/Startup/VeltoMain.hpp"

namespace velto::app {
namespace {

using VeltoMain::DumpMode;

TEST(VeltoMain, TheArgumentsChooseTheDumpOrTheApplication) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<DumpMode> expected;
    };
    const std::vector<Case> cases{
        {{"velto"}, std::nullopt},
        {{"velto", "--dump-library"}, DumpMode{}},
        {{"velto", "--dump-library", "/lib"}, DumpMode{"/lib"}},
        {{"velto", "--dump-library", "~/库"}, DumpMode{"~/库"}},
        // Another option after it is no path, and is otherwise ignored.
        {{"velto", "--dump-library", "--scene"}, DumpMode{}},
        {{"velto", "--dump-library", "--scene", "/lib"}, DumpMode{}},
        // A single dash may begin a folder's name.
        {{"velto", "--dump-library", "-lib"}, DumpMode{"-lib"}},
        {{"velto", "--scene", "board", "--dump-library", "/lib", "/other"}, DumpMode{"/lib"}},
        // The first occurrence counts.
        {{"velto", "--dump-library", "--dump-library", "/lib"}, DumpMode{}},
        {{"velto", "--DUMP-LIBRARY", "/lib"}, std::nullopt},
        {{"velto", "--dump-library=/lib"}, std::nullopt},
        {{"velto", "--help"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += argument + " ";
        EXPECT_EQ(VeltoMain::dumpMode(c.arguments), c.expected) << shown;
    }
}

}  // namespace
}  // namespace velto::app

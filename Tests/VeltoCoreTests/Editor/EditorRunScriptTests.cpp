#include "VeltoCore/Editor/EditorRunScript.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto::core {
namespace {

TEST(EditorRunScript, NewScriptsStartWithPosixShell) {
    struct Case {
        std::optional<std::string_view> script;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \n\t\r\n", std::nullopt},
        {"echo hi", "#!/bin/sh\necho hi\n"},
        {"echo hi\n", "#!/bin/sh\necho hi\n"},
        {"  echo hi", "#!/bin/sh\n  echo hi\n"},
        {"#!/usr/bin/env python3\nprint(1)", "#!/usr/bin/env python3\nprint(1)\n"},
        {"#!/bin/zsh\necho 你好\n", "#!/bin/zsh\necho 你好\n"},
    };
    for (const Case& c : cases) {
        auto bytes = EditorRunScript::data(c.script);
        ASSERT_EQ(bytes.has_value(), c.bytes.has_value()) << (c.script ? *c.script : "<none>");
        if (bytes) {
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.bytes);
        }
    }
}

}  // namespace
}  // namespace velto::core

#pragma once

// The bytes of a Bubble's run script ("run.sh") from the text the user gave. Still to
// come: checking the script file and writing it in place.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velto::core {

struct EditorRunScript {
    // The interpreter line put in front of a script that names none. zsh is not part of a
    // default Linux installation; every script the editor writes is plain POSIX shell.
    static constexpr std::string_view kShebang = "#!/bin/sh";

    // Nothing for an absent script or one that is only white space and line ends;
    // otherwise its UTF-8 bytes, with the interpreter line and a line feed in front when
    // the text does not begin with "#!", and a line feed at the end when it has none.
    static std::optional<std::vector<std::uint8_t>> data(std::optional<std::string_view> script);
};

}  // namespace velto::core

#include "VeltoCore/Library/Skill/SkillReader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "Support/TestSupport.hpp"
#include "VeltoBase/Platform/Errno.hpp"
#include "VeltoCore/Library/LibraryError.hpp"
#include "VeltoStorage/Files/FileSystem.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;

storage::FileSystem& realFiles() {
    return *test::realFileSystem();
}

Bubble bubbleWith(std::optional<fs::path> skill, std::optional<fs::path> script) {
    return Bubble(BubbleID("B"), "B", "B", "/library/B", BubbleFormat::bubble, BubbleMeta{},
                  std::move(skill), std::move(script), 0, std::nullopt, {}, false);
}

std::optional<std::string> runBlock(const std::string& text) {
    return SkillReader::firstRunBlock(text);
}

// ---------------------------------------------------------------------------------------
// Fenced blocks

struct BlockCase {
    const char* name;
    std::string text;
    std::optional<std::string> body;
};

TEST(SkillReaderFirstRunBlock, FindsTheFirstClosedBacktickRunBlock) {
    const std::vector<BlockCase> cases = {
        {"empty text", "", std::nullopt},
        {"no block", "# 说明\n\n只是文字。\n", std::nullopt},
        {"bash first, run second", "```bash\nls\n```\ntext\n```run\necho two\n```\n", "echo two\n"},
        {"indented opening, more words", "intro\n   ```run fast --quiet\n  echo hi\n\n```\n",
         "  echo hi\n\n"},
        {"space between fence and info", "``` run\necho x\n```", "echo x\n"},
        {"tab after run", "```run\tnow\necho x\n```", "echo x\n"},
        {"four backticks hold three", "````run\na\n```\nb\n````\n", "a\n```\nb\n"},
        {"longer closing run", "```run\na\n`````\n", "a\n"},
        {"closing line with info is body", "```run\na\n``` x\n```\n", "a\n``` x\n"},
        {"tilde line inside a backtick block", "```run\n~~~\na\n```", "~~~\na\n"},
        {"tilde run block skipped", "~~~run\nno\n~~~\n```run\nyes\n```\n", "yes\n"},
        {"backtick fence inside a tilde block", "~~~\n```run\nno\n```\n~~~\n", std::nullopt},
        {"run line inside a four-backtick block opens nothing", "````\n```run\nno\n```\n````\n",
         std::nullopt},
        {"unclosed run block", "```run\necho hi\n", std::nullopt},
        {"opening line is the last line", "text\n```run", std::nullopt},
        {"empty body", "```run\n```\n", ""},
        {"runner is no run", "```runner\nno\n```\n", std::nullopt},
        {"RUN is no run", "```RUN\nno\n```\n", std::nullopt},
        {"two backticks are no fence", "``run\nno\n``\n", std::nullopt},
        {"Windows line ends", "```run\r\necho hi\r\n```\r\n", "echo hi\r\n"},
        {"old Mac line ends", "```run\recho hi\r```\r", "echo hi\r"},
        {"line separators", "```run\u2028echo\u2029```", "echo\u2029"},
        {"next line, vertical tab, form feed", "```run\u0085a\vb\f```", "a\vb\f"},
        {"white space around the closing fence", "```run\na\n \t```  \n", "a\n"},
        {"ideographic space before the fence", "\u3000```run\na\n```", "a\n"},
        {"combining mark ends the run", "```\u0301run\nno\n```\n", std::nullopt},
        {"combined fence character opens nothing", "```\u0301\n```run\nx\n```\n", "x\n"},
        {"Chinese body byte for byte", "# 🔴1 说明\n```run\necho 你好，世界\n```\n",
         "echo 你好，世界\n"},
        {"invalid bytes are plain text", "```run\n\xff\xfe\n```\n", "\xff\xfe\n"},
    };
    for (const BlockCase& c : cases) {
        EXPECT_EQ(runBlock(c.text), c.body) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Files in the places the scanner records

enum class Place { regularFile, missing, linkToFile, folder, fifo, parentLink, parentMissing };

// Makes `file` (whose folder is `folder`) what `place` says; a regular file gets `text`.
void prepare(const fs::path& folder, const fs::path& file, Place place, const std::string& text) {
    const fs::path elsewhere = folder.parent_path() / "elsewhere";
    switch (place) {
        case Place::regularFile:
            test::writeFile(file, text);
            break;
        case Place::missing:
            fs::create_directories(folder);
            break;
        case Place::linkToFile:
            test::writeFile(elsewhere / "target", text);
            fs::create_directories(folder);
            fs::create_symlink(elsewhere / "target", file);
            break;
        case Place::folder:
            fs::create_directories(file);
            break;
        case Place::fifo:
            fs::create_directories(folder);
            ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
            break;
        case Place::parentLink:
            test::writeFile(elsewhere / file.filename(), text);
            fs::create_directories(folder.parent_path());
            fs::create_directory_symlink(elsewhere, folder);
            break;
        case Place::parentMissing:
            break;
    }
}

const std::string kScript = "#!/bin/sh\necho 你好\n";

TEST(SkillReaderRunFile, TakesOnlyARegularFileInARealFolder) {
    struct Case {
        const char* name;
        Place place;
        std::string text;
        bool found;
    };
    const std::vector<Case> cases = {
        {"regular file", Place::regularFile, kScript, true},
        {"untrimmed text", Place::regularFile, "\n  echo hi  \n\n", true},
        {"only white space", Place::regularFile, " \t\n\r\n\u3000\u2028", false},
        {"empty", Place::regularFile, "", false},
        {"missing", Place::missing, kScript, false},
        {"link to a regular file", Place::linkToFile, kScript, false},
        {"folder in the file's place", Place::folder, kScript, false},
        {"FIFO in the file's place", Place::fifo, kScript, false},
        {"folder is a link", Place::parentLink, kScript, false},
        {"folder missing", Place::parentMissing, kScript, false},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path folder = dir / "internal";
        const fs::path file = folder / "run.sh";
        prepare(folder, file, c.place, c.text);
        const std::optional<LocalScript> script = SkillReader::runFile(realFiles(), file);
        if (c.found) {
            EXPECT_EQ(script, (LocalScript{LocalScriptSource::runFile(file), c.text})) << c.name;
        } else {
            EXPECT_EQ(script, std::nullopt) << c.name;
        }
    }
    EXPECT_EQ(SkillReader::runFile(realFiles(), std::nullopt), std::nullopt);
}

TEST(SkillReaderRunFile, AFileInPlaceOfItsFolderMeansNoScript) {
    test::TempDir dir;
    test::writeFile(dir / "internal", "not a folder");
    EXPECT_EQ(SkillReader::runFile(realFiles(), dir / "internal" / "run.sh"), std::nullopt);
}

struct Unreadable {
    fs::path url;
    std::optional<int> error;
};

template <class Body>
std::optional<Unreadable> unreadableOf(Body&& body) {
    const std::optional<LibraryError> error = test::errorOf<LibraryError>(body);
    if (!error) return std::nullopt;
    EXPECT_EQ(error->kind(), LibraryError::Kind::unreadable);
    return Unreadable{error->url(), base::posixErrorOf(error->underlying())};
}

// The limit, the encoding and failures to examine either item make the file unreadable.
TEST(SkillReaderRunFile, FailuresNameTheItemConcerned) {
    test::TempDir dir;
    const fs::path folder = dir / "internal";
    const fs::path file = folder / "run.sh";

    test::writeFile(file, std::string(SkillReader::sizeLimit, 'x'));
    const auto atLimit = SkillReader::runFile(realFiles(), file);
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->text.size(), SkillReader::sizeLimit);

    test::writeFile(file, std::string(SkillReader::sizeLimit + 1, 'x'));
    auto failure = unreadableOf([&] { SkillReader::runFile(realFiles(), file); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->url, file);
    EXPECT_EQ(failure->error, EFBIG);

    test::writeFile(file, "echo \xc3\x28\n");
    failure = unreadableOf([&] { SkillReader::runFile(realFiles(), file); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->url, file);
    EXPECT_EQ(failure->error, EILSEQ);

    test::writeFile(file, kScript);
    struct Injected {
        const char* name;
        test::FsCall call;
        std::string path;
        int error;
        fs::path url;
    };
    const std::vector<Injected> injected = {
        {"folder refused", test::FsCall::openat2, folder.native(), EACCES, folder},
        {"file unexaminable", test::FsCall::statx, "run.sh", EIO, file},
        {"file unreadable", test::FsCall::read, "", EIO, file},
    };
    for (const Injected& c : injected) {
        test::FaultInjectingFileSystem files([&](const test::FsCallInfo& call) -> long {
            return call.call == c.call && call.path == c.path ? -c.error : 0;
        });
        failure = unreadableOf([&] { SkillReader::runFile(files, file); });
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->url, c.url) << c.name;
        EXPECT_EQ(failure->error, c.error) << c.name;
    }
}

TEST(SkillReaderRunFile, AFolderTheUserCannotSearchIsUnreadable) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path folder = dir / "internal";
    test::writeFile(folder / "run.sh", kScript);
    ::chmod(folder.c_str(), 0000);
    const int status = test::runUnprivileged([&]() -> int {
        try {
            SkillReader::runFile(realFiles(), folder / "run.sh");
            return 2;
        } catch (const LibraryError& error) {
            if (error.kind() != LibraryError::Kind::unreadable) return 3;
            if (error.url() != folder / "run.sh") return 4;
            if (base::posixErrorOf(error.underlying()) != EACCES) return 5;
        }
        return 0;
    });
    ::chmod(folder.c_str(), 0755);
    if (status == -1) GTEST_SKIP() << "privileges cannot be dropped here";
    EXPECT_EQ(status, 0);
}

// ---------------------------------------------------------------------------------------
// Instructions

TEST(SkillReaderRead, GivesTheTextOrNothingWithoutARecordedFile) {
    test::TempDir dir;
    const std::string text = "# 🔴1 说明\r\n\xef\xbb\xbf使用方法：\n```run\necho 你好\n```\n";
    test::writeFile(dir / "🔴1 说明" / "_说明.md", text);
    EXPECT_EQ(SkillReader::read(realFiles(), bubbleWith(dir / "🔴1 说明" / "_说明.md", {})), text);
    EXPECT_EQ(SkillReader::read(realFiles(), bubbleWith(std::nullopt, {})), std::nullopt);
    test::writeFile(dir / "empty.md", "");
    EXPECT_EQ(SkillReader::read(realFiles(), bubbleWith(dir / "empty.md", {})), "");
}

// Nothing in the file's place is followed or waited for, and nothing past the limit is read.
TEST(SkillReaderRead, AnythingButABoundedRegularFileIsUnreadable) {
    struct Case {
        const char* name;
        Place place;
        std::optional<int> error;
    };
    const std::vector<Case> cases = {
        {"deleted since the scan", Place::missing, ENOENT},
        {"link to a regular file", Place::linkToFile, std::nullopt},
        {"folder in the file's place", Place::folder, EINVAL},
        {"FIFO in the file's place", Place::fifo, EINVAL},
        {"folder is a link", Place::parentLink, std::nullopt},
        {"folder missing", Place::parentMissing, ENOENT},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path folder = dir / "🔴1 说明";
        const fs::path file = folder / "_说明.md";
        prepare(folder, file, c.place, "说明");
        const auto failure =
            unreadableOf([&] { SkillReader::read(realFiles(), bubbleWith(file, {})); });
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->url, file) << c.name;
        if (c.error) {
            EXPECT_EQ(failure->error, c.error) << c.name;
        }
    }
}

TEST(SkillReaderRead, ReadsUpToTheLimitAndNoFurther) {
    test::TempDir dir;
    const fs::path file = dir / "skill.md";
    const std::string line = "说明\n";
    std::string text;
    while (text.size() + line.size() <= SkillReader::sizeLimit)
        text += line;
    text.append(SkillReader::sizeLimit - text.size(), 'x');
    test::writeFile(file, text);
    EXPECT_EQ(SkillReader::read(realFiles(), bubbleWith(file, {})), text);

    test::writeFile(file, text + "x");
    const auto failure =
        unreadableOf([&] { SkillReader::read(realFiles(), bubbleWith(file, {})); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->url, file);
    EXPECT_EQ(failure->error, EFBIG);
}

TEST(SkillReaderRead, TextThatIsNotUtf8IsUnreadable) {
    test::TempDir dir;
    const fs::path file = dir / "skill.md";
    for (const std::string bytes : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "说明\xe8"}) {
        test::writeFile(file, bytes);
        const auto failure =
            unreadableOf([&] { SkillReader::read(realFiles(), bubbleWith(file, {})); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->url, file);
        EXPECT_EQ(failure->error, EILSEQ);
    }
}

// ---------------------------------------------------------------------------------------
// Local scripts

TEST(SkillReaderLocalScript, PrefersARunFileAndFallsBackToTheInstructions) {
    const std::string instructions = "# 说明\n```bash\nls\n```\n```run\necho 块\n```\n";
    struct Case {
        const char* name;
        std::optional<std::string> skill;  // nothing: none recorded
        std::optional<Place> script;       // nothing: none recorded
        std::string scriptText;
        std::optional<LocalScriptSource::Kind> source;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"run file", instructions, Place::regularFile, kScript, LocalScriptSource::Kind::runFile,
         kScript},
        {"blank run file", instructions, Place::regularFile, " \n\n",
         LocalScriptSource::Kind::fencedBlock, "echo 块\n"},
        {"run file is a link", instructions, Place::linkToFile, kScript,
         LocalScriptSource::Kind::fencedBlock, "echo 块\n"},
        {"run file gone", instructions, Place::missing, kScript,
         LocalScriptSource::Kind::fencedBlock, "echo 块\n"},
        {"no run file recorded", instructions, std::nullopt, "",
         LocalScriptSource::Kind::fencedBlock, "echo 块\n"},
        {"empty run block", "```run\n```\n", std::nullopt, "", LocalScriptSource::Kind::fencedBlock,
         ""},
        {"no run block", "# 说明\n```bash\nls\n```\n", std::nullopt, "", std::nullopt, ""},
        {"unclosed run block", "```run\necho\n", std::nullopt, "", std::nullopt, ""},
        {"no instructions", std::nullopt, std::nullopt, "", std::nullopt, ""},
        {"blank run file, no instructions", std::nullopt, Place::regularFile, "\n", std::nullopt,
         ""},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path internal = dir / "internal";
        std::optional<fs::path> skill;
        if (c.skill) {
            skill = internal / "skill.md";
            test::writeFile(*skill, *c.skill);
        }
        std::optional<fs::path> script;
        if (c.script) {
            script = internal / "run.sh";
            prepare(internal, *script, *c.script, c.scriptText);
        }
        const std::optional<LocalScript> found =
            SkillReader::localScript(realFiles(), bubbleWith(skill, script));
        if (!c.source) {
            EXPECT_EQ(found, std::nullopt) << c.name;
            continue;
        }
        const LocalScriptSource source = *c.source == LocalScriptSource::Kind::runFile
                                             ? LocalScriptSource::runFile(*script)
                                             : LocalScriptSource::fencedBlock();
        EXPECT_EQ(found, (LocalScript{source, c.text})) << c.name;
    }
}

// A run file that cannot be read fails the call rather than falling back to the
// instructions, and unreadable instructions fail it when they are consulted.
TEST(SkillReaderLocalScript, FailedReadsAreNotFallenBackFrom) {
    struct Case {
        const char* name;
        std::optional<std::string> script;
        std::string skill;
        std::string failing;
    };
    const std::vector<Case> cases = {
        {"run file not UTF-8", "echo \xff\n", "```run\nok\n```\n", "run.sh"},
        {"run file too long", std::string(SkillReader::sizeLimit + 1, ' '), "```run\nok\n```\n",
         "run.sh"},
        {"instructions not UTF-8", std::nullopt, "```run\n\xff\n```\n", "skill.md"},
        {"blank run file, instructions not UTF-8", "  \n", "\xff", "skill.md"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const fs::path internal = dir / "internal";
        test::writeFile(internal / "skill.md", c.skill);
        if (c.script) test::writeFile(internal / "run.sh", *c.script);
        const Bubble bubble = bubbleWith(internal / "skill.md", internal / "run.sh");
        const auto failure = unreadableOf([&] { SkillReader::localScript(realFiles(), bubble); });
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->url, internal / c.failing) << c.name;
    }
}

TEST(LocalScriptSource, EqualityLooksAtTheCaseAndTheLocation) {
    EXPECT_EQ(LocalScriptSource::runFile("/a/run.sh"), LocalScriptSource::runFile("/a/run.sh"));
    EXPECT_NE(LocalScriptSource::runFile("/a/run.sh"), LocalScriptSource::runFile("/b/run.sh"));
    EXPECT_NE(LocalScriptSource::runFile("/a/run.sh"), LocalScriptSource::fencedBlock());
    EXPECT_EQ(LocalScriptSource::fencedBlock(), LocalScriptSource::fencedBlock());
    EXPECT_EQ(LocalScriptSource::fencedBlock().url(), std::nullopt);
    EXPECT_NE((LocalScript{LocalScriptSource::fencedBlock(), "a"}),
              (LocalScript{LocalScriptSource::fencedBlock(), "b"}));
}

}  // namespace
}  // namespace velto::core

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "VeltoCore/Journal/ChangeJournal/ChangeJournal.hpp"
#include "VeltoCore/Journal/JournalAbort.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/JournalFixture.hpp"
#include "VeltoCoreTests/Journal/ChangeJournal/RecordSteps.hpp"

namespace velto::core {
namespace {

namespace fs = std::filesystem;
using Kind = JournalOperation::Kind;
using Status = ChangeStep::Status;
using test::operation;
using test::recordOf;
using test::stepOf;
using test::writing;

class InterruptionTextTest : public ::testing::Test, protected test::JournalFixture {
protected:
    fs::path lib() const { return journal->paths().root.url(); }

    std::string messageOf(const ChangeRecord& record) {
        auto held = journal->enter();
        return journal->interruption(held, record).message();
    }
};

TEST_F(InterruptionTextTest, NothingLeftInTheLibraryKeepsTheProgressAndEndsWithTheReason) {
    ChangeRecord record = recordOf({stepOf(writing(lib() / "never", "x"), Status::pending)});
    record.title = "T";
    record.failure = "F";
    record.resolution = ChangeRecord::Resolution{.reason = "R"};
    const std::string expected =
        "「T」未全部完成；已保留当前进度。请先核对现有内容，勿重复执行整次操作。";
    EXPECT_EQ(messageOf(record), expected + "R");

    record.resolution.reset();
    EXPECT_EQ(messageOf(record), expected + "F");
    record.failure.reset();
    const ChangeInterruption interruption = [&] {
        auto held = journal->enter();
        return journal->interruption(held, record);
    }();
    EXPECT_EQ(interruption.message(), expected);
    EXPECT_EQ(interruption.userMessage(), expected);
    EXPECT_EQ(std::string(interruption.what()), expected);
}

TEST_F(InterruptionTextTest, ListsWhatTheStartedStepsLeftInTheLibrarySortedOnce) {
    velto::test::writeFile(lib() / "b", "x");
    velto::test::writeFile(lib() / "a" / "f", "x");
    velto::test::writeFile(lib() / "\xe4\xb8\xad", "x");  // 中
    velto::test::writeFile(lib() / "pending", "x");
    ChangeRecord record = recordOf({
        stepOf(writing(lib() / "b", "x"), Status::done),
        stepOf(operation(Kind::mkdir, lib() / "a/"), Status::done),
        stepOf(writing(lib() / "a" / "f", "x"), Status::running),
        stepOf(writing(lib() / "b", "x"), Status::failed),
        stepOf(writing(lib() / "\xe4\xb8\xad", "x"), Status::done),
        // Not started, or only planned: nothing of it is listed.
        stepOf(writing(lib() / "pending", "x"), Status::pending),
        stepOf(writing(lib() / "pending", "x"), Status::skipped),
        // Started, but nothing is there.
        stepOf(writing(lib() / "vanished", "x"), Status::done),
    });
    record.title = "整理";
    const std::string root = lib().native();
    EXPECT_EQ(messageOf(record), "「整理」未全部完成；库内现有内容：" + root + "/a、" + root +
                                     "/a/f、" + root + "/b、" + root +
                                     "/\xe4\xb8\xad。请先核对现有内容，勿重复执行整次操作。");
}

TEST_F(InterruptionTextTest, MovesAreListedWhereTheItemEndedUpAndTrashNever) {
    velto::test::writeFile(lib() / "to" / "f", "x");
    velto::test::writeFile(lib() / "kept", "x");
    JournalOperation trash = operation(Kind::trash, lib() / "kept");
    trash.trashURL = (dir / "trash" / "files" / "kept").native();
    ChangeRecord record = recordOf({
        stepOf(writing(lib() / "from" / "f", "x"), Status::done),
        stepOf(operation(Kind::move, lib() / "from", lib() / "to"), Status::done),
        stepOf(trash, Status::done),
    });
    const std::string root = lib().native();
    EXPECT_EQ(messageOf(record), "「整理」未全部完成；库内现有内容：" + root + "/to、" + root +
                                     "/to/f。请先核对现有内容，勿重复执行整次操作。");
}

TEST_F(InterruptionTextTest, HiddenPlacesTheStoreAndPlacesOutsideTheLibraryAreNeverListed) {
    velto::test::writeFile(lib() / ".hidden" / "f", "x");
    velto::test::writeFile(lib() / "a" / ".dot", "x");
    velto::test::writeFile(dir / "outside", "x");
    ChangeRecord record = recordOf({
        stepOf(writing(lib() / ".hidden" / "f", "x")),
        stepOf(writing(lib() / "a" / ".dot", "x")),
        stepOf(writing(dir / "outside", "x")),
    });
    record.accessRoots = std::vector<std::string>{dir.native()};
    EXPECT_EQ(messageOf(record),
              "「整理」未全部完成；已保留当前进度。请先核对现有内容，勿重复执行整次操作。");

    // A package kept inside the library folder is still the package.
    layout = StoreLayout{library / "pkg" / "bubbles"};
    fs::create_directories(library / "pkg" / "bubbles");
    journal = make();
    velto::test::writeFile(library / "pkg" / "bubbles" / "f", "x");
    EXPECT_EQ(messageOf(recordOf({stepOf(writing(library / "pkg" / "bubbles" / "f", "x"))})),
              "「整理」未全部完成；已保留当前进度。请先核对现有内容，勿重复执行整次操作。");
}

TEST_F(InterruptionTextTest, WhatCannotBeExaminedIsListedToBeChecked) {
    fs::create_directories(dir / "elsewhere");
    velto::test::writeFile(dir / "elsewhere" / "f", "x");
    fs::create_symlink(dir / "elsewhere", lib() / "link");
    velto::test::writeFile(lib() / "plain", "x");
    const ChangeRecord record = recordOf({
        stepOf(writing(lib() / "link" / "f", "x")),
        stepOf(writing(lib() / "plain", "x")),
    });
    const std::string root = lib().native();
    EXPECT_EQ(messageOf(record), "「整理」未全部完成；库内现有内容：" + root + "/plain、待核对：" +
                                     root + "/link/f。请先核对现有内容，勿重复执行整次操作。");
}

TEST_F(InterruptionTextTest, AHarnessStopStillStopsTheJournal) {
    velto::test::writeFile(lib() / "f", "x");
    auto hook = std::make_shared<const JournalTestHooks::ReadingHook>(
        [](const fs::path&) { throw JournalAbort(); });
    JournalTestHooks::reading().withValue(hook, [&] {
        EXPECT_THROW(messageOf(recordOf({stepOf(writing(lib() / "f", "x"))})), JournalAbort);
    });
}

}  // namespace
}  // namespace velto::core

// A disk that is full or failing at each write of a record save: the save fails with the
// journal's text for that error, the record file holds the previous save whole (or, once the
// new file took its name, the new one whole), and the next save works and leaves nothing
// behind. Run in a child process, so the journal's syncs are real calls that can fail.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/ErrorOf.hpp"
#include "Support/FaultInjectingFileSystem.hpp"
#include "VeltoCore/Journal/JournalError.hpp"
#include "VeltoCore/Journal/Legacy/LegacyRecordCodec.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessChild.hpp"
#include "VeltoCoreTests/Journal/Harness/HarnessWorld.hpp"

namespace velto::core::harness {
namespace {

using Durability = JournalFile::Durability;
using velto::test::FsCall;
using velto::test::FsCallInfo;

constexpr const char* kSaveFaultFilter = "--gtest_filter=HarnessSaveFaultChild.DISABLED_Run";

// A call of a durable write that puts something on the disk or makes it last.
bool writes(const FsCallInfo& info) {
    switch (info.call) {
        case FsCall::openat:
        case FsCall::openat2:
            return (info.flags & O_CREAT) != 0;
        case FsCall::write:
        case FsCall::fsync:
        case FsCall::fdatasync:
        case FsCall::fchmod:
        case FsCall::ftruncate:
        case FsCall::renameat2:
        case FsCall::mkdirat:
        case FsCall::unlinkat:
            return true;
        default:
            return false;
    }
}

struct SavedWorld {
    SavedWorld(const HarnessPlaces& places, const std::string& name) : world(places, name) {
        world.create();
        journal = world.make();
        record.id = base::Uuid::random();
        record.kind = ChangeKind::organize;
        record.title = "第一版";
        record.createdAt = std::chrono::floor<std::chrono::seconds>(PlanTime::clock::now());
        record.library.fileRoot = world.library.native() + "/";
        JournalOperation op;
        op.op = JournalOperation::Kind::mkdir;
        op.path = (world.library / "A/").native();
        record.steps.push_back(ChangeStep{0, op, ChangeStep::Status::pending, {}, {}, {}});
        auto held = journal->enter();
        journal->acquireWriter(held);
        journal->save(held, record, Durability::full);
    }

    std::string stored() const {
        return LegacyRecordCodec::read(file(), *velto::test::realFileSystem()).title;
    }
    fs::path file() const {
        return world.journalFolder() / "active" / LegacyRecordCodec::fileName(record.id);
    }

    HarnessWorld world;
    std::unique_ptr<ChangeJournal> journal;
    ChangeRecord record;
};

TEST(HarnessSaveFaultChild, DISABLED_Run) {
    const auto base = environmentValue("VELTO_HARNESS_BASE");
    if (!base) GTEST_SKIP() << "run by HarnessSaveFaults in a child process";
    ASSERT_TRUE(JournalFile::syncEnabled());
    const HarnessPlaces places{*base, std::nullopt};
    const struct {
        int error;
        const char* text;
    } errors[] = {
        {ENOSPC, "磁盘空间不足，无法保存变动进度，请释放空间后重试"},
        {EIO, "无法保存变动进度，请检查磁盘权限和空间"},
    };
    int worlds = 0;
    for (const Durability durability : {Durability::full, Durability::barrier}) {
        // The calls of one save, and where among them the new file takes the record's name.
        std::vector<FsCallInfo> calls;
        std::size_t renamed = 0;
        {
            SavedWorld counting(places, "count" + std::to_string(++worlds));
            counting.world.disk->setHook([&](const FsCallInfo& info) -> long {
                calls.push_back(
                    FsCallInfo{info.call, info.index, {}, {}, info.fd, info.flags, info.count});
                if (info.call == FsCall::renameat2 && renamed == 0) renamed = calls.size();
                return 0;
            });
            counting.record.title = "第二版";
            auto held = counting.journal->enter();
            counting.journal->save(held, counting.record, durability);
        }
        ASSERT_GT(renamed, 0u);
        bool synced = false;
        for (const FsCallInfo& info : calls)
            synced = synced || info.call == FsCall::fsync || info.call == FsCall::fdatasync;
        EXPECT_TRUE(synced) << "the save never synced";

        int failing = 0;
        for (std::size_t position = 1; position <= calls.size(); ++position) {
            if (!writes(calls[position - 1])) continue;
            ++failing;
            for (const auto& [error, text] : errors) {
                SCOPED_TRACE(testing::Message()
                             << (durability == Durability::full ? "full" : "barrier")
                             << " save, call " << position << " ("
                             << velto::test::fsCallName(calls[position - 1].call) << ") fails with "
                             << std::strerror(error));
                SavedWorld saved(places, "save" + std::to_string(++worlds));
                std::size_t seen = 0;
                saved.world.disk->setHook(
                    [&](const FsCallInfo&) -> long { return ++seen == position ? -error : 0; });
                saved.record.title = "第二版";
                auto held = saved.journal->enter();
                const auto failure = velto::test::errorOf<JournalError>(
                    [&] { saved.journal->save(held, saved.record, durability); });
                saved.world.disk->setHook({});
                ASSERT_TRUE(failure.has_value()) << "the save reported success";
                EXPECT_EQ(failure->kind(), JournalError::Kind::io);
                EXPECT_EQ(failure->errorNumber(), error);
                EXPECT_EQ(failure->userMessage(), text);
                if (position <= renamed) {
                    EXPECT_EQ(saved.stored(), "第一版");
                } else {
                    EXPECT_EQ(saved.stored(), "第二版");
                }

                saved.record.title = "第三版";
                saved.journal->save(held, saved.record, durability);
                EXPECT_EQ(saved.stored(), "第三版");
                for (const auto& entry : fs::directory_iterator(saved.file().parent_path()))
                    EXPECT_FALSE(isTemporary(entry.path())) << entry.path();
            }
        }
        // The temporary made, written, synced and renamed, and the folder synced.
        EXPECT_GE(failing, 5);
        std::printf("%s save: %d failing calls of %zu\n",
                    durability == Durability::full ? "full" : "barrier", failing, calls.size());
    }
}

TEST(HarnessSaveFaults, EveryWriteOfASaveFailsCleanly) {
    HarnessScratch scratch;
    const fs::path log = scratch.places().base / "save-faults.log";
    HarnessChildProcess child = spawnHarnessChild(
        log, {"VELTO_HARNESS_BASE=" + scratch.places().base.native()}, false, kSaveFaultFilter);
    const int status = waitHarnessChild(child);
    std::ifstream in(log, std::ios::binary);
    const std::string output((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace velto::core::harness

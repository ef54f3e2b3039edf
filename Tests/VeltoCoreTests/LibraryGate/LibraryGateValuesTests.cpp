#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "VeltoCore/Library/LibraryAccessFailure.hpp"
#include "VeltoCore/LibraryGate/LibraryGateError.hpp"
#include "VeltoCore/LibraryGate/LibraryGateSnapshot.hpp"
#include "VeltoCore/LibraryGate/LibraryLocation.hpp"
#include "VeltoBase/Json/Uuid.hpp"

namespace velto::core {
namespace {

using Next = LibraryRecoveryFacts::Next;
using Phase = LibraryGateSnapshot::Phase;
using Intent = LibraryGateSnapshot::Intent;
using Result = LibraryGateOutcome::Result;

// "é" precomposed and decomposed.
const std::string kComposed = "caf\xC3\xA9";
const std::string kDecomposed = "cafe\xCC\x81";

TEST(LibraryRecoveryFacts, LocatorOnlyFactsHaveNoMoveAndNextNone) {
    LibraryRecoveryFacts facts("/s/move.json", "读不到记录");
    EXPECT_EQ(facts.locator(), "/s/move.json");
    EXPECT_FALSE(facts.move());
    EXPECT_EQ(facts.reason(), "读不到记录");
    EXPECT_EQ(facts.next(), Next::none());
}

TEST(LibraryRecoveryFacts, FullFactsKeepTheMoveWhateverTheNextStep) {
    Uuid id = Uuid::randomNonSecret();
    for (const Next& next : {Next::resume(), Next::none(), Next::retry(), Next::cleanup("/b")}) {
        LibraryRecoveryFacts facts("/s/move.json", id, "/a", "/b", "原因", next);
        ASSERT_TRUE(facts.move()) << kindName(next.kind());
        EXPECT_EQ(facts.move()->id(), id);
        EXPECT_EQ(facts.move()->from(), "/a");
        EXPECT_EQ(facts.move()->to(), "/b");
        EXPECT_EQ(facts.next(), next);
    }
}

TEST(LibraryRecoveryFacts, EqualityComparesEveryField) {
    Uuid id = Uuid::randomNonSecret();
    LibraryRecoveryFacts base("/l", id, "/a", "/b", "原因", Next::resume());
    EXPECT_EQ(base, LibraryRecoveryFacts("/l", id, "/a", "/b", "原因", Next::resume()));
    EXPECT_NE(base, LibraryRecoveryFacts("/l", id, "/a", "/b", "别的原因", Next::resume()));
    EXPECT_NE(base, LibraryRecoveryFacts("/l", Uuid::randomNonSecret(), "/a", "/b", "原因",
                                         Next::resume()));
    EXPECT_NE(base, LibraryRecoveryFacts("/l2", id, "/a", "/b", "原因", Next::resume()));
    EXPECT_NE(base, LibraryRecoveryFacts("/l", id, "/a/", "/b", "原因", Next::resume()));
    EXPECT_NE(base, LibraryRecoveryFacts("/l", id, "/a", "/b", "原因", Next::retry()));
    EXPECT_NE(base, LibraryRecoveryFacts("/l", "原因"));
    // Reasons compare as text under canonical equivalence.
    EXPECT_EQ(LibraryRecoveryFacts("/l", kComposed), LibraryRecoveryFacts("/l", kDecomposed));
}

TEST(LibraryRecoveryFacts, NextStepsCompareByCaseAndFolder) {
    EXPECT_EQ(Next::cleanup("/a"), Next::cleanup("/a"));
    EXPECT_NE(Next::cleanup("/a"), Next::cleanup("/b"));
    EXPECT_NE(Next::cleanup("/a"), Next::resume());
    EXPECT_EQ(Next::retry(), Next::retry());
    for (const Next& other : {Next::resume(), Next::none(), Next::cleanup("/a")}) {
        EXPECT_NE(Next::retry(), other);
    }
}

TEST(LibraryLocation, EqualityFollowsCaseRootAndMove) {
    EXPECT_EQ(LibraryLocation::at("/lib"), LibraryLocation::at("/lib"));
    EXPECT_NE(LibraryLocation::at("/lib"),
              LibraryLocation::at("/lib", LibraryLocation::Move("/lib", "/lib")));
    EXPECT_EQ(LibraryLocation::at("/b", LibraryLocation::Move("/a", "/b")),
              LibraryLocation::at("/b", LibraryLocation::Move("/a", "/b")));
    EXPECT_NE(LibraryLocation::at("/b", LibraryLocation::Move("/a", "/b")),
              LibraryLocation::at("/b", LibraryLocation::Move("/c", "/b")));
    // Written forms are not normalised.
    EXPECT_NE(LibraryLocation::at("/lib"), LibraryLocation::at("/lib/"));
    EXPECT_NE(LibraryLocation::at("/var/x"), LibraryLocation::at("/private/var/x"));

    LibraryRecoveryFacts facts("/lib", "原因");
    auto unresolved = LibraryLocation::unresolved(facts);
    EXPECT_TRUE(unresolved.isUnresolved());
    EXPECT_EQ(unresolved.facts(), facts);
    EXPECT_EQ(unresolved, LibraryLocation::unresolved(facts));
    EXPECT_NE(unresolved, LibraryLocation::unresolved(LibraryRecoveryFacts("/lib", "别的")));
    for (const auto& at : {LibraryLocation::at("/lib"), LibraryLocation::at("")}) {
        EXPECT_NE(unresolved, at);
    }
}

TEST(LibraryAccessFailure, TextsFollowTheCause) {
    struct Case {
        LibraryAccessFailure failure;
        std::string reason;
        std::string recovery;
        bool privacy;
    };
    std::vector<Case> cases = {
        {LibraryAccessFailure("/home/u/Documents/Lib",
                              LibraryAccessFailure::Cause::privacy("“文稿”文件夹")),
         "Velto 没有访问“文稿”文件夹的权限",
         "请在隐私与安全性 › 文件与文件夹中允许 Velto 访问“文稿”文件夹，然后退出并重新打开", true},
        {LibraryAccessFailure("/media/USB/Lib", LibraryAccessFailure::Cause::privacy(),
                              "无法判断宗卷类型：No such file or directory"),
         "Velto 没有访问库文件夹的权限（无法判断宗卷类型：No such file or directory）",
         "请在隐私与安全性 › 文件与文件夹中允许 Velto 访问库所在的位置，然后退出并重新打开", true},
        {LibraryAccessFailure("/srv/lib", LibraryAccessFailure::Cause::permissions()),
         "没有读取这个文件夹的权限：/srv/lib",
         "请在访达里检查这个文件夹的权限（显示简介 › 共享与权限），然后退出并重新打开 Velto",
         false},
        {LibraryAccessFailure("/srv/lib", LibraryAccessFailure::Cause::undetermined(), "细节"),
         "没有读取库文件夹的权限，原因未能确定：/srv/lib（细节）",
         "请检查这个文件夹的权限，以及隐私与安全性里 Velto 的访问权限，然后退出并重新打开 Velto",
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.failure.reason(), c.reason);
        EXPECT_EQ(c.failure.recovery(), c.recovery);
        EXPECT_EQ(c.failure.userMessage(), "无法访问库：" + c.reason);
        EXPECT_EQ(c.failure.opensPrivacySettings(), c.privacy);
    }
}

TEST(LibraryAccessFailure, EqualityComparesRootCauseAndDetail) {
    using Cause = LibraryAccessFailure::Cause;
    LibraryAccessFailure base("/lib", Cause::privacy("网络宗卷"), "d");
    EXPECT_EQ(base, LibraryAccessFailure("/lib", Cause::privacy("网络宗卷"), "d"));
    EXPECT_NE(base, LibraryAccessFailure("/lib/", Cause::privacy("网络宗卷"), "d"));
    EXPECT_NE(base, LibraryAccessFailure("/lib", Cause::privacy(), "d"));
    EXPECT_NE(base, LibraryAccessFailure("/lib", Cause::privacy("网络宗卷")));
    EXPECT_NE(base, LibraryAccessFailure("/lib", Cause::permissions(), "d"));
    EXPECT_EQ(LibraryAccessFailure("/lib", Cause::privacy()),
              LibraryAccessFailure("/lib", Cause::privacy()));
    EXPECT_EQ(LibraryAccessFailure("/lib", Cause::undetermined(), kComposed),
              LibraryAccessFailure("/lib", Cause::undetermined(), kDecomposed));
}

TEST(LibraryGateValues, ProgressIsStoredUnchanged) {
    LibraryGateProgress over(5, 3, "移动库");
    EXPECT_EQ(over.completed(), 5);
    EXPECT_EQ(over.total(), 3);
    EXPECT_EQ(over.label(), "移动库");
    EXPECT_NE(LibraryGateProgress(1, std::nullopt, "x"), LibraryGateProgress(1, 0, "x"));
    EXPECT_EQ(LibraryGateProgress(1, 2, kComposed), LibraryGateProgress(1, 2, kDecomposed));
    EXPECT_NE(LibraryGateProgress(1, 2, "x"), LibraryGateProgress(2, 2, "x"));
}

TEST(LibraryGateValues, PhaseCarriesProgressOnlyWhenMoving) {
    LibraryGateProgress progress(1, 4, "移动库");
    EXPECT_EQ(Phase::moving(progress).progress(), progress);
    for (const Phase& phase :
         {Phase::moving(), Phase::open(), Phase::rebinding(), Phase::draining(),
          Phase::recoveryRequired(LibraryRecoveryFacts("/l", "r"))}) {
        EXPECT_FALSE(phase.progress()) << kindName(phase.kind());
    }
    EXPECT_EQ(Phase::moving(), Phase::moving());
    EXPECT_NE(Phase::moving(), Phase::moving(progress));
    EXPECT_NE(Phase::moving(progress), Phase::moving(LibraryGateProgress(2, 4, "移动库")));
    EXPECT_NE(Phase::recoveryRequired(LibraryRecoveryFacts("/l", "r")),
              Phase::recoveryRequired(LibraryRecoveryFacts("/l", "s")));
}

TEST(LibraryGateValues, IntentsAndResultsCompareByCaseAndPayload) {
    EXPECT_EQ(Intent::move("/b"), Intent::move("/b"));
    EXPECT_NE(Intent::move("/b"), Intent::move("/b/"));
    EXPECT_NE(Intent::startup(), Intent::recovery());
    EXPECT_NE(Result::failed("a"), Result::failed("b"));
    EXPECT_EQ(Result::failed(kComposed), Result::failed(kDecomposed));
    EXPECT_NE(Result::completed(), Result::cancelled());
    EXPECT_NE(Result::recoveryRequired(), Result::cancelled());
}

TEST(LibraryGateValues, SessionsCompareIdAndName) {
    Uuid id = Uuid::randomNonSecret();
    EXPECT_EQ(LibraryGateSession(id, kComposed), LibraryGateSession(id, kDecomposed));
    EXPECT_NE(LibraryGateSession(id, "a"), LibraryGateSession(id, "b"));
    EXPECT_NE(LibraryGateSession(id, "a"), LibraryGateSession(Uuid::randomNonSecret(), "a"));
}

TEST(LibraryGateErrors, CasesAreDistinctKeysWithoutText) {
    std::unordered_set<LibraryPaused> paused{LibraryPaused::paused(), LibraryPaused::recovery(),
                                             LibraryPaused::paused()};
    EXPECT_EQ(paused.size(), 2u);
    EXPECT_NE(LibraryPaused::paused(), LibraryPaused::recovery());

    std::vector<LibraryGateError> all = {
        LibraryGateError::invalidTransition(), LibraryGateError::invalidPause(),
        LibraryGateError::invalidExclusive(), LibraryGateError::transactionsActive(),
        LibraryGateError::pauseCancelled()};
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = 0; j < all.size(); ++j) {
            EXPECT_EQ(all[i] == all[j], i == j);
        }
        EXPECT_TRUE(all[i].userMessage().empty());
    }
    EXPECT_EQ(std::unordered_set<LibraryGateError>(all.begin(), all.end()).size(), all.size());
    EXPECT_TRUE(LibraryPaused::recovery().userMessage().empty());
    EXPECT_STREQ(LibraryPaused::recovery().what(), "LibraryPaused.recovery");
    EXPECT_STREQ(LibraryGateError::pauseCancelled().what(), "LibraryGateError.pauseCancelled");
}

}  // namespace
}  // namespace velto::core

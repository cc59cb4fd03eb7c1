// The table of previews in progress: who is cancelled by which event, and when admission reopens.
#include "quillo/core/methods/projects/lifecycle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quillo::core::methods::projects {
namespace {

bool refused(projectPreviewLifecycle& l, const std::string& conn = "c") {
  auto [ctx, release] = l.begin(base::Context::Background(), conn);
  const bool r = static_cast<bool>(ctx.Err());
  release();
  return r;
}

TEST(ProjectPreviewLifecycleTest, EachEventCancelsTheRunningPreviewsAndAdmissionFollowsItsState) {
  struct step {
    std::string name;
    std::function<void(projectPreviewLifecycle&, std::vector<std::function<void()>>&)> act;
    bool cancelsRunning;
    bool refusesNew;
  };
  const std::vector<step> cases = {
      {"pause", [](auto& l, auto& resumes) { resumes.push_back(l.pause()); }, true, true},
      {"pause then resume", [](auto& l, auto&) { l.pause()(); }, true, false},
      {"two pauses, one resume",
       [](auto& l, auto& resumes) {
         auto first = l.pause();
         resumes.push_back(l.pause());
         first();
       },
       true, true},
      {"a resume called twice reopens nothing another pause holds",
       [](auto& l, auto& resumes) {
         auto first = l.pause();
         resumes.push_back(l.pause());
         first();
         first();
       },
       true, true},
      {"account closed", [](auto& l, auto&) { l.account(false); }, true, true},
      {"account closed then bound", [](auto& l, auto&) {
         l.account(false);
         l.account(true);
       }, true, false},
      {"account bound while open", [](auto& l, auto&) { l.account(true); }, false, false},
      {"close", [](auto& l, auto&) { l.close(); }, true, true},
      {"account bound after close", [](auto& l, auto&) {
         l.close();
         l.account(true);
       }, true, true},
      {"another connection gone", [](auto& l, auto&) { l.disconnect("other"); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    projectPreviewLifecycle l;
    auto [running, release] = l.begin(base::Context::Background(), "c");
    ASSERT_FALSE(running.Err());
    std::vector<std::function<void()>> resumes;
    c.act(l, resumes);
    EXPECT_EQ(static_cast<bool>(running.Err()), c.cancelsRunning);
    EXPECT_EQ(refused(l), c.refusesNew);
    release();
    EXPECT_EQ(l.running(), 0u);
    for (auto& r : resumes) r();
  }
}

TEST(ProjectPreviewLifecycleTest, AGoneConnectionLosesExactlyItsPreviewsAndStaysRefused) {
  projectPreviewLifecycle l;
  auto [a1, r1] = l.begin(base::Context::Background(), "a");
  auto [a2, r2] = l.begin(base::Context::Background(), "a");
  auto [b, rb] = l.begin(base::Context::Background(), "b");
  l.disconnect("a");
  EXPECT_TRUE(a1.Err());
  EXPECT_TRUE(a2.Err());
  EXPECT_FALSE(b.Err());
  // Cancelled previews stay in the table until their releases.
  EXPECT_EQ(l.running(), 3u);
  r1();
  r2();
  EXPECT_EQ(l.running(), 1u);
  EXPECT_TRUE(refused(l, "a"));
  EXPECT_FALSE(refused(l, "b"));
  rb();
  EXPECT_EQ(l.running(), 0u);

  // A connection without previews is only recorded.
  l.disconnect("idle");
  EXPECT_TRUE(refused(l, "idle"));
}

TEST(ProjectPreviewLifecycleTest, ARefusedPreviewsReleaseChangesNothingAndAReleaseCancelsItsContext) {
  projectPreviewLifecycle l;
  auto [running, release] = l.begin(base::Context::Background(), "c");
  auto resume = l.pause();
  auto [refusedCtx, refusedRelease] = l.begin(base::Context::Background(), "c");
  EXPECT_TRUE(refusedCtx.Err());
  refusedRelease();
  EXPECT_EQ(l.running(), 1u);
  resume();
  auto [next, nextRelease] = l.begin(base::Context::Background(), "c");
  EXPECT_FALSE(next.Err());
  nextRelease();
  EXPECT_TRUE(next.Err()) << "the release ends the preview's context";
  release();
  EXPECT_EQ(l.running(), 0u);

  // The parent's end reaches the preview.
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto [child, childRelease] = l.begin(parent, "c");
  cancelParent();
  EXPECT_TRUE(child.Err());
  childRelease();
}

}  // namespace
}  // namespace quillo::core::methods::projects

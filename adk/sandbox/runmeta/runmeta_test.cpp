#include "adk/sandbox/runmeta/runmeta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace adk::sandbox::runmeta {
namespace {

TEST(RunMetaTest, BackgroundCarriesNone) {
  EXPECT_FALSE(FromContext(base::Context::Background()).has_value());
}

TEST(RunMetaTest, WithMetadataIsSeenByDerivedContextsOnly) {
  const base::Context parent = base::Context::Background();
  const base::Context ctx = WithMetadata(parent, {.SessionID = "s1", .RunID = "r1", .RequestID = "q1"});
  // A context derived for another purpose still carries the metadata.
  auto [child, cancel] = base::WithCancel(ctx);
  cancel();

  for (const base::Context& c : {ctx, child}) {
    auto md = FromContext(c);
    ASSERT_TRUE(md.has_value());
    EXPECT_EQ(md->SessionID, "s1");
    EXPECT_EQ(md->RunID, "r1");
    EXPECT_EQ(md->RequestID, "q1");
  }
  EXPECT_FALSE(FromContext(parent).has_value());
}

TEST(RunMetaTest, EmptyMetadataStillCounts) {
  // Carrying metadata is distinct from carrying non-empty ids.
  auto md = FromContext(WithMetadata(base::Context::Background(), {}));
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->SessionID, "");
}

TEST(RunMetaTest, InnerMetadataReplacesOuter) {
  const base::Context outer = WithMetadata(base::Context::Background(), {.SessionID = "s", .RunID = "r"});
  const base::Context inner = WithMetadata(outer, {.SessionID = "s", .RunID = "r", .RequestID = "new"});
  EXPECT_EQ(FromContext(inner)->RequestID, "new");
  EXPECT_EQ(FromContext(outer)->RequestID, "");
}

TEST(RunMetaRequestID, AFreshV4IdPerCallOnlyWhenTheContextCarriesMetadata) {
  const base::Context plain = base::Context::Background();
  auto same = NewRequestID(plain);
  ASSERT_OK(same);
  EXPECT_FALSE(FromContext(*same).has_value()) << "no metadata: the context is given back as it was";

  const base::Context ctx = WithMetadata(plain, {.SessionID = "s", .RunID = "r", .RequestID = "old"});
  auto a = NewRequestID(ctx);
  auto b = NewRequestID(ctx);
  ASSERT_OK(a);
  ASSERT_OK(b);
  const std::string ida = FromContext(*a)->RequestID, idb = FromContext(*b)->RequestID;
  EXPECT_TRUE(testsupport::Matches(ida, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << ida;
  EXPECT_NE(ida, idb);
  EXPECT_EQ(FromContext(*a)->RunID, "r");
  EXPECT_EQ(FromContext(ctx)->RequestID, "old");

  // All bits set by the source: only the version and variant bits are forced.
  auto ones = NewRequestID(ctx, [](std::span<uint8_t> out) {
    for (auto& x : out) x = 0xff;
    return true;
  });
  ASSERT_OK(ones);
  EXPECT_EQ(FromContext(*ones)->RequestID, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  auto failed = NewRequestID(ctx, [](std::span<uint8_t>) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "generate request id: random source failed");
}

TEST(RunMetaBillingEnv, OnlyWithBothTheSessionAndTheRun) {
  using ::testing::ElementsAre;
  using ::testing::IsEmpty;
  const base::Context full = WithMetadata(base::Context::Background(), {.SessionID = "s1", .RunID = "r1"});
  EXPECT_THAT(BillingEnv(full), ElementsAre("QUILLO_SESSION_ID=s1", "QUILLO_GROUP_ID=r1", "QUILLO_EXEC_ENV=local"));
  std::map<std::string, std::string> env{{"QUILLO_GROUP_ID", "stale"}, {"PATH", "/bin"}};
  ApplyBillingEnv(full, &env);
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"PATH", "/bin"},
                                                     {"QUILLO_EXEC_ENV", "local"},
                                                     {"QUILLO_GROUP_ID", "r1"},
                                                     {"QUILLO_SESSION_ID", "s1"}}));
  ApplyBillingEnv(full, nullptr);

  for (const base::Context& c : {base::Context::Background(),
                                 WithMetadata(base::Context::Background(), {.SessionID = "s1"}),
                                 WithMetadata(base::Context::Background(), {.RunID = "r1"})}) {
    EXPECT_THAT(BillingEnv(c), IsEmpty());
    std::map<std::string, std::string> untouched{{"A", "1"}};
    ApplyBillingEnv(c, &untouched);
    EXPECT_EQ(untouched, (std::map<std::string, std::string>{{"A", "1"}}));
  }
}

}  // namespace
}  // namespace adk::sandbox::runmeta

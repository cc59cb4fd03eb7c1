#include "adk/sandbox/runmeta/runmeta.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace adk::sandbox::runmeta

#include "quillo/core/store/rolloutsync/sync_meta.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace quillo::core::store::rolloutsync::internal {

TEST(RolloutSyncMeta, EncodesTheWatermarkAlwaysAndTheRestOnlyWhenSet) {
  EXPECT_EQ(EncodeSyncMeta({}), R"({"last_synced_group":0})");
  syncMeta full{.LastSyncedGroup = 13,
                .HeadGroup = 14,
                .Attempts = 2,
                .NextRetryAt = 1700000002000,
                .SyncedDrops = {12},
                .SyncedFileDrops = {12, 9},
                .FileDropAttempts = 1,
                .Backfilled = {15, 17}};
  const std::string text =
      R"({"last_synced_group":13,"head_group":14,"attempts":2,"next_retry_at":1700000002000,)"
      R"("synced_drops":[12],"synced_file_drops":[12,9],"file_drop_attempts":1,"backfilled":[15,17]})";
  EXPECT_EQ(EncodeSyncMeta(full), text);
  auto back = DecodeSyncMeta(text);
  ASSERT_OK(back);
  EXPECT_EQ(*back, full);
}

TEST(RolloutSyncMeta, DecodesAsThePeersDecoderReadsTheSlot) {
  struct Case {
    std::string raw;
    syncMeta want;
  };
  const Case cases[] = {
      {"", {}},
      {"null", {}},
      {R"({"last_synced_group":4,"other":{"x":1}})", {.LastSyncedGroup = 4}},
      {R"({"Last_Synced_Group":4,"BACKFILLED":[5,7]})", {.LastSyncedGroup = 4, .Backfilled = {5, 7}}},
      {R"({"last_synced_group":null,"synced_drops":null})", {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeSyncMeta(c.raw);
    ASSERT_OK(got) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(RolloutSyncMeta, RefusesASlotThatIsNoRecord) {
  const std::pair<std::string, std::string> cases[] = {
      {"5",
       "parse meta.json sync state: decode syncMeta: want an object, got a number"},
      {R"({"attempts":"2"})",
       "parse meta.json sync state: decode syncMeta.attempts: want an integer, got a string"},
      {R"({"backfilled":[1.5]})",
       "parse meta.json sync state: decode syncMeta.backfilled: want an integer, got the number 1.5"},
      {"{", "parse meta.json sync state: unexpected end of JSON input"},
  };
  for (const auto& [raw, want] : cases) {
    auto got = DecodeSyncMeta(raw);
    ASSERT_FALSE(got.has_value()) << raw;
    EXPECT_EQ(got.error().Text(), want);
  }
}

}  // namespace quillo::core::store::rolloutsync::internal

#include "unified-tracing/sdk/client/queue/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "unified-tracing/sdk/log/log_testing.h"

namespace unified_tracing::sdk::client::queue {
namespace {

EncodedSpanRecord queueRecord(std::string id, int64_t bytes) {
  return EncodedSpanRecord{.SpanIDHex = std::move(id), .BytesCompressed = bytes};
}

std::vector<std::string> cachedIDs(const std::vector<CacheEntry>& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch) out.push_back(e.Record.SpanIDHex);
  return out;
}

TEST(SpanCache, ASpanIDPutTwiceIsCountedOnce) {
  SpanCache c;
  EXPECT_EQ(c.Put(queueRecord("a", 300)), 300);
  EXPECT_EQ(c.Put(queueRecord("a", 500)), 500);
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.BytesCompressed(), 500);
  c.Remove({"missing"});
  EXPECT_EQ(c.BytesCompressed(), 500);
  c.Remove({"a", "a"});
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.BytesCompressed(), 0);
}

TEST(SpanCache, TakeBatchGivesTheOldestFirstAndKeepsThemCached) {
  SpanCache c;
  for (const char* id : {"z", "m", "a"}) c.Put(queueRecord(id, 10));
  EXPECT_EQ(cachedIDs(c.TakeBatch(0)), (std::vector<std::string>{"z", "m", "a"}));
  EXPECT_EQ(cachedIDs(c.TakeBatch(2)), (std::vector<std::string>{"z", "m"}));
  EXPECT_EQ(cachedIDs(c.TakeBatch(5)).size(), 3u);
  EXPECT_EQ(c.Len(), 3u);
}

TEST(FileSpill, SanitizedIDs) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a/b c", "a_b_c"},
      {"", "span"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {"ok-_9", "ok-_9"},
      {"\xc3\xa9t\xe4\xb8\xad", "_t_"},  // a two-byte and a three-byte letter
  };
  for (const auto& c : cases) EXPECT_EQ(internal::sanitizeID(c.in), c.want) << c.in;
}

TEST(FileSpill, AnEmptyDirectoryMeansTheTemporaryOne) {
  testsupport::TempDir tmp;
  {
    testsupport::ScopedEnv env("TMPDIR", tmp.path().c_str());
    auto s = NewFileSpill("", 0);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->Dir(), base::fs::Join({tmp.path(), "ut-client-spill"}));
    EXPECT_EQ((*s)->MaxBytes(), kDefaultSpillMaxBytes);
    struct stat st {};
    ASSERT_EQ(::stat((*s)->Dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  testsupport::ScopedEnv unset("TMPDIR", nullptr);
  const std::string want = "/tmp/ut-client-spill";
  auto s = NewFileSpill("", 0);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Dir(), want);
}

TEST(FileSpill, TheCapEvictsTheOldestFilesAndLeavesOtherFilesAlone) {
  testsupport::TempDir tmp;
  base::FakeClock clock;
  auto sink = std::make_shared<log::testing::RecordingHandler>();
  auto s = NewFileSpill(tmp.path(), 1000, &clock);
  ASSERT_TRUE(s) << s.error().Text();
  (*s)->SetLogger(log::NewSlogLogger({log::WithHandler(sink)}));
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({tmp.path(), "notes.txt"}), std::string(2000, 'n')));
  std::vector<std::string> paths;
  for (const char* id : {"a", "b", "c"}) {
    clock.Advance(std::chrono::seconds(1));
    auto w = (*s)->Write(id, std::string(400, 'x'));
    ASSERT_OK(w.Err);
    paths.push_back(w.Path);
    struct stat st {};
    ASSERT_EQ(::stat(w.Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  auto listed = (*s)->List();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{paths[1], paths[2]}));
  EXPECT_TRUE(base::fs::Exists(base::fs::Join({tmp.path(), "notes.txt"})));
  auto recs = sink->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Message, "queue: spill cap exceeded, evicted oldest span envelopes");
  EXPECT_EQ(recs[0].Attrs.at(0).first, "files");
  EXPECT_EQ(recs[0].Attrs.at(1), (std::pair<std::string, rer_over::pkg::logs::Value>{"bytes", int64_t{400}}));
  EXPECT_EQ(base::fs::Base(paths[0]),
            base::Sprintf("%d_a.env", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          (clock.Now() - std::chrono::seconds(2)).time_since_epoch())
                                          .count()));
  auto body = (*s)->Read(paths[2]);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string(400, 'x'));
  EXPECT_OK((*s)->Delete(paths[2]));
  EXPECT_EQ((*s)->List()->size(), 1u);
}

TEST(FileSpill, APayloadOverTheCapIsRefusedAndTheOlderFilesStay) {
  testsupport::TempDir tmp;
  auto s = NewFileSpill(tmp.path(), 1000);
  ASSERT_TRUE(s);
  auto old = (*s)->Write("old", std::string(600, 'o'));
  ASSERT_OK(old.Err);
  auto big = (*s)->Write("big", std::string(1001, 'b'));
  EXPECT_EQ(big.Err.Text(), "queue: spill payload of 1001 bytes exceeds the cap of 1000 bytes");
  EXPECT_EQ(big.Path, "");
  EXPECT_EQ(*(*s)->List(), (std::vector<std::string>{old.Path}));
}

}  // namespace
}  // namespace unified_tracing::sdk::client::queue

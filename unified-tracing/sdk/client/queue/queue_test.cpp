#include "unified-tracing/sdk/client/queue/queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "testsupport/log_capture.h"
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
    auto w = (*s)->Write(id, std::string(384, 'x'));  // files of 400 bytes with their header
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
  EXPECT_EQ(*body, std::string(384, 'x'));
  EXPECT_OK((*s)->Delete(paths[2]));
  EXPECT_EQ((*s)->List()->size(), 1u);
}

TEST(FileSpill, APayloadOverTheCapIsRefusedAndTheOlderFilesStay) {
  testsupport::TempDir tmp;
  auto s = NewFileSpill(tmp.path(), 1000);
  ASSERT_TRUE(s);
  auto old = (*s)->Write("old", std::string(600, 'o'));
  ASSERT_OK(old.Err);
  // The file's 16 bytes of header count too.
  auto big = (*s)->Write("big", std::string(985, 'b'));
  EXPECT_EQ(big.Err.Text(), "queue: spill file of 1001 bytes exceeds the cap of 1000 bytes");
  EXPECT_EQ(big.Path, "");
  EXPECT_EQ(*(*s)->List(), (std::vector<std::string>{old.Path}));
}

// A spill file is its payload behind a header that says how long it is: whatever a crash of an
// earlier writer cut off, the rest is refused rather than taken for a payload.
TEST(FileSpill, AWrittenFileReadsBackWholeAndNoCutOfItDecodes) {
  testsupport::TempDir tmp;
  auto s = NewFileSpill(tmp.path(), 0);
  ASSERT_TRUE(s);
  std::string payload;
  for (int i = 0; i < 300; ++i) payload.push_back(static_cast<char>(i * 7));
  auto w = (*s)->Write("a", payload);
  ASSERT_OK(w.Err);
  auto back = (*s)->Read(w.Path);
  ASSERT_OK(back);
  EXPECT_EQ(*back, payload);
  // Written beside and renamed: nothing but the file is left in the folder.
  auto entries = base::fs::ReadDir(tmp.path());
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(base::fs::Join({tmp.path(), (*entries)[0].name}), w.Path);

  const std::string file = *base::fs::ReadFile(w.Path);
  ASSERT_EQ(file.size(), payload.size() + 16);
  for (size_t cut = 0; cut < file.size(); ++cut) {
    auto got = internal::decodeSpill(file.substr(0, cut));
    ASSERT_FALSE(got) << "cut at " << cut;
    EXPECT_TRUE(base::Is(got.error(), ErrSpillUndecodable)) << got.error().Text();
  }
  std::string flipped = file;
  flipped[100] ^= 0x20;
  const struct {
    std::string name, file, want;
  } cases[] = {
      {"empty", "", "queue: spill file does not decode: empty"},
      {"cut in the header", file.substr(0, 10), "queue: spill file does not decode: 10 of 16 header bytes"},
      {"cut in the payload", file.substr(0, 100),
       "queue: spill file does not decode: 84 of 300 payload bytes"},
      {"longer than it says", file + "x", "queue: spill file does not decode: 301 of 300 payload bytes"},
      {"a changed byte", flipped, "queue: spill file does not decode: checksum mismatch"},
      {"no spill file", "hello", "queue: spill file does not decode: not a spill file"},
  };
  for (const auto& c : cases) {
    auto got = internal::decodeSpill(c.file);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

// An earlier version wrote the bare sealed payload: such a file is still read whole when it has
// the form of one.
TEST(FileSpill, AnEarlierVersionsBarePayloadIsReadWhenItHasTheFormOfASealedOne) {
  const std::string ecies = "\x01" + std::string(72, 'k') + "data";
  const struct {
    std::string name, file;
    bool whole;
  } cases[] = {
      {"an ECIES record", ecies, true},
      {"the envelope's text", "QUJDRA==|MTIzNDU2Nzg5MGFiY2RlZg==", true},
      {"an ECIES record shorter than its framing", ecies.substr(0, 72), false},
      {"envelope text cut off its padding", "QUJDRA==|MTIzNDU2Nzg5MGFiY2RlZg=", false},
      {"envelope text cut before its second part", "QUJDRA==|", false},
      {"no separator", "QUJDRA==", false},
      {"plain text", "not sealed | at all", false},
  };
  for (const auto& c : cases) {
    auto got = internal::decodeSpill(c.file);
    EXPECT_EQ(static_cast<bool>(got), c.whole) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.file) << c.name;
    }
  }
}

// ageFile sets a file's times some seconds into the past.
void ageFile(const std::string& path, int seconds) {
  struct timespec times[2];
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(FileSpill, AStartRemovesTheTemporariesAKilledWriterLeftAndNothingElse) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  auto put = [&](const std::string& name, int age) {
    const std::string path = base::fs::Join({dir, name});
    ASSERT_OK(base::fs::WriteFile(path, "x"));
    if (age > 0) ageFile(path, age);
  };
  put(".100_a.env.tmp-abcdefghij12", 120);  // a killed writer's
  put(".101_b.env.tmp-abcdefghij34", 0);    // a live writer's, of a moment ago
  put(".notes.tmp-abcdefghij56", 120);      // another program's
  put("102_c.env.tmp-abcdefghij78", 120);   // not one of ours
  std::string log = testsupport::CaptureLog([&] { ASSERT_TRUE(NewFileSpill(dir, 0)); });
  EXPECT_NE(log.find("queue: leftover spill temporaries removed"), std::string::npos) << log;
  auto entries = base::fs::ReadDir(dir);
  ASSERT_OK(entries);
  std::vector<std::string> left;
  for (const auto& e : *entries) left.push_back(e.name);
  EXPECT_EQ(left, (std::vector<std::string>{".101_b.env.tmp-abcdefghij34", ".notes.tmp-abcdefghij56",
                                            "102_c.env.tmp-abcdefghij78"}));
  auto s = NewFileSpill(dir, 0);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->List()->empty());
}

}  // namespace
}  // namespace unified_tracing::sdk::client::queue

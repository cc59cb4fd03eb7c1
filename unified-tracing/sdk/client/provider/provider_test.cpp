#include "unified-tracing/sdk/client/provider/provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"
#include "unified-tracing/sdk/client/envelope/envelope_testing.h"
#include "unified-tracing/sdk/client/httpx/collector_testing.h"
#include "unified-tracing/sdk/client/otlp/otlp_testing.h"
#include "unified-tracing/sdk/log/log_testing.h"

namespace unified_tracing::sdk::client::provider {
namespace {

using httpx::testing::CollectedRequest;
using httpx::testing::CollectorAnswer;
using httpx::testing::FakeCollector;

constexpr std::string_view kProviderTestIV = "abcdefghijklmnop";

queue::EncodedSpanRecord providerRecord(int i, int64_t bytes = 0) {
  return queue::EncodedSpanRecord{
      .TraceIDHex = "4bf92f3577b34da6a3ce929d0e0e4736",
      .SpanIDHex = base::Sprintf("%016x", static_cast<int64_t>(i + 1)),
      .Name = "span " + std::to_string(i),
      .ResourceAttrs = {{"service.name", "svc"}},
      .ScopeName = "unified-tracing.tracer",
      .BytesCompressed = bytes,
  };
}

// spanIDsOf opens a collected body with the test's key and lists the span ids (hexadecimal) in it.
std::vector<std::string> spanIDsOf(const CollectedRequest& req) {
  auto plain = envelope::testing::Open(envelope::testing::TestRSAKey().PrivatePEM, kProviderTestIV, req.Body);
  if (!plain) return {"<does not open>"};
  auto decoded = otlp::testing::Decode(*plain);
  if (!decoded) return {"<does not decode>"};
  std::vector<std::string> ids;
  for (const auto& rs : *decoded) {
    for (const auto& s : rs.Spans) ids.push_back(rer_over::pkg::encrypt::HexEncode(s.SpanID));
  }
  return ids;
}

struct providerFixture {
  testsupport::TempDir spillDir;
  FakeCollector collector;
  std::shared_ptr<log::testing::RecordingHandler> sink = std::make_shared<log::testing::RecordingHandler>();
  config::ClientConfig cfg;
  ProviderPtr p;

  providerFixture() {
    cfg.Endpoint = collector.Endpoint();
    cfg.EnvelopePublicKeyPEM = envelope::testing::TestRSAKey().PublicPEM;
    cfg.EnvelopeIV = std::string(kProviderTestIV);
    cfg.SpillDir = spillDir.path();
    cfg.SizeTriggerBytes = int64_t{1} << 40;  // no size-triggered flush unless a test asks
    cfg.MaxRetries = 0;
    cfg.Logger = log::NewSlogLogger({log::WithHandler(sink), log::WithLevel(log::DEBUG)});
  }
  void Build() {
    auto made = New(base::Context::Background(), cfg);
    ASSERT_TRUE(made) << made.error().Text();
    p = *made;
  }
  std::vector<std::string> SpillFiles() const {
    auto files = p->Spill().List();
    return files ? *files : std::vector<std::string>{};
  }
  bool Logged(const std::string& message) const {
    for (const auto& m : sink->Messages()) {
      if (m == message) return true;
    }
    return false;
  }
  const log::Record* Find(const std::string& prefix) const {
    static thread_local std::vector<log::Record> kept;
    kept = sink->Records();
    for (const auto& r : kept) {
      if (r.Message.starts_with(prefix)) return &r;
    }
    return nullptr;
  }
};

TEST(ExportProvider, AnEmptyFlushPostsNothingAndASuccessEmptiesTheCache) {
  providerFixture f;
  f.Build();
  EXPECT_OK(f.p->Flush(base::Context::Background()));
  EXPECT_TRUE(f.collector.Requests().empty());
  for (int i = 0; i < 2; ++i) f.p->Enqueue(providerRecord(i));
  EXPECT_EQ(f.p->Cache().BytesCompressed(), 2 * otlp::EstimateBytes(providerRecord(0)));
  EXPECT_OK(f.p->Flush(base::Context::Background()));
  auto reqs = f.collector.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].TracingSource, "client");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(spanIDsOf(reqs[0]), (std::vector<std::string>{"0000000000000001", "0000000000000002"}));
  EXPECT_EQ(f.p->Cache().Len(), 0u);
  const log::Record* batch = f.Find("[TRACELOG] report_batch request_id=" + reqs[0].Header("x-request-id"));
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->Message, "[TRACELOG] report_batch request_id=" + reqs[0].Header("x-request-id") +
                                " spans=2 trace_ids=[4bf92f3577b34da6a3ce929d0e0e4736/0000000000000001,"
                                "4bf92f3577b34da6a3ce929d0e0e4736/0000000000000002]");
}

TEST(ExportProvider, TheSizeTriggerStartsOneFlushAndABusyProviderSkipsTheOthers) {
  providerFixture f;
  f.cfg.SizeTriggerBytes = 716800;
  f.Build();
  testsupport::Gate release;
  f.collector.SetAnswer([&](const CollectedRequest&, size_t) {
    release.Wait();
    return CollectorAnswer{};
  });
  f.p->Enqueue(providerRecord(0, 716799));
  EXPECT_TRUE(f.collector.Requests().empty());
  f.p->Enqueue(providerRecord(1, 1));  // 716,800: the flush starts in the background
  ASSERT_TRUE(f.collector.WaitForRequests(1));
  f.p->Enqueue(providerRecord(2, 10));
  EXPECT_TRUE(f.Logged("provider: flush already in progress, skipping"));
  EXPECT_OK(f.p->FlushFinal(base::Context::Background()));
  EXPECT_TRUE(f.Logged("[TRACELOG] flush_final_skipped spans=3"));
  EXPECT_EQ(f.p->Cache().Len(), 3u);
  release.Open();
  // Waits for the running flush, then sends what joined meanwhile.
  EXPECT_OK(f.p->FlushFinalBlocking(base::Context::Background()));
  auto reqs = f.collector.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(spanIDsOf(reqs[0]).size(), 2u);
  EXPECT_EQ(spanIDsOf(reqs[1]), (std::vector<std::string>{"0000000000000003"}));
  EXPECT_EQ(f.p->Cache().Len(), 0u);
}

TEST(ExportProvider, ABatchTooLargeIsTrimmedSpanBySpanUnderOneRequestID) {
  providerFixture f;
  f.Build();
  f.collector.SetAnswer([](const CollectedRequest&, size_t) { return CollectorAnswer{413, "too large"}; });
  for (int i = 0; i < 3; ++i) f.p->Enqueue(providerRecord(i));
  EXPECT_OK(f.p->Flush(base::Context::Background()));
  auto reqs = f.collector.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(spanIDsOf(reqs[i]).size(), 3 - i);
    EXPECT_EQ(reqs[i].Header("x-request-id"), reqs[0].Header("x-request-id"));
    EXPECT_TRUE(f.Find(base::Sprintf("[TRACELOG] report_sent request_id=%s attempt=%d status=413",
                                     reqs[0].Header("x-request-id"), static_cast<int64_t>(i + 1))));
  }
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  EXPECT_TRUE(f.Logged("[TRACELOG] batch_trimmed trace_id=" + trace + " span_id=0000000000000003"));
  EXPECT_TRUE(f.Logged("[TRACELOG] batch_trimmed trace_id=" + trace + " span_id=0000000000000002"));
  EXPECT_TRUE(f.Logged("[TRACELOG] span_discarded trace_id=" + trace +
                       " span_id=0000000000000001 reason=payload_too_large"));
  EXPECT_EQ(f.p->Cache().Len(), 2u);
  EXPECT_TRUE(f.SpillFiles().empty());
  f.collector.SetAnswer(nullptr);
  EXPECT_OK(f.p->Flush(base::Context::Background()));
  EXPECT_EQ(spanIDsOf(f.collector.Requests().back()),
            (std::vector<std::string>{"0000000000000002", "0000000000000003"}));
}

TEST(ExportProvider, AFailedPeriodicFlushRetriesThenSpillsEverySpan) {
  providerFixture f;
  base::FakeClock clock;
  f.cfg.Clock = &clock;
  f.cfg.MaxRetries = 1;
  f.Build();
  f.collector.SetAnswer([](const CollectedRequest&, size_t) { return CollectorAnswer{503, "busy"}; });
  for (int i = 0; i < 2; ++i) f.p->Enqueue(providerRecord(i));
  base::Error flushErr;
  std::thread flush([&] { flushErr = f.p->Flush(base::Context::Background()); });
  ASSERT_TRUE(f.collector.WaitForRequests(1));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::milliseconds(199));
  EXPECT_EQ(clock.Waiters(), 1u);  // the retry waits 200 ms
  clock.Advance(std::chrono::milliseconds(1));
  flush.join();
  EXPECT_EQ(flushErr.Text(), "httpx: status 503: busy");
  auto reqs = f.collector.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Header("x-request-id"), reqs[0].Header("x-request-id"));
  const log::Record* failed = f.Find("provider: post failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Level, 8);
  EXPECT_EQ(failed->Attrs, (std::vector<std::pair<std::string, rer_over::pkg::logs::Value>>{
                               {"error", "httpx: status 503: busy"}, {"status", int64_t{503}}}));
  EXPECT_EQ(f.p->Cache().Len(), 0u);
  auto files = f.SpillFiles();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& path : files) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(files[0].ends_with("_0000000000000001.env"));
  CollectedRequest asPosted;
  asPosted.Body = *f.p->Spill().Read(files[1]);
  EXPECT_EQ(spanIDsOf(asPosted), (std::vector<std::string>{"0000000000000002"}));

  // A final flush neither retries nor spills: the spans are gone.
  for (const auto& path : files) ASSERT_OK(base::fs::Remove(path));
  f.p->Enqueue(providerRecord(5));
  EXPECT_EQ(f.p->FlushFinal(base::Context::Background()).Text(), "httpx: status 503: busy");
  EXPECT_EQ(f.collector.Requests().size(), 3u);
  EXPECT_EQ(f.p->Cache().Len(), 0u);
  EXPECT_TRUE(f.SpillFiles().empty());
}

TEST(ExportProvider, SpillFilesAreSentFirstAndKeptOrDroppedByTheirAnswer) {
  providerFixture f;
  f.Build();
  f.collector.SetAnswer([](const CollectedRequest&, size_t) { return CollectorAnswer{503, ""}; });
  for (int i = 0; i < 4; ++i) f.p->Enqueue(providerRecord(i));
  (void)f.p->Flush(base::Context::Background());
  ASSERT_EQ(f.SpillFiles().size(), 4u);
  const std::map<std::string, int> answers = {{"0000000000000001", 500},
                                              {"0000000000000002", 503},
                                              {"0000000000000003", 408},
                                              {"0000000000000004", 200}};
  f.collector.SetAnswer([&](const CollectedRequest& req, size_t) {
    auto ids = spanIDsOf(req);
    auto it = ids.size() == 1 ? answers.find(ids[0]) : answers.end();
    return CollectorAnswer{it == answers.end() ? 200 : it->second, "nope"};
  });
  const size_t before = f.collector.Requests().size();
  f.p->Enqueue(providerRecord(9));
  EXPECT_EQ(f.p->Flush(base::Context::Background()).Text(), "httpx: status 408: nope");
  auto reqs = f.collector.Requests();
  ASSERT_EQ(reqs.size(), before + 5);
  EXPECT_EQ(spanIDsOf(reqs[before]), (std::vector<std::string>{"0000000000000001"}));
  EXPECT_EQ(spanIDsOf(reqs.back()), (std::vector<std::string>{"000000000000000a"}));
  auto left = f.SpillFiles();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].ends_with("_0000000000000002.env"));
  EXPECT_TRUE(left[1].ends_with("_0000000000000003.env"));
  const log::Record* dropped = f.Find("provider: dropping spill file after non-retryable export failure");
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->Attrs.at(1),
            (std::pair<std::string, rer_over::pkg::logs::Value>{"status", int64_t{500}}));
}

TEST(ExportProvider, ACutSpillFileIsDroppedOnceAndNeverSentAndTheOthersAreSentOnce) {
  providerFixture f;
  f.Build();
  f.collector.SetAnswer([](const CollectedRequest&, size_t) { return CollectorAnswer{503, ""}; });
  for (int i = 0; i < 3; ++i) f.p->Enqueue(providerRecord(i));
  (void)f.p->Flush(base::Context::Background());
  const auto files = f.SpillFiles();
  ASSERT_EQ(files.size(), 3u);
  // The first cut short, as a writer killed in the middle of its write leaves it; the second as an
  // earlier version wrote it, the bare sealed payload.
  const std::string whole = *base::fs::ReadFile(files[0]);
  ASSERT_OK(base::fs::WriteFile(files[0], whole.substr(0, whole.size() / 2), 0600));
  ASSERT_OK(base::fs::WriteFile(files[1], *f.p->Spill().Read(files[1]), 0600));
  f.collector.SetAnswer([](const CollectedRequest&, size_t) { return CollectorAnswer{}; });
  const size_t before = f.collector.Requests().size();

  EXPECT_OK(f.p->Flush(base::Context::Background()));
  EXPECT_OK(f.p->Flush(base::Context::Background()));
  auto reqs = f.collector.Requests();
  ASSERT_EQ(reqs.size(), before + 2);
  EXPECT_EQ(spanIDsOf(reqs[before]), (std::vector<std::string>{"0000000000000002"}));
  EXPECT_EQ(spanIDsOf(reqs[before + 1]), (std::vector<std::string>{"0000000000000003"}));
  EXPECT_TRUE(f.SpillFiles().empty());
  int dropped = 0;
  for (const auto& r : f.sink->Records()) {
    if (r.Message != "provider: dropping undecodable spill file") continue;
    ++dropped;
    EXPECT_EQ(r.Attrs.at(0), (std::pair<std::string, rer_over::pkg::logs::Value>{"path", files[0]}));
  }
  EXPECT_EQ(dropped, 1);
}

TEST(ExportProvider, AVetoKeepsEverythingPeriodicallyAndEmptiesTheCacheAtTheEnd) {
  providerFixture f;
  bool allowed = true;
  f.cfg.CanExport = [&] { return allowed; };
  f.Build();
  f.collector.SetAnswer([](const CollectedRequest&, size_t) { return CollectorAnswer{503, ""}; });
  f.p->Enqueue(providerRecord(0));
  (void)f.p->Flush(base::Context::Background());
  ASSERT_EQ(f.SpillFiles().size(), 1u);
  const size_t posted = f.collector.Requests().size();
  allowed = false;
  f.p->Enqueue(providerRecord(1));
  EXPECT_OK(f.p->Flush(base::Context::Background()));
  EXPECT_EQ(f.p->Cache().Len(), 1u);
  EXPECT_OK(f.p->FlushFinalBlocking(base::Context::Background()));
  EXPECT_EQ(f.p->Cache().Len(), 0u);
  EXPECT_EQ(f.SpillFiles().size(), 1u);
  EXPECT_EQ(f.collector.Requests().size(), posted);
}

TEST(ExportProvider, ATimeOutIsNotRetriedAndItsSpansAreSpilled) {
  providerFixture f;
  f.cfg.HTTPTimeout = std::chrono::milliseconds(300);
  f.cfg.MaxRetries = 3;
  f.Build();
  testsupport::Gate release;
  f.collector.SetAnswer([&](const CollectedRequest&, size_t) {
    release.Wait();
    return CollectorAnswer{};
  });
  f.p->Enqueue(providerRecord(0));
  EXPECT_TRUE(f.p->Flush(base::Context::Background()));
  release.Open();
  EXPECT_EQ(f.collector.Requests().size(), 1u);
  EXPECT_EQ(f.SpillFiles().size(), 1u);
  EXPECT_EQ(f.p->Cache().Len(), 0u);
}

TEST(ExportProvider, ASpanOverTheSpillCapIsDroppedAndOlderFilesStay) {
  providerFixture f;
  f.cfg.SpillMaxBytes = 2000;
  f.Build();
  f.collector.SetAnswer([](const CollectedRequest&, size_t) { return CollectorAnswer{503, ""}; });
  f.p->Enqueue(providerRecord(0));
  (void)f.p->Flush(base::Context::Background());
  const auto old = f.SpillFiles();
  ASSERT_EQ(old.size(), 1u);
  auto big = providerRecord(1);
  big.Attributes["payload"] = std::string(4000, 'x');
  f.collector.SetAnswer([](const CollectedRequest& req, size_t) {
    // The old file stays unanswered too; only the new, big span fails for its size.
    return CollectorAnswer{req.Body.size() > 2000 ? 503 : 408, ""};
  });
  f.p->Enqueue(big);
  (void)f.p->Flush(base::Context::Background());
  EXPECT_EQ(f.SpillFiles(), old);
  EXPECT_EQ(f.p->Cache().Len(), 0u);
  const log::Record* dropped = f.Find("provider: dropping span after spill write failure");
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(dropped->Attrs.at(0),
            (std::pair<std::string, rer_over::pkg::logs::Value>{"spanID", "0000000000000002"}));
}

TEST(ExportProvider, ShutdownLeavesItsFinalFlushRunning) {
  providerFixture f;
  f.Build();
  testsupport::Gate release;
  f.collector.SetAnswer([&](const CollectedRequest&, size_t) {
    release.Wait();
    return CollectorAnswer{};
  });
  f.p->Start();
  f.p->Enqueue(providerRecord(0));
  EXPECT_OK(f.p->Shutdown(base::Context::Background()));
  ASSERT_TRUE(f.collector.WaitForRequests(1));
  EXPECT_EQ(f.p->Cache().Len(), 1u);  // still in flight
  release.Open();
  f.p.reset();  // joins the final flush
  EXPECT_EQ(f.collector.Requests().size(), 1u);
}

TEST(ExportProvider, TheSealerFollowsTheConfiguration) {
  config::ClientConfig both;
  both.EnvelopePublicKeyPEM = "\n" + envelope::testing::TestRSAKey().PublicPEM;
  both.EnvelopeIV = std::string(kProviderTestIV);
  auto env = internal::newTransportSealer(both);
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(env->TracingSource, "client");
  config::ClientConfig blank;
  blank.EnvelopePublicKeyPEM = "  \n";
  auto ecies = internal::newTransportSealer(blank);
  ASSERT_TRUE(ecies) << ecies.error().Text();
  EXPECT_EQ(ecies->TracingSource, "clientv2");
  auto sealed = ecies->Sealer->Seal("hello");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 5u + 73u);

  config::ClientConfig badIV = both;
  badIV.EnvelopeIV = std::string(32, 'f');
  EXPECT_EQ(New(base::Context::Background(), badIV).error().Text(),
            "provider: envelope: envelope: IV must be 16 bytes, got 32");
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({tmp.path(), "file"}), "x"));
  config::ClientConfig badSpill;
  badSpill.SpillDir = base::fs::Join({tmp.path(), "file", "spill"});
  auto failed = New(base::Context::Background(), badSpill);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("provider: spill: queue: spill dir: "))
      << failed.error().Text();
}

}  // namespace
}  // namespace unified_tracing::sdk::client::provider

#include "quillo/core/agent/request_dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::agent {
namespace {

using namespace std::chrono_literals;

// localAt is a local time of the zone the test set.
base::Time localAt(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

mode_t permOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class RequestDumpTest : public ::testing::Test {
 protected:
  testsupport::ScopedTimeZone tz{"CST-8"};
  testsupport::TempDir tmp;
  base::FakeClock clock{localAt(2026, 1, 31, 10, 20, 30) + 500ms};

  http::Request request() {
    auto req = http::NewRequest(base::Context::Background(), "POST",
                                "http://b.test/api/public/v1/agent-runtime/chat/completions?x_cc_region=cn&a=%3C", "");
    EXPECT_OK(req);
    req->Headers.Set("Content-Type", "application/json");
    req->Headers.Set("Authorization", "Bearer secret-token");
    req->Headers.Set("Cookie", "a=1; velo_sid=secret-sid");
    req->Headers.Set("X-Qvo-AccessToken", "Bearer secret-access");
    return std::move(*req);
  }
};

TEST_F(RequestDumpTest, GoldenLineInThePrivateDailyFile) {
  const std::string dir = tmp.Join("dumps/nested");
  JSONLBackendRequestDumper d(dir + "/app-server-llm-requests.jsonl", &clock);
  const auto ctx = adk::sandbox::runmeta::WithMetadata(base::Context::Background(), {.SessionID = "s1", .RunID = "r1", .RequestID = "q"});
  ASSERT_OK(d.Dump(ctx, request(), "pro", R"({"stream": true, "messages": [{"content":"<b>&"}]})"));
  clock.Advance(1h);
  ASSERT_OK(d.Dump(base::Context::Background(), request(), "pro", "{}"));

  const std::string file = dir + "/app-server-llm-requests-2026-01-31.jsonl";
  auto got = base::fs::ReadFile(file);
  ASSERT_OK(got);
  EXPECT_EQ(*got,
            R"({"timestamp":"2026-01-31T02:20:30.5Z","method":"POST",)"
            R"("endpoint":"http://b.test/api/public/v1/agent-runtime/chat/completions?x_cc_region=cn\u0026a=%3C",)"
            R"("headers":{"Authorization":["[REDACTED]"],"Content-Type":["application/json"],"Cookie":["[REDACTED]"],)"
            R"("X-Qvo-Accesstoken":["[REDACTED]"]},"model":"pro","session_id":"s1","run_id":"r1",)"
            R"("request":{"stream":true,"messages":[{"content":"\u003cb\u003e\u0026"}]}})"
            "\n"
            R"({"timestamp":"2026-01-31T03:20:30.5Z","method":"POST",)"
            R"("endpoint":"http://b.test/api/public/v1/agent-runtime/chat/completions?x_cc_region=cn\u0026a=%3C",)"
            R"("headers":{"Authorization":["[REDACTED]"],"Content-Type":["application/json"],"Cookie":["[REDACTED]"],)"
            R"("X-Qvo-Accesstoken":["[REDACTED]"]},"model":"pro","request":{}})"
            "\n");
  EXPECT_EQ(permOf(dir), 0700u);
  EXPECT_EQ(permOf(file), 0600u);

  // After local midnight (still 31 January in UTC) the next day's file starts.
  clock.Set(localAt(2026, 2, 1, 0, 30, 0));
  ASSERT_OK(d.Dump(base::Context::Background(), request(), "pro", "{}"));
  auto next = base::fs::ReadFile(dir + "/app-server-llm-requests-2026-02-01.jsonl");
  ASSERT_OK(next);
  EXPECT_NE(next->find(R"("timestamp":"2026-01-31T16:30:00Z")"), std::string::npos) << *next;
}

TEST_F(RequestDumpTest, DailyNamesFollowTheBaseName) {
  struct Case {
    std::string base;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"requests", "requests-2026-01-31.jsonl"},
                                         {"calls.log", "calls-2026-01-31.log"},
                                         {"app-server-llm-requests.jsonl", "app-server-llm-requests-2026-01-31.jsonl"}}) {
    JSONLBackendRequestDumper d(tmp.Join(c.base), &clock);
    EXPECT_EQ(d.dailyPath(clock.Now()), tmp.Join(c.want));
    ASSERT_OK(d.Dump(base::Context::Background(), request(), "pro", "{}"));
    EXPECT_TRUE(base::fs::Exists(tmp.Join(c.want))) << c.want;
  }
}

TEST_F(RequestDumpTest, CleanupKeepsSevenDaysAndEverythingElse) {
  JSONLBackendRequestDumper d(tmp.Join("requests.jsonl"), &clock);
  EXPECT_OK(d.Cleanup()) << "no directory yet";
  std::vector<std::string> kept;
  for (int back = 0; back < 10; ++back) {
    const std::string name = base::fs::Base(d.dailyPath(clock.Now() - std::chrono::hours(24) * back));
    ASSERT_OK(base::fs::WriteFile(tmp.Join(name), "x\n"));
    if (back < 7) kept.push_back(name);
  }
  for (const char* other : {"requests-2026-13-01.jsonl", "requests-2025-02-30.jsonl", "notes.txt",
                            "requests-2020-01-01.log", "other-2020-01-01.jsonl"}) {
    ASSERT_OK(base::fs::WriteFile(tmp.Join(other), "x\n"));
    kept.push_back(other);
  }
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("requests-2020-01-01.jsonl")));
  kept.push_back("requests-2020-01-01.jsonl");

  ASSERT_OK(d.Cleanup());
  auto entries = base::fs::ReadDir(tmp.path());
  ASSERT_OK(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
}

TEST_F(RequestDumpTest, FailuresAndTheOffSwitch) {
  JSONLBackendRequestDumper off("  ", &clock);
  EXPECT_OK(off.Dump(base::Context::Background(), request(), "pro", "{}"));
  EXPECT_OK(off.Cleanup());

  JSONLBackendRequestDumper d(tmp.Join("requests.jsonl"), &clock);
  EXPECT_EQ(d.Dump(base::Context::Background(), http::Request{}, "pro", "{}").Text(), "dump request is nil");
  EXPECT_EQ(d.Dump(base::Context::Background(), request(), "pro", "not json").Text(),
            "append dump record: invalid character 'o' in literal null (expecting 'u')");

  ASSERT_OK(base::fs::WriteFile(tmp.Join("file"), "x"));
  JSONLBackendRequestDumper blocked(tmp.Join("file/requests.jsonl"), &clock);
  auto err = blocked.Dump(base::Context::Background(), request(), "pro", "{}");
  EXPECT_TRUE(err.Text().starts_with("create dump directory: ")) << err.Text();
  EXPECT_TRUE(blocked.Cleanup().Text().starts_with("read dump directory: ")) << blocked.Cleanup().Text();
}

}  // namespace
}  // namespace quillo::core::agent

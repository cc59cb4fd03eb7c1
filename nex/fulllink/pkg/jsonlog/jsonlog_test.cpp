#include "nex/fulllink/pkg/jsonlog/jsonlog.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testsupport/ok.h"

namespace nex::fulllink::pkg::jsonlog {
namespace {

using types::Value;
using namespace std::chrono_literals;

class memWriter : public types::WriteSyncer, public base::Closer {
 public:
  std::pair<size_t, base::Error> Write(std::string_view line) override {
    std::lock_guard lock(mu);
    out += line;
    return {line.size(), {}};
  }
  base::Error Sync() override {
    ++syncs;
    return syncErr;
  }
  base::Error Close() override {
    closed = true;
    return closeErr;
  }
  std::mutex mu;
  std::string out;
  int syncs = 0;
  bool closed = false;
  base::Error syncErr, closeErr;
};

base::Time at(std::chrono::sys_days day, base::Duration offset = {}) {
  return base::Time(day.time_since_epoch()) + offset;
}

struct stats : types::JSONMarshaler {
  void AppendJSON(std::string& out) const override { out += "{\"total\":1}"; }
};

TEST(JSONLoggerTest, LineLayout) {
  auto w = std::make_shared<memWriter>();
  base::FakeClock clock(at(std::chrono::year(2026) / 12 / 17));
  auto sink = NewJSONLogger(w, &clock);
  std::vector<Value> kvs{"a", 1, "caller", "log_test.cpp:12"};
  sink->Log(types::InfoLevel, "m", kvs);
  EXPECT_EQ(w->out,
            "{\"level\":\"INFO\",\"time\":\"2026-12-17T00:00:00Z\",\"msg\":\"m\",\"a\":1,\"caller\":\"log_"
            "test.cpp:12\"}\n");
}

TEST(JSONLoggerTest, TimeFractionDropsTrailingZeros) {
  struct Case {
    base::Time t;
    std::string want;
  } cases[] = {
      {at(std::chrono::year(1999) / 2 / 28, 23h + 59min + 59s + 500ms), "1999-02-28T23:59:59.5Z"},
      {at(std::chrono::year(2024) / 2 / 29, 1ns), "2024-02-29T00:00:00.000000001Z"},
      {at(std::chrono::year(2026) / 1 / 2, 3h + 4min + 5s + 120us), "2026-01-02T03:04:05.00012Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendTime(out, c.t);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONLoggerTest, OnlyKnownLevelsAreWritten) {
  struct Case {
    types::Level lvl;
    const char* want;
  } cases[] = {
      {types::TraceLevel, "TRACE"},
      {types::DebugLevel, "DEBUG"},
      {types::InfoLevel, "INFO"},
      {types::WarnLevel, "WARN"},
      {types::ErrorLevel, "ERROR"},
      {types::DPanicLevel, nullptr},
      {types::PanicLevel, "PANIC"},
      {types::FatalLevel, "FATAL"},
      {-3, nullptr},
      {6, nullptr},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<memWriter>();
    NewJSONLogger(w)->Log(c.lvl, "x", {});
    if (!c.want) {
      EXPECT_EQ(w->out, "") << int(c.lvl);
    } else {
      EXPECT_TRUE(w->out.starts_with(std::string("{\"level\":\"") + c.want + "\",")) << w->out;
    }
  }
}

TEST(JSONLoggerTest, FieldEncodings) {
  auto w = std::make_shared<memWriter>();
  base::FakeClock clock(at(std::chrono::year(2026) / 1 / 1));
  auto sink = NewJSONLogger(w, &clock);
  std::vector<Value> kvs{"s",       "q\"\\\n\t\x01<é\xff",
                         42,        "numeric keys are dropped",
                         "err",     base::New("boom"),
                         "map",     types::StringMap{{"b", "2"}, {"a", "1"}},
                         "dur",     base::Duration(1500ms),
                         "nil",     Value(),
                         "ok",      true,
                         "f",       2.5,
                         "u",       uint64_t{18446744073709551615u},
                         "neg",     int64_t{-7},
                         "bin",     types::Bytes{"hi!"},
                         "st",      std::shared_ptr<const types::JSONMarshaler>(std::make_shared<stats>()),
                         "dangling"};
  sink->Log(types::WarnLevel, "m", kvs);
  EXPECT_EQ(w->out,
            "{\"level\":\"WARN\",\"time\":\"2026-01-01T00:00:00Z\",\"msg\":\"m\","
            "\"s\":\"q\\\"\\\\\\n\\t\\u0001<é\\ufffd\",\"err\":\"boom\",\"map\":{\"a\":\"1\",\"b\":\"2\"},"
            "\"dur\":1.5,\"nil\":null,\"ok\":true,\"f\":2.5,\"u\":18446744073709551615,\"neg\":-7,"
            "\"bin\":\"aGkh\",\"st\":{\"total\":1}}\n");
}

// Lines are written with the one JSON string writer of base, without its HTML escaping: <, > and &
// stay as they are, while the JavaScript line separators are escaped as everywhere else.
TEST(JSONLoggerTest, StringsKeepHTMLCharactersAndEscapeLineSeparators) {
  auto w = std::make_shared<memWriter>();
  base::FakeClock clock(at(std::chrono::year(2026) / 1 / 1));
  auto sink = NewJSONLogger(w, &clock);
  std::vector<Value> kvs{"<k>", "a&b\u2028c\u2029"};
  sink->Log(types::InfoLevel, "<b>", kvs);
  EXPECT_EQ(w->out,
            "{\"level\":\"INFO\",\"time\":\"2026-01-01T00:00:00Z\",\"msg\":\"<b>\","
            "\"<k>\":\"a&b\\u2028c\\u2029\"}\n");
}

TEST(JSONLoggerTest, NamedChildrenShareTheWriterButNeverCloseIt) {
  auto w = std::make_shared<memWriter>();
  auto sink = NewJSONLogger(w);
  auto child = sink->WithName("a")->WithName("b");
  EXPECT_EQ(child->GetName(), "a.b");
  EXPECT_EQ(child->WriteSyncer(), nullptr);
  EXPECT_EQ(sink->WriteSyncer(), w);
  child->Log(types::InfoLevel, "x", {});
  EXPECT_NE(w->out.find("\"logger\":\"a.b\",\"msg\":\"x\""), std::string::npos) << w->out;

  EXPECT_OK(child->Close());
  EXPECT_FALSE(w->closed);
  EXPECT_EQ(w->syncs, 1);
  EXPECT_OK(sink->Close());
  EXPECT_TRUE(w->closed);
  EXPECT_OK(sink->Sync());
}

// Lines lost on the way out are reported: a child passes on the failed sync, the owner also its
// writer's failed close.
TEST(JSONLoggerTest, CloseReturnsTheWritersFailures) {
  auto w = std::make_shared<memWriter>();
  w->syncErr = base::New("disk full");
  w->closeErr = base::New("bad descriptor");
  auto sink = NewJSONLogger(w);
  EXPECT_EQ(sink->WithName("a")->Close().Text(), "disk full");
  EXPECT_FALSE(w->closed);
  EXPECT_EQ(sink->Close().Text(), "disk full\nbad descriptor");
  EXPECT_TRUE(w->closed);
}

}  // namespace
}  // namespace nex::fulllink::pkg::jsonlog

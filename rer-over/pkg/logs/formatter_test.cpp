#include "rer-over/pkg/logs/formatter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/logs/logs_testing.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::logs {
namespace {

using testing::At;

const std::string kFunc = "quillo::core::Server::Start";
const std::string kPos = "@/src/core/server.cpp:42";

Entry makeEntry(EntryLevel level, std::string msg, Fields data, bool withCaller = true) {
  Entry e;
  e.time = At(2024, 3, 5, 14, 7, 9, 123456000);
  e.level = level;
  e.message = std::move(msg);
  e.data = std::move(data);
  if (withCaller) e.caller = Caller{kFunc, "/src/core/server.cpp", 42};
  return e;
}

std::string format(RecordFormatter& f, const Entry& e) {
  std::string out;
  base::Error err = f.Format(e, out);
  EXPECT_OK(err);
  return out;
}

class codedError : public base::ErrorValue, public ErrorCoder {
 public:
  std::string Text() const override { return "quota exceeded"; }
  std::string Code() const override { return "E42"; }
};

base::Error coded() { return base::Error(std::make_shared<codedError>()); }

// --- text ---

TEST(TextFormatterTest, FieldsRecordGolden) {
  TextFormatter f(TextFormatter::Colors::Never);
  EXPECT_EQ(format(f, makeEntry(EntryLevel::Info, "hello", {{"a", "x y"}})),
            "time=\"2024-03-05T14:07:09Z\" level=info msg=hello func=\"quillo::core::Server::Start\" "
            "file=\"@/src/core/server.cpp:42\" a=\"x y\"\n");
}

TEST(TextFormatterTest, ValuesOfEveryKind) {
  TextFormatter f(TextFormatter::Colors::Never);
  Entry e = makeEntry(EntryLevel::Warn, "",
                      {{"b", true},
                       {"e", base::New("it broke")},
                       {"empty", ""},
                       {"f", 1.5},
                       {"n", -3},
                       {"nil", nullptr},
                       {"view_detail", Value::Map{{"k", "v"}, {"n", 1}}},
                       {"zh", "你好"}},
                      false);
  EXPECT_EQ(format(f, e),
            "time=\"2024-03-05T14:07:09Z\" level=warning b=true e=\"it broke\" empty= f=1.5 n=-3 "
            "nil=\"<nil>\" view_detail=\"map[k:v n:1]\" zh=\"你好\"\n");
}

TEST(TextFormatterTest, ClashingKeysMoveUnderFields) {
  TextFormatter f(TextFormatter::Colors::Never);
  const Fields data{{"msg", "m"},   {"time", "t"}, {"level", "l"},
                    {"func", "fn"}, {"file", "x"}, {std::string(ReservedErrorKey), "e"}};
  Entry withCaller = makeEntry(EntryLevel::Info, "hello", data);
  withCaller.err = "can not add field \"cb\"";
  EXPECT_EQ(
      format(f, withCaller),
      "time=\"2024-03-05T14:07:09Z\" level=info msg=hello log_error=\"can not add field \\\"cb\\\"\" "
      "func=\"quillo::core::Server::Start\" file=\"@/src/core/server.cpp:42\" fields.file=x fields.func=fn "
      "fields.level=l fields.log_error=e fields.msg=m fields.time=t\n");
  // Without a caller "func" and "file" are ordinary fields.
  EXPECT_EQ(
      format(f, makeEntry(EntryLevel::Info, "hello", data, false)),
      "time=\"2024-03-05T14:07:09Z\" level=info msg=hello fields.level=l fields.log_error=e fields.msg=m "
      "fields.time=t file=x func=fn\n");
}

TEST(TextFormatterTest, QuotingOfValues) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-._/@^+", "abcXYZ019-._/@^+"},
      {"x y", "\"x y\""},
      {"a=b", "\"a=b\""},
      {"你好", "\"你好\""},
      {"a\nb\t\"q\"\\", "\"a\\nb\\t\\\"q\\\"\\\\\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
      {"\xff", "\"\\xff\""},
      {"\x01", "\"\\x01\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(TextFormatterTest, ColouredFormOnATerminal) {
  TextFormatter f(TextFormatter::Colors::Always);
  EXPECT_EQ(
      format(f, makeEntry(EntryLevel::Warn, "hello\n", {{"a", "x y"}, {"msg", "m"}})),
      "\x1b[33mWARNING\x1b[0m[2024-03-05T14:07:09Z]@/src/core/server.cpp:42 quillo::core::Server::Start "
      "hello" +
          std::string(39, ' ') + " " + " \x1b[33ma\x1b[0m=\"x y\" \x1b[33mfields.msg\x1b[0m=m\n");
  EXPECT_EQ(format(f, makeEntry(EntryLevel::Info, "hi", {}, false)),
            "\x1b[36mINFO   \x1b[0m[2024-03-05T14:07:09Z] hi" + std::string(42, ' ') + " \n");
  const struct {
    EntryLevel level;
    const char* prefix;
  } colours[] = {{EntryLevel::Panic, "\x1b[31mPANIC  "},
                 {EntryLevel::Fatal, "\x1b[31mFATAL  "},
                 {EntryLevel::Error, "\x1b[31mERROR  "},
                 {EntryLevel::Debug, "\x1b[37mDEBUG  "},
                 {EntryLevel::Trace, "\x1b[37mTRACE  "}};
  for (const auto& c : colours) {
    EXPECT_TRUE(format(f, makeEntry(c.level, "x", {}, false)).starts_with(c.prefix)) << c.prefix;
  }
}

TEST(TextFormatterTest, PlainWhenTheOutputIsNoTerminal) {
  StructuredLogger logger;
  logger.SetOutput(std::make_shared<testing::MemoryWriter>());
  TextFormatter f;
  Entry e = makeEntry(EntryLevel::Info, "hello", {}, false);
  e.logger = &logger;
  EXPECT_EQ(format(f, e), "time=\"2024-03-05T14:07:09Z\" level=info msg=hello\n");
}

TEST(TextFormatterTest, TimeInTheLocalZoneWithItsOffset) {
  testsupport::ScopedTimeZone tz("CST-8");
  TextFormatter f(TextFormatter::Colors::Never);
  EXPECT_EQ(format(f, makeEntry(EntryLevel::Info, "", {}, false)),
            "time=\"2024-03-05T22:07:09+08:00\" level=info\n");
}

TEST(TextFormatterTest, UnknownLevelName) {
  TextFormatter f(TextFormatter::Colors::Never);
  EXPECT_EQ(format(f, makeEntry(static_cast<EntryLevel>(9), "", {}, false)),
            "time=\"2024-03-05T14:07:09Z\" level=unknown\n");
}

// --- json ---

TEST(JSONFormatterTest, RecordGolden) {
  JSONFormatter f;
  Entry e = makeEntry(EntryLevel::Info, "hello",
                      {{"a", "x y"},
                       {"e", base::New("boom")},
                       {"n", 1},
                       {"f", 1.5},
                       {"ok", false},
                       {"nil", nullptr},
                       {"list", Value::List{"p", 2}},
                       {"time", "t"},
                       {"view_detail", Value::Map{{"n", 2}, {"k", "v"}}}});
  EXPECT_EQ(
      format(f, e),
      "{\"a\":\"x y\",\"e\":\"boom\",\"f\":1.5,\"file\":\"@/src/core/server.cpp:42\","
      "\"func\":\"quillo::core::Server::Start\",\"level\":\"info\",\"list\":[\"p\",2],\"msg\":\"hello\","
      "\"n\":1,\"nil\":null,\"ok\":false,\"time\":\"t\",\"timestamp\":\"2024-03-05T14:07:09Z\","
      "\"view_detail\":{\"k\":\"v\",\"n\":2}}\n");
}

TEST(JSONFormatterTest, ClashesEmptyMessageAndErrorText) {
  JSONFormatter f;
  Entry e = makeEntry(EntryLevel::Warn, "",
                      {{"timestamp", "ts"}, {"msg", "m"}, {"level", "l"}, {"func", "fn"}, {"file", "x"}});
  e.err = "can not add field \"cb\"";
  EXPECT_EQ(format(f, e),
            "{\"fields.file\":\"x\",\"fields.func\":\"fn\",\"fields.level\":\"l\",\"fields.msg\":\"m\","
            "\"fields.timestamp\":\"ts\",\"file\":\"@/src/core/server.cpp:42\","
            "\"func\":\"quillo::core::Server::Start\",\"level\":\"warning\","
            "\"log_error\":\"can not add field "
            "\\\"cb\\\"\",\"msg\":\"\",\"timestamp\":\"2024-03-05T14:07:09Z\"}\n");
}

TEST(JSONFormatterTest, EscapesHTMLSeparatorsAndInvalidUTF8) {
  JSONFormatter f;
  EXPECT_EQ(format(f, makeEntry(EntryLevel::Debug, "<a&b>\u2028\u2029\xff\"\n", {}, false)),
            "{\"level\":\"debug\",\"msg\":\"\\u003ca\\u0026b\\u003e\\u2028\\u2029\\ufffd\\\"\\n\","
            "\"timestamp\":\"2024-03-05T14:07:09Z\"}\n");
}

TEST(JSONFormatterTest, UnencodableValuesFailTheRecord) {
  const struct {
    Value value;
    std::string error;
  } cases[] = {
      {std::nan(""), "failed to marshal fields to JSON, json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(),
       "failed to marshal fields to JSON, json: unsupported value: +Inf"},
      {Value::Map{{"deep", -std::numeric_limits<double>::infinity()}},
       "failed to marshal fields to JSON, json: unsupported value: -Inf"},
      {Value::Function{}, "failed to marshal fields to JSON, json: unsupported type: func()"},
  };
  JSONFormatter json;
  PriStdJSONFormatter pri;
  for (const auto& c : cases) {
    for (RecordFormatter* f : {static_cast<RecordFormatter*>(&json), static_cast<RecordFormatter*>(&pri)}) {
      std::string out = "kept";
      base::Error err = f->Format(makeEntry(EntryLevel::Info, "m", {{"v", c.value}}), out);
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_EQ(out, "kept");
    }
  }
}

// --- pri_std_json ---

TEST(PriStdJSONFormatterTest, RecordGolden) {
  PriStdJSONFormatter f;
  Entry e = makeEntry(EntryLevel::Warn, "hello",
                      {{"traceid", "t1"},
                       {"cost_ms", 12},
                       {"component", "startup"},
                       {"status_code", 200},
                       {"extra", "e1"},
                       {"view_detail", Value::Map{{"k", "v"}}}});
  EXPECT_EQ(
      format(f, e),
      "{\"cost\":12,\"extra\":{\"component\":\"startup\",\"extra\":\"e1\",\"view_detail\":{\"k\":\"v\"}},"
      "\"func\":\"quillo::core::Server::Start\",\"kind\":\"local\",\"level\":\"WARN\",\"msg\":\"hello\","
      "\"pos\":\"@/src/core/server.cpp:42\",\"request_id\":\"t1\",\"status_code\":200,"
      "\"time\":\"2024-03-05T14:07:09.123456Z\",\"trace_id\":\"t1\"}\n");
}

TEST(PriStdJSONFormatterTest, OwnFieldsAndOverrides) {
  PriStdJSONFormatter f;
  Entry e = makeEntry(EntryLevel::Info, "",
                      {{"msg", "m"}, {"time", "t"}, {"level", "l"}, {"file", "x.cpp:1"}, {"kind", "rpc"}});
  e.time = At(2024, 3, 5, 14, 7, 9);
  e.err = "can not add field \"cb\"";
  EXPECT_EQ(format(f, e),
            "{\"func\":\"quillo::core::Server::Start\",\"kind\":\"rpc\",\"level\":\"INFO\","
            "\"log_error\":\"can not add field \\\"cb\\\"\",\"msg\":\"\",\"pos\":\"x.cpp:1\","
            "\"time\":\"2024-03-05T14:07:09Z\"}\n");
}

TEST(PriStdJSONFormatterTest, LevelNames) {
  PriStdJSONFormatter f;
  const std::pair<EntryLevel, std::string> cases[] = {
      {EntryLevel::Panic, "PANIC"}, {EntryLevel::Fatal, "FATAL"},
      {EntryLevel::Error, "ERROR"}, {EntryLevel::Warn, "WARN"},
      {EntryLevel::Info, "INFO"},   {EntryLevel::Debug, "DEBUG"},
      {EntryLevel::Trace, "TRACE"}, {static_cast<EntryLevel>(7), "UNKNOWN"}};
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(format(f, makeEntry(level, "", {}, false)),
              "{\"kind\":\"local\",\"level\":\"" + name +
                  "\",\"msg\":\"\",\"time\":\"2024-03-05T14:07:09.123456Z\"}\n");
  }
}

TEST(PriStdJSONFormatterTest, ErrorCodeOfTheErrField) {
  PriStdJSONFormatter f;
  const struct {
    const char* name;
    Fields data;
    std::string want;
  } cases[] = {
      {"coded cause",
       {{"err", base::Errorf("call failed: %w", coded())}},
       "{\"error_code\":\"E42\",\"extra\":{\"err\":\"call failed: quota exceeded\"},"},
      {"no code",
       {{"err", base::New("plain")}},
       "{\"error_code\":\"unknown\",\"extra\":{\"err\":\"plain\"},"},
      {"text err", {{"err", "plain"}}, "{\"extra\":{\"err\":\"plain\"},\"kind\""},
      {"other key", {{"cause", coded()}}, "{\"extra\":{\"cause\":\"quota exceeded\"},\"kind\""},
      {"own code wins",
       {{"err", coded()}, {"error_code", "MINE"}},
       "{\"error_code\":\"MINE\",\"extra\":{\"err\":\"quota exceeded\"},"},
      {"own request id wins",
       {{"traceid", "t"}, {"request_id", "r"}},
       "{\"kind\":\"local\",\"level\":\"INFO\",\"msg\":\"\",\"request_id\":\"r\","},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(format(f, makeEntry(EntryLevel::Info, "", c.data, false)).starts_with(c.want))
        << c.name << ": " << format(f, makeEntry(EntryLevel::Info, "", c.data, false));
  }
}

TEST(ParseErrorCodeTest, FollowsSingleCauses) {
  EXPECT_EQ(ParseErrorCode(coded()), "E42");
  EXPECT_EQ(ParseErrorCode(base::Errorf("a: %w", base::Errorf("b: %w", coded()))), "E42");
  EXPECT_EQ(ParseErrorCode(base::New("x")), "unknown");
  EXPECT_EQ(ParseErrorCode(base::Error()), "unknown");
  // A joined error has several causes; they are not searched.
  EXPECT_EQ(ParseErrorCode(base::Join(base::New("x"), coded())), "unknown");
}

TEST(CallerTest, QualifiedFunctionNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"void quillo::core::Server::Start(int, const std::string&)", "quillo::core::Server::Start"},
      {"int main()", "main"},
      {"quillo::core::Server::Server()", "quillo::core::Server::Server"},
      {"std::vector<std::pair<int, int> > ns::pairs(std::map<int, int>) const", "ns::pairs"},
      {"void ns::{anonymous}::helper()", "ns::{anonymous}::helper"},
      {"T ns::get(std::string_view) [with T = int]", "ns::get"},
      {"ns::run()::<lambda(int)>", "ns::run::<lambda(int)>"},
      {"bool ns::Less::operator()(int, int) const", "ns::Less::operator()"},
      {"ns::Flag::operator bool() const", "ns::Flag::operator bool"},
  };
  for (const auto& [sig, want] : cases) EXPECT_EQ(QualifiedFunctionName(sig), want) << sig;
}

TEST(CallerTest, PrettyfierWritesFileAndLine) {
  auto [fn, file] = CallerPrettyfier(Caller{"ns::f", "/a/b.cpp", 7});
  EXPECT_EQ(fn, "ns::f");
  EXPECT_EQ(file, "@/a/b.cpp:7");
}

}  // namespace
}  // namespace rer_over::pkg::logs

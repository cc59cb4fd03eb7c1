#include "quillo/protocol/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "testsupport/ok.h"

namespace quillo::protocol {
namespace {

int decodeCode(const base::Error& err) {
  const auto* d = base::As<messageDecodeError>(err);
  return d ? d->Code() : 0;
}

TEST(ParseMessageTest, ClassifiesEveryShape) {
  struct Case {
    std::string line;
    MessageKind kind;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", MessageKind::Request},
      {R"({"jsonrpc":"2.0","id":"req-1","method":"initialize","params":{}})", MessageKind::Request},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"session/list"})", MessageKind::Request},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"m"})", MessageKind::Request},
      {R"({"jsonrpc":"2.0","method":"initialized"})", MessageKind::Notification},
      {R"({"jsonrpc":"2.0","method":"cancel","params":[1,2]})", MessageKind::Notification},
      {R"({"jsonrpc":"2.0","id":7,"result":null})", MessageKind::Response},
      {R"({"jsonrpc":"2.0","id":7,"result":{"granted":true}})", MessageKind::Response},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"bad"}})", MessageKind::Response},
      {R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m","data":null},"extra":[1]})",
       MessageKind::Response},
      // Keys match without regard to case; a later duplicate wins.
      {R"({"JSONRPC":"2.0","Id":3,"METHOD":"m"})", MessageKind::Request},
      {R"({"jsonrpc":"1.0","jsonrpc":"2.0","method":"m"})", MessageKind::Notification},
      {" \t{\"jsonrpc\":\"2.0\",\"method\":\"m\"}  ", MessageKind::Notification},
  };
  for (const auto& c : cases) {
    auto got = ParseMessage(c.line);
    ASSERT_OK(got) << c.line;
    EXPECT_EQ(got->Kind, c.kind) << c.line;
    EXPECT_EQ(got->Message.JSONRPC, "2.0");
  }
}

TEST(ParseMessageTest, RefusesWithCodeAndExactText) {
  struct Case {
    std::string line;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"{", -32700, "invalid JSON"},
      {"", -32700, "invalid JSON"},
      {"   ", -32700, "invalid JSON"},
      {R"({"jsonrpc":"2.0"} {})", -32700, "invalid JSON"},
      {R"([{"jsonrpc":"2.0","method":"m"}])", -32600, "JSON-RPC message must be an object"},
      {R"("text")", -32600, "JSON-RPC message must be an object"},
      {"null", -32600, "JSON-RPC message must be an object"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", -32600,
       "decode JSONRPCMessage.method: want a string, got a number"},
      {R"({"jsonrpc":2,"id":1,"method":"m"})", -32600,
       "decode JSONRPCMessage.jsonrpc: want a string, got a number"},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})", -32600,
       "decode JSONRPCMessage.error: want an object, got a string"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})", -32600,
       "decode JSONRPCMessage.error.code: want a 32-bit integer, got a string"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})", -32600,
       "decode JSONRPCMessage.error.code: want a 32-bit integer, got the number 1.5"},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", -32600, R"(invalid jsonrpc version: "1.0")"},
      {R"({"id":1,"method":"m"})", -32600, R"(invalid jsonrpc version: "")"},
      {R"({"jsonrpc":null,"id":1,"method":"m"})", -32600, R"(invalid jsonrpc version: "")"},
      {R"({"jsonrpc":"2.0","id":true,"method":"initialize","params":{}})", -32600, "invalid JSON-RPC id"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"m"})", -32600, "invalid JSON-RPC id"},
      {R"({"jsonrpc":"2.0","id":[1],"result":1})", -32600, "invalid JSON-RPC id"},
      {R"({"jsonrpc":"2.0","id":null,"method":"initialized"})", -32600, "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0","id":7,"error":null})", -32600, "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0","id":7})", -32600, "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0"})", -32600, "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","result":1})", -32600, "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":"m"}})", -32600,
       "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0","method":"m","result":1})", -32600, "invalid JSON-RPC message shape"},
      {R"({"jsonrpc":"2.0","method":"","id":1})", -32600, "invalid JSON-RPC message shape"},
  };
  for (const auto& c : cases) {
    auto got = ParseMessage(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(decodeCode(got.error()), c.code) << c.line;
    EXPECT_EQ(got.error().Text(), c.text) << c.line;
  }
}

TEST(ParseMessageTest, KeepsRawMembersByteForByte) {
  const std::string line =
      R"({"jsonrpc":"2.0","id":1.50,"method":"run/start","params":{ "text" : "a\u003cb", "n": 1.0e2 }})";
  auto got = ParseMessage(line);
  ASSERT_OK(got);
  EXPECT_EQ(got->Message.ID, "1.50");
  EXPECT_EQ(got->Message.Method, "run/start");
  EXPECT_EQ(got->Message.Params, R"({ "text" : "a\u003cb", "n": 1.0e2 })");

  auto resp = NewResponse(got->Message.ID, nullptr);
  ASSERT_OK(resp);
  EXPECT_EQ(*Marshal(*resp), R"({"jsonrpc":"2.0","id":1.50,"result":null})");
}

TEST(ParseMessageTest, DecodeErrorUnwrapsToItsCause) {
  auto got = ParseMessage(R"({"jsonrpc":"2.0","id":false,"method":"m"})");
  ASSERT_FALSE(got.has_value());
  const auto* d = base::As<messageDecodeError>(got.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Code(), -32600);
  ASSERT_EQ(got.error().Unwrap().size(), 1u);
  EXPECT_EQ(got.error().Unwrap()[0], d->Cause());
}

TEST(MessageErrorResponseTest, AnswersWithNullIDAndCatalogData) {
  const std::string syntax =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"服务异常","data":{"v7code":500433002,)"
      R"("result":"JsonSyntaxError","msg":"JsonSyntaxError（50004）","hint":"服务异常"}}})";
  const std::string invalid =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"请求参数异常，请稍后重试","data":)"
      R"({"v7code":400000007,"result":"InvalidArgument","msg":"InvalidArgument（40001）",)"
      R"("hint":"请求参数异常，请稍后重试"}}})";
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{", syntax},
      {"   ", syntax},
      {"[]", invalid},
      {R"({"jsonrpc":"2.0","id":99,"method":"m","result":1})", invalid},  // the id is not echoed
      {R"({"jsonrpc":"1.0","id":"abc","method":"m"})", invalid},
  };
  for (const auto& c : cases) {
    auto got = ParseMessage(c.line);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(*Marshal(NewMessageErrorResponse(got.error())), c.want) << c.line;
  }
  // Any other error is answered as an invalid request.
  EXPECT_EQ(*Marshal(NewMessageErrorResponse(base::New("other"))), invalid);
}

// A request nested deeper than the parser reads is valid JSON all the same: when its id comes
// before the nesting, the refusal carries it, so that the client can match it to its request.
TEST(MessageErrorResponseTest, ARequestTooDeepToParseKeepsAnIDReadBeforeTheNesting) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  struct Case {
    std::string line;
    std::string id;  // the refusal's id, as written
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"m","params":)" + deep + "}", "7"},
      {R"( { "id" : "req-\"7\"" , "jsonrpc":"2.0","params":{"a":)" + deep + "}}", R"("req-\"7\"")"},
      {R"({"jsonrpc":"2.0","id":-1.50e3,"params":)" + deep + "}", "-1.50e3"},
      {R"({"jsonrpc":"2.0","id":0,"method":"m","params":)" + deep + "}", "0"},
      {R"({"jsonrpc":"2.0","id":0.5,"method":"m","params":)" + deep + "}", "0.5"},
      {R"({"id":0 ,"jsonrpc":"2.0","params":)" + deep + "}", "0"},
      {R"({"jsonrpc":"2.0","id":0)" + std::string(5000, ' ') + R"(,"method":"m","params":)" + deep + "}", "0"},
      {R"({"jsonrpc":"2.0","params":)" + deep + R"(,"id":7})", "null"},     // the id comes after it
      {R"({"jsonrpc":"2.0","id":{"x":1},"params":)" + deep + "}", "null"},  // no id a request can have
      {R"({"jsonrpc":"2.0","id":7,"method":"m","params":{)", "null"},       // no JSON at all
  };
  for (const auto& c : cases) {
    auto got = ParseMessage(c.line);
    ASSERT_FALSE(got.has_value()) << c.line.substr(0, 60);
    const JSONRPCMessage answer = NewMessageErrorResponse(got.error());
    EXPECT_EQ(answer.ID, c.id) << c.line.substr(0, 60);
    EXPECT_TRUE(Marshal(answer)->starts_with(R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"error":{"code":-32700,)"))
        << *Marshal(answer);
    ASSERT_TRUE(answer.Error.has_value());
    EXPECT_EQ(answer.Error->Code, -32700);
  }
}

TEST(ConstructorsTest, BuildMessagesWithExactWireForm) {
  struct Case {
    std::string name;
    base::Result<JSONRPCMessage> msg;
    std::string want;
  };
  RPCError rpc{-32601, "no such method", ""};
  RPCError withData{-32600, "bad", R"({"k": [1, 2]})"};
  const std::vector<Case> cases = {
      {"response", NewResponse("\"a\"", std::string("ok")), R"({"jsonrpc":"2.0","id":"a","result":"ok"})"},
      {"null result", NewResponse("3", nullptr), R"({"jsonrpc":"2.0","id":3,"result":null})"},
      {"raw result", NewResponseRaw("3", R"({ "x" : 1 })"), R"({"jsonrpc":"2.0","id":3,"result":{"x":1}})"},
      {"empty raw result", NewResponseRaw("3", ""), R"({"jsonrpc":"2.0","id":3,"result":null})"},
      {"document result", NewResponse("4", nlohmann::json{{"b", 1}, {"a", "<&>"}}),
       R"({"jsonrpc":"2.0","id":4,"result":{"a":"\u003c\u0026\u003e","b":1}})"},
      {"error", NewErrorResponse("5", rpc),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"no such method"}})"},
      {"error without id", NewErrorResponse("", rpc),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"no such method"}})"},
      {"error data", NewErrorResponse("6", withData),
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32600,"message":"bad","data":{"k":[1,2]}}})"},
      {"notification", NewNotification("account/updated", nlohmann::json::object()),
       R"({"jsonrpc":"2.0","method":"account/updated","params":{}})"},
  };
  for (const auto& c : cases) {
    ASSERT_OK(c.msg) << c.name;
    auto text = Marshal(*c.msg);
    ASSERT_OK(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(ConstructorsTest, RoutingFieldsAreNeverWritten) {
  JSONRPCMessage m;
  m.JSONRPC = "2.0";
  m.Method = "stream.start";
  m.Params = "{}";
  m.RouteSessionID = "s1";
  m.RouteToRunOrigin = true;
  m.OriginConnectionID = "c1";
  m.RouteConnectionID = "c2";
  EXPECT_EQ(*Marshal(m), R"({"jsonrpc":"2.0","method":"stream.start","params":{}})");
}

TEST(ConstructorsTest, EncodingFailuresCarryTheirPrefix) {
  auto r = NewResponse("1", RawJSON{"{bad"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "marshal result: json: error calling MarshalJSON for type json.RawMessage: invalid character 'b' "
            "looking for beginning of object key string");
  auto n = NewNotification("m", nlohmann::json{{"x", std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "marshal params: json: unsupported value: NaN");

  JSONRPCMessage broken;
  broken.JSONRPC = "2.0";
  broken.ID = "1";
  broken.Result = "nul";
  EXPECT_FALSE(Marshal(broken).has_value());
}

TEST(StringIDTest, ReadsEveryForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},     {"null", ""},       {R"("abc")", "abc"}, {R"("a\u0041\n")", "aA\n"},   {"1.50", "1.50"},
      {"-7", "-7"}, {"1e400", "1e400"}, {"true", "true"},    {R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(StringID(raw), want) << raw;
}

TEST(KindPredicatesTest, FollowIDAndMethod) {
  struct Case {
    std::string id, method;
    bool request, response, notification;
  };
  const std::vector<Case> cases = {
      {"1", "m", true, false, false},    {"1", "", false, true, false},     {"", "m", false, false, true},
      {"null", "m", false, false, true}, {"null", "", false, false, false}, {"", "", false, false, false},
  };
  for (const auto& c : cases) {
    JSONRPCMessage m;
    m.ID = c.id;
    m.Method = c.method;
    EXPECT_EQ(IsRequest(m), c.request) << c.id << "/" << c.method;
    EXPECT_EQ(IsResponse(m), c.response) << c.id << "/" << c.method;
    EXPECT_EQ(IsNotification(m), c.notification) << c.id << "/" << c.method;
  }
}

TEST(MessageSizeTest, LimitIsInclusive) {
  EXPECT_OK(CheckMessageSize(MaxMessageBytes));
  EXPECT_OK(CheckMessageSize(0));
  base::Error err = CheckMessageSize(MaxMessageBytes + 1);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrMessageTooLarge));
  EXPECT_EQ(err.Text(), "JSON-RPC message exceeds byte limit (limit 100000000 bytes)");
  EXPECT_EQ(checkMessageSize(11, 10).Text(), "JSON-RPC message exceeds byte limit (limit 10 bytes)");
}

// lineReader produces `size` bytes of 'x' then "\n" without holding the line itself.
class lineReader : public base::Reader {
 public:
  explicit lineReader(int64_t size) : size_(size) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (pos_ > size_) return std::unexpected(base::ErrEOF);
    size_t n = 0;
    while (n < buf.size() && pos_ <= size_) {
      const size_t run = std::min<int64_t>(buf.size() - n, size_ - pos_);
      std::memset(buf.data() + n, 'x', run);
      n += run;
      pos_ += run;
      if (pos_ == size_ && n < buf.size()) {
        buf[n++] = '\n';
        ++pos_;
      }
    }
    return n;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

TEST(MessageScannerTest, TakesALineOfTheFullLimitAndRefusesOneByteMore) {
  {
    lineReader r(MaxMessageBytes);
    auto sc = NewMessageScanner(r);
    ASSERT_TRUE(sc.Scan()) << sc.Err().Text();
    EXPECT_EQ(sc.Bytes().size(), size_t(MaxMessageBytes));
    EXPECT_EQ(sc.Bytes().find_first_not_of('x'), std::string_view::npos);
    EXPECT_FALSE(sc.Scan());
    EXPECT_OK(sc.Err());
  }
  {
    lineReader r(MaxMessageBytes + 1);
    auto sc = NewMessageScanner(r);
    EXPECT_FALSE(sc.Scan());
    EXPECT_TRUE(base::Is(sc.Err(), ErrMessageTooLarge));
    EXPECT_EQ(sc.Err().Text(), "JSON-RPC message exceeds byte limit (limit 100000000 bytes)");
  }
}

TEST(MessageScannerTest, SmallLimitNamesItsLimit) {
  base::StringReader r("{\"a\":1}\r\n0123456789ab\n");
  auto sc = newMessageScanner(r, 10);
  ASSERT_TRUE(sc.Scan());
  EXPECT_EQ(sc.Bytes(), "{\"a\":1}");
  EXPECT_FALSE(sc.Scan());
  EXPECT_EQ(sc.Err().Text(), "JSON-RPC message exceeds byte limit (limit 10 bytes)");
}

TEST(BusinessTypeTest, NormalisesOnlyTheTwoKnownValues) {
  EXPECT_EQ(*NormalizeBusinessType(""), "2c");
  EXPECT_EQ(*NormalizeBusinessType("2c"), "2c");
  EXPECT_EQ(*NormalizeBusinessType("2b"), "2b");
  for (std::string_view bad : {"2B", " 2b", "2b ", "2d", "consumer"}) {
    auto got = NormalizeBusinessType(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Text(), "unsupported business_type " + base::Quote(bad));
  }
}

}  // namespace
}  // namespace quillo::protocol

#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_member.h"
#include "testsupport/ok.h"

namespace base::json {
namespace {

using nlohmann::ordered_json;

struct Case {
  std::string in;
  std::string want;
};

// ---- Encoding

TEST(JSONQuote, EscapesLikeThePeersEncoder) {
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028 and \u2029", R"("\u2028 and \u2029")"},
      {"h\u00e9llo \u4e16\u754c \U0001F642", "\"h\u00e9llo \u4e16\u754c \U0001F642\""},
      // Each byte that is not valid UTF-8 is replaced on its own.
      {"\xff", R"("\ufffd")"},
      {"hello\xffworld", R"("hello\ufffdworld")"},
      {"\xff\xff", R"("\ufffd\ufffd")"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xff\xaa\x9e", "\"\u65e5\u672c\\ufffd\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // an encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // an overlong form
      {"ab\xe6\x97", R"("ab\ufffd\ufffd")"},                  // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Long runs of plain text are passed over a word at a time: a character that must be escaped, or
// a byte that is not ASCII, is found wherever it lies in the run, and the text after it is kept.
TEST(JSONQuote, FindsWhatMustBeEscapedAtAnyPlaceInALongRun) {
  struct Special {
    std::string in, peers, minimal;
  };
  const std::vector<Special> specials = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"<", "\\u003c", "<"},
      {">", "\\u003e", ">"},
      {"&", "\\u0026", "&"},
      {"\xff", "\\ufffd", "\xef\xbf\xbd"},
      {"\u2028", "\\u2028", "\u2028"},
      {"\u00e9", "\u00e9", "\u00e9"},
      {"\u4e16\u754c", "\u4e16\u754c", "\u4e16\u754c"},
      {"\u2027\u202a", "\u2027\u202a", "\u2027\u202a"},  // beside the two that are escaped
      {"\xe4\xb8", "\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd"},  // cut short
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
  };
  const std::string before = "abcdefghijklmnopq", after = "rstuvwxyz0123456";
  for (const auto& sp : specials) {
    for (size_t at = 0; at <= before.size(); ++at) {
      for (size_t tail : {size_t(0), size_t(3), after.size()}) {
        const std::string head = before.substr(0, at), rest = after.substr(0, tail);
        const std::string in = head + sp.in + rest;
        EXPECT_EQ(Quote(in), "\"" + head + sp.peers + rest + "\"") << at << " " << tail;
        std::string minimal;
        AppendString(minimal, in, Escaping::Minimal);
        EXPECT_EQ(minimal, "\"" + head + sp.minimal + rest + "\"") << at << " " << tail;
      }
    }
  }
}

TEST(JSONQuote, WithoutHTMLEscapingKeepsMarkup) {
  std::string out;
  AppendString(out, "<b>&\u2028\x01", false);
  EXPECT_EQ(out, "\"<b>&\\u2028\\u0001\"");
}

TEST(JSONQuote, MinimalEscapingWritesOnlyWhatJSONRequires) {
  const std::vector<Case> cases = {
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"\u00e9 \u4e16 \U0001F642 \u2028\u2029", "\"\u00e9 \u4e16 \U0001F642 \u2028\u2029\""},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"a\"b\\c/d\x7f", "\"a\\\"b\\\\c/d\x7f\""},
      // Invalid UTF-8 becomes the replacement character itself, one a byte; a real one stays.
      {"x\xff\xc0\x80y \xef\xbf\xbd", "\"x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy \xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in, Escaping::Minimal);
    EXPECT_EQ(out, c.want) << c.in;
  }
  Writer w(WriteOptions{.Escape = Escaping::Minimal});
  w.BeginObject().Key("<k>").String("&\f").Key("d").Value(nlohmann::json{{"x", "<\u2028>"}}).EndObject();
  EXPECT_EQ(w.str(), R"({"<k>":"&\f","d":{"x":"<)" "\u2028" R"(>"}})");
}

TEST(JSONTextMember, ReadsTextAndNothingElse) {
  struct Case {
    const char* doc;
    const char* want;
  };
  const Case cases[] = {
      {R"({"id":"a"})", "a"},   {R"({"id":5})", ""}, {R"({"id":null})", ""}, {R"({"id":{"x":1}})", ""},
      {R"({"other":"a"})", ""}, {R"(["id"])", ""},   {R"("id")", ""},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.doc);
    ASSERT_TRUE(doc.has_value()) << c.doc;
    EXPECT_EQ(TextMember(*doc, "id"), c.want) << c.doc;
    auto ordered = ParseOrdered(c.doc);
    ASSERT_TRUE(ordered.has_value()) << c.doc;
    EXPECT_EQ(TextMember(*ordered, "id"), c.want) << c.doc;
  }
}

TEST(JSONFindMember, FindsTheExactKeyOfAnObjectOnly) {
  struct Case {
    const char* doc;
    const char* want;  // the member's encoding; null: none
  };
  const Case cases[] = {
      {R"({"id":"a"})", R"("a")"}, {R"({"id":null})", "null"},  {R"({"id":[1,{"x":2}]})", R"([1,{"x":2}])"},
      {R"({"ID":"a"})", nullptr},  {R"({"other":1})", nullptr}, {R"(["id"])", nullptr},
      {R"("id")", nullptr},        {"null", nullptr},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.doc).value();
    const auto* got = FindMember(std::as_const(doc), "id");
    auto ordered = ParseOrdered(c.doc).value();
    const auto* gotOrdered = FindMember(std::as_const(ordered), "id");
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.doc;
      EXPECT_EQ(gotOrdered, nullptr) << c.doc;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.doc;
    ASSERT_NE(gotOrdered, nullptr) << c.doc;
    EXPECT_EQ(Marshal(*got), c.want) << c.doc;
    EXPECT_EQ(Marshal(*gotOrdered), c.want) << c.doc;
  }
  // A member found in a document that may change is that document's own.
  auto doc = Parse(R"({"id":1})").value();
  *FindMember(doc, "id") = 2;
  EXPECT_EQ(Marshal(doc), R"({"id":2})");
}

TEST(JSONMarshal, SortsKeysOfJsonAndKeepsOrderOfOrderedJson) {
  const std::string text = R"({"zeta":1,"Alpha":{"y":true,"b":null},"\u00e9":"e","a":[3,1]})";
  nlohmann::json sorted = Parse(text).value();
  ordered_json ordered = ParseOrdered(text).value();
  // Byte order: upper case before lower case before multi-byte characters.
  EXPECT_EQ(Marshal(sorted), R"({"Alpha":{"b":null,"y":true},"a":[3,1],"zeta":1,"é":"e"})");
  EXPECT_EQ(Marshal(ordered), R"({"zeta":1,"Alpha":{"y":true,"b":null},"é":"e","a":[3,1]})");
}

TEST(JSONMarshal, EscapesKeysAndStringsInsideDocuments) {
  ordered_json doc;
  doc["<k>"] = "a&b\xff";
  doc["list"] = {"\u2028", 1, false};
  doc["empty"] = ordered_json::object();
  doc["none"] = ordered_json::array();
  EXPECT_EQ(Marshal(doc),
            R"({"\u003ck\u003e":"a\u0026b\ufffd","list":["\u2028",1,false],"empty":{},"none":[]})");
  std::string out = "prefix:";
  AppendMarshal(out, doc["list"]);
  EXPECT_EQ(out, R"(prefix:["\u2028",1,false])");
}

TEST(JSONMarshal, WritesIntegersAsTheyAre) {
  ordered_json doc = {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<uint64_t>::max(), 0, -1};
  EXPECT_EQ(Marshal(doc), "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1]");
}

TEST(JSONFloat, WritesShortestFormLikeThePeers) {
  struct FloatCase {
    double in;
    std::string want;
  };
  const std::vector<FloatCase> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {100, "100"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.000001, "0.000001"},
      {0.000001234, "0.000001234"},
      {3e-5, "0.00003"},
      {1e-7, "1e-7"},
      {-1.2345e-7, "-1.2345e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
    EXPECT_EQ(Marshal(ordered_json(c.in)), c.want);
  }
}

TEST(JSONFloat, ThirtyTwoBitValuesUseTheirOwnShortestForm) {
  std::string out;
  AppendFloat(out, 0.1f, 32);
  out += ' ';
  AppendFloat(out, 3.4028235e38f, 32);
  out += ' ';
  AppendFloat(out, 1e-7f, 32);
  out += ' ';
  AppendFloat(out, 0.1f);  // the same value read as a double
  EXPECT_EQ(out, "0.1 3.4028235e+38 1e-7 0.10000000149011612");
}

TEST(JSONFloat, NonFiniteValuesBecomeNull) {
  ordered_json doc = {std::nan(""), std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()};
  EXPECT_EQ(Marshal(doc), "[null,null,null]");
  std::string out;
  AppendFloat(out, 1e300, 32);  // infinite as a 32-bit value
  EXPECT_EQ(out, "null");
}

TEST(JSONRaw, IsWrittenByteForByte) {
  ordered_json doc;
  doc["id"] = Raw("1.50");
  doc["params"] = Raw(R"({"b":1,"a":[1.0e2,"\u003c<",-0]})");
  doc["big"] = Raw("123456789012345678901234567890");
  EXPECT_EQ(Marshal(doc),
            R"({"id":1.50,"params":{"b":1,"a":[1.0e2,"\u003c<",-0]},"big":123456789012345678901234567890})");
  EXPECT_TRUE(IsRaw(doc["id"]));
  EXPECT_EQ(RawText(doc["id"]), "1.50");
  EXPECT_FALSE(IsRaw(ordered_json("1.50")));
  EXPECT_EQ(RawText(ordered_json(1)), "");
}

TEST(JSONRaw, DropsWhiteSpaceBetweenTokensOnly) {
  // A raw value must not break line-delimited output, so the white space between tokens goes;
  // every token, strings included, keeps its bytes.
  const auto raw = Raw(" {\n  \"a b\" : [ 1.50 ,\t\"x  y\\n\" ]\r\n} ");
  EXPECT_EQ(RawText(raw), R"({"a b":[1.50,"x  y\n"]})");
}

// A raw value's long strings are copied a word at a time; their quotes, escapes and blanks, and a
// control byte that makes the text invalid, are still found wherever they lie.
TEST(JSONRaw, LongStringsKeepTheirBytesAndStillRefuseControlBytes) {
  const std::string pad = "abcdefghijklmnopqrstuvwx";
  for (size_t at = 0; at <= pad.size(); ++at) {
    const std::string head = pad.substr(0, at), rest = pad.substr(at);
    const std::string text = head + "  \\\" \u00e9" + rest;  // blanks, an escaped quote, non-ASCII
    EXPECT_EQ(RawText(Raw("{ \"k\" : \"" + text + "\" , \"n\" : [ \"" + rest + "\" ] }")),
              "{\"k\":\"" + text + "\",\"n\":[\"" + rest + "\"]}")
        << at;
    EXPECT_FALSE(IsRaw(Raw("[\"" + head + "\n" + rest + "\"]"))) << at;
    EXPECT_FALSE(IsRaw(Raw("[\"" + head + rest))) << at;  // never closed
  }
}

TEST(JSONRaw, InvalidTextBecomesNull) {
  for (const char* bad : {"", "{", "1 2", "nul", "{\"a\":}"}) {
    const auto v = Raw(bad);
    EXPECT_FALSE(IsRaw(v)) << bad;
    EXPECT_EQ(Marshal(ordered_json{{"v", v}}), R"({"v":null})") << bad;
  }
}

TEST(JSONIndent, OneElementALineEmptyContainersStayShut) {
  struct Case {
    std::string src, prefix, want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,null,{}],"c":{"d":[]},"e":"x, {y}: [z]"})", "",
       "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null,\n    {}\n  ],\n  \"c\": {\n    \"d\": []\n  },\n"
       "  \"e\": \"x, {y}: [z]\"\n}"},
      // White space between tokens is replaced; the tokens keep their bytes.
      {" [ 1.50 ,\"\\u003c\" ] ", "> ", "[\n>   1.50,\n>   \"\\u003c\"\n> ] "},
      {"{}", "", "{}"},
      {"7", "", "7"},
  };
  for (const auto& c : cases) {
    std::string out = "pre:";
    ASSERT_FALSE(Indent(out, c.src, c.prefix, "  ")) << c.src;
    EXPECT_EQ(out, "pre:" + c.want) << c.src;
  }
}

TEST(JSONIndent, BrokenTextLeavesTheOutputAlone) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,]", "1 2"}) {
    std::string out = "kept";
    const base::Error err = Indent(out, bad, "", "  ");
    EXPECT_EQ(err.Text(), Valid(bad).Text()) << bad;
    EXPECT_EQ(out, "kept") << bad;
  }
}

TEST(JSONAppendCompact, DropsBlanksAndEscapesAsThePeersEncoderDoes) {
  std::string out = "x";
  ASSERT_FALSE(
      AppendCompact(out, " { \"a<b\" : [ 1.50 , \"&\xe2\x80\xa8\xe2\x80\xa9>\" ] ,\"\\u003c\":true } "));
  EXPECT_EQ(out, R"(x{"a\u003cb":[1.50,"\u0026\u2028\u2029\u003e"],"\u003c":true})");
  // Other escapes and invalid UTF-8 stay as they were; without html nothing is escaped.
  out.clear();
  ASSERT_FALSE(AppendCompact(out, "\"\\n\xff<\"", false));
  EXPECT_EQ(out, "\"\\n\xff<\"");
  out.clear();
  ASSERT_FALSE(AppendCompact(out, "12 "));
  EXPECT_EQ(out, "12");
}

TEST(JSONAppendCompact, InvalidValueLeavesOutputAndGivesSyntaxError) {
  std::string out = "keep";
  const base::Error err = AppendCompact(out, "{\"a\":x<}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid character 'x' looking for beginning of value");
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(AppendCompact(out, "").Text(), "unexpected end of JSON input");
  EXPECT_EQ(AppendCompact(out, "1 2").Text(), "invalid character '2' after top-level value");
  EXPECT_EQ(out, "keep");
}

TEST(JSONMarshal, BinaryIsBase64) {
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{}, R"("")"},
      {{'a'}, R"("YQ==")"},
      {{'a', 'b'}, R"("YWI=")"},
      {{0, 1, 2}, R"("AAEC")"},
      {{0xfb, 0xff, 0xfe, 0x01}, R"("+//+AQ==")"},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(Marshal(nlohmann::json::binary(bytes)), want);
    EXPECT_EQ(Marshal(ordered_json::binary(bytes, 7)), want);
  }
}

TEST(JSONWriter, PlacesCommasAndColons) {
  Writer w;
  w.BeginObject()
      .Key("s")
      .String("<x>")
      .Key("n")
      .Int(-3)
      .Key("u")
      .Uint(18446744073709551615ULL)
      .Key("d")
      .Double(0.5)
      .Key("b")
      .Bool(false)
      .Key("z")
      .Null()
      .Key("raw")
      .RawValue(" [1.50, 2] ")
      .Key("bad")
      .RawValue("[1,")
      .Key("arr")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Value(ordered_json{{"k", "v"}, {"a", 1}})
      .Value(nlohmann::json{{"k", "v"}, {"a", 1}})
      .EndArray()
      .Key("inf")
      .Double(std::numeric_limits<double>::infinity())
      .EndObject();
  EXPECT_EQ(
      w.str(),
      R"({"s":"\u003cx\u003e","n":-3,"u":18446744073709551615,"d":0.5,"b":false,"z":null,"raw":[1.50,2],)"
      R"("bad":null,"arr":[1,{},[],{"k":"v","a":1},{"a":1,"k":"v"}],"inf":null})");
  const std::string taken = w.Take();
  EXPECT_EQ(taken.front(), '{');
}

TEST(JSONWriter, TopLevelScalarsAndArrays) {
  EXPECT_EQ(Writer().String("a").str(), R"("a")");
  EXPECT_EQ(Writer().BeginArray().String("a").Null().Bool(true).EndArray().str(), R"(["a",null,true])");
}

// ---- Scanning

struct SyntaxCase {
  std::string in;
  std::string msg;
  int64_t offset;
};

const std::vector<SyntaxCase>& syntaxCases() {
  static const std::vector<SyntaxCase> cases = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"[1,2", "unexpected end of JSON input", 4},
      {R"({"a")", "unexpected end of JSON input", 4},
      {R"({"a":)", "unexpected end of JSON input", 5},
      {R"("abc)", "unexpected end of JSON input", 4},
      {"x", "invalid character 'x' looking for beginning of value", 1},
      {"[1,]", "invalid character ']' looking for beginning of value", 4},
      {"'a'", R"(invalid character '\'' looking for beginning of value)", 1},
      {"\\", R"(invalid character '\\' looking for beginning of value)", 1},
      {std::string("\x00", 1), R"(invalid character '\x00' looking for beginning of value)", 1},
      {"\x7f", R"(invalid character '\x7f' looking for beginning of value)", 1},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)", 1},
      {"\xa0", R"(invalid character '\u00a0' looking for beginning of value)", 1},
      {"\xad", R"(invalid character '\u00ad' looking for beginning of value)", 1},
      {"\xe9", "invalid character '\u00e9' looking for beginning of value", 1},
      {"\xff", "invalid character '\u00ff' looking for beginning of value", 1},
      {"+1", "invalid character '+' looking for beginning of value", 1},
      {R"({"a" 1})", "invalid character '1' after object key", 6},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)", 8},
      {R"({"a":1]})", "invalid character ']' after object key:value pair", 7},
      {"[1 2]", "invalid character '2' after array element", 4},
      {R"(["a" "b"])", R"(invalid character '"' after array element)", 6},
      {"[01]", "invalid character '1' after array element", 3},
      {"1 2", "invalid character '2' after top-level value", 3},
      {"{}x", "invalid character 'x' after top-level value", 3},
      {"01", "invalid character '1' after top-level value", 2},
      {"1x", "invalid character 'x' after top-level value", 2},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)", 3},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)", 3},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)", 3},
      {"tx", "invalid character 'x' in literal true (expecting 'r')", 2},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", 3},
      {"tru", "invalid character ' ' in literal true (expecting 'e')", 3},
      {"fals", "invalid character ' ' in literal false (expecting 'e')", 4},
      {"fAlse", "invalid character 'A' in literal false (expecting 'a')", 2},
      {"nul", "invalid character ' ' in literal null (expecting 'l')", 3},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')", 2},
      {"-a", "invalid character 'a' in numeric literal", 2},
      {"-", "invalid character ' ' in numeric literal", 1},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 2},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {R"("\x")", "invalid character 'x' in string escape code", 3},
      {R"("\U0041")", "invalid character 'U' in string escape code", 3},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)", 6},
      {R"("\u12)", R"(invalid character ' ' in \u hexadecimal character escape)", 5},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 3},
      {"1.", "invalid character ' ' after decimal point in numeric literal", 2},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 3},
      {"1e+", "invalid character ' ' in exponent of numeric literal", 3},
  };
  return cases;
}

TEST(JSONValid, ReportsThePeersSyntaxErrors) {
  for (const auto& c : syntaxCases()) {
    const Error err = Valid(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.msg) << c.in;
    const auto* se = As<SyntaxError>(err);
    ASSERT_NE(se, nullptr) << c.in;
    EXPECT_EQ(se->Offset(), c.offset) << c.in;
  }
}

TEST(JSONValid, SameErrorsFromParseMembersAndUnquote) {
  for (const auto& c : syntaxCases()) {
    auto p = Parse(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().Text(), c.msg) << c.in;
    auto po = ParseOrdered(c.in);
    ASSERT_FALSE(po.has_value()) << c.in;
    EXPECT_EQ(po.error().Text(), c.msg) << c.in;
    auto u = Unquote(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Text(), c.msg) << c.in;
  }
  auto m = Members(R"({"a":[1 2]})");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "invalid character '2' after array element");
}

TEST(JSONValid, AcceptsValues) {
  for (const char* ok : {"0", "-0", "-1.5e+10", "1E-2", "0.0", "true", " false ", "null", "\"\"",
                         R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE42")", "\"\xff\"", "[]", "{}",
                         " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n", "[[[[]]]]"}) {
    EXPECT_OK(Valid(ok)) << ok;
  }
}

TEST(JSONValid, LimitsNestingDepth) {
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_OK(Valid(ok));
  EXPECT_OK(Parse(ok));

  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  Error err = Valid(deep);
  EXPECT_EQ(err.Text(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(As<SyntaxError>(err)->Offset(), 10001);

  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += R"({"a":)";
  EXPECT_EQ(Valid(objects).Text(), "invalid character '{' exceeded max depth");
  // The depth limit is told apart from text that is no JSON.
  EXPECT_TRUE(DepthLimited(err));
  EXPECT_TRUE(DepthLimited(Valid(objects)));
  EXPECT_FALSE(DepthLimited(Valid("[1,]")));
  EXPECT_FALSE(DepthLimited(Error()));
}

TEST(JSONFirstValue, ReturnsTheLeadingValueAndItsEnd) {
  struct FirstCase {
    std::string in;
    std::string value;
    size_t end;
  };
  const std::vector<FirstCase> cases = {
      {R"(  {"a":[1,{}]} trailing)", R"({"a":[1,{}]})", 14},
      {"123abc", "123", 3},
      {"123", "123", 3},
      {"-1.5e3,", "-1.5e3", 6},
      {R"("x\"y"z)", R"("x\"y")", 6},
      {"true]", "true", 4},
      {"null", "null", 4},
      {"[1,[2]]]", "[1,[2]]", 7},
      {"\n[]\n[]", "[]", 3},
  };
  for (const auto& c : cases) {
    size_t end = 0;
    auto v = FirstValue(c.in, &end);
    ASSERT_OK(v) << c.in;
    EXPECT_EQ(*v, c.value) << c.in;
    EXPECT_EQ(end, c.end) << c.in;
  }
}

TEST(JSONFirstValue, FailsOnBrokenOrMissingValue) {
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"[1 2]", "invalid character '2' after array element"},
      {"x1", "invalid character 'x' looking for beginning of value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    auto v = FirstValue(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().Text(), c.want) << c.in;
  }
}

TEST(JSONNormalize, SortsMembersKeepsNumbersAndReescapesStrings) {
  struct NormalizeCase {
    std::string in, want;
  };
  const std::vector<NormalizeCase> cases = {
      {R"( {"b": 1, "a": {"z": [1.50, -0, 1e3], "y": null}} )", R"({"a":{"y":null,"z":[1.50,-0,1e3]},"b":1})"},
      {R"({"id":12345678901234567890123,"id2":-98765432109876543210})",
       R"({"id":12345678901234567890123,"id2":-98765432109876543210})"},
      {R"({"k":1,"k":2,"a":true,"k":3})", R"({"a":true,"k":3})"},
      {R"(["<a&b>", "\u00e9\u2028", "\ud800"])", R"(["\u003ca\u0026b\u003e","é\u2028","�"])"},
      {R"({"\u0062":1,"a":[ ],"c":{ }})", R"({"a":[],"b":1,"c":{}})"},
      {"\"x\"", "\"x\""},
      {" 42 ", "42"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Indented, as Indent writes it.
  const std::string nested = R"({"b":[1,{"d":[],"c":{}}],"a":"x"})";
  std::string want;
  ASSERT_OK(Indent(want, Normalize(nested).value_or(""), "", "  "));
  EXPECT_EQ(Normalize(nested, "  ").value_or(""), want);
  EXPECT_EQ(want, "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {\n      \"c\": {},\n      \"d\": []\n    }\n  ]\n}");
  EXPECT_EQ(NormalizeFirst(R"( {"b":1,"a":2} tail)").value_or(""), R"({"a":2,"b":1})");
  EXPECT_FALSE(NormalizeFirst("{x").has_value());
  auto bad = Normalize(R"({"a":1} x)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid character 'x' after top-level value");
}

TEST(JSONNormalize, MinimalEscapingAndADepthLimitAreOptions) {
  const NormalizeOptions minimal{.Escape = Escaping::Minimal};
  struct NormalizeCase {
    std::string in, want;
  };
  const std::vector<NormalizeCase> cases = {
      {R"({"b":"\u003c\u00e9\u2028&","a":[1.50,"\u001f\b\/"],"b":"later"})",
       "{\"a\":[1.50,\"\\u001f\\b/\"],\"b\":\"later\"}"},
      {R"({"\u003ckey":"<é&>"})", R"({"<key":"<é&>"})"},
      {R"(["\ud800x"])", "[\"\xef\xbf\xbdx\"]"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.in, minimal);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(Normalize(R"({"b":1,"a":"<"})", NormalizeOptions{.Indent = "  ", .Escape = Escaping::Minimal}).value_or(""),
            "{\n  \"a\": \"<\",\n  \"b\": 1\n}");

  // 127 levels read with a limit of 127; one more fails, in Parse and Valid alike.
  const NormalizeOptions limited{.Escape = Escaping::Minimal, .MaxDepth = 127};
  const std::string levels127 = std::string(127, '[') + std::string(127, ']');
  const std::string levels128 = "[" + levels127 + "]";
  EXPECT_EQ(Normalize(levels127, limited).value_or(""), levels127);
  auto deep = Normalize(levels128, limited);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "invalid character '[' exceeded max depth");
  EXPECT_OK(Parse(levels127, {.MaxDepth = 127}));
  EXPECT_FALSE(Parse(levels128, {.MaxDepth = 127}).has_value());
  EXPECT_TRUE(Valid(R"({"a":{"b":[]}})", {.MaxDepth = 2}));
  EXPECT_OK(Valid(R"({"a":{"b":1}})", {.MaxDepth = 2}));
}

TEST(JSONMismatchText, SaysWhatWasWantedAndWhatCameInPlainWords) {
  const struct {
    std::string_view target, want, got, text;
  } cases[] = {
      {"UploadGroupToChunkResp.chunk_id", "int64", "string",
       "decode UploadGroupToChunkResp.chunk_id: want an integer, got a string"},
      {"R.n", "int", "bool", "decode R.n: want an integer, got a boolean"},
      {"R.b", "int8", "number 300", "decode R.b: want an 8-bit integer, got the number 300"},
      {"R.s", "int16", "number 1.5", "decode R.s: want a 16-bit integer, got the number 1.5"},
      {"R.u", "uint64", "number -1", "decode R.u: want an unsigned integer, got the number -1"},
      {"R.u", "uint32", "string", "decode R.u: want an unsigned 32-bit integer, got a string"},
      {"R.f", "float64", "array", "decode R.f: want a number, got an array"},
      {"R.l[2]", "array", "object", "decode R.l[2]: want an array, got an object"},
      {"R", "object", "null", "decode R: want an object, got null"},
      {"", "string", "number", "decode value: want a string, got a number"},
      {"front matter.todos", "a list of todos", "a text", "decode front matter.todos: want a list of todos, got a text"},
  };
  for (const auto& c : cases) {
    const std::string got = MismatchText(c.target, c.want, c.got);
    EXPECT_EQ(got, c.text);
    EXPECT_EQ(got.find("Go"), std::string::npos) << got;
  }
}

TEST(JSONMembers, KeepsRawValueBytesInOrderWithDuplicates) {
  const std::string line =
      R"( {"id":1.50, "b" : {"x": [1, 2]} ,"s":"a\u003cb","a\u00e9":[],"id":"dup","n":null} )";
  auto m = Members(line);
  ASSERT_OK(m);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"id", "1.50"},    {"b", R"({"x": [1, 2]})"}, {"s", R"("a\u003cb")"},
      {"a\u00e9", "[]"}, {"id", R"("dup")"},        {"n", "null"},
  };
  ASSERT_EQ(m->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*m)[i].key, want[i].first) << i;
    EXPECT_EQ((*m)[i].value, want[i].second) << i;
  }
}

TEST(JSONMembers, EmptyObjectHasNoMembers) {
  auto m = Members(" {\n} ");
  ASSERT_OK(m);
  EXPECT_TRUE(m->empty());
}

TEST(JSONMembers, RejectsAnythingButOneObject) {
  const std::vector<Case> cases = {
      {"[1]", "decode value: want an object, got an array"},
      {" \"s\"", "decode value: want an object, got a string"},
      {"12", "decode value: want an object, got a number"},
      {"null", "decode value: want an object, got null"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a":1,"b":})", "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto m = Members(c.in);
    ASSERT_FALSE(m.has_value()) << c.in;
    EXPECT_EQ(m.error().Text(), c.want) << c.in;
  }
}

// ---- Decoding

TEST(JSONParse, NumbersStayIntegersWhenTheyFit) {
  auto doc = Parse(R"([0, -7, 9223372036854775807, -9223372036854775808, 18446744073709551615,
                       18446744073709551616, 1.0, 1e2, -0, 0.5])");
  ASSERT_OK(doc);
  const auto& a = *doc;
  EXPECT_TRUE(a[0].is_number_integer());
  EXPECT_EQ(a[1].get<int64_t>(), -7);
  EXPECT_EQ(a[2].get<int64_t>(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(a[3].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(a[4].is_number_unsigned());
  EXPECT_EQ(a[4].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(a[5].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_TRUE(a[8].is_number_float());
  EXPECT_TRUE(std::signbit(a[8].get<double>()));
  EXPECT_EQ(Marshal(*doc),
            "[0,-7,9223372036854775807,-9223372036854775808,18446744073709551615,"
            "18446744073709552000,1,100,-0,0.5]");
}

TEST(JSONParse, NumberBeyondDoubleRangeFails) {
  auto doc = Parse("[1e400]");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Text(), "decode value: want a number, got the number 1e400");
  // Too small to represent is zero, not an error.
  auto tiny = Parse("1e-400");
  ASSERT_OK(tiny);
  EXPECT_EQ(tiny->get<double>(), 0.0);
}

TEST(JSONParse, LastDuplicateKeyWins) {
  auto doc = Parse(R"({"a":1,"b":2,"a":{"c":3}})");
  ASSERT_OK(doc);
  EXPECT_EQ(Marshal(*doc), R"({"a":{"c":3},"b":2})");
  auto ordered = ParseOrdered(R"({"z":1,"b":2,"z":3})");
  ASSERT_OK(ordered);
  EXPECT_EQ(Marshal(*ordered), R"({"z":3,"b":2})");
}

TEST(JSONParse, OrderedKeepsDocumentOrderAndRoundTrips) {
  const std::string text = R"({"z":[true,false,null,"s",{"y":{},"x":[]}],"a":-12.25,"m":"\u003c\u2028"})";
  auto doc = ParseOrdered(" \n" + text + "\t");
  ASSERT_OK(doc);
  EXPECT_EQ(Marshal(*doc), text);
}

TEST(JSONParse, DecodesStringsLikeThePeers) {
  auto doc = Parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e16", "\uD83D\uDE42", "\uD83D", "\uDE42x",
                      "\uD83D\uD83D\uDE42", "\uD83Dabc", "a\u0000b"])");
  ASSERT_OK(doc);
  const auto& a = *doc;
  EXPECT_EQ(a[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1], "\u00e9\u4e16");
  EXPECT_EQ(a[2], "\U0001F642");
  EXPECT_EQ(a[3], "\uFFFD");            // a lone high surrogate
  EXPECT_EQ(a[4], "\uFFFDx");           // a lone low surrogate
  EXPECT_EQ(a[5], "\uFFFD\U0001F642");  // high, then a valid pair
  EXPECT_EQ(a[6], "\uFFFDabc");
  EXPECT_EQ(a[7], std::string("a\0b", 3));
}

TEST(JSONParse, ReplacesInvalidUTF8InStringsAndKeys) {
  auto doc = Parse("{\"k\xff\":\"a\xc0\x80z\",\"ok\":\"\xe6\x97\xa5\"}");
  ASSERT_OK(doc);
  EXPECT_EQ((*doc)["k\uFFFD"], "a\uFFFD\uFFFDz");
  EXPECT_EQ((*doc)["ok"], "\u65e5");
}

TEST(JSONUnquote, DecodesOneStringLiteral) {
  const std::vector<Case> cases = {
      {R"("")", ""},
      {R"( "a\tb" )", "a\tb"},
      {R"("\u003cp\u003e")", "<p>"},
      {R"("\ud83d\ude42!")", "\U0001F642!"},
      {"\"\xff\"", "\uFFFD"},
  };
  for (const auto& c : cases) {
    auto u = Unquote(c.in);
    ASSERT_OK(u) << c.in;
    EXPECT_EQ(*u, c.want) << c.in;
  }
  for (const auto& [in, msg] : std::vector<Case>{
           {"12", "decode value: want a string, got a number"},
           {"{}", "decode value: want a string, got an object"},
           {"true", "decode value: want a string, got a boolean"},
           {R"("a" "b")", R"(invalid character '"' after top-level value)"},
       }) {
    auto u = Unquote(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_EQ(u.error().Text(), msg) << in;
  }
}

// Encoded text and documents of the same value get the same name, the word decoding errors use.
TEST(JSONTest, KindNameOfTextAndDocuments) {
  for (const auto& [in, want] : std::vector<Case>{
           {R"({"a":1})", "object"},
           {"[]", "array"},
           {R"("s")", "string"},
           {"true", "bool"},
           {"false", "bool"},
           {"null", "null"},
           {"-1.5e3", "number"},
           {"7", "number"},
           {" \t\r\n[1]", "array"},
       }) {
    EXPECT_EQ(KindName(in), want) << in;
    auto doc = Parse(in);
    ASSERT_OK(doc) << in;
    EXPECT_EQ(KindName(*doc), want) << in;
    auto ordered = ParseOrdered(in);
    ASSERT_OK(ordered) << in;
    EXPECT_EQ(KindName(*ordered), want) << in;
  }
  // Nothing but white space names no value at all: null, as a decoder treats an absent value.
  EXPECT_EQ(KindName(""), "null");
  EXPECT_EQ(KindName("  "), "null");
}

TEST(JSONStreamedMember, KeepsOneTopLevelScalarWhateverThePiecesAre) {
  const std::string big(5000, 'x');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"id":7,"method":"m"})", "7"},
      {R"({"method":"m","params":{"id":1,"a":[{"id":2}],"s":"\"id\":3"},"id" : "a\"b" })", R"("a\"b")"},
      {R"({"params":{"p":")" + big + R"("},"id":-1.5e3})", "-1.5e3"},
      {R"({"id":null})", "null"},
      {R"({"id":1,"id":2})", "2"},
      {R"({"idx":1,"i":2,"id":{"a":1}})", std::nullopt},  // neither of the keys, and no scalar
      {R"({"id":")" + big + R"("})", std::nullopt},        // too long to be kept
      {R"(["id",1])", std::nullopt},
      {R"({"method":"m")", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    StreamedMember whole("id");
    whole.Feed(text);
    EXPECT_EQ(whole.Value(), want) << text.substr(0, 80);
    StreamedMember bytes("id");
    for (char c : text) bytes.Feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.Value(), want) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace base::json

// Items, validation, the line codec, compact points and continuations.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/io.h"
#include "quillo/core/store/rollout/rollout.h"
#include "quillo/core/store/rollout/rollout_testing.h"

namespace quillo::core::store::rollout::item_test {
namespace {

using testing::Item;

std::string lineOf(const RolloutItem& item) {
  std::string out;
  base::Error err = EncodeJSONL(item, out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

std::vector<ItemPtr> readAll(std::string text) {
  base::StringReader r(std::move(text));
  std::vector<ItemPtr> out;
  base::Error err = ReadRolloutJSONL(r, [&](RolloutItem&& it) -> base::Error {
    out.push_back(std::make_shared<const RolloutItem>(std::move(it)));
    return {};
  });
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(RolloutLine, GoldenLineKeysInOrderCompactAndEscaped) {
  RolloutItem it{.ID = 7,
                 .SessionID = "sess-1",
                 .GroupID = 3,
                 .Type = "component.end",
                 .Content = "{ \"text\" : \"a<b>&c\xe2\x80\xa8\xe2\x80\xa9\",\n \"n\": [1, 2.50] }",
                 .Status = 1,
                 .CreateTime = 1700000000123,
                 .Extra = " {\"k\" : \"<x>\"} "};
  EXPECT_EQ(lineOf(it), R"({"id":7,"session_id":"sess-1","group_id":3,"type":"component.end",)"
                        R"("content":{"text":"a\u003cb\u003e\u0026c\u2028\u2029","n":[1,2.50]},"status":1,)"
                        R"("create_time":1700000000123,"extra":{"k":"\u003cx\u003e"}})"
                        "\n");
  it.Extra.clear();
  it.Type = "a<b";
  it.Content = R"("null")";
  EXPECT_EQ(lineOf(it), R"({"id":7,"session_id":"sess-1","group_id":3,"type":"a\u003cb","content":"null",)"
                        R"("status":1,"create_time":1700000000123})"
                        "\n");
}

TEST(RolloutLine, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(RolloutItem&)> change;
    const char* want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](RolloutItem&) {}, ""},
      {"id 0", [](RolloutItem& i) { i.ID = 0; }, "rollout: invalid argument: id must be positive, got 0"},
      {"id -3", [](RolloutItem& i) { i.ID = -3; }, "rollout: invalid argument: id must be positive, got -3"},
      {"empty session", [](RolloutItem& i) { i.SessionID = ""; },
       "rollout: invalid argument: invalid session id \"\""},
      {"dot", [](RolloutItem& i) { i.SessionID = "a.b"; },
       "rollout: invalid argument: invalid session id \"a.b\""},
      {"slash", [](RolloutItem& i) { i.SessionID = "a/b"; },
       "rollout: invalid argument: invalid session id \"a/b\""},
      {"colon", [](RolloutItem& i) { i.SessionID = "a:b"; },
       "rollout: invalid argument: invalid session id \"a:b\""},
      {"backslash", [](RolloutItem& i) { i.SessionID = "a\\b"; },
       "rollout: invalid argument: invalid session id \"a\\\\b\""},
      {"tab", [](RolloutItem& i) { i.SessionID = "a\tb"; },
       "rollout: invalid argument: invalid session id \"a\\tb\""},
      {"blank", [](RolloutItem& i) { i.SessionID = "a b"; },
       "rollout: invalid argument: invalid session id \"a b\""},
      {"del", [](RolloutItem& i) { i.SessionID = "a\x7f"; },
       "rollout: invalid argument: invalid session id \"a\\x7f\""},
      {"non-ascii", [](RolloutItem& i) { i.SessionID = "会话ÄÖ"; }, ""},
      {"invalid utf-8 passes", [](RolloutItem& i) { i.SessionID = "a\xff"; }, ""},
      {"group 0", [](RolloutItem& i) { i.GroupID = 0; },
       "rollout: invalid argument: group id must be positive, got 0"},
      {"empty type", [](RolloutItem& i) { i.Type = ""; },
       "rollout: invalid argument: type must not be empty"},
      {"blank type", [](RolloutItem& i) { i.Type = " "; }, ""},
      {"empty content", [](RolloutItem& i) { i.Content = ""; },
       "rollout: invalid argument: content must not be empty or null"},
      {"null content", [](RolloutItem& i) { i.Content = "null"; },
       "rollout: invalid argument: content must not be empty or null"},
      {"\"null\" content", [](RolloutItem& i) { i.Content = "\"null\""; }, ""},
      {"status 2", [](RolloutItem& i) { i.Status = 2; }, "rollout: invalid argument: invalid status 2"},
      {"status -1", [](RolloutItem& i) { i.Status = -1; }, "rollout: invalid argument: invalid status -1"},
      {"status 1", [](RolloutItem& i) { i.Status = 1; }, ""},
      {"create time 0", [](RolloutItem& i) { i.CreateTime = 0; },
       "rollout: invalid argument: create_time must be positive, got 0"},
      // Validation runs its checks in order: the first failure is reported.
      {"first failure",
       [](RolloutItem& i) {
         i.ID = 0;
         i.Status = 5;
       },
       "rollout: invalid argument: id must be positive, got 0"},
  };
  for (const Case& c : cases) {
    RolloutItem it = Item(1, "s", 1);
    c.change(it);
    base::Error err = it.Validate();
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), c.want) << c.name;
    EXPECT_TRUE(base::Is(err, ErrInvalidArgument)) << c.name;
    // Encoding refuses the item with the same error and writes nothing.
    std::string out = "kept";
    EXPECT_EQ(EncodeJSONL(it, out).Text(), c.want) << c.name;
    EXPECT_EQ(out, "kept");
  }
  EXPECT_EQ(ValidateItem(nullptr).Text(), "rollout: invalid argument: nil item");
}

TEST(RolloutLine, ContentThatIsNotJSONFailsEncodingAsCorruptData) {
  RolloutItem it = Item(1, "s", 1, "{not json");
  EXPECT_FALSE(it.Validate());
  std::string out;
  base::Error err = EncodeJSONL(it, out);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrCorruptData));
  EXPECT_TRUE(err.Text().starts_with("rollout: corrupt data: marshal item: ")) << err.Text();
  EXPECT_EQ(out, "");
  it = Item(1, "s", 1, "{}", "[1,");
  EXPECT_TRUE(base::Is(EncodeJSONL(it, out), ErrCorruptData));
}

TEST(RolloutLine, DecodeIsLenientAndValidates) {
  auto it = DecodeJSONLLine(
      "  {\"create_time\":5,\"content\":{ \"a\" : 1 },\"type\":\"t\",\"unknown\":[1],\"group_id\":2,"
      "\"session_id\":\"s\",\"status\":0,\"id\":9}\r\n");
  ASSERT_TRUE(it) << it.error().Text();
  EXPECT_EQ(it->ID, 9);
  EXPECT_EQ(it->GroupID, 2);
  EXPECT_EQ(it->Content, "{ \"a\" : 1 }");  // the value's bytes as they stand in the line
  EXPECT_EQ(it->Extra, "");
  EXPECT_EQ(DecodeJSONLLine(" \t").error().Text(), "rollout: corrupt data: empty line");
  auto bad = DecodeJSONLLine("[1]");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrCorruptData));
  EXPECT_TRUE(bad.error().Text().starts_with("rollout: corrupt data: unmarshal line: "))
      << bad.error().Text();
  // A status outside the signed 8-bit range, and an id too large, do not decode.
  EXPECT_TRUE(
      base::Is(DecodeJSONLLine(lineOf(Item(1, "s", 1)).replace(0, 7, "{\"id\":99999999999999999999")).error(),
               ErrCorruptData));
  std::string line = lineOf(Item(1, "s", 1));
  line.replace(line.find("\"status\":0"), 10, "\"status\":300");
  EXPECT_TRUE(base::Is(DecodeJSONLLine(line).error(), ErrCorruptData));
  // A decoded item that fails validation gives the validation error.
  line = lineOf(Item(1, "s", 1));
  line.replace(line.find("\"status\":0"), 10, "\"status\":2");
  EXPECT_EQ(DecodeJSONLLine(line).error().Text(), "rollout: invalid argument: invalid status 2");
}

// An item read back from its line is the item written, and writes the same line again, whatever
// its type (one of the names the store keeps once, or another) and extra (none, or a raw value).
TEST(RolloutLine, ItemsReadBackEqualAndWriteTheSameLine) {
  struct Case {
    const char* type;
    const char* extra;
    bool known;  // the type read back is one of the store's own names
  };
  const Case cases[] = {
      {"component.start", "", true},
      {"component.content", "", true},
      {"component.end", R"({"k":"v"})", true},
      {"turn.start", "null", true},
      {"user.input", "[1,2]", true},
      {"steer.failed", "", true},
      {"t", "", false},
      {"component.content.v2", R"({"a":{"b":[true]}})", false},
      {"an.event.type.of.another.producer.with.a.long.name", "7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    RolloutItem it{.ID = 11,
                   .SessionID = "sess-1",
                   .GroupID = 4,
                   .Type = c.type,
                   .Content = R"({"text":"hi"})",
                   .Status = 0,
                   .CreateTime = 1700000000123,
                   .Extra = c.extra};
    const std::string line = lineOf(it);
    EXPECT_EQ(line.contains("\"extra\""), *c.extra != '\0');
    auto back = DecodeJSONLLine(line);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, it);
    EXPECT_EQ(back->Type, c.type);
    EXPECT_EQ(back->Type.Known(), c.known);
    EXPECT_EQ(back->Extra, c.extra);
    EXPECT_EQ(lineOf(*back), line);
    // A copy holds the same values and writes the same line, the original gone or not.
    std::optional<RolloutItem> copy = *back;
    back.value() = RolloutItem{};
    EXPECT_EQ(copy->Type, c.type);
    EXPECT_EQ(lineOf(*copy), line);
  }
  // A type spelt with an escape reads as the name it spells, and is written plainly.
  auto escaped = DecodeJSONLLine(
      R"({"id":1,"session_id":"s","group_id":1,"type":"component\u002eend","content":{},"status":0,"create_time":5})");
  ASSERT_TRUE(escaped) << escaped.error().Text();
  EXPECT_EQ(escaped->Type, "component.end");
  EXPECT_TRUE(escaped->Type.Known());
  EXPECT_TRUE(lineOf(*escaped).contains(R"("type":"component.end")"));
  // A type that is not a string fails as it did when the type was a plain text.
  auto number = DecodeJSONLLine(
      R"({"id":1,"session_id":"s","group_id":1,"type":5,"content":{},"status":0,"create_time":5})");
  ASSERT_FALSE(number);
  EXPECT_TRUE(base::Is(number.error(), ErrCorruptData));
}

TEST(RolloutItem, EqualOnlyWhenEveryFieldIs) {
  const RolloutItem base{.ID = 3,
                         .SessionID = "s",
                         .GroupID = 2,
                         .Type = "component.end",
                         .Content = "{}",
                         .Status = 0,
                         .CreateTime = 9,
                         .Extra = ""};
  struct Case {
    const char* name;
    std::function<void(RolloutItem&)> change;
  };
  const Case cases[] = {
      {"type: another known name", [](RolloutItem& i) { i.Type = "component.start"; }},
      {"type: a name of its own", [](RolloutItem& i) { i.Type = "component.en"; }},
      {"type: none", [](RolloutItem& i) { i.Type = ""; }},
      {"extra: a value", [](RolloutItem& i) { i.Extra = "{}"; }},
      {"content", [](RolloutItem& i) { i.Content = "[]"; }},
      {"status", [](RolloutItem& i) { i.Status = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RolloutItem other = base;
    EXPECT_EQ(other, base);
    c.change(other);
    EXPECT_NE(other, base);
    EXPECT_NE(base, other);
  }
  // The same values made apart are equal: a name of its own against the same name made again.
  RolloutItem a = base, b = base;
  a.Type = std::string("custom.kind");
  b.Type = "custom.kind";
  a.Extra = std::string("[1]");
  b.Extra = "[1]";
  EXPECT_EQ(a, b);
}

TEST(RolloutItemType, CopiesMovesAndAssignmentsKeepTheName) {
  const std::string own = "a.type.of.its.own.longer.than.a.short.string";
  MessageType a = own, known = "component.content", none;
  EXPECT_FALSE(a.Known());
  EXPECT_TRUE(known.Known());
  EXPECT_FALSE(none.Known());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, "");
  MessageType b = a;
  EXPECT_EQ(b, own);
  b = known;  // its own name goes, the known one is shared
  EXPECT_EQ(b, "component.content");
  EXPECT_TRUE(b.Known());
  b = a;
  a = a;  // NOLINT: self-assignment keeps the name
  EXPECT_EQ(a, own);
  MessageType c = std::move(a);
  EXPECT_EQ(c, own);
  a = c;  // a moved-from name takes a new one
  EXPECT_EQ(a, own);
  c = std::move(known);
  EXPECT_EQ(c, "component.content");
  EXPECT_EQ(b, own);
  EXPECT_EQ(base::Sprintf("%s|%q", b, c), own + "|\"component.content\"");
  const std::string& asText = c;
  EXPECT_EQ(asText, "component.content");
  EXPECT_LT(MessageType("component.end"), MessageType("component.start"));
}

// An item's session id and extra are texts its copies share: a copy holds the very bytes, and
// giving one holder another value, or moving it away, leaves what the others read as it was.
TEST(RolloutItemText, HoldersShareTheBytesAndChangeOnlyThemselves) {
  const std::string id = "a-session-id-longer-than-a-short-string";
  SessionText a = id;
  SessionText b = a, c = a;
  EXPECT_TRUE(b.SharesWith(a));
  EXPECT_EQ(b.data(), a.data()) << "a copy holds the same bytes";
  b = SessionText("another");
  EXPECT_EQ(a, id);
  EXPECT_EQ(c, id);
  EXPECT_EQ(b, "another");
  c = c;  // NOLINT: self-assignment keeps the text
  EXPECT_EQ(c, id);
  SessionText moved = std::move(c);
  EXPECT_EQ(moved, id);
  EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
  EXPECT_EQ(a, id);
  {
    SessionText gone = a;
    a = SessionText();
  }
  EXPECT_EQ(moved, id) << "the bytes live while one holder does";
  // Equal texts made apart are equal, and ShareFrom makes them hold one copy.
  SessionText apart = std::string(id);
  EXPECT_EQ(apart, moved);
  EXPECT_FALSE(apart.SharesWith(moved));
  apart.ShareFrom(moved);
  EXPECT_TRUE(apart.SharesWith(moved));
  apart.ShareFrom(b);  // not equal: kept
  EXPECT_EQ(apart, id);
  EXPECT_EQ(base::Sprintf("%s|%q", moved, b), id + "|\"another\"");
  EXPECT_TRUE(SessionText("").empty());
  EXPECT_TRUE(SessionText("").SharesWith(SessionText()));

  // An item copied shares both texts; the copy's change leaves the original's.
  RolloutItem it{
      .ID = 1, .SessionID = id, .GroupID = 1, .Type = "t", .Content = "{}", .CreateTime = 1, .Extra = "[1]"};
  RolloutItem copy = it;
  EXPECT_TRUE(copy.SessionID.SharesWith(it.SessionID));
  EXPECT_TRUE(copy.Extra.SharesWith(it.Extra));
  copy.Extra.clear();
  copy.SessionID = "other";
  EXPECT_EQ(it.Extra, "[1]");
  EXPECT_EQ(it.SessionID, id);
}

// A session id reads as the string it spells; a null leaves it as it was; what is not a string
// fails the line.
TEST(RolloutItemText, SessionIDCodec) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: the line fails
  };
  const Case cases[] = {
      {R"("s1")", "s1"},
      {R"("s\u00e9")", "s\xc3\xa9"},
      {"null", "kept"},
      {"7", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    SessionText v = "kept";
    base::Error err = base::record::ValueTraits<SessionText>::Decode(c.raw, v);
    if (!c.want) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v, c.want);
  }
}

TEST(RolloutLine, ReadersSkipBadLines) {
  std::string text;
  text += lineOf(Item(1, "s", 5));
  text += "\n";                    // empty line
  text += "   \t \n";              // blanks
  text += "{\"id\":2,\"broken\n";  // not JSON
  std::string status2 = lineOf(Item(3, "s", 4));
  status2.replace(status2.find("\"status\":0"), 10, "\"status\":2");
  text += status2;
  std::string statusMinus = lineOf(Item(4, "s", 4));
  statusMinus.replace(statusMinus.find("\"status\":0"), 10, "\"status\":-1");
  text += statusMinus;
  std::string nullContent = lineOf(Item(5, "s", 4));
  nullContent.replace(nullContent.find("{\"n\":5}"), 7, "null");
  text += nullContent;
  std::string noContent = R"({"id":6,"session_id":"s","group_id":4,"type":"t","status":0,"create_time":1})";
  text += noContent + "\n";
  std::string dotted = lineOf(Item(7, "s", 4));
  dotted.replace(dotted.find("\"s\""), 3, "\"a.b\"");
  text += dotted;
  text += lineOf(Item(8, "s", 3));
  text += lineOf(Item(9, "s", 5));
  text += lineOf(Item(10, "s", 9, "\"null\""));
  text.pop_back();  // a last line without a line feed is read
  EXPECT_EQ(testing::IDs(readAll(text)), (std::vector<int64_t>{1, 8, 9, 10}));

  base::StringReader r(text);
  auto groups = ReadRolloutGroupIDs(r);
  ASSERT_TRUE(groups) << groups.error().Text();
  EXPECT_EQ(*groups, (std::vector<int64_t>{3, 5, 9}));  // 5, 3, 5, 9 in the log
}

TEST(RolloutLine, LongLinesPastTheBufferAndVisitorErrors) {
  std::string big(200 * 1024, 'x');
  std::string text = lineOf(Item(1, "s", 1, "\"" + big + "\"")) + lineOf(Item(2, "s", 2));
  auto items = readAll(text);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->Content.size(), big.size() + 2);
  base::StringReader r(text);
  const base::Error stop = base::New("stop");
  int visited = 0;
  EXPECT_EQ(ReadRolloutJSONL(r,
                             [&](RolloutItem&&) {
                               ++visited;
                               return stop;
                             }),
            stop);
  EXPECT_EQ(visited, 1);
  base::StringReader empty("");
  EXPECT_TRUE(ReadRolloutGroupIDs(empty)->empty());
}

class failingReader : public base::Reader {
 public:
  explicit failingReader(std::string first) : first_(std::move(first)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (first_.empty()) return std::unexpected(base::New("disk gone"));
    const size_t n = std::min(buf.size(), first_.size());
    std::copy_n(first_.data(), n, buf.data());
    first_.erase(0, n);
    return n;
  }

 private:
  std::string first_;
};

TEST(RolloutLine, ReadErrorsAreCorruptDataAfterTheItemsSoFar) {
  failingReader r(lineOf(Item(1, "s", 1)));
  int visited = 0;
  base::Error err = ReadRolloutJSONL(r, [&](RolloutItem&&) -> base::Error {
    ++visited;
    return {};
  });
  EXPECT_EQ(visited, 1);
  EXPECT_EQ(err.Text(), "rollout: corrupt data: read rollout: disk gone");
  failingReader g(lineOf(Item(1, "s", 1)));
  EXPECT_EQ(ReadRolloutGroupIDs(g).error().Text(),
            "rollout: corrupt data: read rollout group ids: disk gone");
}

TEST(RolloutLine, ContentWithBlanksReadsBackCompact) {
  auto items = readAll(lineOf(Item(1, "s", 1, "{ \"a\" :\t[ 1 , 2 ] }")));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->Content, R"({"a":[1,2]})");
}

RolloutItem compactEnd(int64_t id, std::string content, std::string type = "component.end") {
  RolloutItem it = Item(id, "s", id, std::move(content));
  it.Type = std::move(type);
  return it;
}

TEST(RolloutCompactPoint, Table) {
  const std::string ok = R"({"type":"c_compact","full_content":{"err":"","summary":"sum"}})";
  EXPECT_TRUE(IsSuccessfulCompactPoint(&*std::make_unique<RolloutItem>(compactEnd(1, ok))));
  const std::vector<std::pair<std::string, RolloutItem>> no = {
      {"type with blank", compactEnd(1, ok, "component.end ")},
      {"other type", compactEnd(1, ok, "component.start")},
      {"err set", compactEnd(1, R"({"type":"c_compact","full_content":{"err":"x","summary":"sum"}})")},
      {"full_content null", compactEnd(1, R"({"type":"c_compact","full_content":null})")},
      {"no full_content", compactEnd(1, R"({"type":"c_compact"})")},
      {"empty summary", compactEnd(1, R"({"type":"c_compact","full_content":{"err":"","summary":""}})")},
      {"other content type", compactEnd(1, R"({"type":"c_other","full_content":{"summary":"s"}})")},
      {"content not an object", compactEnd(1, R"(["c_compact"])")},
      {"content of wrong field kinds", compactEnd(1, R"({"type":1,"full_content":{"summary":"s"}})")},
  };
  for (const auto& [name, it] : no) EXPECT_FALSE(IsSuccessfulCompactPoint(&it)) << name;
  EXPECT_FALSE(IsSuccessfulCompactPoint(nullptr));
  // The type's text may come escaped, in whole or in part.
  for (const std::string escaped : {R"(\u0063_compact)", R"(c\u005fcompact)", R"(\u0063\u005f\u0063ompact)"})
    EXPECT_TRUE(IsSuccessfulCompactPoint(&*std::make_unique<RolloutItem>(
        compactEnd(1, R"({"type":")" + escaped + R"(","full_content":{"err":"","summary":"sum"}})"))))
        << escaped;
}

TEST(RolloutCompactPoint, ContinuationFromTheLastCompactPoint) {
  const std::string ok = R"({"type":"c_compact","full_content":{"err":"","summary":"sum"}})";
  std::vector<ItemPtr> items;
  for (int64_t id = 1; id <= 6; ++id) {
    RolloutItem it = (id == 2 || id == 4) ? compactEnd(id, ok) : Item(id, "s", id);
    items.push_back(std::make_shared<const RolloutItem>(it));
  }
  EXPECT_EQ(testing::IDs(ItemsAfterLastCompact(items)), (std::vector<int64_t>{4, 5, 6}));
  items.erase(items.begin() + 1);
  items.erase(items.begin() + 2);  // no compact point left
  auto all = ItemsAfterLastCompact(items);
  EXPECT_EQ(testing::IDs(all), (std::vector<int64_t>{1, 3, 5, 6}));
  EXPECT_TRUE(ItemsAfterLastCompact({}).empty());
}

TEST(RolloutMessageItem, CarriesNoExtra) {
  RolloutItem it = Item(42, "s", 7, R"({"a":1})", R"({"x":1})");
  it.Status = 1;
  auto m = ToMessageItem(it);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (MessageItem{.Event = "message",
                             .GroupID = "7",
                             .Data = R"({"a":1})",
                             .MessageID = "42",
                             .MessageStatus = 1,
                             .CreateTime = it.CreateTime}));
  EXPECT_EQ(rer_over::qvoclients::publicapi::MarshalMessageItem(*m).find("extra"), std::string::npos);
  it.ID = 0;
  EXPECT_TRUE(base::Is(ToMessageItem(it).error(), ErrInvalidArgument));
  EXPECT_EQ(NormalizeMessageType("  component.end\t"), "component.end");
}

}  // namespace
}  // namespace quillo::core::store::rollout::item_test

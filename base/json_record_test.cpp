#include "base/json_record.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/ok.h"

namespace base::record {
namespace {

struct RecLeaf {
  std::string Name;
  int64_t Count = 0;
  static constexpr std::string_view kRecordName = "RecLeaf";
  static constexpr std::string_view kRecordPackage = "demo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("count", s.Count, OmitEmpty);
  }
};

struct RecAll {
  std::string Text;
  bool Flag = false;
  int16_t Small = 0;
  uint8_t Byte = 0;
  double Ratio = 0;
  std::optional<int64_t> Maybe;
  std::vector<std::string> Tags;
  JSONList<int64_t> Points;
  std::shared_ptr<const RecLeaf> Quote;
  std::map<std::string, RecLeaf> ByName;
  std::string Payload;  // raw
  std::string Extra;    // any object
  nlohmann::ordered_json Args;
  std::vector<RecLeaf> Leaves;
  static constexpr std::string_view kRecordName = "RecAll";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("flag", s.Flag, OmitEmpty);
    v("small", s.Small, OmitEmpty);
    v("byte", s.Byte, OmitEmpty);
    v("ratio", s.Ratio, OmitEmpty);
    v("maybe", s.Maybe, OmitEmpty);
    v("tags", s.Tags, OmitEmpty);
    v("points", s.Points);
    v("quote", s.Quote, OmitEmpty);
    v("by_name", s.ByName, OmitEmpty);
    v("payload", s.Payload, Raw | OmitEmpty);
    v("extra", s.Extra, AnyObject | OmitEmpty);
    v("args", s.Args, OmitEmpty);
    v("leaves", s.Leaves, OmitEmpty);
    v("gone", Discarded<bool>);
  }
};

TEST(RecordMarshal, MinimalEscapingIsAnOptionOfTheCodec) {
  RecAll rec{.Text = "<a> & \u00e9\f", .Payload = R"("\u003c")", .Args = {{"k", "<>"}}};
  rec.Tags = {"&"};
  EXPECT_EQ(Marshal(rec, {.Escape = base::json::Escaping::Minimal}).value(),
            R"({"text":"<a> & é\f","tags":["&"],"points":null,"payload":"\u003c","args":{"k":"<>"}})");
  EXPECT_EQ(Marshal(rec).value(),
            R"({"text":"\u003ca\u003e \u0026 é\u000c","tags":["\u0026"],"points":null,"payload":"\u003c","args":{"k":"\u003c\u003e"}})");
}

// Every member of the decoding rules, each case read into a record that already holds values, so
// that "left as it is" is seen.
TEST(RecordDecodeTest, MismatchesNameTheRecordTheFieldAndBothKinds) {
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // the record written back, or the error text
  };
  const std::vector<Case> cases = {
      {"absent keys keep their values", R"({})", R"({"text":"before","small":7,"maybe":3,"points":[1]})"},
      {"null keeps scalars, clears lists and optionals", R"({"text":null,"small":null,"points":null,"maybe":null})",
       R"({"text":"before","small":7,"points":null})"},
      {"unknown keys ignored", R"({"nope":[1,{"x":2}],"text":"t"})", R"({"text":"t","small":7,"maybe":3,"points":[1]})"},
      {"keys without regard to case", R"({"TEXT":"t","Small":3})", R"({"text":"t","small":3,"maybe":3,"points":[1]})"},
      {"exact key wins over a folded one", R"({"Text":"folded","text":"exact"})",
       R"({"text":"exact","small":7,"maybe":3,"points":[1]})"},
      {"later duplicate wins", R"({"text":"a","text":"b"})", R"({"text":"b","small":7,"maybe":3,"points":[1]})"},
      {"empty list kept apart from null", R"({"points":[]})", R"({"text":"before","small":7,"maybe":3,"points":[]})"},
      {"raw member kept byte for byte", R"({"payload": {"b":1.50, "a" : [ "\u003c" ]}})",
       R"({"text":"before","small":7,"maybe":3,"points":[1],"payload":{"b":1.50,"a":["\u003c"]}})"},
      {"documents keep key order", R"({"args":{"z":1,"a":{"y":null,"b":[true]}}})",
       R"({"text":"before","small":7,"maybe":3,"points":[1],"args":{"z":1,"a":{"y":null,"b":[true]}}})"},
      {"shared record and map", R"({"quote":{"name":"q"},"by_name":{"b":{"name":"x","count":2},"a":{}}})",
       R"({"text":"before","small":7,"maybe":3,"points":[1],"quote":{"name":"q"},"by_name":{"a":{"name":""},"b":{"name":"x","count":2}}})"},
      {"discarded key read and dropped", R"({"gone":true})", R"({"text":"before","small":7,"maybe":3,"points":[1]})"},
      {"invalid UTF-8 replaced", "{\"text\":\"a\xff\xfe" "b\"}",
       "{\"text\":\"a\uFFFD\uFFFDb\",\"small\":7,\"maybe\":3,\"points\":[1]}"},
      // Mismatches, as the peers word them.
      {"string for a number", R"({"small":"3"})",
       "decode RecAll.small: want a 16-bit integer, got a string"},
      {"fraction for an integer", R"({"small":1.50})",
       "decode RecAll.small: want a 16-bit integer, got the number 1.50"},
      {"integer out of range", R"({"byte":256})",
       "decode RecAll.byte: want an unsigned 8-bit integer, got the number 256"},
      {"number for a bool", R"({"flag":1})", "decode RecAll.flag: want a boolean, got a number"},
      {"object for a list", R"({"tags":{}})",
       "decode RecAll.tags: want an array, got an object"},
      {"array for a record", R"({"quote":[]})",
       "decode RecAll.quote: want an object, got an array"},
      {"nested record names itself and the path", R"({"leaves":[{"name":5}]})",
       "decode RecAll.leaves[0].name: want a string, got a number"},
      {"string for any object", R"({"extra":"x"})",
       "decode RecAll.extra: want an object, got a string"},
      {"discarded key still checked", R"({"gone":"yes"})",
       "decode RecAll.gone: want a boolean, got a string"},
      {"not an object", R"([1])", "decode RecAll: want an object, got an array"},
      {"syntax", R"({"text":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {"cut short", R"({"text":"a)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    RecAll rec;
    rec.Text = "before";
    rec.Small = 7;
    rec.Points = {1};
    rec.Maybe = 3;
    base::Error err = Unmarshal(c.data, rec);
    const std::string got = err ? err.Text() : Marshal(rec).value();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(RecordDecodeTest, FieldPathsNameTheKeysAndIndexes) {
  struct Case {
    std::string data, want;
  };
  const std::vector<Case> cases = {
      {R"({"leaves":[{},{"count":"3"}]})", "decode leaves[1].count: want an integer, got a string"},
      {R"({"leaves":{}})", "decode leaves: want an array, got an object"},
      {R"({"quote":5})", "decode quote: want an object, got a number"},
      {R"({"small":1e3})", "decode small: want a 16-bit integer, got the number 1e3"},
      {R"("x")", "decode RecAll: want an object, got a string"},
  };
  for (const auto& c : cases) {
    RecAll rec;
    EXPECT_EQ(Unmarshal(c.data, rec, {.FieldPaths = true}).Text(), c.want) << c.data;
  }
}

TEST(RecordDecodeTest, MismatchCarriesItsParts) {
  RecAll rec;
  base::Error err = Unmarshal(R"({"leaves":[{},{"count":1.5}]})", rec);
  const auto* m = base::As<TypeMismatch>(err);
  ASSERT_NE(m, nullptr) << err.Text();
  EXPECT_EQ(m->Path(), "leaves[1].count");
  EXPECT_EQ(m->Value(), "number 1.5");
  EXPECT_EQ(m->Want(), "int64");
  err = Unmarshal(R"({"quote":"x"})", rec);
  m = base::As<TypeMismatch>(err);
  ASSERT_NE(m, nullptr) << err.Text();
  EXPECT_EQ(m->Path(), "quote");
  EXPECT_EQ(m->Value(), "string");
  EXPECT_EQ(m->Want(), "object");
}

// RecForms has members of another form of the record (read, kept, never written), a key read
// into two fields, a raw member written as the peers' encoder embeds raw values, an integer the
// peers declare as Go's int and a time.
struct RecForms {
  std::string Text;
  std::string TextRaw;
  std::string Client;
  std::string Embedded;
  int64_t Count = 0;
  base::Time When{};
  static constexpr std::string_view kRecordName = "RecForms";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("text", s.TextRaw, Raw | ReadOnly);
    v("client", s.Client, ReadOnly);
    v("embedded", s.Embedded, Raw | EscapeHTML | OmitEmpty);
    v("count", s.Count, OmitEmpty);
    v("when", s.When);
  }
};

TEST(RecordFormsTest, ReadOnlyTwoFieldsEscapedRawAndTime) {
  auto rec = Decode<RecForms>(
      R"({"text":"a<b","client":"c","embedded":{"k":"<x> & y"},"when":"2025-03-01T08:09:10.5Z"})");
  ASSERT_OK(rec);
  EXPECT_EQ(rec->Text, "a<b");
  EXPECT_EQ(rec->TextRaw, R"("a<b")");
  EXPECT_EQ(rec->Client, "c");
  EXPECT_EQ(Marshal(*rec).value(),
            R"({"text":"a\u003cb","embedded":{"k":"\u003cx\u003e \u0026 y"},"when":"2025-03-01T08:09:10.5Z"})");
  EXPECT_EQ(Unmarshal(R"({"count":"7"})", *rec).Text(),
            "decode RecForms.count: want an integer, got a string");
  EXPECT_TRUE(Unmarshal(R"({"when":5})", *rec)) << "a time is text";
}

TEST(RecordDecodeTest, AMismatchDoesNotStopTheRestAndEachIsListed) {
  RecAll rec;
  std::vector<base::Error> mismatches;
  base::Error err = Unmarshal(R"({"small":"x","text":"read","flag":7,"tags":["a",1,"b"]})", rec,
                              {.Mismatches = &mismatches});
  EXPECT_EQ(err.Text(), "decode RecAll.small: want a 16-bit integer, got a string");
  EXPECT_EQ(rec.Text, "read") << "members after a mismatch are still read";
  EXPECT_EQ(rec.Tags, (std::vector<std::string>{"a", "", "b"}));
  std::vector<std::string> paths;
  for (const auto& m : mismatches) paths.push_back(base::As<TypeMismatch>(m)->Path());
  EXPECT_EQ(paths, (std::vector<std::string>{"small", "flag", "tags[1]"}));
}


TEST(RecordDecodeTest, UnknownFieldsAreRefusedOnlyWhenAsked) {
  RecAll rec;
  EXPECT_OK(Unmarshal(R"({"text":"t","leaves":[{"name":"a","extra":1}]})", rec));
  struct tc {
    std::string data, want;
  };
  for (const auto& c : std::vector<tc>{
           {R"({"text":"t","leaves":[{"name":"a","extra":1}]})", R"(json: unknown field "extra")"},
           {R"({"Text":"t","nope":1,"small":"x"})", R"(json: unknown field "nope")"},  // keys still match by case
           {R"({"small":"x","nope":1})", "decode RecAll.small: want a 16-bit integer, got a string"},
       }) {
    SCOPED_TRACE(c.data);
    RecAll strict;
    EXPECT_EQ(Unmarshal(c.data, strict, {.DisallowUnknownFields = true}).Text(), c.want);
  }
}
TEST(RecordDecodeTest, UnknownFieldsAreListedByTheirPathWithoutFailingTheDecode) {
  RecAll rec;
  std::vector<std::string> unknown;
  EXPECT_OK(Unmarshal(
      R"({"Text":"t","nope":1,"leaves":[{"name":"a"},{"name":"b","extra":{"deep":1}}],"quote":{"x":2}})", rec,
      {.UnknownFields = &unknown}));
  EXPECT_EQ(rec.Text, "t");
  EXPECT_EQ(rec.Leaves.size(), 2u);
  // A key that matches by case is known; what lies below an unknown key is not looked at.
  EXPECT_EQ(unknown, (std::vector<std::string>{"nope", "leaves[1].extra", "quote.x"}));
}
TEST(RecordDecodeTest, DecodeIntoKeepsTheRecordWholeOnFailure) {
  RecLeaf leaf{.Name = "kept", .Count = 2};
  EXPECT_TRUE(DecodeInto(R"({"name":"new","count":"x"})", leaf));
  EXPECT_EQ(leaf.Name, "kept");
  ASSERT_OK(DecodeInto(R"({"name":"new"})", leaf));
  EXPECT_EQ(leaf.Name, "new");
  EXPECT_EQ(leaf.Count, 0);  // a fresh record: what data does not name is empty
}

TEST(RecordDecodeTest, InvalidUTF8NeverThrows) {
  // Bytes that are no UTF-8 in every place a decoder looks: keys, text, raw members, documents.
  const std::vector<std::string> inputs = {
      "{\"\xff\":1}", "{\"text\":\"\xc0\x80\"}", "{\"payload\":\"\xed\xa0\x80\"}",
      "{\"args\":{\"\xff\":\"\xfe\"}}", "{\"text\":\"\xff", "\xff", "{\"tags\":[\"\xf4\x90\x80\x80\"]}",
  };
  for (const auto& in : inputs) {
    RecAll rec;
    EXPECT_NO_THROW({
      (void)Unmarshal(in, rec);  // the outcome varies; not throwing is the point
      (void)Marshal(rec);
    }) << in;
  }
}

TEST(RecordEncodeTest, OmitEmptyOrderAndEscaping) {
  RecAll rec;
  rec.Text = "<a&b>\u2028";
  rec.Tags = {"x"};
  rec.Quote = std::make_shared<const RecLeaf>(RecLeaf{.Name = "q"});
  rec.ByName = {{"b", {}}, {"a", {.Count = 1}}};
  rec.Args = base::json::ParseOrdered(R"({"z":1,"a":2})").value();
  EXPECT_EQ(Marshal(rec).value(),
            R"({"text":"\u003ca\u0026b\u003e\u2028","tags":["x"],"points":null,"quote":{"name":"q"},)"
            R"("by_name":{"a":{"name":"","count":1},"b":{"name":""}},"args":{"z":1,"a":2}})");
  rec.Ratio = std::nan("");
  EXPECT_EQ(Marshal(rec).error().Text(), "json: unsupported value: NaN");
  rec.Ratio = 0;
  rec.Payload = "{not json";
  EXPECT_TRUE(Marshal(rec).error().Text().starts_with("json: error calling MarshalJSON for type json.RawMessage: "));
}

}  // namespace
}  // namespace base::record

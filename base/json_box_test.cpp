#include "base/json_box.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/json_record.h"
#include "testsupport/ok.h"

namespace base::json {
namespace {

using OrderedBox = Box<nlohmann::ordered_json>;

TEST(JSONBox, EmptyReadsNullAndIsGivenADocumentToChange) {
  OrderedBox empty;
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(*empty, nullptr);

  OrderedBox moved(nlohmann::ordered_json{{"a", 1}});
  OrderedBox target(std::move(moved));
  EXPECT_TRUE(moved->is_null()) << "a moved-from box reads as null";  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Marshal(*target), R"({"a":1})");

  OrderedBox grown;
  (*grown)["k"] = "v";
  EXPECT_EQ(Marshal(*grown), R"({"k":"v"})");
}

TEST(JSONBox, CopiesAreIndependent) {
  OrderedBox a(nlohmann::ordered_json{{"z", 1}, {"a", 2}});
  OrderedBox b = a;
  (*b)["z"] = 9;
  EXPECT_EQ(Marshal(*a), R"({"z":1,"a":2})") << "changing a copy leaves the original";
  EXPECT_EQ(Marshal(*b), R"({"z":9,"a":2})");

  OrderedBox c;
  c = a;
  c = c;  // NOLINT(clang-diagnostic-self-assign-overloaded): self-assignment keeps the document
  EXPECT_EQ(c, a);
  EXPECT_NE(c, b);
}

TEST(JSONBox, MadeFromWhatTheDocumentIsMadeFrom) {
  std::map<std::string, OrderedBox, std::less<>> args{{"seed", 7}, {"tag", "x"}, {"on", true}};
  args["ratio"] = 0.5;
  EXPECT_EQ(*args["seed"], 7);
  EXPECT_EQ(*args["tag"], "x");
  EXPECT_EQ(*args["on"], true);
  EXPECT_EQ(*args["ratio"], 0.5);
  const nlohmann::ordered_json& asDoc = args["tag"];
  EXPECT_EQ(asDoc, "x");
}

TEST(JSONBox, BracedAsItsDocument) {
  // A braced list means what it means for the document: pairs of a text and a value are an object.
  OrderedBox object = {{"action", "list"}};
  EXPECT_EQ(Marshal(*object), R"({"action":"list"})");
  OrderedBox assigned;
  assigned = {{"b", 1}, {"a", {{"c", true}}}};
  EXPECT_EQ(Marshal(*assigned), R"({"b":1,"a":{"c":true}})");
  std::map<std::string, OrderedBox, std::less<>> args{{"caching", {{"prefix", true}}}, {"list", {1, 2}}};
  EXPECT_EQ(Marshal(*args["caching"]), R"({"prefix":true})");
  EXPECT_EQ(Marshal(*args["list"]), "[1,2]");
}

struct BoxedRecord {
  std::string Name;
  OrderedBox Schema;
  OrderedBox Extra;
  static constexpr std::string_view kRecordName = "BoxedRecord";
  static constexpr std::string_view kRecordPackage = "demo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("schema", s.Schema);
    v("extra", s.Extra, base::record::OmitEmpty);
  }
};

TEST(JSONBox, RecordCodecCodesTheDocument) {
  BoxedRecord r{.Name = "n", .Schema = nlohmann::ordered_json{{"type", "string"}, {"a", 1}}};
  auto text = base::record::Marshal(r);
  ASSERT_OK(text);
  EXPECT_EQ(*text, R"({"name":"n","schema":{"type":"string","a":1}})")
      << "an empty box under OmitEmpty is left out; keys keep their order";

  auto none = base::record::Marshal(BoxedRecord{});
  ASSERT_OK(none);
  EXPECT_EQ(*none, R"({"name":"","schema":null})");

  auto got = base::record::Decode<BoxedRecord>(R"({"schema":{"b":[1,2],"a":null},"extra":3})");
  ASSERT_OK(got);
  EXPECT_EQ(Marshal(*got->Schema), R"({"b":[1,2],"a":null})");
  EXPECT_EQ(*got->Extra, 3);

  auto nulls = base::record::Decode<BoxedRecord>(R"({"schema":null})");
  ASSERT_OK(nulls);
  EXPECT_TRUE(nulls->Schema->is_null());

  auto wrong = base::record::Decode<BoxedRecord>(R"({"schema":{"a":)");
  EXPECT_FALSE(wrong.has_value()) << "text that is no JSON fails";
}

}  // namespace
}  // namespace base::json

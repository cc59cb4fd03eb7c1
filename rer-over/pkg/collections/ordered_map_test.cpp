#include "rer-over/pkg/collections/ordered_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_instances.h"
#include "base/json_record.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::collections {
namespace {

using Keys = std::vector<std::string>;

// Val is a record holding any JSON value, so that the map's own rules can be shown with any values.
struct Val {
  nlohmann::ordered_json v;
  Val() = default;
  template <class T>
  requires(!std::same_as<std::decay_t<T>, Val>) Val(T x) : v(std::move(x)) {}  // NOLINT: a value is a Val
  base::Error AppendJSON(std::string& out) const {
    auto text = base::record::Marshal(v);
    if (!text) return text.error();
    out += *text;
    return {};
  }
  base::Error DecodeJSON(std::string_view raw) {
    auto doc = base::json::ParseOrdered(raw);
    if (!doc) return doc.error();
    v = std::move(*doc);
    return {};
  }
};
using ValMap = OrderedMap<std::string, Val>;

std::string marshal(const ValMap& m) {
  auto out = m.MarshalJSON();
  EXPECT_OK(out);
  return out.value_or("");
}

// A schema property decoded field by field, as the model layer's property record is: a value of the
// wrong kind is a type mismatch, reported after the rest was filled in.
struct Property {
  std::string Type;
  std::string Description;
  std::shared_ptr<ValMap> Items;

  base::Error AppendJSON(std::string& out) const {
    base::json::Writer w;
    w.BeginObject().Key("type").String(Type).Key("description").String(Description);
    if (Items) {
      auto items = Items->MarshalJSON();
      if (!items) return items.error();
      w.Key("items").RawValue(*items);
    }
    w.EndObject();
    out += w.str();
    return {};
  }

  base::Error DecodeJSON(std::string_view raw) {
    auto t = base::TrimSpace(raw);
    if (!t.starts_with('{')) return detail::typeMismatch(std::string(base::json::KindName(t)), "object");
    auto members = base::json::Members(t);
    if (!members) return members.error();
    base::Error mismatch;
    for (const auto& m : *members) {
      if (m.key == "type" || m.key == "description") {
        auto s = base::json::Unquote(base::TrimSpace(m.value));
        if (!s) {
          if (!mismatch) {
            mismatch = base::Error(std::make_shared<UnmarshalTypeError>(
                std::string(base::json::KindName(m.value)), "string", "ObjectProperty." + m.key));
          }
          continue;
        }
        (m.key == "type" ? Type : Description) = *s;
      } else if (m.key == "items") {
        Items = NewOrderedMap<std::string, Val>();
        if (base::Error err = Items->UnmarshalJSON(m.value)) return err;
      }
    }
    return mismatch;
  }
};

// The same record, but one that decodes itself as a whole: every failure is final.
struct SelfDecodingProperty : Property {
  static constexpr bool kOwnJSONDecoding = true;
};

TEST(OrderedMapTest, DuplicateKeysTakeFirstPlaceAndLastValue) {
  ValMap m;
  ASSERT_FALSE(m.UnmarshalJSON(R"({"b":1,"a":2,"b":3})"));
  EXPECT_EQ(m.Keys(), (Keys{"b", "a"}));
  auto [b, found] = m.Get("b");
  ASSERT_TRUE(found);
  EXPECT_EQ(b.v, 3);
  EXPECT_EQ(marshal(m), R"({"b":3,"a":2})");
}

TEST(OrderedMapTest, NestedObjectsAndArraysKeepTheirOrderThroughARoundTrip) {
  const std::vector<std::string> docs = {
      R"({"x":{"z":1,"y":2}})",
      R"({"type":"array","items":{"type":"object","properties":{"zeta":{"type":"string"},"alpha":{"type":"integer"}},"required":["zeta","alpha"]}})",
      R"({"l":[{"q":1,"p":[{"d":null,"c":false}]},"s",true,null,1.5,[]],"e":{}})",
  };
  for (const auto& doc : docs) {
    ValMap m;
    ASSERT_FALSE(m.UnmarshalJSON(doc)) << doc;
    EXPECT_EQ(marshal(m), doc);
  }

  ValMap m;
  ASSERT_FALSE(m.UnmarshalJSON(R"( { "x" : { "z" : 1 , "y" : 2 } } )"));
  auto [x, found] = m.Get("x");
  ASSERT_TRUE(found);
  ASSERT_TRUE(x.v.is_object());
  EXPECT_EQ(x.v.begin().key(), "z");
  EXPECT_EQ(marshal(m), R"({"x":{"z":1,"y":2}})");
}

TEST(OrderedMapTest, DecodingAddsToEntriesAlreadyPresent) {
  ValMap m;
  m.Set("a", 1).Set("b", 2);
  ASSERT_FALSE(m.UnmarshalJSON(R"({"c":1,"a":5})"));
  EXPECT_EQ(m.Keys(), (Keys{"a", "b", "c"}));
  EXPECT_EQ(marshal(m), R"({"a":5,"b":2,"c":1})");
}

TEST(OrderedMapTest, NullLeavesTheZeroStateWhichEncodesEmptyAndAcceptsSet) {
  for (const char* null : {"null", "  null\n\t"}) {
    ValMap m(8);
    m.Set("k", "v");
    ASSERT_OK(m.UnmarshalJSON(null));
    EXPECT_EQ(m.Len(), 0);
    EXPECT_TRUE(m.Keys().empty());
    EXPECT_FALSE(m.Contains("k"));
    EXPECT_EQ(marshal(m), "{}");
    m.Set("n", nullptr);
    EXPECT_EQ(marshal(m), R"({"n":null})");
  }
  EXPECT_EQ(marshal(ValMap()), "{}");
}

TEST(OrderedMapTest, NonObjectsAndMalformedTextFailAndLeaveTheMapAsItWas) {
  struct Case {
    const char* input;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"[1,2]", "decode value: want an object, got an array"},
      {R"("text")", "decode value: want an object, got a string"},
      {"12.5", "decode value: want an object, got a number"},
      {"false", "decode value: want an object, got a boolean"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ValMap m;
    m.Set("keep", true);
    base::Error err = m.UnmarshalJSON(c.input);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(marshal(m), R"({"keep":true})");
  }
  ValMap m;
  EXPECT_NE(base::As<base::json::SyntaxError>(m.UnmarshalJSON("{,}")), nullptr);
  EXPECT_NE(base::As<UnmarshalTypeError>(m.UnmarshalJSON("[]")), nullptr);
}

TEST(OrderedMapTest, RecordOfTheWrongKindIsASoftErrorNamingTheKey) {
  OrderedMap<std::string, Property> m;
  base::Error err = m.UnmarshalJSON(
      R"({"a":{"type":"string"},"b":"oops","c":{"type":5,"description":"d"},"d":{"type":"integer"}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Text(),
      R"(decode value for key "b": decode value: want an object, got a string)");
  EXPECT_NE(base::As<UnmarshalTypeError>(err), nullptr);
  // Every entry is there; the partly decoded one with what could be read.
  EXPECT_EQ(m.Keys(), (Keys{"a", "b", "c", "d"}));
  EXPECT_EQ(m.Get("c").first.Description, "d");
  EXPECT_EQ(m.Get("d").first.Type, "integer");
  EXPECT_EQ(m.Get("b").first.Type, "");
  EXPECT_EQ(*m.MarshalJSON(),
            R"({"a":{"type":"string","description":""},"b":{"type":"","description":""},)"
            R"("c":{"type":"","description":"d"},"d":{"type":"integer","description":""}})");
}

TEST(OrderedMapTest, SelfDecodingRecordFailureEndsDecoding) {
  OrderedMap<std::string, SelfDecodingProperty> m;
  base::Error err = m.UnmarshalJSON(R"({"a":{"type":"string"},"b":"oops","c":{"type":"x"}})");
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Text(),
      R"(decode value for key "b": decode value: want an object, got a string)");
  EXPECT_EQ(m.Keys(), (Keys{"a"}));
}

TEST(OrderedMapTest, NestedMapsInsideRecordsKeepTheirOrder) {
  OrderedMap<std::string, Property> params;
  Property list{"array", "files to read", NewOrderedMap<std::string, Val>()};
  list.Items->Set("type", "string").Set("description", "a path");
  params.Set("paths", list).Set("limit", Property{"integer", "at most", nullptr});
  const std::string want =
      R"({"paths":{"type":"array","description":"files to read","items":{"type":"string","description":"a path"}},)"
      R"("limit":{"type":"integer","description":"at most"}})";
  ASSERT_EQ(*params.MarshalJSON(), want);

  OrderedMap<std::string, Property> back;
  ASSERT_OK(back.UnmarshalJSON(want));
  EXPECT_EQ(*back.MarshalJSON(), want);
}

TEST(OrderedMapTest, KeysAndValuesUseTheEncodersEscaping) {
  ValMap m;
  m.Set("<a&b>", "x<y & \u2028 \"q\"\n").Set(std::string("bad\xff"), Val(Keys{"1", "2"}));
  EXPECT_EQ(marshal(m),
            "{\"\\u003ca\\u0026b\\u003e\":\"x\\u003cy \\u0026 \\u2028 \\\"q\\\"\\n\","
            "\"bad\\ufffd\":[\"1\",\"2\"]}");
}

TEST(OrderedMapTest, UnencodableValueFailsWithoutText) {
  ValMap m;
  m.Set("ok", 1).Set("bad", std::numeric_limits<double>::quiet_NaN());
  auto out = m.MarshalJSON();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "json: unsupported value: NaN");

  ValMap outer;
  outer.Set("inner", nlohmann::ordered_json{{"x", -std::numeric_limits<double>::infinity()}});
  ASSERT_FALSE(outer.MarshalJSON().has_value());
  EXPECT_EQ(outer.MarshalJSON().error().Text(), "json: unsupported value: -Inf");
}

ValMap abcde() {
  ValMap m;
  for (const char* k : {"a", "b", "c", "d", "e"}) m.Set(k, k);
  return m;
}

TEST(OrderedMapTest, DeleteKeepsTheOrderOfTheRest) {
  struct Case {
    std::vector<std::string> del;
    Keys want;
  };
  const std::vector<Case> cases = {
      {{"a"}, {"b", "c", "d", "e"}},       {{"c"}, {"a", "b", "d", "e"}}, {{"e"}, {"a", "b", "c", "d"}},
      {{"zz"}, {"a", "b", "c", "d", "e"}}, {{"a", "c", "e"}, {"b", "d"}},
  };
  for (const auto& c : cases) {
    ValMap one = abcde();
    for (const auto& k : c.del) one.Delete(k);
    EXPECT_EQ(one.Keys(), c.want);
    ValMap batch = abcde();
    batch.DeleteBatch(c.del);
    EXPECT_EQ(batch.Keys(), c.want);
    for (const auto& k : c.del) EXPECT_FALSE(batch.Contains(k));
    EXPECT_EQ(batch.Len(), static_cast<int>(c.want.size()));
  }
  ValMap empty;
  empty.Delete("x");
  empty.DeleteBatch({"x", "y"});
  EXPECT_EQ(empty.Len(), 0);
}

TEST(OrderedMapTest, TruncateKeepsTheFirstKeys) {
  struct Case {
    int count;
    Keys want;
  };
  const std::vector<Case> cases = {
      {0, {}}, {-2, {}}, {2, {"a", "b"}}, {5, {"a", "b", "c", "d", "e"}}, {9, {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    ValMap m = abcde();
    m.Truncate(c.count);
    EXPECT_EQ(m.Keys(), c.want) << c.count;
    EXPECT_EQ(m.Contains("c"), c.want.size() > 2) << c.count;
  }
}

TEST(OrderedMapTest, SetGetIndexAndReset) {
  ValMap m;
  m.Set("x", 1).Set("y", 2).Set("x", 3);
  EXPECT_EQ(m.Keys(), (Keys{"x", "y"}));
  EXPECT_EQ(m.Get("x").first.v, 3);
  EXPECT_EQ(m.Index("y"), std::make_pair(1, true));
  EXPECT_EQ(m.Index("nope"), std::make_pair(0, false));
  auto [v, found] = m.Get("nope");
  EXPECT_FALSE(found);
  EXPECT_TRUE(v.v.is_null());
  m.Reset();
  EXPECT_EQ(m.Len(), 0);
  EXPECT_FALSE(m.Contains("x"));
}

TEST(OrderedMapTest, MergeAppendsNewKeysAndReplacesValues) {
  ValMap m;
  m.Set("a", 1).Set("b", 2);
  ValMap other;
  other.Set("a", 9).Set("d", 4);
  m.Merge(other);
  EXPECT_EQ(marshal(m), R"({"a":9,"b":2,"d":4})");
  EXPECT_EQ(marshal(other), R"({"a":9,"d":4})");
  m.Merge(m);
  EXPECT_EQ(marshal(m), R"({"a":9,"b":2,"d":4})");
}

TEST(OrderedMapTest, IntegerKeysParseAtTheirWidthAndBadOnesAreSkipped) {
  OrderedMap<int64_t, Val> m;
  base::Error err = m.UnmarshalJSON(R"({"2":"two","x":"bad","-1":"minus","+7":"plus","y":"bad"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(decode key "x": decode value: want an integer, got the number x)");
  EXPECT_EQ(m.Keys(), (std::vector<int64_t>{2, -1, 7}));
  EXPECT_EQ(*m.MarshalJSON(), R"({"2":"two","-1":"minus","7":"plus"})");

  OrderedMap<uint8_t, Val> small;
  err = small.UnmarshalJSON(R"({"255":1,"256":2,"-1":3})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(decode key "256": decode value: want an unsigned 8-bit integer, got the number 256)");
  EXPECT_EQ(small.Keys(), (std::vector<uint8_t>{255}));
}

// A key with its own text form.
struct Name {
  std::string v;
  bool operator==(const Name&) const = default;
  base::Result<std::string> MarshalText() const { return "name:" + v; }
  base::Error UnmarshalText(std::string_view s) {
    if (!s.starts_with("name:")) return base::New("missing name: prefix");
    v = s.substr(5);
    return {};
  }
};

}  // namespace
}  // namespace rer_over::pkg::collections

template <>
struct std::hash<rer_over::pkg::collections::Name> {
  size_t operator()(const rer_over::pkg::collections::Name& n) const { return std::hash<std::string>{}(n.v); }
};

namespace rer_over::pkg::collections {
namespace {

TEST(OrderedMapTest, TextKeysUseTheirOwnFormAndTheirFailureIsFinal) {
  OrderedMap<Name, Val> m;
  m.Set(Name{"b"}, 1).Set(Name{"a"}, 2);
  EXPECT_EQ(*m.MarshalJSON(), R"({"name:b":1,"name:a":2})");

  OrderedMap<Name, Val> back;
  ASSERT_OK(back.UnmarshalJSON(*m.MarshalJSON()));
  EXPECT_EQ(back.Keys(), (std::vector<Name>{{"b"}, {"a"}}));

  OrderedMap<Name, Val> bad;
  base::Error err = bad.UnmarshalJSON(R"({"name:x":1,"y":2,"name:z":3})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(decode key "y": missing name: prefix)");
  EXPECT_EQ(bad.Keys(), (std::vector<Name>{{"x"}}));
}

}  // namespace
}  // namespace rer_over::pkg::collections

#include "rer-over/pkg/logs/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace rer_over::pkg::logs {
namespace {

int plainFunction(int x) { return x; }

TEST(ValueTest, TextIsTheDefaultTextForm) {
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {Value(), "<nil>"},
      {Value(nullptr), "<nil>"},
      {Value(static_cast<const char*>(nullptr)), "<nil>"},
      {Value(base::Error()), "<nil>"},
      {Value("x y"), "x y"},
      {Value(std::string_view("")), ""},
      {Value(-42), "-42"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(1e21), "1e+21"},
      {Value(0.1f), "0.1"},
      {Value(true), "true"},
      {Value(base::New("boom")), "boom"},
      {Value(Value::Map{{"b", 2}, {"a", "x y"}}), "map[a:x y b:2]"},
      {Value(Value::List{"a", 1, nullptr}), "[a 1 <nil>]"},
      {Value(std::vector<std::string>{"p", "q"}), "[p q]"},
      {Value(Value::Map{{"m", Value::Map{{"k", "v"}}}}), "map[m:map[k:v]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.Text(), c.text);
}

TEST(ValueTest, CallablesAreFunctionValues) {
  std::function<void()> fn = [] {};
  int captured = 0;
  auto lambda = [&captured] { ++captured; };
  for (const Value& v : {Value(&plainFunction), Value(fn), Value(lambda), Value(Value::Function{})}) {
    EXPECT_EQ(v.kind(), Value::Kind::Function);
    EXPECT_TRUE(v.IsFunction());
  }
  EXPECT_FALSE(Value("f").IsFunction());
}

TEST(ValueTest, KindsOfNumbers) {
  EXPECT_EQ(Value(int8_t{-1}).kind(), Value::Kind::Int);
  EXPECT_EQ(Value(size_t{1}).kind(), Value::Kind::Uint);
  EXPECT_EQ(Value(2.0f).kind(), Value::Kind::Float);
  EXPECT_TRUE(Value(2.0f).IsFloat32());
  EXPECT_EQ(Value(true).kind(), Value::Kind::Bool);
  EXPECT_EQ(Value('c').AsString(), "c");
}

TEST(ValueTest, EqualityIsDeepForMapsAndLists) {
  EXPECT_EQ(Value(Value::Map{{"a", 1}}), Value(Value::Map{{"a", 1}}));
  EXPECT_NE(Value(Value::Map{{"a", 1}}), Value(Value::Map{{"a", 2}}));
  EXPECT_EQ(Value(Value::List{1, "x"}), Value(Value::List{1, "x"}));
  EXPECT_NE(Value(1), Value(uint64_t{1}));
  const base::Error e = base::New("e");
  EXPECT_EQ(Value(e), Value(e));
  EXPECT_NE(Value(e), Value(base::New("e")));
}

TEST(FieldsTest, WithValuesReadsPairs) {
  const struct {
    const char* name;
    KVs kvs;
    Fields want;
  } cases[] = {
      {"non-text key skips its pair, lone last element ignored", {"a", 1, 2, "b", "c"}, {{"a", 1}}},
      {"later pair wins", {"a", 1, "a", 2}, {{"a", 2}}},
      {"empty list", {}, {}},
      {"single element", {"a"}, {}},
      {"nil key skipped", {nullptr, 1, "k", nullptr}, {{"k", nullptr}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fields{}.WithValues(c.kvs), c.want) << c.name;
  }
}

TEST(FieldsTest, WithValuesLeavesTheReceiverUnchanged) {
  const Fields base{{"a", 1}, {"b", 2}};
  const Fields next = base.WithValues({"b", 3, "c", 4});
  EXPECT_EQ(base, (Fields{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(next, (Fields{{"a", 1}, {"b", 3}, {"c", 4}}));
}

}  // namespace
}  // namespace rer_over::pkg::logs

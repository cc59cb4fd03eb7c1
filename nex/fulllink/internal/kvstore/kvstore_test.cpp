#include "nex/fulllink/internal/kvstore/kvstore.h"

#include <gtest/gtest.h>

namespace nex::fulllink::internal::kvstore {
namespace {

std::string dump(const KvStorePtr& s) {
  std::string out;
  if (!s) return "<none>";
  for (const Kv& e : s->Entries()) out += e.Key + "=" + e.Value + ";";
  return out;
}

KvStorePtr storeOf(std::vector<std::pair<std::string, std::string>> kvs) {
  KvStorePtr s = NewKVStore();
  for (auto& [k, v] : kvs) {
    Kv e{k, v};
    s->AppendInPlace(&e);
  }
  return s;
}

TEST(KvStoreTest, WithValueSharesUnchangedStoreAndNeverMutatesIt) {
  KvStorePtr s = storeOf({{"A", "1"}, {"b", "2"}});
  EXPECT_EQ(dump(s), "a=1;b=2;");  // keys lower-cased on the way in

  Kv same{"A", "1"};
  EXPECT_EQ(WithValue(s, same).get(), s.get());
  EXPECT_EQ(same.Key, "a");  // the caller's entry is lower-cased too

  Kv changed{"a", "9"};
  KvStorePtr n = WithValue(s, changed);
  EXPECT_EQ(dump(n), "a=9;b=2;");
  EXPECT_EQ(dump(s), "a=1;b=2;");

  Kv added{"C", "3"};
  EXPECT_EQ(dump(WithValue(nullptr, added)), "c=3;");
}

TEST(KvStoreTest, WithValuesReducesDuplicatesWithMultiValuesKeepsThem) {
  KvStorePtr s = storeOf({{"a", "1"}, {"x", "0"}, {"b", "2"}});
  std::vector<Kv> add{{"x", "first"}, {"X", "second"}};
  EXPECT_EQ(dump(WithValues(s, add)), "a=1;b=2;x=second;");
  std::vector<Kv> addMulti{{"x", "first"}, {"X", "second"}};
  EXPECT_EQ(dump(WithMultiValues(s, addMulti)), "a=1;b=2;x=first;x=second;");
  EXPECT_EQ(WithValues(s, {}).get(), s.get());
}

TEST(KvStoreTest, AppendValueAndGetMultiValues) {
  KvStorePtr s = storeOf({{"k", "v1"}});
  Kv dup{"K", "v1"};
  auto [same, changed] = AppendValue(s, dup);
  EXPECT_EQ(same.get(), s.get());
  EXPECT_FALSE(changed);

  Kv other{"k", "v2"};
  auto [n, changed2] = AppendValue(s, other);
  EXPECT_TRUE(changed2);
  auto [values, found] = n->GetMultiValues("K");
  EXPECT_TRUE(found);
  EXPECT_EQ(values, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_EQ(n->GetValue("k").first, "v1");
}

TEST(KvStoreTest, DelValues) {
  KvStorePtr s = storeOf({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  std::vector<std::string> missing{"zz"};
  auto [same, changed] = DelValues(s, missing);
  EXPECT_EQ(same.get(), s.get());
  EXPECT_FALSE(changed);

  std::vector<std::string> keys{"A"};
  auto [n, changed2] = DelValues(s, keys);
  EXPECT_TRUE(changed2);
  EXPECT_EQ(dump(n), "b=2;");
  EXPECT_EQ(dump(s), "a=1;b=2;a=3;");

  auto [none, changed3] = DelValues(nullptr, keys);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(changed3);
  EXPECT_FALSE(GetValue(nullptr, "a").second);
  EXPECT_EQ(Clone(nullptr, 4), nullptr);
}

}  // namespace
}  // namespace nex::fulllink::internal::kvstore

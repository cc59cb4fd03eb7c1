#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/fmt.h"
#include "base/json_record.h"

namespace base {
namespace {

TEST(SharedTextTest, CopiesShareTheBytesAndReadAsTheString) {
  const SharedText a = std::string("payload");
  const SharedText b = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  EXPECT_EQ(a.data(), b.data());
  EXPECT_TRUE(a.SharesWith(b));
  const std::string& s = a;
  const std::string_view v = b;
  EXPECT_EQ(s, "payload");
  EXPECT_EQ(v, "payload");
  EXPECT_EQ(a, "payload");
  EXPECT_FALSE(a == "payloads");
  EXPECT_EQ(a.size(), 7u);
  EXPECT_EQ(a.substr(3), "load");

  // Equal text made apart is equal, but not shared.
  const SharedText c = std::string_view("payload");
  EXPECT_TRUE(a == c);
  EXPECT_FALSE(a.SharesWith(c));
}

TEST(SharedTextTest, EmptyTextHoldsNothing) {
  for (const SharedText& t : {SharedText(), SharedText(std::string()), SharedText("")}) {
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.str(), "");
    EXPECT_STREQ(t.c_str(), "");
  }
  auto owner = std::make_shared<const std::string>();
  EXPECT_TRUE(SharedText::Within(owner, owner.get()).empty());
  EXPECT_EQ(owner.use_count(), 1) << "empty text keeps no owner";
}

// Text within another object keeps that object, and reads its bytes, not a copy of them.
TEST(SharedTextTest, TextWithinAnObjectKeepsTheObject) {
  struct holder {
    std::string id = "x";
    std::string body = "the stored body";
  };
  auto owner = std::make_shared<const holder>();
  const std::weak_ptr<const holder> watch = owner;
  SharedText t = SharedText::Within(owner, &owner->body);
  EXPECT_EQ(t.data(), owner->body.data());
  owner.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(t, "the stored body");
  t = SharedText();
  EXPECT_TRUE(watch.expired());
}

// Equal texts made apart come to hold their bytes once; a different one keeps its own.
TEST(SharedTextTest, ShareFromHoldsEqualTextsOnce) {
  SharedText a = std::string("session-1"), b = std::string("session-1"), c = std::string("session-2");
  ASSERT_FALSE(b.SharesWith(a));
  b.ShareFrom(a);
  EXPECT_TRUE(b.SharesWith(a));
  c.ShareFrom(a);
  EXPECT_FALSE(c.SharesWith(a));
  EXPECT_EQ(c, "session-2");
  EXPECT_LT(a, c);
}

// Text of the process's own (never freed) is shared by reference: copies and texts made to share
// it read its very bytes, a copy set anew leaves it as it was, and an empty one holds nothing.
TEST(SharedTextTest, StaticTextIsSharedAsItStands) {
  static const std::string kind = "c_text";
  SharedText a = SharedText::Static(&kind);
  SharedText b = a, c = std::string("c_text");
  c.ShareFrom(a);
  EXPECT_EQ(a.data(), kind.data());
  EXPECT_TRUE(b.SharesWith(a) && c.SharesWith(a));
  EXPECT_EQ(c, "c_text");
  b = std::string("c_tool_call");
  EXPECT_EQ(a, "c_text");
  EXPECT_EQ(kind, "c_text");
  EXPECT_EQ(b, "c_tool_call");
  static const std::string none;
  EXPECT_TRUE(SharedText::Static(&none).empty());
  EXPECT_TRUE(SharedText::Static(nullptr).empty());
}

struct textRecord {
  SharedText id;
  static constexpr std::string_view kRecordName = "textRecord";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.id);
  }
};

// Coded as the string it holds; a null leaves the text as it was, as it does a string.
TEST(SharedTextTest, IsCodedAsItsStringAndANullLeavesIt) {
  textRecord r{.id = std::string("a<b")};
  auto line = record::Marshal(r);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"id":"a\u003cb"})");
  textRecord back;
  ASSERT_FALSE(record::Unmarshal(*line, back));
  EXPECT_EQ(back.id, "a<b");
  ASSERT_FALSE(record::Unmarshal(R"({"id":null})", back));
  EXPECT_EQ(back.id, "a<b");
  EXPECT_EQ(Sprintf("%q", back.id), R"("a<b")");
}

}  // namespace
}  // namespace base

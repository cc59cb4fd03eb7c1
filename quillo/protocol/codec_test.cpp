#include "quillo/protocol/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillo::protocol {
namespace {

struct CodecTestLeaf {
  std::string Name;
  int64_t Count = 0;
  static constexpr std::string_view kRecordName = "CodecTestLeaf";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("count", s.Count);
  }
};

struct CodecTestTree {
  std::vector<CodecTestLeaf> Leaves;
  std::optional<CodecTestLeaf> Extra;
  bool Flag = false;
  static constexpr std::string_view kRecordName = "CodecTestTree";
  static constexpr std::string_view kRecordPackage = "protocol";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("leaves", s.Leaves);
    v("extra", s.Extra, OmitEmpty);
    v("flag", s.Flag);
    v("legacy", Discarded<bool>);
  }
};

TEST(CodecDecodeErrorsTest, FieldPathsOrThePeersTexts) {
  struct Case {
    std::string data, fieldPaths, peers;
  };
  const std::vector<Case> cases = {
      {R"({"leaves":[{"name":"a"},{"count":"3"}]})",
       "decode leaves[1].count: want an integer, got a string",
       "decode CodecTestTree.leaves[1].count: want an integer, got a string"},
      {R"({"leaves":{}})", "decode leaves: want an array, got an object",
       "decode CodecTestTree.leaves: want an array, got an object"},
      {R"({"extra":5})", "decode extra: want an object, got a number",
       "decode CodecTestTree.extra: want an object, got a number"},
      {R"({"extra":{"name":1.5}})", "decode extra.name: want a string, got the number 1.5",
       "decode CodecTestTree.extra.name: want a string, got a number"},
      {R"({"leaves":[{"count":1.50}]})", "decode leaves[0].count: want an integer, got the number 1.50",
       "decode CodecTestTree.leaves[0].count: want an integer, got the number 1.50"},
      {R"({"flag":18446744073709551616})",
       "decode flag: want a boolean, got the number 18446744073709551616",
       "decode CodecTestTree.flag: want a boolean, got a number"},
      {R"({"flag":18446744073709551615})", "decode flag: want a boolean, got a number",
       "decode CodecTestTree.flag: want a boolean, got a number"},
      {R"({"legacy":"on"})", "decode legacy: want a boolean, got a string",
       "decode CodecTestTree.legacy: want a boolean, got a string"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')",
       "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    CodecTestTree tree;
    EXPECT_EQ(Unmarshal(c.data, tree, {.FieldPaths = true}).Text(), c.fieldPaths) << c.data;
    EXPECT_EQ(Unmarshal(c.data, tree).Text(), c.peers) << c.data;
  }
  CodecTestTree tree;
  EXPECT_EQ(Unmarshal("[1]", tree).Text(), "decode CodecTestTree: want an object, got an array");
  EXPECT_FALSE(Unmarshal(" null ", tree, {.FieldPaths = true}));
}

TEST(CodecDiscardTest, ReadButNeverKeptNorWritten) {
  for (const char* data : {R"({"legacy":true,"flag":true})", R"({"legacy":null,"flag":true})"}) {
    auto tree = Decode<CodecTestTree>(data);
    ASSERT_TRUE(tree.has_value()) << data << ": " << tree.error().Text();
    EXPECT_TRUE(tree->Flag) << data;
    EXPECT_EQ(*Marshal(*tree), R"({"leaves":[],"flag":true})") << data;
  }
}

TEST(CodecKeysTest, MatchWithoutRegardToCaseBeyondASCII) {
  // U+017F (long s) folds to "s", as in the peers' decoder; "LEAVES_" names nothing.
  auto tree = Decode<CodecTestTree>(R"({"LEAVE\u017f":[{"Name":"a","COUNT":2}],"LEAVES_":[{}]})");
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  ASSERT_EQ(tree->Leaves.size(), 1u);
  EXPECT_EQ(tree->Leaves[0].Name, "a");
  EXPECT_EQ(tree->Leaves[0].Count, 2);
}

}  // namespace
}  // namespace quillo::protocol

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
       "json: cannot unmarshal string into field leaves[1].count of type int64",
       "json: cannot unmarshal string into Go struct field CodecTestLeaf.leaves.count of type int64"},
      {R"({"leaves":{}})", "json: cannot unmarshal object into field leaves of type array",
       "json: cannot unmarshal object into Go struct field CodecTestTree.leaves of type "
       "[]protocol.CodecTestLeaf"},
      {R"({"extra":5})", "json: cannot unmarshal number into field extra of type object",
       "json: cannot unmarshal number into Go struct field CodecTestTree.extra of type protocol.CodecTestLeaf"},
      {R"({"extra":{"name":1.5}})", "json: cannot unmarshal number 1.5 into field extra.name of type string",
       "json: cannot unmarshal number into Go struct field CodecTestLeaf.extra.name of type string"},
      {R"({"leaves":[{"count":1.50}]})", "json: cannot unmarshal number 1.50 into field leaves[0].count of type int64",
       "json: cannot unmarshal number 1.50 into Go struct field CodecTestLeaf.leaves.count of type int64"},
      {R"({"flag":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field flag of type bool",
       "json: cannot unmarshal number into Go struct field CodecTestTree.flag of type bool"},
      {R"({"flag":18446744073709551615})", "json: cannot unmarshal number into field flag of type bool",
       "json: cannot unmarshal number into Go struct field CodecTestTree.flag of type bool"},
      {R"({"legacy":"on"})", "json: cannot unmarshal string into field legacy of type bool",
       "json: cannot unmarshal string into Go struct field CodecTestTree.legacy of type bool"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')",
       "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const auto& c : cases) {
    CodecTestTree tree;
    EXPECT_EQ(Unmarshal(c.data, tree, {.FieldPaths = true}).Text(), c.fieldPaths) << c.data;
    EXPECT_EQ(Unmarshal(c.data, tree).Text(), c.peers) << c.data;
  }
  CodecTestTree tree;
  EXPECT_EQ(Unmarshal("[1]", tree).Text(), "json: cannot unmarshal array into Go value of type protocol.CodecTestTree");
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

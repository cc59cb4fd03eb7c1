#include "nex/fulllink/internal/buffer/buffer.h"

#include <gtest/gtest.h>

namespace nex::fulllink::internal::buffer {
namespace {

TEST(AppendLogLineTest, CutsLongLinesButKeepsTheirLineFeed) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"short\n", "short\n"},
      {std::string(16384, 'a'), std::string(16384, 'a')},
      {std::string(20000, 'a'), std::string(16384, 'a')},
      {std::string(19999, 'a') + "\n", std::string(16383, 'a') + "\n"},
      {std::string(16384, 'a') + "\n", std::string(16383, 'a') + "\n"},
  };
  for (const Case& c : cases) {
    std::string dst = "x";
    EXPECT_EQ(AppendLogLine(dst, c.line), c.want.size());
    EXPECT_EQ(dst, "x" + c.want) << c.line.size();
  }
}

TEST(PoolTest, FreedBufferIsReusedEmptyWithItsRoom) {
  Buffer* b = GetSmall();
  EXPECT_GE(b->String().capacity(), 1024u);
  b->AppendString("stack");
  b->Free();
  Buffer* again = GetSmall();
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->Len(), 0u);
  again->Free();
  Buffer* large = GetLarge();
  EXPECT_NE(large, b);
  EXPECT_GE(large->String().capacity(), 16384u);
  large->Free();
}

}  // namespace
}  // namespace nex::fulllink::internal::buffer

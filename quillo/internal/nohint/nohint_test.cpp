#include "quillo/internal/nohint/nohint.h"

#include <gtest/gtest.h>

#include <string>

namespace quillo::internal::nohint {
namespace {

TEST(AppendNoChargeHint, Table) {
  struct Case {
    std::string hint;
    int64_t code;
    std::string want;
  };
  const Case cases[] = {
      {"服务异常", 500433001, "服务异常，本轮对话将不消耗星豆（500433001）"},
      {"服务异常", 0, "服务异常，本轮对话将不消耗星豆"},
      {"", 0, "本轮对话将不消耗星豆"},
      {"", 500433024, "本轮对话将不消耗星豆（500433024）"},
      {"请重试。", 7, "请重试。本轮对话将不消耗星豆（7）"},
      {"请重试！", 0, "请重试！本轮对话将不消耗星豆"},
      {"请重试？", 0, "请重试？本轮对话将不消耗星豆"},
      {"请重试；", 0, "请重试；本轮对话将不消耗星豆"},
      {"请重试，", 0, "请重试，本轮对话将不消耗星豆"},
      {"retry.", 0, "retry.本轮对话将不消耗星豆"},
      {"retry!", 0, "retry!本轮对话将不消耗星豆"},
      {"retry?", 0, "retry?本轮对话将不消耗星豆"},
      {"retry;", 0, "retry;本轮对话将不消耗星豆"},
      {"retry,", 0, "retry,本轮对话将不消耗星豆"},
      // Other punctuation, a colon and a trailing blank are not closing marks.
      {"注意：", 0, "注意：，本轮对话将不消耗星豆"},
      {"retry ", 0, "retry ，本轮对话将不消耗星豆"},
      {"retry…", 0, "retry…，本轮对话将不消耗星豆"},
      // The last whole character counts, not its last byte: "。" is E3 80 82, and a lone 0x82
      // (or a cut-off character) is not punctuation.
      {std::string("ab\x82"), 0, std::string("ab\x82") + "，本轮对话将不消耗星豆"},
      {std::string("ab\xE3\x80"), 0, std::string("ab\xE3\x80") + "，本轮对话将不消耗星豆"},
      {"-1", -5, "-1，本轮对话将不消耗星豆（-5）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AppendNoChargeHint(c.hint, c.code), c.want) << c.hint << " " << c.code;
  }
}

}  // namespace
}  // namespace quillo::internal::nohint

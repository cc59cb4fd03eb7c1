#include "rer-over/pkg/logs/hooks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"
#include "rer-over/pkg/logs/logs.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::logs {
namespace {

bool covers(const Hook& h, EntryLevel l) {
  const auto levels = h.Levels();
  return std::find(levels.begin(), levels.end(), l) != levels.end();
}

TEST(TruncatedHookTest, CutsLongMessagesToTheLimit) {
  auto hook = NewTruncatedHook(std::string(TruncatedHint), DefaultTruncatedLength);
  ASSERT_OK(hook);
  Entry e;
  e.message = std::string(5000, 'm');
  ASSERT_OK((*hook)->Fire(e));
  EXPECT_EQ(e.message.size(), 4096u);
  EXPECT_EQ(e.message, std::string(4085, 'm') + "(truncated)");

  Entry exact;
  exact.message = std::string(4096, 'm');
  ASSERT_OK((*hook)->Fire(exact));
  EXPECT_EQ(exact.message, std::string(4096, 'm'));
}

TEST(TruncatedHookTest, CutsAtABytePositionAndLeavesFields) {
  auto hook = NewTruncatedHook(std::string(TruncatedHint), 12);
  ASSERT_OK(hook);
  Entry e;
  e.message = "你好世界";  // 12 bytes: kept
  e.data = {{"f", std::string(100, 'x')}};
  ASSERT_OK((*hook)->Fire(e));
  EXPECT_EQ(e.message, "你好世界");
  e.message = "你好世界!";  // 13 bytes: one byte of the first character stays
  ASSERT_OK((*hook)->Fire(e));
  EXPECT_EQ(e.message, "\xe4(truncated)");
  EXPECT_EQ(e.data.at("f").AsString().size(), 100u);
}

TEST(TruncatedHookTest, LimitOfTheHintLengthLeavesOnlyTheHint) {
  auto hook = NewTruncatedHook(std::string(TruncatedHint), 11);
  ASSERT_OK(hook);
  Entry e;
  e.message = "twelve bytes";
  ASSERT_OK((*hook)->Fire(e));
  EXPECT_EQ(e.message, "(truncated)");
}

TEST(TruncatedHookTest, LimitBelowTheHintFails) {
  for (int64_t limit : {10, 0, -1}) {
    auto hook = NewTruncatedHook(std::string(TruncatedHint), limit);
    ASSERT_FALSE(hook.has_value());
    EXPECT_EQ(hook.error().Text(), "hint length is greater than limit");
  }
}

TEST(TruncatedHookTest, NeverAtDebugOrTrace) {
  TruncatedHook h(std::string(TruncatedHint), 4096);
  for (EntryLevel l :
       {EntryLevel::Panic, EntryLevel::Fatal, EntryLevel::Error, EntryLevel::Warn, EntryLevel::Info}) {
    EXPECT_TRUE(covers(h, l));
  }
  EXPECT_FALSE(covers(h, EntryLevel::Debug));
  EXPECT_FALSE(covers(h, EntryLevel::Trace));
}

TEST(ContextHookTest, AddsContextFieldsTheRecordLacks) {
  ContextHook h;
  EXPECT_EQ(h.Levels(), AllLevels());
  base::Context ctx = AppendKVs(base::Context::Background(), {"traceid", "ctx-trace", "session", "s1"});
  Entry e;
  e.context = ctx;
  e.data = {{"traceid", "own"}};
  ASSERT_OK(h.Fire(e));
  EXPECT_EQ(e.data, (Fields{{"traceid", "own"}, {"session", "s1"}}));
}

TEST(ContextHookTest, NothingWithoutContextOrHolder) {
  ContextHook h;
  Entry none;
  none.data = {{"a", 1}};
  ASSERT_OK(h.Fire(none));
  Entry plain;
  plain.context = base::WithTextValue(base::Context::Background(), "traceid", std::string("t"));
  ASSERT_OK(h.Fire(plain));
  EXPECT_TRUE(plain.data.empty());
}

TEST(ProcessNameHookTest, ReplacesTheFieldWithTheProgramName) {
  ProcessNameHook h;
  auto exe = base::fs::Executable();
  ASSERT_OK(exe);
  Entry e;
  e.data = {{"process_name", "caller's"}};
  ASSERT_OK(h.Fire(e));
  EXPECT_EQ(e.data.at("process_name"), Value(base::fs::Base(*exe)));
  EXPECT_TRUE(covers(h, EntryLevel::Debug));
  EXPECT_FALSE(covers(h, EntryLevel::Trace));
}

}  // namespace
}  // namespace rer_over::pkg::logs

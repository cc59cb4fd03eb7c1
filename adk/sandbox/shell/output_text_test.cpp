#include "adk/sandbox/shell/output_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/ok.h"

namespace adk::sandbox::shell {
namespace output_text_test {

TEST(SanitizeBashOutput, MarkerLinesAndCap) {
  struct Case {
    std::string name, in, want;
  };
  const std::string line20k(20000, 'a');
  const std::string line15k(15000, 'b');
  const std::vector<Case> cases = {
      {"marker joins the text before it to the next line", "abc__QUILLO_DONE__ 0\ndef", "abcdef"},
      {"marker without a line feed cuts the text", "abc\n__QUILLO_DONE__ PID=1", "abc"},
      {"blank edge lines go, inner ones stay", "\n  \nx\n\ny\n \n", "x\n\ny"},
      {"exactly the cap passes", line20k, line20k},
      {"one line over the cap is cut inside", line20k + "c", line20k + std::string(OutputCapNotice)},
      {"later lines are whole or absent", line15k + "\n" + line15k, line15k + std::string(OutputCapNotice)},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeBashOutputBytes(c.in), c.want) << c.name;
  EXPECT_EQ(OutputCapNotice.size(), 36u);
}

TEST(SanitizeBashOutput, CutCountsCharactersNotBytes) {
  std::string wide;
  for (int i = 0; i < 20001; ++i) wide += "中";
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "中";
  EXPECT_EQ(SanitizeBashOutputBytes(wide), want + std::string(OutputCapNotice));
}

TEST(NormalizeOutput, RepairsOnlyCutSequences) {
  EXPECT_EQ(normalizeOutputText("ok\n\xE4\xB8"), "ok\n");  // a line cut inside a three-byte character
  EXPECT_EQ(normalizeOutputText("a\xFF" "b\nc"), "a\xFF" "b\nc");  // a stray byte stays without a decoder
  EXPECT_EQ(trimIncompleteUTF8Tail("\x80\x80\x80\x80\x80"), "\x80\x80\x80\x80\x80");
  EXPECT_EQ(normalizeOutputTextWith("x\xB0\n", [](std::string_view) { return std::optional<std::string>("x°"); }),
            "x°\n");
}

TEST(DetectBase64Image, Signatures) {
  struct Case {
    std::string in;
    bool want;
  };
  const std::vector<Case> cases = {
      {"see data:image/webp;base64,AAAA", true},
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", true},
      {"\xFF\xD8\xFF\xE0", true},
      {"GIF89a....", true},
      {"RIFF\x01\x02\x03\x04WEBPVP8 ", true},
      {std::string("BM\x01\x02\x03\x04\0\0\0\0\x36\0\0\0", 14), true},
      {std::string("BM\x01\x02\x03\x04\0\0\0\0\x36\0\0", 13), false},
      {"plain text", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectBase64Image(c.in), c.want) << c.in;
}

class recordingSink : public Sink {
 public:
  void Emit(const Directive& d) override { got.push_back(d); }
  std::vector<Directive> got;
};

// filterRun writes the pieces through a filter, ends the stream and returns what reached the output.
std::string filterRun(const std::vector<std::string>& pieces, const std::shared_ptr<recordingSink>& sink) {
  base::StringWriter out;
  directiveFilter f(&out, sink);
  for (const auto& p : pieces) EXPECT_OK(f.Write(p));
  EXPECT_OK(f.Flush());
  return out.str();
}

TEST(DirectiveFilter, LineSplitAnywhereReachesTheSinkOnly) {
  const std::string line = "::skill-directive::{\"type\":\"open\",\"payload\":{\"a\":1}}\n";
  const std::string text = "before\n" + line + "after\n";
  for (size_t i = 1; i < text.size(); ++i) {
    for (size_t j = i; j < text.size(); j += 7) {
      auto sink = std::make_shared<recordingSink>();
      std::vector<std::string> pieces = {text.substr(0, i)};
      if (j > i) pieces.push_back(text.substr(i, j - i));
      pieces.push_back(text.substr(j));
      ASSERT_EQ(filterRun(pieces, sink), "before\nafter\n") << i << "," << j;
      ASSERT_EQ(sink->got.size(), 1u);
      EXPECT_EQ(sink->got[0].Type, "open");
      EXPECT_EQ(sink->got[0].Payload, "{\"a\":1}");
    }
  }
}

TEST(DirectiveFilter, WhatIsNotADirectiveIsOutput) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  const std::string longLine = "::skill-directive::{\"type\":\"x\",\"payload\":\"" + std::string(5000, 'p') + "\"}\n";
  const std::vector<Case> cases = {
      {"seven prefix bytes, then the end", {"::skill"}},
      {"prefix inside a line", {"say ::skill-directive::{\"type\":\"x\"}\n"}},
      {"unparsable line", {"::skill-directive::{not json}\n"}},
      {"empty type", {"::skill-directive::{\"type\":\"\"}\n"}},
      {"candidate past 4,096 bytes over writes", {longLine.substr(0, 3000), longLine.substr(3000)}},
      {"candidate past 4,096 bytes in one write", {longLine}},
      {"unfinished directive at the end", {"::skill-directive::{\"type\":\"x\"}"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<recordingSink>();
    std::string all;
    for (const auto& p : c.pieces) all += p;
    EXPECT_EQ(filterRun(c.pieces, sink), all) << c.name;
    EXPECT_TRUE(sink->got.empty()) << c.name;
  }
}

TEST(DirectiveFilter, WithoutSinkDirectivesAreDropped) {
  EXPECT_EQ(filterRun({"a\n::skill-directive::{\"type\":\"x\"}\nb"}, nullptr), "a\nb");
}

TEST(DirectiveFilter, DestinationFailureIsReturned) {
  class failing : public base::Writer {
   public:
    base::Error Write(std::string_view) override { return base::New("disk full"); }
  } out;
  directiveFilter f(&out, nullptr);
  auto err = f.Write("plain\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "disk full");
}

TEST(ParseLine, ReadsPrefixedObjects) {
  EXPECT_EQ(ParseLine("::skill-directive::  {\"type\":\"t\"} \n")->Type, "t");
  EXPECT_FALSE(ParseLine("::skill-directive::[1]\n"));
  EXPECT_FALSE(ParseLine(" ::skill-directive::{\"type\":\"t\"}\n"));
  EXPECT_FALSE(ParseLine("::skill-directive::{\"type\":\"t\"} trailing\n"));
}

TEST(SinkFromContext, CarriedByTheContext) {
  auto sink = std::make_shared<recordingSink>();
  EXPECT_EQ(SinkFromContext(base::Context::Background()), nullptr);
  EXPECT_EQ(SinkFromContext(WithSink(base::Context::Background(), sink)), sink);
}

}  // namespace output_text_test
}  // namespace adk::sandbox::shell

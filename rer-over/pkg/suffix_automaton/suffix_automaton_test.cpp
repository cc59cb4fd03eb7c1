#include "rer-over/pkg/suffix_automaton/suffix_automaton.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace rer_over::pkg::suffix_automaton {
namespace {

// The distinct substrings the last character of s brings, counted the slow way: the suffixes of s
// whose first occurrence is at the end.
int64_t bruteForceNew(const std::u32string& s) {
  int64_t n = 0;
  for (size_t len = 1; len <= s.size(); ++len) {
    const size_t start = s.size() - len;
    if (s.find(s.substr(start), 0) == start) ++n;
  }
  return n;
}

size_t transitionCount(const SuffixAutomaton& sa) {
  size_t n = 0;
  for (const auto& node : sa.Nodes) n += node.Next.Size();
  return n;
}

struct MeasureCase {
  const char* name;
  std::string text;
  int32_t length;
  int64_t distinct;
  double repeatness;
};

TEST(SuffixAutomatonTest, CountsAndMeasureOfKnownTexts) {
  const std::vector<MeasureCase> cases = {
      {"all distinct", "abcd", 4, 10, 1.0},
      {"two copies", "abab", 4, 7, 0.7},
      {"one letter run", "aaaa", 4, 4, 0.4},
      {"accented letters count once each", "\xC3\xA9\xC3\xA9\xC3\xA9", 3, 3, 0.5},
      {"invalid bytes are one U+FFFD each", "\xFF\xFE", 2, 2, 2.0 / 3.0},
      {"single character", "x", 1, 1, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SuffixAutomaton sa;
    sa.AddString(c.text);
    EXPECT_EQ(sa.Length(), c.length);
    EXPECT_EQ(sa.CountSubString(), c.distinct);
    EXPECT_DOUBLE_EQ(sa.GetRepeatness(), c.repeatness);
  }
}

TEST(SuffixAutomatonTest, RunOfOneCharacterScoresTwoOverNPlusOne) {
  SuffixAutomaton sa;
  for (int n = 1; n <= 100; ++n) {
    sa.Add('z');
    ASSERT_EQ(sa.CountSubString(), n);
    ASSERT_DOUBLE_EQ(sa.GetRepeatness(), 2.0 / (n + 1));
  }
}

TEST(SuffixAutomatonTest, MatchesBruteForceOnRandomTexts) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    // Small alphabets force clones; a wide one exercises the hash-map transitions.
    const int alphabet = round % 3 == 0 ? 2 : (round % 3 == 1 ? 4 : 40);
    const size_t len = 1 + rng() % 60;
    std::u32string text;
    SuffixAutomaton sa;
    int64_t distinct = 0;
    for (size_t i = 0; i < len; ++i) {
      char32_t c = U'a' + rng() % alphabet;
      if (alphabet == 40) c += 0x4E00;  // CJK block
      text.push_back(c);
      sa.Add(static_cast<int32_t>(c));
      distinct += bruteForceNew(text);
      ASSERT_EQ(sa.CountSubString(), distinct) << "round " << round << " at " << i;
    }
  }
}

TEST(SuffixAutomatonTest, StateAndTransitionCountsStayLinear) {
  std::mt19937 rng(11);
  std::vector<std::u32string> texts;
  std::u32string worst = U"a";
  worst.append(5000, U'b');  // the classic worst case for the number of states
  texts.push_back(worst);
  std::u32string random;
  for (int i = 0; i < 20000; ++i) random.push_back(U'a' + rng() % 3);
  texts.push_back(random);
  std::u32string wide;
  for (int i = 0; i < 20000; ++i) wide.push_back(0x4E00 + rng() % 3000);
  texts.push_back(wide);
  for (const auto& t : texts) {
    SuffixAutomaton sa;
    for (char32_t c : t) sa.Add(static_cast<int32_t>(c));
    const size_t n = t.size();
    EXPECT_LE(sa.Nodes.size(), 2 * n);
    EXPECT_LE(transitionCount(sa), 3 * n);
  }
}

TEST(SuffixAutomatonTest, ClearStartsOverWithSameCounts) {
  SuffixAutomaton sa;
  sa.AddString("the cat sat on the mat, the cat sat");
  const int32_t len = sa.Length();
  const int64_t distinct = sa.CountSubString();
  const size_t states = sa.Nodes.size();

  sa.Clear();
  EXPECT_EQ(sa.Length(), 0);
  EXPECT_EQ(sa.CountSubString(), 0);
  EXPECT_EQ(sa.LastPos, 0);
  ASSERT_EQ(sa.Nodes.size(), 1u);
  EXPECT_TRUE(sa.Nodes[0].Next.Empty());

  sa.AddString("the cat sat on the mat, the cat sat");
  EXPECT_EQ(sa.Length(), len);
  EXPECT_EQ(sa.CountSubString(), distinct);
  EXPECT_EQ(sa.Nodes.size(), states);
}

TEST(SuffixAutomatonTest, MeasureIsNotANumberBeforeAnyCharacter) {
  auto sa = NewSuffixAutomaton();
  EXPECT_TRUE(std::isnan(sa->GetRepeatness()));
}

TEST(SuffixAutomatonTest, LongTextKeepsMeasureInRange) {
  // 50,000 characters: n*(n+1)/2 no longer fits 32 bits.
  SuffixAutomaton sa;
  std::mt19937 rng(3);
  for (int i = 0; i < 50000; ++i) sa.Add('a' + rng() % 26);
  const double m = sa.GetRepeatness();
  EXPECT_GT(m, 0.0);
  EXPECT_LE(m, 1.0);

  SuffixAutomaton loop;
  for (int i = 0; i < 50000; ++i) loop.Add("abc"[i % 3]);
  EXPECT_GT(loop.GetRepeatness(), 0.0);
  EXPECT_LT(loop.GetRepeatness(), 0.001);
}

TEST(SuffixAutomatonTest, AutomatonsOnSeveralThreadsShareThePool) {
  std::vector<int64_t> counts(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t, &counts] {
        for (int round = 0; round < 20; ++round) {
          SuffixAutomaton sa;
          for (int i = 0; i < 2000; ++i) sa.Add('a' + (i * (t + 1)) % 7);
          counts[t] = sa.CountSubString();
          sa.Clear();
        }
      });
    }
  }
  for (int t = 0; t < 4; ++t) {
    SuffixAutomaton sa;
    for (int i = 0; i < 2000; ++i) sa.Add('a' + (i * (t + 1)) % 7);
    EXPECT_EQ(counts[t], sa.CountSubString());
  }
}

}  // namespace
}  // namespace rer_over::pkg::suffix_automaton

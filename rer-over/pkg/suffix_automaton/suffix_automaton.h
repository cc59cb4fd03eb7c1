// Repetition measure of a growing text: a suffix automaton over the code points seen so far and the
// number of distinct substrings it spells. A text with no repeated substring scores 1; a model stuck
// in a loop drives the score towards 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace rer_over::pkg::suffix_automaton {

// TransitionMap maps a code point to a state index. Most states have one to three transitions, kept
// inline without any allocation; a state that fans out further moves its transitions into a hash map
// taken from the process-wide pool, so each look-up stays constant time.
class TransitionMap {
 public:
  TransitionMap() = default;
  TransitionMap(TransitionMap&&) noexcept = default;
  TransitionMap& operator=(TransitionMap&&) noexcept = default;
  ~TransitionMap() { Clear(); }

  // Get returns the target on c, or 0 when there is none (the root is never a target).
  int32_t Get(int32_t c) const {
    if (big_) {
      auto it = big_->find(c);
      return it == big_->end() ? 0 : it->second;
    }
    for (uint32_t i = 0; i < n_; ++i) {
      if (inline_[i].first == c) return inline_[i].second;
    }
    return 0;
  }
  // Set adds or replaces the transition on c.
  void Set(int32_t c, int32_t target);
  size_t Size() const { return big_ ? big_->size() : n_; }
  bool Empty() const { return Size() == 0; }
  // Clear drops every transition and gives a hash map back to the pool.
  void Clear();
  // ForEach visits every transition.
  template <class F>
  void ForEach(F&& f) const {
    if (big_) {
      for (const auto& [c, t] : *big_) f(c, t);
    } else {
      for (uint32_t i = 0; i < n_; ++i) f(inline_[i].first, inline_[i].second);
    }
  }

 private:
  static constexpr uint32_t kInline = 3;
  uint32_t n_ = 0;
  std::array<std::pair<int32_t, int32_t>, kInline> inline_{};
  std::unique_ptr<std::unordered_map<int32_t, int32_t>> big_;
};

// Node is one state of the automaton.
struct Node {
  TransitionMap Next;
  int32_t Link = 0;    // suffix link; the root links to itself
  int32_t MaxLen = 0;  // length of the longest string the state stands for
};

class SuffixAutomaton {
 public:
  SuffixAutomaton();
  SuffixAutomaton(const SuffixAutomaton&) = delete;
  SuffixAutomaton& operator=(const SuffixAutomaton&) = delete;
  SuffixAutomaton(SuffixAutomaton&&) noexcept = default;
  SuffixAutomaton& operator=(SuffixAutomaton&&) noexcept = default;

  // Add extends the automaton by one code point.
  void Add(int32_t c);
  // AddString adds the code points of a UTF-8 text; each invalid byte counts as one U+FFFD.
  void AddString(std::string_view s);
  // CountSubString is the number of distinct non-empty substrings added so far.
  int64_t CountSubString() const { return uniqueSubstring_; }
  // Length is the number of code points added.
  int32_t Length() const { return n_; }
  // GetRepeatness is distinct substrings over all substrings, n*(n+1)/2; NaN before any Add.
  double GetRepeatness() const;
  // Clear gives the hash maps of wide states back to the shared pool and starts over empty.
  void Clear();

  // All states; index 0 is the root.
  std::vector<Node> Nodes;
  // Index of the state of the whole text so far.
  int32_t LastPos = 0;

 private:
  int32_t newState(int32_t link, int32_t maxLen);

  int32_t n_ = 0;
  int64_t uniqueSubstring_ = 0;
};

// NewSuffixAutomaton returns an empty automaton with its root state.
std::unique_ptr<SuffixAutomaton> NewSuffixAutomaton();

// RepeatDetector carries the automaton of one model stream and the finish reason it ends with.
struct RepeatDetector {
  std::shared_ptr<SuffixAutomaton> Automaton;
  std::string FinishReason;
};

}  // namespace rer_over::pkg::suffix_automaton

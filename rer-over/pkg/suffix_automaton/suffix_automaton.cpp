#include "rer-over/pkg/suffix_automaton/suffix_automaton.h"

#include <mutex>

#include "base/utf8.h"

namespace rer_over::pkg::suffix_automaton {

namespace {

using HashMap = std::unordered_map<int32_t, int32_t>;

// The process-wide pool of empty hash maps. Their bucket arrays are kept, so the next stream's wide
// states allocate little. It is bounded so that one very long stream cannot pin its memory for the
// life of the process.
class MapPool {
 public:
  static constexpr size_t kCapacity = 4096;

  std::unique_ptr<HashMap> Take() {
    std::lock_guard lock(mu_);
    if (maps_.empty()) return std::make_unique<HashMap>();
    auto m = std::move(maps_.back());
    maps_.pop_back();
    return m;
  }

  void Put(std::unique_ptr<HashMap> m) {
    m->clear();
    std::lock_guard lock(mu_);
    if (maps_.size() < kCapacity) maps_.push_back(std::move(m));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<HashMap>> maps_;
};

MapPool& pool() {
  // Never destroyed: automatons in static storage may give their maps back during exit.
  static MapPool* p = new MapPool();
  return *p;
}

}  // namespace

void TransitionMap::Set(int32_t c, int32_t target) {
  if (big_) {
    (*big_)[c] = target;
    return;
  }
  for (uint32_t i = 0; i < n_; ++i) {
    if (inline_[i].first == c) {
      inline_[i].second = target;
      return;
    }
  }
  if (n_ < kInline) {
    inline_[n_++] = {c, target};
    return;
  }
  big_ = pool().Take();
  big_->insert(inline_.begin(), inline_.end());
  (*big_)[c] = target;
  n_ = 0;
}

void TransitionMap::Clear() {
  n_ = 0;
  if (big_) pool().Put(std::move(big_));
}

SuffixAutomaton::SuffixAutomaton() { newState(0, 0); }

std::unique_ptr<SuffixAutomaton> NewSuffixAutomaton() { return std::make_unique<SuffixAutomaton>(); }

int32_t SuffixAutomaton::newState(int32_t link, int32_t maxLen) {
  Node node;
  node.Link = link;
  node.MaxLen = maxLen;
  Nodes.push_back(std::move(node));
  return static_cast<int32_t>(Nodes.size() - 1);
}

void SuffixAutomaton::Add(int32_t c) {
  int32_t p = LastPos;
  const int32_t cur = newState(0, Nodes[p].MaxLen + 1);
  while (p != 0 && Nodes[p].Next.Get(c) == 0) {
    Nodes[p].Next.Set(c, cur);
    p = Nodes[p].Link;
  }
  if (p == 0 && Nodes[0].Next.Get(c) == 0) {
    Nodes[0].Next.Set(c, cur);
  } else {
    const int32_t q = Nodes[p].Next.Get(c);
    if (Nodes[q].MaxLen == Nodes[p].MaxLen + 1) {
      Nodes[cur].Link = q;
    } else {
      const int32_t clone = newState(Nodes[q].Link, Nodes[p].MaxLen + 1);
      // Nodes may have moved when the clone was appended: index, do not hold references.
      Nodes[q].Next.ForEach([&](int32_t k, int32_t t) { Nodes[clone].Next.Set(k, t); });
      Nodes[q].Link = clone;
      Nodes[cur].Link = clone;
      while (p != 0 && Nodes[p].Next.Get(c) == q) {
        Nodes[p].Next.Set(c, clone);
        p = Nodes[p].Link;
      }
      if (p == 0 && Nodes[0].Next.Get(c) == q) Nodes[0].Next.Set(c, clone);
    }
  }
  ++n_;
  LastPos = cur;
  uniqueSubstring_ += Nodes[cur].MaxLen - Nodes[Nodes[cur].Link].MaxLen;
}

void SuffixAutomaton::AddString(std::string_view s) {
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    if (d.size == 0) break;
    Add(static_cast<int32_t>(d.rune));
    s.remove_prefix(d.size);
  }
}

double SuffixAutomaton::GetRepeatness() const {
  // n*(n+1)/2 leaves the 32-bit range once n passes 46,340.
  const int64_t n = n_;
  const int64_t total = n * (n + 1) / 2;
  return static_cast<double>(uniqueSubstring_) / static_cast<double>(total);
}

void SuffixAutomaton::Clear() {
  // Each state's destructor gives its hash map back to the pool.
  Nodes.clear();
  LastPos = 0;
  n_ = 0;
  uniqueSubstring_ = 0;
  newState(0, 0);
}

}  // namespace rer_over::pkg::suffix_automaton

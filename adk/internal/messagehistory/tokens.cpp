#include <map>

#include "adk/internal/messagehistory/messagehistory.h"
#include "adk/internal/messagehistory/round/round.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::internal::messagehistory {

namespace {

namespace logs = rer_over::pkg::logs;

std::string_view runePrefix(std::string_view text, const std::vector<size_t>& bounds, size_t n) {
  return text.substr(0, bounds[n]);
}
std::string_view runeSuffix(std::string_view text, const std::vector<size_t>& bounds, size_t n) {
  const size_t count = bounds.size() - 1;
  return text.substr(bounds[count - n]);
}

}  // namespace

int64_t CountMessageTokens(const llm::Tokenizer& tokenizer, const llm::Message& msg) {
  int64_t n = msg.Content ? tokenizer.StringTokenLength(msg.Content->Text()) : 0;
  for (const auto& c : msg.ToolCalls) {
    n += tokenizer.StringTokenLength(c.Function.Name);
    n += tokenizer.StringTokenLength(c.Function.Arguments);
  }
  return n;
}

// ---- budget cutter

std::vector<llm::Message> TokenBudgetCutter::Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                                    agents::Channel*) {
  int64_t total = 0;
  for (const auto& m : messages) total += CountMessageTokens(*tokenizer_, m);
  if (total <= maxTokens_) return messages;

  size_t prefix = 0;
  int64_t systemTokens = 0;
  while (prefix < messages.size() && messages[prefix].Role == llm::Role::System)
    systemTokens += CountMessageTokens(*tokenizer_, messages[prefix++]);
  auto rounds = round::Split(std::vector<llm::Message>(messages.begin() + static_cast<std::ptrdiff_t>(prefix), messages.end()));

  const int64_t budget = std::max<int64_t>(maxTokens_ - systemTokens, 0);
  int64_t kept = 0;
  size_t keep = 0;
  for (size_t i = rounds.size(); i-- > 0;) {
    int64_t n = 0;
    for (const auto& m : rounds[i].Messages) n += CountMessageTokens(*tokenizer_, m);
    if (kept + n > budget) break;
    kept += n;
    ++keep;
  }
  if (keep == 0 && !rounds.empty()) {
    keep = 1;
    kept = 0;
  }
  logs::WithContext(ctx)->Infof(
      "[token_budget_cutter] maxTokens=%d, systemTokens=%d, totalRounds=%d, keepCount=%d, keptTokens=%d, "
      "remainingTokens=%d",
      maxTokens_, systemTokens, rounds.size(), keep, kept, budget - kept);

  std::vector<llm::Message> out(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(prefix));
  for (size_t i = rounds.size() - keep; i < rounds.size(); ++i)
    for (auto& m : rounds[i].Messages) out.push_back(std::move(m));
  return out;
}

std::shared_ptr<TokenBudgetCutter> NewTokenBudgetCutter(int64_t maxTokens, std::string_view modelName) {
  return std::make_shared<TokenBudgetCutter>(maxTokens, llm::NewTokenizer(modelName));
}

// ---- tool-result truncator

ToolResponseTokenTruncator::ToolResponseTokenTruncator(int64_t maxTokens, llm::TokenizerPtr tokenizer,
                                                       std::set<std::string> middleTruncate)
    : maxTokens_(maxTokens < 1 ? DefaultToolResponseTokens : maxTokens),
      tokenizer_(std::move(tokenizer)),
      middleTruncate_(std::move(middleTruncate)) {}

std::vector<llm::Message> ToolResponseTokenTruncator::Reduce(const base::Context& ctx,
                                                             std::vector<llm::Message> messages,
                                                             agents::Channel*) {
  // The calls' names are read only for a result that is cut, which few lists have.
  std::map<std::string, std::string, std::less<>> names;
  bool named = false;
  const size_t count = messages.size();  // a result cut is replaced in its place
  for (size_t i = 0; i < count; ++i) {
    const llm::Message& m = messages[i];
    if (m.Role != llm::Role::Tool || !m.Content) continue;
    const std::string text = m.Content->Text();
    if (text.empty()) continue;
    const int64_t before = tokenizer_->StringTokenLength(text);
    if (before <= maxTokens_) continue;
    if (!named) {
      for (const auto& n : messages)
        for (const auto& c : n.ToolCalls) names[c.ID] = c.Function.Name;
      named = true;
    }
    std::string name;
    if (auto it = names.find(m.ToolCallID); it != names.end()) name = it->second;
    const bool keepTail = middleTruncate_.contains(name);
    std::string cut = TruncateByTokens(text, keepTail);
    logs::WithContext(ctx)->Infof("[tool_resp_truncator] truncated %s response: %d→%d tokens, truncateMiddle=%v", name,
                                  before, tokenizer_->StringTokenLength(cut), keepTail);
    llm::Message shortened;
    shortened.Role = llm::Role::Tool;
    shortened.Name = m.Name;
    shortened.ToolCallID = m.ToolCallID;
    shortened.Content = llm::MakeContent<llm::TextContent>(std::move(cut));
    messages[i] = std::move(shortened);
  }
  return messages;
}

std::string ToolResponseTokenTruncator::TruncateByTokens(std::string_view text, bool keepTail) const {
  if (keepTail) return truncateKeepHeadAndTail(text);
  const auto bounds = internal::RuneBounds(text);
  const int64_t target = std::max<int64_t>(maxTokens_ - tokenizer_->StringTokenLength(TruncatedMarker), 1);
  size_t n = internal::searchMaxRunes(*tokenizer_, text, bounds, target, false);
  n = std::min(n, bounds.size() - 1);
  std::string candidate = std::string(runePrefix(text, bounds, n)) + std::string(TruncatedMarker);
  while (tokenizer_->StringTokenLength(candidate) > maxTokens_ && n > 1) {
    --n;
    candidate = std::string(runePrefix(text, bounds, n)) + std::string(TruncatedMarker);
  }
  return candidate;
}

std::string ToolResponseTokenTruncator::truncateKeepHeadAndTail(std::string_view text) const {
  const auto bounds = internal::RuneBounds(text);
  const size_t count = bounds.size() - 1;
  const int64_t half =
      std::max<int64_t>(2, maxTokens_ - tokenizer_->StringTokenLength(TruncatedMiddleMarker)) / 2;
  const size_t h = internal::searchMaxRunes(*tokenizer_, text, bounds, half, false);
  const size_t t = internal::searchMaxRunes(*tokenizer_, text, bounds, half, true);
  if (count <= h + t + TruncatedMiddleMarker.size()) return std::string(text);
  std::string out(runePrefix(text, bounds, h));
  out += TruncatedMiddleMarker;
  out += runeSuffix(text, bounds, t);
  return out;
}

std::shared_ptr<ToolResponseTokenTruncator> NewToolResponseTokenTruncator(int64_t maxTokens, std::string_view modelName,
                                                                          const std::vector<std::string>& tools) {
  return std::make_shared<ToolResponseTokenTruncator>(maxTokens, llm::NewTokenizer(modelName),
                                                      std::set<std::string>(tools.begin(), tools.end()));
}

namespace internal {

std::vector<size_t> RuneBounds(std::string_view text) {
  std::vector<size_t> bounds;
  bounds.reserve(text.size() + 1);
  size_t i = 0;
  while (i < text.size()) {
    bounds.push_back(i);
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (len > 1) {
      if (i + len > text.size()) {
        len = 1;
      } else {
        for (size_t k = 1; k < len; ++k) {
          if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            len = 1;
            break;
          }
        }
      }
    }
    i += len;
  }
  bounds.push_back(text.size());
  return bounds;
}

size_t searchMaxRunes(const llm::Tokenizer& tok, std::string_view text, const std::vector<size_t>& bounds,
                      int64_t limit, bool fromEnd) {
  size_t lo = 0;
  size_t hi = bounds.size() - 1;
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    std::string_view part = fromEnd ? runeSuffix(text, bounds, mid) : runePrefix(text, bounds, mid);
    if (tok.StringTokenLength(part) > limit) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  return lo == 0 ? 1 : lo;
}

}  // namespace internal

}  // namespace adk::internal::messagehistory

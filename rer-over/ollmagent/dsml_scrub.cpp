#include "rer-over/ollmagent/dsml_scrub.h"

#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "rer-over/ollmagent/llm/metrics/metrics.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent {

namespace {

// The delimiter ｜ in the patterns is U+FF5C; | is the alternation.
const RE2& blockPattern() {
  static const RE2 re("(?s)<｜｜DSML｜tool_calls[^>]*>.*?</｜DSML｜tool_calls>");
  return re;
}
const RE2& fragmentPattern() {
  static const RE2 re("</?｜+DSML[^<>]*>|</?｜+DSML_request｜｜|</?｜+DSML[｜_a-z]{0,64}$");
  return re;
}
const RE2& closingPattern() {
  static const RE2 re("</｜DSML｜parameter>\\s*</｜DSML｜invoke>\\s*</｜DSML｜tool_calls>");
  return re;
}

constexpr size_t kLogCodePoints = 1024;
constexpr std::string_view kTruncated = "<truncated>";

// removeAll cuts every non-overlapping match out of text, appending the matches to removed.
// Returns false when nothing matched.
bool removeAll(const RE2& re, std::string& text, std::vector<std::string>& removed) {
  const re2::StringPiece input(text);
  std::string kept;
  size_t pos = 0;
  size_t copied = 0;
  bool found = false;
  re2::StringPiece m;
  while (pos <= input.size() && re.Match(input, pos, input.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - input.data());
    const size_t end = start + m.size();
    if (!found) kept.reserve(text.size());
    found = true;
    kept.append(text, copied, start - copied);
    removed.emplace_back(m.data(), m.size());
    copied = end;
    pos = m.empty() ? end + 1 : end;
  }
  if (!found) return false;
  kept.append(text, copied, std::string::npos);
  text = std::move(kept);
  return true;
}

// messageText is the text the scrubber looks at: a text content, or the text parts of a list.
std::string messageText(const llm::ContentPtr& c) {
  if (auto t = std::get_if<llm::TextContent>(c.get())) return t->Value;
  if (auto m = std::get_if<llm::MultimodalContent>(c.get())) {
    std::string out;
    for (const auto& p : m->Parts) {
      if (auto t = std::get_if<llm::TextContent>(p.get())) out += t->Value;
    }
    return out;
  }
  return {};
}

struct scrubbedContent {
  llm::ContentPtr Content;
  std::vector<std::string> Removed;
};

scrubbedContent scrubContent(const llm::ContentPtr& c) {
  if (auto t = std::get_if<llm::TextContent>(c.get())) {
    auto s = internal::scrubDSMLText(t->Value);
    if (s.Removed.empty()) return {c, {}};
    return {llm::MakeContent<llm::TextContent>(std::move(s.Text)), std::move(s.Removed)};
  }
  if (auto m = std::get_if<llm::MultimodalContent>(c.get())) {
    std::vector<llm::ContentPtr> parts;
    parts.reserve(m->Parts.size());
    std::vector<std::string> removed;
    for (const auto& p : m->Parts) {
      auto t = std::get_if<llm::TextContent>(p.get());
      if (!t) {
        parts.push_back(p);
        continue;
      }
      auto s = internal::scrubDSMLText(t->Value);
      if (s.Removed.empty()) {
        parts.push_back(p);
        continue;
      }
      parts.push_back(llm::MakeContent<llm::TextContent>(std::move(s.Text)));
      for (auto& r : s.Removed) removed.push_back(std::move(r));
    }
    if (removed.empty()) return {c, {}};
    return {llm::MakeContent<llm::MultimodalContent>(std::move(parts)), std::move(removed)};
  }
  return {c, {}};
}

class dsmlScrubMessageProcessor final : public llm::MessageProcessor {
 public:
  explicit dsmlScrubMessageProcessor(std::string model) : model_(std::move(model)) {}

  llm::ProcessedMessages PreProcess(const base::Context& ctx,
                                    std::vector<llm::Message> messages) const override {
    std::vector<std::string> removed;
    for (auto& m : messages) {
      if (m.Role != llm::Role::Assistant) continue;
      auto s = scrubContent(m.Content);
      if (s.Removed.empty()) continue;
      m.Content = std::move(s.Content);
      for (auto& r : s.Removed) removed.push_back(std::move(r));
    }
    if (!removed.empty()) {
      logger(ctx)->Warn("DSMLLeakScrubbed removed: " + internal::cutHead(base::Join(removed, " ")));
    }
    return {std::move(messages), {}};
  }

  llm::ProcessedMessages PostProcess(const base::Context& ctx,
                                     std::vector<llm::Message> messages) const override {
    if (messages.empty() || messages.back().Role != llm::Role::Assistant) return {std::move(messages), {}};
    llm::Message& last = messages.back();
    const std::string text = messageText(last.Content);
    if (last.ToolCalls.empty() && RE2::PartialMatch(text, closingPattern())) {
      llm::metrics::DSMLLeakDetectTotal().Collect({model_, "closing"});
      logger(ctx)->Warn("DSMLClosedLeakDetected: " + internal::cutTail(text));
      llm::Error e;
      e.Code = std::string(llm::CodeDSMLLeakClosed);
      e.Message = "closed DSML leak detected";
      e.InnerErr = base::New("closed DSML leak in generated content, tool call likely not executed");
      return {std::move(messages), llm::NewError(std::move(e))};
    }
    auto s = scrubContent(last.Content);
    if (s.Removed.empty()) return {std::move(messages), {}};
    logger(ctx)->Warn("DSMLGeneratedLeakScrubbed removed: " + internal::cutHead(base::Join(s.Removed, " ")));
    std::string kind = "opening";
    if (!base::Contains(text, "<｜｜DSML｜tool_calls") && base::Contains(text, "</｜DSML｜"))
      kind = "closing";
    llm::metrics::DSMLLeakDetectTotal().Collect({model_, kind});
    last.Content = std::move(s.Content);
    return {std::move(messages), {}};
  }

 private:
  pkg::logs::LoggerPtr logger(const base::Context& ctx) const {
    return pkg::logs::WithContext(ctx)->WithFields({"model", model_});
  }

  std::string model_;
};

}  // namespace

llm::MessageProcessorPtr NewDSMLScrubMessageProcessor(std::string model) {
  // Compiled when the first scrubber is made, not on its first answer (nor by a start that makes
  // none).
  (void)blockPattern();
  (void)fragmentPattern();
  (void)closingPattern();
  return std::make_shared<const dsmlScrubMessageProcessor>(std::move(model));
}

namespace internal {

ScrubbedText scrubDSMLText(std::string_view text) {
  ScrubbedText out;
  out.Text = std::string(text);
  if (!base::Contains(text, "DSML")) return out;
  const bool blocks = removeAll(blockPattern(), out.Text, out.Removed);
  const bool fragments = removeAll(fragmentPattern(), out.Text, out.Removed);
  if (!blocks && !fragments) out.Text = std::string(text);
  return out;
}

std::string cutHead(std::string_view text) {
  size_t pos = 0;
  for (size_t n = 0; n < kLogCodePoints && pos < text.size(); ++n)
    pos += base::utf8::DecodeRune(text.substr(pos)).size;
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + std::string(kTruncated);
}

std::string cutTail(std::string_view text) {
  size_t end = text.size();
  for (size_t n = 0; n < kLogCodePoints && end > 0; ++n)
    end -= base::utf8::DecodeLastRune(text.substr(0, end)).size;
  if (end == 0) return std::string(text);
  return std::string(kTruncated) + std::string(text.substr(end));
}

}  // namespace internal

}  // namespace rer_over::ollmagent

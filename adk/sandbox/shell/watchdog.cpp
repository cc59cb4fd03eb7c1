#include "adk/sandbox/shell/watchdog.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::sandbox::shell {

namespace {

const std::vector<std::unique_ptr<RE2>>& promptPatterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    for (const char* p : {R"((?im)\(y/n\))", R"((?im)\[y/n\])", R"((?im)\(yes/no\))", R"((?im)\[yes/no\])",
                          R"((?im)\b(?:Do you|Would you|Shall I|Are you sure|Ready to)\b.*\?\s*$)",
                          R"((?im)Press (?:any key|Enter))", R"((?im)Continue\?)", R"((?im)Overwrite\?)",
                          R"((?im)password\s*:\s*$)", R"((?im)passphrase\s*:\s*$)"}) {
      v->push_back(std::make_unique<RE2>(p));
    }
    return v;
  }();
  return *patterns;
}

}  // namespace

std::string interactivePrompt(std::string_view text) {
  auto lines = base::Split(text, "\n");
  if (lines.size() > 5) lines.erase(lines.begin(), lines.end() - 5);
  const std::string last = base::Join(lines, "\n");
  for (const auto& re : promptPatterns()) {
    re2::StringPiece m;
    if (re->Match(last, 0, last.size(), RE2::UNANCHORED, &m, 1)) {
      std::string_view found = base::TrimSpace(std::string_view(m.data(), m.size()));
      return found.empty() ? re->pattern() : std::string(found);
    }
  }
  return {};
}

Watchdog::Watchdog(WatchdogConfig cfg, const base::Clock& clock) : clock_(clock), config_(cfg) {
  if (config_.StallTimeout == base::Duration::zero()) config_.StallTimeout = DefaultStallTimeout;
  if (config_.MaxVolume == 0) config_.MaxVolume = DefaultMaxVolume;
  lastData_ = clock_.Now();
}

void Watchdog::SetPromptProbe(std::function<std::string()> probe) {
  std::lock_guard l(mu_);
  prompt_ = std::move(probe);
}

void Watchdog::RecordOutput(int64_t n) {
  std::lock_guard l(mu_);
  lastData_ = clock_.Now();
  volume_ += n;
}

std::pair<TerminationReason, base::Error> Watchdog::Check() {
  std::lock_guard l(mu_);
  if (triggered_) return {reason_, base::Errorf("watchdog already triggered: %s", reason_)};
  const base::Time now = clock_.Now();
  if (now - lastData_ > config_.StallTimeout) {
    std::string found = interactivePrompt(prompt_ ? prompt_() : std::string());
    if (!found.empty()) {
      triggered_ = true;
      reason_ = std::string(ReasonStallTimeout);
      return {reason_, base::Errorf("命令阻塞在交互提示（%q），已终止", found)};
    }
    lastData_ = now;
  }
  if (volume_ <= config_.MaxVolume) return {std::string(ReasonNormal), {}};
  triggered_ = true;
  reason_ = std::string(ReasonVolumeExceeded);
  return {reason_, base::Errorf("volume exceeded: %d bytes > %d bytes", volume_, config_.MaxVolume)};
}

}  // namespace adk::sandbox::shell

#include "adk/extagent/compaction/compaction.h"

#include "base/fmt.h"

namespace adk::extagent::compaction {

const base::Error ErrAbortedByExtension = base::New("aborted by extension");
const base::Error ErrInvalidExtensionResult = base::New("invalid extension result");
const base::Error ErrEmptySummary = base::New("compaction: summary generation returned empty text");

namespace {

constexpr int64_t defaultKeepRecentTokens = 20000;
constexpr int64_t summarySafetyTokens = 1024;
constexpr int64_t summaryMaxTokensCap = 16384;

// Providers word a refused prompt differently; these texts of the model error's message say the
// prompt was too long.
constexpr std::string_view promptTooLongTexts[] = {
    "longer than the model's context length",
    "Range of input length should be",
    "Input exceeds the context limit",
};

// triggerTokens is where a "threshold" compaction starts for a window: the steps of the large
// windows, and 70 % of a window of at most 300000 tokens, so that a small window compacts before
// it overflows (not monotone: 300000 gives 210000, 300001 gives 150000).
int64_t triggerTokens(int64_t window) {
  if (window >= 500000) return 350000;
  if (window >= 350000) return 250000;
  if (window > 300000) return 150000;
  return window * 7 / 10;
}

}  // namespace

base::Result<Settings> ResolveSettings(const llm::ChatModelPtr& model, const std::optional<Config>& cfg) {
  const int64_t window = model ? model->MaxContextTokens() : 0;
  if (window <= 0) {
    return std::unexpected(base::Errorf("compaction: model MaxContextTokens must be positive, got %d", window));
  }
  int64_t keep = cfg ? cfg->KeepRecentTokens : 0;
  if (keep == 0) keep = defaultKeepRecentTokens;
  if (keep < 0) return std::unexpected(base::Errorf("compaction: KeepRecentTokens must be positive, got %d", keep));
  const int64_t trigger = triggerTokens(window);
  if (keep >= trigger) {
    return std::unexpected(
        base::Errorf("compaction: KeepRecentTokens(%d) must be smaller than TriggerTokens(%d)", keep, trigger));
  }
  const int64_t maxNew = model->MaxNewTokens();
  const int64_t summaryMax = maxNew >= 1 && maxNew < summaryMaxTokensCap ? maxNew : summaryMaxTokensCap;
  return Settings{window, trigger, summaryMax, summarySafetyTokens, keep};
}

base::Result<std::optional<Runtime>> Build(const BuildOptions& opts) {
  if (!opts.Config) return std::optional<Runtime>();
  auto settings = ResolveSettings(opts.Model, opts.Config);
  if (!settings) return std::unexpected(settings.error());
  auto pipeline = std::make_shared<Pipeline>(Pipeline::Options{
      .Settings = *settings,
      .Tokenizer = llm::NewTokenizer(opts.Model->Name()),
      .Dispatcher = opts.Dispatcher,
      .Identifier = opts.Identifier,
      .ParentID = opts.ParentID,
      .SummaryTransform = opts.SummaryTransform,
      .SummaryHook = opts.SummaryHook,
      .Clock = opts.Clock,
  });
  agents::RetrierPtr inner = opts.Retrier;
  if (!inner) inner = agents::NewBackoffRetrier({}, {.Clock = opts.Clock});
  auto overflow = std::make_shared<OverflowRetrier>(pipeline, inner);
  auto interceptor = std::make_shared<CompactionInterceptor>(pipeline, overflow);
  return std::optional<Runtime>(Runtime{overflow, interceptor, pipeline});
}

namespace internal {

bool isPromptTokenExceed(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, llm::ErrPromptTokenExceedLimit)) return true;
  const llm::Error* modelErr = base::As<llm::Error>(err);
  if (!modelErr) return false;
  if (modelErr->InnerErr && base::Is(modelErr->InnerErr, llm::ErrPromptTokenExceedLimit)) return true;
  for (std::string_view text : promptTooLongTexts) {
    if (modelErr->Message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace internal

}  // namespace adk::extagent::compaction

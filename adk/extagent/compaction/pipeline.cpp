// Compact: one compaction from the size check to the list the agent goes on with, with the
// "c_compact" component and the extension hooks.
#include <cmath>
#include <map>

#include "adk/extagent/compaction/compaction.h"
#include "base/fmt.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::compaction {

namespace {

namespace plogs = rer_over::pkg::logs;
namespace v3 = rer_over::ollmagent::agui::v3;

constexpr std::string_view compactBrief = "正在回顾对话内容";
// The user sees one sentence whatever went wrong; the cause goes to the log and the hooks.
constexpr std::string_view compactFailedText = "回顾记录时遇到了问题，已切换回完整对话记录继续";

int64_t sumTokens(const llm::Tokenizer& tok, const std::vector<llm::Message>& list) {
  int64_t n = 0;
  for (const auto& m : list) n += internal::countMessageTokens(tok, m);
  return n;
}

// pathList is a JSON list of paths; an empty one is null.
std::string pathList(const std::vector<std::string>& paths) {
  if (paths.empty()) return "null";
  return base::record::Marshal(paths).value_or("null");
}

}  // namespace

Pipeline::Pipeline(Options opts)
    : settings_(opts.Settings),
      tokenizer_(opts.Tokenizer ? opts.Tokenizer : llm::NewTokenizer("")),
      dispatcher_(opts.Dispatcher),
      identifier_(std::move(opts.Identifier)),
      parentID_(std::move(opts.ParentID)),
      summaryHook_(std::move(opts.SummaryHook)),
      summaryTransform_(std::move(opts.SummaryTransform)),
      clock_(opts.Clock) {}

base::Result<Outcome> Pipeline::Compact(const base::Context& ctx, const Request& req) {
  auto log = plogs::WithContext(ctx);
  const int64_t tokens = countTokens(req);

  // The trimmed list, when the request's own does not fit the window.
  std::optional<Request> trimmed;
  if (settings_.ContextWindowTokens > 0 && tokens > settings_.ContextWindowTokens) {
    auto cut = trimToBudget(settings_.ContextWindowTokens - 1, req);
    if (!cut) {
      log->WithError(cut.error())->Warn("compaction: oversized context cannot be trimmed safely");
      return std::unexpected(cut.error());
    }
    log->Warnf("compaction: trim oversized context tokens=%d window=%d msgs=%d->%d", tokens,
               settings_.ContextWindowTokens, req.Messages.size(), cut->size());
    trimmed.emplace();
    trimmed->Messages = std::move(*cut);
    trimmed->Channel = req.Channel;
    trimmed->Reason = req.Reason;
    trimmed->CustomInstructions = req.CustomInstructions;
    trimmed->Tools = req.Tools;
    trimmed->Model = req.Model;
    trimmed->ModelParameters = req.ModelParameters;
    trimmed->Agent = req.Agent;
  }
  const Request& cur = trimmed ? *trimmed : req;
  const auto& current = cur.Messages;

  // Only the check before a model call waits for the trigger; the count is the one before a trim.
  if (req.Reason == ReasonThreshold && tokens <= settings_.TriggerTokens) {
    log->Debugf("compaction: Compact no-op under_threshold tokens=%d<=%d msgs=%d", tokens, settings_.TriggerTokens,
                current.size());
    return Outcome{false, current, std::nullopt};
  }
  log->Infof("compaction: Compact enter reason=%s msgs=%d tokens_before=%d trigger=%d keep_recent=%d", req.Reason,
             current.size(), tokens, settings_.TriggerTokens, settings_.KeepRecentTokens);
  Preparation prep = prepare(tokens, cur);
  log->Infof(
      "compaction: Compact prepare first_kept=%d hash=%q summarize_msgs=%d turn_prefix_msgs=%d split=%v "
      "prev_summary=%v",
      prep.FirstKeptIndex, prep.FirstKeptHashID, prep.MessagesToSummarize.size(), prep.TurnPrefixMessages.size(),
      prep.IsSplitTurn, !prep.PreviousSummary.empty());
  if (prep.MessagesToSummarize.empty() && prep.TurnPrefixMessages.empty()) {
    log->Infof("compaction: Compact no-op nothing_to_summarize reason=%s", req.Reason);
    return Outcome{false, current, std::nullopt};
  }

  std::optional<v3::Component> comp;
  if (req.Channel) {
    std::string id = identifier_ ? identifier_->ID() : base::Sprintf("compact_%d", ++compSeq_);
    comp.emplace(std::move(id), parentID_, "c_compact");
    em::CompressingStartPayload start{"", std::string(compactBrief), tokens, settings_.TriggerTokens};
    req.Channel->Send(comp->Start(v3::RawJSON{em::MarshalCompressingStart(start).value_or("")}));
  }

  auto done = compactOnce(ctx, prep, cur, current);
  if (done) {
    if (comp && done->Entry) {
      auto body = em::MarshalCompressingEnd(*done->Entry);
      if (!body) log->WithError(body.error())->Warn("compaction: encode compact end payload");
      req.Channel->Send(comp->End(v3::RawJSON{body.value_or("")}));
    }
    if (dispatcher_ && done->Entry) {
      if (base::Error err = dispatcher_->EmitCompact(ctx, *done->Entry, req.Reason)) {
        log->WithError(err)->Warn("compaction: session_compact dispatch failed (fail-soft)");
      }
    }
    const Entry& e = *done->Entry;
    const double ratio = e.OriginalTokens > 0 ? double(e.CompactedTokens) / double(e.OriginalTokens) * 100 : 0;
    log->Infof(
        "compaction: Compact ok reason=%s msgs=%d->%d tokens=%d->%d ratio=%.1f%% from_extension=%v "
        "summary_chars=%d",
        req.Reason, current.size(), done->Messages.size(), e.OriginalTokens, e.CompactedTokens, ratio,
        e.FromExtension, e.Summary.size());
    return Outcome{false, std::move(done->Messages), std::move(done->Entry)};
  }

  const base::Error failure = done.error();
  if (comp) {
    em::CompressingEndPayload fail;
    fail.Err = std::string(compactFailedText);
    fail.OriginalTokens = tokens;
    req.Channel->Send(comp->End(v3::RawJSON{em::MarshalCompressingEnd(fail).value_or("")}));
  }
  const bool aborted = base::Is(failure, ErrAbortedByExtension);
  const bool fromExtension = base::Is(failure, ErrInvalidExtensionResult);
  log->WithError(failure)->Warnf("compaction: Compact failed reason=%s aborted=%v from_extension=%v", req.Reason,
                                 aborted, fromExtension);
  if (dispatcher_) {
    if (base::Error err = dispatcher_->EmitCompactFailed(ctx, req.Reason, failure.Text(), aborted, fromExtension)) {
      log->WithError(err)->Warn("compaction: session_compact_failed dispatch failed");
    }
  }
  if (base::Is(failure, ErrEmptySummary) && !aborted && !fromExtension && !ctx.Err()) {
    if (auto cut = trimToBudget(settings_.TriggerTokens, cur)) {
      const bool shorter = cut->size() < current.size();
      return Outcome{shorter, std::move(*cut), std::nullopt};
    }
  }
  if (req.Reason == ReasonOverflow) return std::unexpected(failure);
  return Outcome{false, current, std::nullopt};
}

base::Result<Pipeline::outcome> Pipeline::compactOnce(const base::Context& ctx, const Preparation& prep,
                                                      const Request& req,
                                                      const std::vector<llm::Message>& current) {
  auto log = plogs::WithContext(ctx);
  std::shared_ptr<const Result> res;
  if (dispatcher_) {
    auto before = dispatcher_->DispatchBeforeCompact(ctx, prep, req.Reason, req.CustomInstructions, req.Agent);
    if (before.Err) {
      log->WithError(before.Err)->Warn("compaction: session_before_compact failed");
      return std::unexpected(before.Err);
    }
    if (before.Cancel) {
      log->Info("compaction: Compact aborted by extension (session_before_compact)");
      return std::unexpected(ErrAbortedByExtension);
    }
    res = before.Compaction;
  }
  if (res && !res->Messages.empty()) {
    log->Info("compaction: using extension-provided messages");
    return adoptSplicedMessages(ctx, prep, *res);
  }

  std::string summary;
  std::shared_ptr<const llm::Usage> usage;
  std::string hash = prep.FirstKeptHashID;
  int64_t tokensBefore = prep.TokensBefore;
  std::map<std::string, std::string> details;
  if (res) {
    log->Info("compaction: using extension-provided summary");
    if (base::TrimSpace(res->Summary).empty()) {
      return std::unexpected(base::Errorf("%w: %v", ErrInvalidExtensionResult,
                                          base::New("compaction: extension Result.Summary must be non-empty")));
    }
    if (!res->FirstKeptHashID.empty()) {
      bool found = false;
      for (const auto& m : prep.Messages) {
        if (m.Role != llm::Role::System && m.Role != llm::Role::Tool && MessageHash(m) == res->FirstKeptHashID) {
          found = true;
          break;
        }
      }
      if (!found) {
        return std::unexpected(base::Errorf(
            "%w: %v", ErrInvalidExtensionResult,
            base::New("compaction: extension FirstKeptHashID does not point to a valid user/assistant message")));
      }
      hash = res->FirstKeptHashID;
    }
    if (res->TokensBefore != 0) tokensBefore = res->TokensBefore;
    summary = res->Summary;
    usage = res->Usage;
    details = res->Details;
  } else {
    log->Info("compaction: defaultSummarize start");
    Summary got = defaultSummarize(ctx, prep, req);
    if (got.Err) return std::unexpected(got.Err);
    summary = std::move(got.Text);
    if (got.Usage) usage = std::make_shared<const llm::Usage>(*got.Usage);
    auto [readOnly, modified] = collectFileOperations(prep);
    if (std::string sections = internal::formatFileOperations(readOnly, modified); !sections.empty()) {
      summary += "\n\n" + sections;
    }
    if (!readOnly.empty() || !modified.empty()) {
      details["readFiles"] = pathList(readOnly);
      details["modifiedFiles"] = pathList(modified);
    }
    log->Infof("compaction: defaultSummarize done summary_chars=%d read_files=%d modified_files=%d", summary.size(),
               readOnly.size(), modified.size());
  }

  llm::Message message = internal::summaryMessage(summary);
  if (summaryTransform_) {
    auto t = summaryTransform_(ctx, message);
    if (!t) return std::unexpected(base::Errorf("transform compact summary: %w", t.error()));
    message = std::move(*t);
  }
  outcome out;
  out.Messages = buildCompactedMessages(current, prep, hash, std::move(message));
  Entry e;
  e.OriginalTokens = tokensBefore;
  e.CompactedTokens = sumTokens(*tokenizer_, out.Messages);
  e.Summary = std::move(summary);
  e.KeepRecent = true;
  e.FirstKeptHashID = hash;
  e.FromExtension = res != nullptr;
  e.Details = std::move(details);
  e.Usage = std::move(usage);
  out.Entry = std::move(e);
  return out;
}

base::Result<Pipeline::outcome> Pipeline::adoptSplicedMessages(const base::Context& ctx, const Preparation& prep,
                                                               const Result& res) const {
  if (base::TrimSpace(res.Summary).empty()) {
    return std::unexpected(base::Errorf("%w: %v", ErrInvalidExtensionResult,
                                        base::New("compaction: extension Result.Summary must be non-empty")));
  }
  outcome out;
  out.Messages = res.Messages;
  if (summaryTransform_) {
    for (auto& m : out.Messages) {
      if (!internal::isSummaryMessage(m)) continue;
      auto t = summaryTransform_(ctx, m);
      if (!t) return std::unexpected(base::Errorf("transform compact summary: %w", t.error()));
      m = std::move(*t);
    }
  }
  Entry e;
  e.OriginalTokens = res.TokensBefore != 0 ? res.TokensBefore : prep.TokensBefore;
  e.CompactedTokens = sumTokens(*tokenizer_, out.Messages);
  e.Summary = res.Summary;
  e.FromExtension = true;
  e.Details = res.Details;
  e.Usage = res.Usage;
  e.EnvironmentContext = res.EnvironmentContext;
  out.Entry = std::move(e);
  return out;
}

}  // namespace adk::extagent::compaction

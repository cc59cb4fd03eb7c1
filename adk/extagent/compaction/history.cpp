// The list-and-count steps under the pipeline: message hashes, the file lists of a summary, token
// accounting, the cut point, earlier summaries, the compacted list and the two trims. None of them
// calls the model.
#include <algorithm>
#include <set>

#include "adk/extagent/compaction/compaction.h"
#include "base/fmt.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace adk::extagent::compaction {

namespace {

constexpr std::string_view summaryOpening =
    "The conversation history before this point was compacted into the following summary:";
// The openings of the summaries other compactors write; an earlier summary of any of them is
// carried into the next one instead of being summarised again.
constexpr std::string_view summaryOpenings[] = {
    summaryOpening,
    "以下内容是对先前对话历史的整理",
    "以下内容是本 IM 频道历史对话的压缩摘要",
};

bool keepable(const llm::Message& m) { return m.Role == llm::Role::User || m.Role == llm::Role::Assistant; }

int64_t leadingSystem(const std::vector<llm::Message>& list) {
  int64_t n = 0;
  while (n < static_cast<int64_t>(list.size()) && list[n].Role == llm::Role::System) ++n;
  return n;
}

// fileToolArgs is what the file tool's arguments say about the file touched.
struct fileToolArgs {
  std::string Action;
  std::string Path;
  static constexpr std::string_view kRecordName = "fileToolArgs";
  static constexpr std::string_view kRecordPackage = "compaction";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("action", s.Action);
    v("path", s.Path);
  }
};

struct fileOps {
  std::set<std::string> read, written, edited;
};

void extractFileOpsFromMessage(const llm::Message& m, fileOps& ops) {
  if (m.Role != llm::Role::Assistant) return;
  for (const auto& call : m.ToolCalls) {
    if (call.Function.Name != "file") continue;
    auto args = base::record::Decode<fileToolArgs>(call.Function.Arguments);
    if (!args || args->Path.empty()) continue;
    if (args->Action == "read") {
      ops.read.insert(args->Path);
    } else if (args->Action == "edit") {
      ops.edited.insert(args->Path);
    } else if (args->Action == "write" || args->Action == "append") {
      ops.written.insert(args->Path);
    }
  }
}

constexpr std::string_view readFilesOpen = "<read-files>", readFilesClose = "</read-files>";
constexpr std::string_view modifiedFilesOpen = "<modified-files>", modifiedFilesClose = "</modified-files>";

}  // namespace

// ---- hashing

std::string MessageHash(const llm::Message& m) {
  std::string in = base::Sprintf("role=%d\ntext=%s\nreasoning=%s\ntool_call_id=%s\n", static_cast<int>(m.Role),
                                 m.Text(), m.ReasoningContent, m.ToolCallID);
  for (const auto& c : m.ToolCalls) {
    in += base::Sprintf("tool_call=%s|%s|%s\n", c.ID, c.Function.Name, c.Function.Arguments);
  }
  return rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA256(in));
}

int64_t LocateFirstKeptByHash(const std::vector<llm::Message>& list, int64_t start, std::string_view hash) {
  if (hash.empty() || start < 0 || start >= static_cast<int64_t>(list.size())) return -1;
  for (int64_t i = static_cast<int64_t>(list.size()) - 1; i >= start; --i) {
    if (MessageHash(list[i]) == hash) return i;
  }
  return -1;
}

// ---- file operations

std::pair<std::vector<std::string>, std::vector<std::string>> Pipeline::collectFileOperations(
    const Preparation& prep) const {
  fileOps ops;
  for (auto& p : internal::parseFileSection(prep.PreviousSummary, readFilesOpen, readFilesClose)) {
    ops.read.insert(std::move(p));
  }
  for (auto& p : internal::parseFileSection(prep.PreviousSummary, modifiedFilesOpen, modifiedFilesClose)) {
    ops.written.insert(std::move(p));
  }
  for (const auto& m : prep.MessagesToSummarize) extractFileOpsFromMessage(m, ops);
  for (const auto& m : prep.TurnPrefixMessages) extractFileOpsFromMessage(m, ops);
  std::set<std::string> modified = ops.written;
  modified.insert(ops.edited.begin(), ops.edited.end());
  std::vector<std::string> readOnly;
  for (const auto& p : ops.read) {
    if (!modified.contains(p)) readOnly.push_back(p);
  }
  return {readOnly, std::vector<std::string>(modified.begin(), modified.end())};
}

namespace internal {

std::vector<std::string> parseFileSection(std::string_view text, std::string_view open, std::string_view close) {
  const size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  const size_t from = a + open.size();
  const size_t b = text.find(close, from);
  if (b == std::string_view::npos) return {};
  std::vector<std::string> out;
  for (const auto& line : base::Split(text.substr(from, b - from), "\n")) {
    std::string_view t = base::TrimSpace(line);
    if (!t.empty()) out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string formatFileOperations(const std::vector<std::string>& readOnly, const std::vector<std::string>& modified) {
  std::string out;
  auto section = [&out](std::string_view open, const std::vector<std::string>& paths, std::string_view close) {
    out += open;
    out += "\n";
    for (const auto& p : paths) out += p + "\n";
    out += close;
  };
  if (!readOnly.empty()) section(readFilesOpen, readOnly, readFilesClose);
  if (!readOnly.empty() && !modified.empty()) out += "\n\n";
  if (!modified.empty()) section(modifiedFilesOpen, modified, modifiedFilesClose);
  return out;
}

// ---- token accounting

int64_t countMessageTokens(const llm::Tokenizer& tok, const llm::Message& m) {
  int64_t n = 0;
  if (m.Content) n += tok.StringTokenLength(m.Content->Text());
  if (!m.ReasoningContent.empty()) n += tok.StringTokenLength(m.ReasoningContent);
  for (const auto& c : m.ToolCalls) {
    n += tok.StringTokenLength(c.Function.Name) + tok.StringTokenLength(c.Function.Arguments);
  }
  return n;
}

int64_t estimateToolSchemas(const llm::Tokenizer& tok, const std::vector<llm::FunctionTool>& tools) {
  if (tools.empty()) return 0;
  std::string out = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i) out += ",";
    if (base::Error err = tools[i].AppendJSON(out)) return 0;
  }
  out += "]";
  return tok.StringTokenLength(out);
}

int64_t findCutPoint(const std::vector<llm::Message>& list, int64_t first, const llm::Tokenizer& tok,
                     int64_t budget) {
  const int64_t n = static_cast<int64_t>(list.size());
  if (first >= n) return first;
  auto nextKeepable = [&](int64_t from) -> int64_t {
    for (int64_t i = from; i < n; ++i) {
      if (keepable(list[i])) return i;
    }
    return -1;
  };
  const int64_t c0 = nextKeepable(first);
  if (c0 < 0) return first;
  int64_t sum = 0;
  for (int64_t i = n - 1; i >= first; --i) {
    const int64_t t = countMessageTokens(tok, list[i]);
    if (t == 0) continue;
    sum += t;
    if (sum >= budget) {
      const int64_t at = nextKeepable(i);
      return at >= 0 ? at : c0;
    }
  }
  return c0;
}

// ---- earlier summaries

bool isSummaryMessage(const llm::Message& m) {
  if (m.Role != llm::Role::User) return false;
  const std::string content = m.Text();
  std::string_view t = base::TrimSpace(content);
  for (;;) {
    for (std::string_view opening : summaryOpenings) {
      if (t.starts_with(opening)) return true;
    }
    std::string_view close;
    if (t.starts_with("<system_reminder>")) {
      close = "</system_reminder>";
    } else if (t.starts_with("<attached_files>")) {
      close = "</attached_files>";
    } else {
      return false;
    }
    const size_t at = t.find(close);
    if (at == std::string_view::npos) return false;
    t = base::TrimSpace(t.substr(at + close.size()));
  }
}

std::string extractSummaryText(std::string_view text) {
  const size_t a = text.find("<summary>");
  const size_t b = text.find("</summary>");
  if (a != std::string_view::npos && b != std::string_view::npos && a + 9 < b) {
    return std::string(base::TrimSpace(text.substr(a + 9, b - a - 9)));
  }
  return std::string(base::TrimSpace(text));
}

llm::Message summaryMessage(std::string_view summary) {
  std::string text;
  text.reserve(summary.size() + 128);
  text += summaryOpening;
  text += "\n\n<summary>\n";
  text += summary;
  text += "\n</summary>";
  return llm::UserMessage(std::move(text));
}

}  // namespace internal

int64_t Pipeline::countTokens(const Request& req) const {
  const auto& list = req.Messages;
  for (int64_t j = static_cast<int64_t>(list.size()) - 1; j >= 0; --j) {
    if (list[j].Role != llm::Role::Assistant || list[j].Usage->PromptTokens <= 0) continue;
    // The provider's count covers everything up to that answer, tool schemas included.
    int64_t n = list[j].Usage->PromptTokens;
    for (size_t i = static_cast<size_t>(j); i < list.size(); ++i) n += internal::countMessageTokens(*tokenizer_, list[i]);
    return n;
  }
  int64_t n = internal::estimateToolSchemas(*tokenizer_, req.Tools);
  for (const auto& m : list) n += internal::countMessageTokens(*tokenizer_, m);
  return n;
}

// ---- the cut

Preparation Pipeline::prepare(int64_t tokensBefore, const Request& req) const {
  const auto& list = req.Messages;
  const int64_t n = static_cast<int64_t>(list.size());
  // The body is list[sysEnd...]; the indexes of the preparation count in it.
  const int64_t sysEnd = leadingSystem(list);
  Preparation prep;
  int64_t boundaryStart = 0;
  if (sysEnd < n && internal::isSummaryMessage(list[sysEnd])) {
    prep.PreviousSummary = internal::extractSummaryText(list[sysEnd].Text());
    boundaryStart = 1;
  }
  const int64_t cut =
      internal::findCutPoint(list, sysEnd + boundaryStart, *tokenizer_, settings_.KeepRecentTokens) - sysEnd;
  prep.FirstKeptIndex = cut;
  if (sysEnd + cut < n) prep.FirstKeptHashID = MessageHash(list[sysEnd + cut]);
  prep.TokensBefore = tokensBefore;
  prep.Config = settings_.Public();
  prep.Boundary = {sysEnd, boundaryStart};
  auto body = [&](int64_t i) { return list.begin() + sysEnd + i; };
  if (boundaryStart < cut) {
    int64_t u = -1;
    for (int64_t i = cut - 1; i >= boundaryStart; --i) {
      if (body(i)->Role == llm::Role::User) {
        u = i;
        break;
      }
    }
    const bool cutOnAssistant = sysEnd + cut < n && body(cut)->Role == llm::Role::Assistant;
    if (u >= 0 && cutOnAssistant) {
      prep.IsSplitTurn = true;
      prep.MessagesToSummarize.assign(body(boundaryStart), body(u));
      prep.TurnPrefixMessages.assign(body(u), body(cut));
    } else {
      prep.MessagesToSummarize.assign(body(boundaryStart), body(cut));
    }
  }
  prep.Messages = list;
  return prep;
}

std::vector<llm::Message> Pipeline::buildCompactedMessages(const std::vector<llm::Message>& list,
                                                           const Preparation& prep, const std::string& hash,
                                                           llm::Message summary) const {
  const int64_t n = static_cast<int64_t>(list.size());
  const int64_t sysEnd = leadingSystem(list);
  int64_t k = sysEnd + prep.FirstKeptIndex;
  // The cut itself is trusted when its message still has the hash: a search would answer the
  // latest of two equal messages (a repeated "继续") and drop what lies between them.
  const bool cutHasHash = k >= 0 && k < n && !hash.empty() && MessageHash(list[k]) == hash;
  if (!hash.empty() && !cutHasHash) {
    if (int64_t at = LocateFirstKeptByHash(list, sysEnd, hash); at >= 0) k = at;
  }
  if (k < sysEnd || k > n) k = sysEnd;
  std::vector<llm::Message> out;
  out.reserve(static_cast<size_t>(sysEnd + 1 + (n - k)));
  out.insert(out.end(), list.begin(), list.begin() + sysEnd);
  out.push_back(std::move(summary));
  out.insert(out.end(), list.begin() + k, list.end());
  return out;
}

// ---- trimming without a summary

base::Result<std::vector<llm::Message>> Pipeline::trimToBudget(int64_t budget, const Request& req) const {
  const auto& list = req.Messages;
  const int64_t n = static_cast<int64_t>(list.size());
  const int64_t sysEnd = leadingSystem(list);
  int64_t total = internal::estimateToolSchemas(*tokenizer_, req.Tools);
  for (const auto& m : list) total += internal::countMessageTokens(*tokenizer_, m);
  int64_t lastUser = n - 1;
  for (int64_t i = n - 1; i >= sysEnd; --i) {
    if (list[i].Role == llm::Role::User) {
      lastUser = i;
      break;
    }
  }
  for (int64_t start = sysEnd; start <= lastUser; ++start) {
    if (budget >= total && keepable(list[start])) {
      std::vector<llm::Message> out(list.begin(), list.begin() + sysEnd);
      out.insert(out.end(), list.begin() + start, list.end());
      return out;
    }
    total -= internal::countMessageTokens(*tokenizer_, list[start]);
  }
  return std::unexpected(base::Errorf("%w: system, tools and latest user turn cannot fit context budget %d",
                                      llm::ErrPromptTokenExceedLimit, budget));
}

std::optional<std::vector<llm::Message>> Pipeline::Shrink(const std::vector<llm::Message>& list,
                                                          int64_t budget) const {
  const int64_t i = leadingSystem(list);
  if (i >= static_cast<int64_t>(list.size())) return std::nullopt;
  const int64_t cut = internal::findCutPoint(list, i, *tokenizer_, budget);
  if (cut <= i) return std::nullopt;
  std::vector<llm::Message> out(list.begin(), list.begin() + i);
  out.insert(out.end(), list.begin() + cut, list.end());
  if (out.size() >= list.size()) return std::nullopt;
  return out;
}

}  // namespace adk::extagent::compaction

#include <re2/re2.h>

#include "adk/extagent/prompt/mode_texts.h"
#include "adk/internal/messagehistory/messagehistory.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::internal::messagehistory {

namespace {

namespace logs = rer_over::pkg::logs;

std::vector<MessageReducerPtr> presentReducers(std::vector<MessageReducerPtr> in) {
  std::vector<MessageReducerPtr> out;
  for (auto& r : in)
    if (r) out.push_back(std::move(r));
  return out;
}

std::vector<llm::Message> runChain(const std::vector<MessageReducerPtr>& reducers, const base::Context& ctx,
                                   std::vector<llm::Message> messages, agents::Channel* ch) {
  for (const auto& r : reducers) messages = r->Reduce(ctx, std::move(messages), ch);
  return messages;
}

// The block with its body captured (shortest match, "." across lines), and the block with the
// white space after it. Compiled once; RE2 objects are safe to share between threads.
const re2::RE2& reminderBlock() {
  static const re2::RE2 re("(?s)<system_reminder>(.*?)</system_reminder>");
  return re;
}
const re2::RE2& reminderBlockAndSpace() {
  static const re2::RE2 re("(?s)<system_reminder>.*?</system_reminder>\\s*");
  return re;
}

// mergedBody: the blocks' bodies (trimmed, the empty ones dropped) with the reminder added unless
// they already hold it; nullopt when text has no block.
std::optional<std::string> mergedBody(std::string_view text, std::string_view reminder) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece body;
  std::vector<std::string> parts;
  bool found = false;
  while (re2::RE2::FindAndConsume(&in, reminderBlock(), &body)) {
    found = true;
    auto t = base::TrimSpace(std::string_view(body.data(), body.size()));
    if (!t.empty()) parts.emplace_back(t);
  }
  if (!found) return std::nullopt;
  if (!base::Contains(base::Join(parts, "\n\n"), reminder)) parts.emplace_back(reminder);
  return base::Join(parts, "\n\n");
}

std::string withoutBlocks(std::string_view text) {
  std::string rest(text);
  re2::RE2::GlobalReplace(&rest, reminderBlockAndSpace(), "");
  return rest;
}

}  // namespace

// ---- chains

HistoryReducer::HistoryReducer(std::vector<MessageReducerPtr> reducers) : reducers_(presentReducers(std::move(reducers))) {}

std::vector<llm::Message> HistoryReducer::Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                                 agents::Channel* ch) {
  // With nothing to run the system message is not taken out and put back (each moves the list).
  if (reducers_.empty()) return messages;
  const bool hold = !messages.empty() && messages.front().Role == llm::Role::System;
  if (!hold) return runChain(reducers_, ctx, std::move(messages), ch);
  llm::Message system = std::move(messages.front());
  messages.erase(messages.begin());
  std::vector<llm::Message> rest = runChain(reducers_, ctx, std::move(messages), ch);
  rest.insert(rest.begin(), std::move(system));
  return rest;
}

std::shared_ptr<HistoryReducer> NewHistoryReducer(std::vector<MessageReducerPtr> reducers) {
  return std::make_shared<HistoryReducer>(std::move(reducers));
}

OnceReducer::OnceReducer(std::vector<MessageReducerPtr> reducers) : reducers_(presentReducers(std::move(reducers))) {}

bool OnceReducer::ShouldApply(const std::vector<llm::Message>& messages) {
  // Once the conversation moved on nothing applies again: no list is looked at any more.
  if (committed_) return false;
  if (!executed_) {
    executed_ = true;
    lastInput_ = internal::conversationShape(messages);
    return true;
  }
  // A list of another length is another conversation, whatever its roles.
  if (messages.size() != lastInput_.Count || internal::conversationShape(messages) != lastInput_) {
    committed_ = true;
    return false;
  }
  return true;
}

std::vector<llm::Message> OnceReducer::Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                              agents::Channel* ch) {
  if (reducers_.empty() || !ShouldApply(messages)) return messages;
  return runChain(reducers_, ctx, std::move(messages), ch);
}

std::shared_ptr<OnceReducer> NewOnceReducer(std::vector<MessageReducerPtr> reducers) {
  return std::make_shared<OnceReducer>(std::move(reducers));
}

PerchOffloader::PerchOffloader(std::vector<MessageReducerPtr> reducers) : reducers_(presentReducers(std::move(reducers))) {}

std::vector<llm::Message> PerchOffloader::Offload(const base::Context& ctx, std::vector<llm::Message> messages) {
  if (messages.empty()) return messages;
  auto log = logs::WithContext(ctx);
  log->Debugf("quilloperch before offloading: messages=%d", messages.size());
  messages = runChain(reducers_, ctx, std::move(messages), ch_);
  log->Debugf("quilloperch after offloading: messages=%d", messages.size());
  return messages;
}

std::shared_ptr<PerchOffloader> NewPerchOffloader(std::vector<MessageReducerPtr> reducers) {
  return std::make_shared<PerchOffloader>(std::move(reducers));
}

std::vector<llm::Message> StepLimitReminderReducer::Reduce(const base::Context& ctx,
                                                           std::vector<llm::Message> messages,
                                                           agents::Channel*) {
  ++callCount_;
  if (callCount_ < triggerAt_ || messages.empty()) return messages;
  auto log = logs::WithContext(ctx);
  log->Infof("StepLimitReminderReducer: callCount=%d >= triggerAt=%d, injecting step-limit system_reminder",
             callCount_, triggerAt_);
  const std::string reminder = extagent::prompt::StepLimitReminder();
  if (reminder.empty()) {
    log->Warn("StepLimitReminderReducer: step_limit_reminder template returned empty string, skipping injection");
    return messages;
  }
  messages.back() = AppendReminder(messages.back(), reminder);
  return messages;
}

std::shared_ptr<StepLimitReminderReducer> NewStepLimitReminderReducer(int64_t triggerAt) {
  return std::make_shared<StepLimitReminderReducer>(triggerAt);
}

namespace internal {

namespace {
// roleMark is a message's role as the fingerprint tells it: the four roles, and one for any other.
char roleMark(llm::Role r) {
  switch (r) {
    case llm::Role::User:
    case llm::Role::Assistant:
    case llm::Role::System:
    case llm::Role::Tool: return static_cast<char>(r);
    default: return 4;
  }
}
}  // namespace

ConversationShape conversationShape(const std::vector<llm::Message>& messages) {
  ConversationShape out;
  out.Count = messages.size();
  out.Roles.resize(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) out.Roles[i] = roleMark(messages[i].Role);
  if (!messages.empty() && messages.back().Content) out.LastText = messages.back().Content->Text().size();
  return out;
}

std::string conversationFingerprint(const std::vector<llm::Message>& messages) {
  static constexpr std::string_view names[] = {"user,", "assistant,", "system,", "tool,", "unknown,"};
  const ConversationShape shape = conversationShape(messages);
  std::string fp = "n=" + std::to_string(shape.Count) + "|";
  for (const char r : shape.Roles) fp += names[static_cast<unsigned char>(r)];
  if (shape.Count) fp += "|last=" + (shape.LastText ? std::to_string(*shape.LastText) : std::string("nil"));
  return fp;
}

}  // namespace internal

// ---- reminder blocks

std::string SystemReminderBlock(std::string_view body) {
  std::string out = "<system_reminder>\n";
  out += body;
  out += "\n</system_reminder>";
  return out;
}

std::string MergeSystemReminder(std::string_view text, std::string_view reminder) {
  if (reminder.empty()) return std::string(text);
  std::string body;
  std::string rest;
  if (auto merged = mergedBody(text, reminder)) {
    body = std::move(*merged);
    rest = withoutBlocks(text);
  } else {
    body = std::string(reminder);
    rest = std::string(text);
  }
  rest = std::string(base::TrimRight(rest, "\n"));
  return rest + "\n\n" + SystemReminderBlock(body);
}

std::string PrependSystemReminder(std::string_view text, std::string_view reminder) {
  if (reminder.empty()) return std::string(text);
  std::string body;
  std::string rest;
  if (auto merged = mergedBody(text, reminder)) {
    body = std::move(*merged);
    rest = withoutBlocks(text);
  } else {
    body = std::string(reminder);
    rest = std::string(text);
  }
  rest = std::string(base::TrimLeft(rest, "\n"));
  return SystemReminderBlock(body) + "\n\n" + rest;
}

std::optional<std::pair<size_t, size_t>> FindSystemReminder(std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece whole;
  if (!reminderBlock().Match(in, 0, in.size(), re2::RE2::UNANCHORED, &whole, 1)) return std::nullopt;
  const size_t start = static_cast<size_t>(whole.data() - text.data());
  return std::make_pair(start, start + whole.size());
}

llm::Message AppendReminder(const llm::Message& msg, std::string_view reminder) {
  llm::Message out = msg;
  if (auto parts = llm::ContentAs<llm::MultimodalContent>(msg.Content)) {
    auto grown = parts->Parts;
    grown.push_back(llm::MakeContent<llm::TextContent>("\n\n" + SystemReminderBlock(reminder)));
    out.Content = llm::MakeContent<llm::MultimodalContent>(std::move(grown));
    return out;
  }
  out.Content = llm::MakeContent<llm::TextContent>(MergeSystemReminder(msg.Content ? msg.Content->Text() : "", reminder));
  return out;
}

}  // namespace adk::internal::messagehistory

#include "rer-over/ollmagent/llm/chat.h"

#include <map>
#include <random>
#include <set>

#include "base/fmt.h"
#include "base/uuid.h"

namespace rer_over::ollmagent::llm {

namespace {

// mergePiece takes one piece into the accumulator. The text is kept apart in text, so that a long
// answer is not copied again for every piece; the caller puts it into the message at the end.
void mergePiece(Message& acc, std::string& text, Message&& piece) {
  if (piece.Role != Role::User) acc.Role = piece.Role;
  if (piece.Content) text += piece.Content->Text();
  acc.ReasoningContent += piece.ReasoningContent;
  for (auto& c : piece.ToolCalls) acc.ToolCalls.push_back(std::move(c));
  if (piece.FinishReason != FinishReason::None) {
    acc.FinishReason = piece.FinishReason;
    acc.OtherFinishReason = std::move(piece.OtherFinishReason);
  }
  if (!piece.Type.empty()) acc.Type = std::move(piece.Type);
  if (!piece.Name.empty()) acc.Name = std::move(piece.Name);
  if (!piece.ToolCallID.empty()) acc.ToolCallID = std::move(piece.ToolCallID);
}

}  // namespace

ConsumeResult ConsumeGenerate(ChatStreamPtr stream) {
  ConsumeResult out;
  if (!stream) {
    out.Err = base::New("nil chat stream");
    return out;
  }
  out.Message.Role = Role::Assistant;
  std::string text;
  auto finish = [&] {
    if (!text.empty()) out.Message.Content = MakeContent<TextContent>(std::move(text));
    (void)stream->Close();  // the stream's own end was reported through Delta
  };
  while (true) {
    Piece p = stream->Delta();
    if (p.Err) {
      if (auto f = FindFinishError(p.Err)) {
        if (out.Message.FinishReason == FinishReason::None) {
          out.Message.FinishReason = f->Reason;
          out.Message.OtherFinishReason = f->OtherReason;
        }
        out.Finish = std::move(f);
      } else if (p.Err == base::ErrEOF && out.Message.FinishReason != FinishReason::None) {
        FinishError fe;
        fe.Reason = out.Message.FinishReason;
        fe.OtherReason = out.Message.OtherFinishReason;
        out.Finish = std::make_shared<const FinishError>(std::move(fe));
      } else {
        out.Err = std::move(p.Err);
      }
      finish();
      return out;
    }
    mergePiece(out.Message, text, std::move(p.Message));
  }
}

namespace {

void takeOver(ToolCall& into, const ToolCall& f) {
  if (!f.ID.empty()) into.ID = f.ID;
  if (!f.Type.empty()) into.Type = f.Type;
  into.Function.Name += f.Function.Name;
  into.Function.Arguments += f.Function.Arguments;
  into.ThoughtSignature += f.ThoughtSignature;
}

class indexBasedToolCallsProcessor final : public ToolCallsProcessor {
 public:
  std::vector<ToolCall> Process(const base::Context&, const std::vector<ToolCall>& fragments) const override {
    std::map<int, ToolCall> byIndex;
    for (const auto& f : fragments) {
      if (f.Index < 0) continue;
      auto [it, fresh] = byIndex.try_emplace(f.Index);
      if (fresh) it->second.Index = f.Index;
      takeOver(it->second, f);
    }
    std::vector<ToolCall> out;
    out.reserve(byIndex.size());
    for (auto& [i, c] : byIndex) {
      if (c.Function.Name.empty()) c.Function.Name = "invalid_tool_name";
      out.push_back(std::move(c));
    }
    return out;
  }
};

class idBasedToolCallsProcessor final : public ToolCallsProcessor {
 public:
  std::vector<ToolCall> Process(const base::Context&, const std::vector<ToolCall>& fragments) const override {
    std::vector<ToolCall> out;
    for (const auto& f : fragments) {
      if (out.empty() || !f.ID.empty()) out.emplace_back();
      out.back().Index = f.Index;
      takeOver(out.back(), f);
    }
    return out;
  }
};

class nameBasedToolCallsProcessor final : public ToolCallsProcessor {
 public:
  std::vector<ToolCall> Process(const base::Context&, const std::vector<ToolCall>& fragments) const override {
    std::set<std::string, std::less<>> known;
    for (const auto& f : fragments) known.insert(f.Function.Name);
    std::vector<ToolCall> out;
    auto finishCall = [&](ToolCall c) {
      if (!out.empty() && out.back().Function.Name == c.Function.Name) return;
      if (c.ID.empty()) c.ID = base::NewV4();
      out.push_back(std::move(c));
    };
    ToolCall cur;
    bool isKnown = false;
    for (const auto& f : fragments) {
      if (isKnown && !known.contains(cur.Function.Name + f.Function.Name)) {
        finishCall(std::move(cur));
        cur = ToolCall{};
      }
      cur.Index = f.Index;
      takeOver(cur, f);
      isKnown = known.contains(cur.Function.Name);
    }
    if (isKnown) finishCall(std::move(cur));
    return out;
  }
};

void clearReasoning(Message& m) {
  m.ReasoningContent.clear();
  m.EncryptedContent.clear();
}

class keepAllReasoningContentProcessor final : public ReasoningContentProcessor {
 public:
  std::vector<Message> Process(std::vector<Message> messages) const override { return messages; }
};

class discardAllReasoningContentProcessor final : public ReasoningContentProcessor {
 public:
  std::vector<Message> Process(std::vector<Message> out) const override {
    for (auto& m : out) {
      if (m.Role == Role::Assistant) clearReasoning(m);
    }
    return out;
  }
};

class discardPreviousTurnsReasoningContentProcessor final : public ReasoningContentProcessor {
 public:
  std::vector<Message> Process(std::vector<Message> out) const override {
    const size_t n = out.size();
    // Turn boundaries: each user message starts one; what precedes the first is a turn of its own.
    std::vector<bool> marked(n, false);
    size_t lastUser = n;
    size_t start = 0;
    auto markTurn = [&](size_t from, size_t to) {
      bool tool = false;
      for (size_t i = from; i < to; ++i) {
        if (out[i].Role == Role::Assistant && !out[i].ToolCalls.empty()) tool = true;
      }
      if (!tool) return;
      for (size_t i = from; i < to; ++i) marked[i] = true;
    };
    for (size_t i = 0; i < n; ++i) {
      if (out[i].Role != Role::User) continue;
      markTurn(start, i);
      start = i;
      lastUser = i;
    }
    markTurn(start, n);
    for (size_t i = 0; i < n; ++i) {
      if (out[i].Role != Role::Assistant) continue;
      const bool current = lastUser != n && i > lastUser;
      if (lastUser == n || (!current && !marked[i])) clearReasoning(out[i]);
    }
    return out;
  }
};

class errorMessageStream final : public ChatStream {
 public:
  explicit errorMessageStream(base::Error err) : err_(std::move(err)) {}
  base::Error Close() override { return {}; }
  Piece Delta() override { return Piece{.Message = {}, .Err = err_}; }

 private:
  base::Error err_;
};

class invalidChatModel final : public ChatModel {
 public:
  explicit invalidChatModel(std::string name) : name_(std::move(name)) {}
  ChatStreamPtr Generate(const base::Context&, const std::vector<Message>&, const Parameters&) override {
    return NewErrorMessageStream(base::Errorf("invalid model: %s", name_));
  }
  ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return -1; }
  int64_t MaxNewTokens() const override { return -1; }
  std::string Name() const override { return name_; }
  llm::ReasoningContentMode ReasoningContentMode() const override {
    return std::string(ReasoningContentModeDiscardAll);
  }
  bool SupportMultimodal() const override { return false; }
  bool SupportReasoningInHistory() const override { return false; }
  std::string Vender() const override { return ""; }

 private:
  std::string name_;
};

}  // namespace

ToolCallsProcessorPtr IndexBasedToolCallsProcessor() {
  static const auto p = std::make_shared<const indexBasedToolCallsProcessor>();
  return p;
}
ToolCallsProcessorPtr IDBasedToolCallsProcessor() {
  static const auto p = std::make_shared<const idBasedToolCallsProcessor>();
  return p;
}
ToolCallsProcessorPtr NameBasedToolCallsProcessor() {
  static const auto p = std::make_shared<const nameBasedToolCallsProcessor>();
  return p;
}

ReasoningContentProcessorPtr NewReasoningContentProcessor(std::string_view mode) {
  if (mode == ReasoningContentModeKeepAll) return std::make_shared<const keepAllReasoningContentProcessor>();
  if (mode == ReasoningContentModeDiscardAll)
    return std::make_shared<const discardAllReasoningContentProcessor>();
  return std::make_shared<const discardPreviousTurnsReasoningContentProcessor>();
}

ChatStreamPtr NewErrorMessageStream(base::Error err) {
  return std::make_unique<errorMessageStream>(std::move(err));
}

ChatModelPtr NewInvalidChatModel(std::string name) {
  return std::make_shared<invalidChatModel>(std::move(name));
}


namespace {
const base::ContextKey<std::weak_ptr<const std::vector<Message>>> logicalMessagesKey("llm.logical_messages");
}  // namespace

base::Context WithLogicalMessages(const base::Context& ctx, const std::shared_ptr<const std::vector<Message>>& messages) {
  return base::WithValue(ctx, logicalMessagesKey, std::weak_ptr<const std::vector<Message>>(messages));
}

const std::vector<Message>* LogicalMessagesFromContext(const base::Context& ctx) {
  const auto* held = ctx.Value(logicalMessagesKey);
  if (!held) return nullptr;
  return held->lock().get();  // the storing call holds the list while it can be read
}

}  // namespace rer_over::ollmagent::llm

// Test helpers of the model layer: a chat stream that plays a script of pieces. Test code only.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "rer-over/ollmagent/llm/chat.h"

namespace rer_over::ollmagent::llm::testing {

// ScriptedStream returns its pieces in order, then base::ErrEOF; it counts its Close calls.
class ScriptedStream : public ChatStream {
 public:
  explicit ScriptedStream(std::vector<Piece> script, int* closes = nullptr)
      : script_(script.begin(), script.end()), closes_(closes) {}
  Piece Delta() override {
    if (script_.empty()) return Piece{.Message = {}, .Err = base::ErrEOF};
    Piece p = std::move(script_.front());
    script_.pop_front();
    return p;
  }
  base::Error Close() override {
    if (closes_) ++*closes_;
    return {};
  }

 private:
  std::deque<Piece> script_;
  int* closes_;
};

inline Piece TextPiece(std::string text) {
  Message m;
  m.Role = Role::Assistant;
  m.Content = MakeContent<TextContent>(std::move(text));
  return Piece{.Message = std::move(m), .Err = {}};
}

inline Piece ErrPiece(base::Error err, Message m = {}) {
  return Piece{.Message = std::move(m), .Err = std::move(err)};
}

inline base::Error Finish(std::string reason) {
  FinishError f;
  f.SetReason(reason);
  return NewFinishError(std::move(f));
}

inline ToolCall Fragment(int index, std::string id, std::string name, std::string args) {
  return ToolCall{
      .Type = "", .ID = std::move(id), .Index = index, .Function = {std::move(name), std::move(args)}};
}

}  // namespace rer_over::ollmagent::llm::testing

#include "quillo/core/agent/idle_bound.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/fmt.h"
#include "quillo/core/custom_model_config.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace quillo::core::agent {

namespace {

// idleCall is one call's watch: its request's cancellation, and whether the bound ended it.
struct idleCall {
  base::CancelFunc cancel;
  std::atomic<bool> fired{false};
};

// idleWait runs step with the bound armed: when the bound passes first, the call's request is
// cancelled, which ends the wait of the network read underneath at once.
template <class F>
auto idleWait(const base::Clock& clock, base::Duration limit, const std::shared_ptr<idleCall>& call, F step) {
  base::Timer timer = clock.AfterFunc(limit, [call] {
    call->fired.store(true);
    call->cancel();
  });
  auto out = step();
  timer.Stop();
  return out;
}

class idleBoundStream final : public llm::ChatStream {
 public:
  idleBoundStream(llm::ChatStreamPtr inner, std::shared_ptr<idleCall> call, base::Duration limit,
                  std::string code, const base::Clock& clock)
      : inner_(std::move(inner)),
        call_(std::move(call)),
        limit_(limit),
        code_(std::move(code)),
        clock_(clock) {}
  // A stream dropped unclosed ends its request too.
  ~idleBoundStream() override { std::call_once(once_, call_->cancel); }

  llm::Piece Delta() override {
    if (err_) return {.Message = {}, .Err = err_};
    llm::Piece p = call_->fired.load() ? llm::Piece{}
                                       : idleWait(clock_, limit_, call_, [this] { return inner_->Delta(); });
    // Whatever the cancelled read returned, the call ended because the model said nothing.
    if (call_->fired.load()) {
      llm::Error e;
      e.Code = code_;
      e.Message = IdleMessage(limit_);
      p = {.Message = {}, .Err = llm::NewError(std::move(e))};
    }
    if (p.Err) err_ = p.Err;
    return p;
  }

  base::Error Close() override {
    base::Error err = inner_->Close();
    std::call_once(once_, call_->cancel);
    return err;
  }

 private:
  llm::ChatStreamPtr inner_;
  std::shared_ptr<idleCall> call_;
  base::Duration limit_;
  std::string code_;
  const base::Clock& clock_;
  base::Error err_;
  std::once_flag once_;
};

}  // namespace

llm::ChatStreamPtr IdleBoundChatModel::Generate(const base::Context& ctx,
                                                const std::vector<llm::Message>& messages,
                                                const llm::Parameters& params) {
  auto [callCtx, cancel] = base::WithCancel(ctx);
  auto call = std::make_shared<idleCall>();
  call->cancel = std::move(cancel);
  // The adapters send the request and wait for the answer's head inside Generate.
  llm::ChatStreamPtr stream =
      idleWait(clock_, limit_, call, [&] { return inner_->Generate(callCtx, messages, params); });
  return std::make_unique<idleBoundStream>(std::move(stream), std::move(call), limit_, code_, clock_);
}

std::string IdleMessage(base::Duration limit) {
  return base::Sprintf("no data from the model for %d s",
                       static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

base::Duration StreamIdleBound(int64_t seconds) {
  return std::chrono::seconds(seconds > 0 ? seconds : core::DefaultStreamIdleTimeoutSeconds);
}

std::string IdleErrorCode(std::string_view apiFormat) {
  return apiFormat == "anthropic" ? "AnthropicError" : "OpenAIError";
}

llm::ChatModelPtr NewIdleBoundChatModel(llm::ChatModelPtr inner, base::Duration limit, std::string code,
                                        const base::Clock* clock) {
  if (!inner || limit <= base::Duration::zero()) return inner;
  return std::make_shared<IdleBoundChatModel>(std::move(inner), limit, std::move(code),
                                              clock ? *clock : base::RealClock());
}

}  // namespace quillo::core::agent

#include "quillo/core/agent/idle_bound.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/fmt.h"
#include "quillo/core/custom_model_config.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/openai/user_endpoint.h"

namespace quillo::core::agent {

namespace {

namespace userendpoint = ::rer_over::ollmagent::llm::userendpoint;

// idleCall is one call's watch: its request's cancellation, when its answer last brought a byte,
// and which bound ended it. It is armed while the call's consumer waits for the model (in Generate
// and in each Delta): the time between two reads is the consumer's.
class idleCall final : public userendpoint::StreamActivity, public std::enable_shared_from_this<idleCall> {
 public:
  enum class Ended { no, idle, answer };

  idleCall(base::CancelFunc cancel, const base::Clock& clock, base::Duration limit)
      : cancel_(std::move(cancel)), clock_(clock), limit_(limit), start_(clock.Now()), last_(start_) {}

  void Note() override {
    std::lock_guard g(mu_);
    last_ = clock_.Now();
  }

  // run runs step with the bounds armed: when one passes first, the call's request is cancelled,
  // which ends the wait of the network read underneath at once.
  template <class F>
  auto run(F step) {
    arm();
    auto out = step();
    disarm();
    return out;
  }

  Ended ended() const { return ended_.load(); }
  void cancel() { cancel_(); }

 private:
  void arm() {
    {
      std::lock_guard g(mu_);
      last_ = clock_.Now();
      ++armed_;
      if (last_ < start_ + AnswerBound(limit_)) return schedule(armed_);
      ended_ = Ended::answer;
    }
    cancel_();
  }
  void disarm() {
    std::lock_guard g(mu_);
    ++armed_;  // a timer of the step before finds itself stale
    timer_.Stop();
  }
  // schedule sets the timer for the nearer bound; called with mu_ held.
  void schedule(uint64_t generation) {
    const base::Time due = std::min(last_ + limit_, start_ + AnswerBound(limit_));
    timer_ = clock_.AfterFunc(due - clock_.Now(), [weak = weak_from_this(), generation] {
      if (auto call = weak.lock()) call->expire(generation);
    });
  }
  void expire(uint64_t generation) {
    {
      std::lock_guard g(mu_);
      if (generation != armed_ || ended_.load() != Ended::no) return;
      const base::Time now = clock_.Now();
      if (now >= start_ + AnswerBound(limit_)) {
        ended_ = Ended::answer;
      } else if (now >= last_ + limit_) {
        ended_ = Ended::idle;
      } else {
        return schedule(generation);  // bytes came meanwhile
      }
    }
    cancel_();
  }

  base::CancelFunc cancel_;
  const base::Clock& clock_;
  const base::Duration limit_;
  const base::Time start_;
  std::mutex mu_;  // guards last_, armed_ and timer_
  base::Time last_;
  uint64_t armed_ = 0;  // counts arms and disarms: a timer set for another step does nothing
  base::Timer timer_;
  std::atomic<Ended> ended_{Ended::no};
};

// boundError is the error of the bound that ended a call.
base::Error boundError(idleCall::Ended ended, base::Duration limit, const std::string& code) {
  llm::Error e;
  e.Code = code;
  if (ended == idleCall::Ended::answer) {
    // Asking again waits as long again.
    e.Message = AnswerBoundMessage(AnswerBound(limit));
    return llm::NewFinalError(std::move(e));
  }
  e.Message = IdleMessage(limit);
  return llm::NewError(std::move(e));
}

class idleBoundStream final : public llm::ChatStream {
 public:
  idleBoundStream(llm::ChatStreamPtr inner, std::shared_ptr<idleCall> call, base::Duration limit, std::string code)
      : inner_(std::move(inner)), call_(std::move(call)), limit_(limit), code_(std::move(code)) {}
  // A stream dropped unclosed ends its request too.
  ~idleBoundStream() override {
    std::call_once(once_, [this] { call_->cancel(); });
  }

  llm::Piece Delta() override {
    if (err_) return {.Message = {}, .Err = err_};
    llm::Piece p = call_->ended() != idleCall::Ended::no ? llm::Piece{} : call_->run([this] { return inner_->Delta(); });
    // Whatever the cancelled read returned, the call ended because of its bound.
    if (call_->ended() != idleCall::Ended::no) p = {.Message = {}, .Err = boundError(call_->ended(), limit_, code_)};
    if (p.Err) err_ = p.Err;
    return p;
  }

  base::Error Close() override {
    base::Error err = inner_->Close();
    std::call_once(once_, [this] { call_->cancel(); });
    return err;
  }

 private:
  llm::ChatStreamPtr inner_;
  std::shared_ptr<idleCall> call_;
  base::Duration limit_;
  std::string code_;
  base::Error err_;
  std::once_flag once_;
};

}  // namespace

llm::ChatStreamPtr IdleBoundChatModel::Generate(const base::Context& ctx,
                                                const std::vector<llm::Message>& messages,
                                                const llm::Parameters& params) {
  auto [callCtx, cancel] = base::WithCancel(ctx);
  auto call = std::make_shared<idleCall>(std::move(cancel), clock_, limit_);
  const base::Context watched = userendpoint::WithStreamActivity(callCtx, call);
  // The adapters send the request and wait for the answer's head inside Generate.
  llm::ChatStreamPtr stream = call->run([&] { return inner_->Generate(watched, messages, params); });
  return std::make_unique<idleBoundStream>(std::move(stream), std::move(call), limit_, code_);
}

std::string IdleMessage(base::Duration limit) {
  return base::Sprintf("no data from the model for %d s",
                       static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

base::Duration AnswerBound(base::Duration limit) { return std::max<base::Duration>(std::chrono::hours(1), limit); }

std::string AnswerBoundMessage(base::Duration bound) {
  return base::Sprintf("no whole answer from the model within %d s",
                       static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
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

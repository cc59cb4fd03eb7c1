#include "adk/extagent/reactagent/reactagent.h"

namespace adk::extagent::reactagent {

void Queue::enqueue(std::vector<Item> Queue::*list, Item item) {
  const bool announce = !item.Ephemeral;
  std::vector<Item> steering, followUp;
  {
    std::lock_guard l(mu_);
    (this->*list).push_back(std::move(item));
    steering = steering_;
    followUp = followUp_;
  }
  if (announce && OnUpdate) OnUpdate(steering, followUp);
}

void Queue::EnqueueSteer(std::string text, bool ephemeral) {
  enqueue(&Queue::steering_, {std::move(text), ephemeral});
}

void Queue::EnqueueFollowUp(std::string text, bool ephemeral) {
  enqueue(&Queue::followUp_, {std::move(text), ephemeral});
}

std::vector<Item> Queue::drain(std::vector<Item> Queue::*list, QueueMode Queue::*mode, const char* kind) {
  std::vector<Item> taken, steering, followUp;
  {
    std::lock_guard l(mu_);
    auto& q = this->*list;
    if (q.empty()) return {};
    const size_t n = this->*mode == QueueModeOneAtATime ? 1 : q.size();
    taken.assign(std::make_move_iterator(q.begin()),
                 std::make_move_iterator(q.begin() + static_cast<std::ptrdiff_t>(n)));
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    steering = steering_;
    followUp = followUp_;
  }
  if (OnUpdate) OnUpdate(steering, followUp);
  std::vector<Item> delivered;
  for (const auto& it : taken) {
    if (!it.Ephemeral) delivered.push_back(it);
  }
  if (!delivered.empty() && OnDelivered) OnDelivered(kind, delivered);
  return taken;
}

std::vector<Item> Queue::DrainSteering() { return drain(&Queue::steering_, &Queue::steerMode_, "steering"); }
std::vector<Item> Queue::DrainFollowUps() { return drain(&Queue::followUp_, &Queue::fupMode_, "followUp"); }

std::pair<std::vector<Item>, std::vector<Item>> Queue::Clear() {
  std::pair<std::vector<Item>, std::vector<Item>> out;
  {
    std::lock_guard l(mu_);
    out.first.swap(steering_);
    out.second.swap(followUp_);
  }
  if (OnUpdate) OnUpdate({}, {});
  return out;
}

size_t Queue::Pending() const {
  std::lock_guard l(mu_);
  return steering_.size() + followUp_.size();
}

void Queue::SetModes(const QueueMode& steering, const QueueMode& followUp) {
  std::lock_guard l(mu_);
  steerMode_ = steering == QueueModeOneAtATime ? std::string(QueueModeOneAtATime) : std::string(QueueModeAll);
  fupMode_ = followUp == QueueModeOneAtATime ? std::string(QueueModeOneAtATime) : std::string(QueueModeAll);
}

namespace {
struct steerInterceptor final : agents::BaseInterceptor {
  std::shared_ptr<Queue> queue;
  agents::MessagesResult BeforeChatModel(const base::Context&, agents::RunningAgent&,
                                         std::vector<llm::Message> messages) override {
    if (queue) {
      for (auto& it : queue->DrainSteering()) messages.push_back(llm::UserMessage(std::move(it.Text)));
    }
    return {std::move(messages), {}};
  }
};
}  // namespace

agents::InterceptorPtr NewSteerInterceptor(std::shared_ptr<Queue> queue) {
  auto ic = std::make_shared<steerInterceptor>();
  ic->queue = std::move(queue);
  return ic;
}

}  // namespace adk::extagent::reactagent

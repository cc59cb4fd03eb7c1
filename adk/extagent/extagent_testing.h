// Test helpers of the extension agent runtime's packages: a channel that keeps the agent-UI events
// sent on it and waits for them. Test code only.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "testsupport/wait.h"

namespace adk::extagent::testing {

namespace v3 = rer_over::ollmagent::agui::v3;

// EventChannel keeps every agent-UI event sent on it (other messages are dropped).
class EventChannel : public rer_over::ollmagent::agents::Channel {
 public:
  explicit EventChannel(base::Context ctx = base::Context::Background()) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }
  void Send(rer_over::ollmagent::agents::Message msg) override {
    auto ev = std::get_if<rer_over::ollmagent::agents::UIEvent>(&msg);
    if (!ev) return;
    std::lock_guard l(mu_);
    events_.push_back(*ev);
    cv_.notify_all();
  }
  std::vector<std::shared_ptr<const v3::Event>> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // WaitFor waits until at least n events were sent; false when the bound passes first.
  bool WaitFor(size_t n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::kWaitBound, [&] { return events_.size() >= n; });
  }
  // Lines is one line per event: "start c_text id parent", "content c_text id", "end c_text id".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (auto s = v3::As<v3::ComponentStart>(e.get())) {
        out.push_back("start " + s->Type + " " + s->ID + " " + s->ParentID);
      } else if (auto c = v3::As<v3::ComponentContent>(e.get())) {
        out.push_back("content " + c->Type + " " + c->ID);
      } else if (auto d = v3::As<v3::ComponentEnd>(e.get())) {
        out.push_back("end " + d->Type + " " + d->ID);
      } else {
        out.push_back(e->EventType());
      }
    }
    return out;
  }

 private:
  base::Context ctx_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<const v3::Event>> events_;
};

// RawOf is the raw JSON of a value (empty when it holds none).
inline std::string RawOf(const v3::Value& v) {
  if (auto r = std::get_if<v3::RawJSON>(&v)) return r->Bytes;
  return {};
}

}  // namespace adk::extagent::testing

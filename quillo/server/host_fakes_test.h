// Fakes the host's tests run with: connections, a transport, the request processor, a recording
// logger and an account module.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "quillo/core/account/account_module.h"
#include "quillo/server/app_server.h"
#include "quillo/server/processor_port.h"
#include "quillo/transport/transport.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::server::testing {

namespace logs = rer_over::pkg::logs;
using namespace std::chrono_literals;

inline constexpr auto kBound = std::chrono::seconds(30);

// Changes is announced by every fake when something happens.
class Changes {
 public:
  void Notify() {
    std::lock_guard g(mu_);
    cv_.notify_all();
  }
  // WaitUntil waits for cond within the bound. Not every change the host makes is announced, so
  // the condition is also re-checked every few milliseconds.
  template <class F>
  bool WaitUntil(F cond) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    std::unique_lock l(mu_);
    for (;;) {
      l.unlock();
      bool ok = cond();
      l.lock();
      if (ok) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(l, std::chrono::milliseconds(5));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

inline Changes& changes() {
  static Changes c;
  return c;
}

class FakeConnection : public transport::Connection {
 public:
  explicit FakeConnection(std::string id) : id_(std::move(id)) {}
  base::Error Close() override {
    if (!closed_.exchange(true) && onClose) onClose();
    in_.Close();
    changes().Notify();
    return closeErr;
  }
  std::string ID() const override { return id_; }
  bool IsClosed() const override { return closed_; }
  base::Chan<protocol::JSONRPCMessage> Receive() const override { return in_; }
  base::Error Send(const protocol::JSONRPCMessage& msg) override {
    if (sendErr) return sendErr;
    {
      std::lock_guard g(mu_);
      sent_.push_back(msg);
    }
    changes().Notify();
    return {};
  }
  // Deliver queues a client message; EndInput closes the client's side.
  void Deliver(protocol::JSONRPCMessage m) {
    ASSERT_FALSE(in_.Send(base::Context::Background(), std::move(m)));
  }
  void EndInput() { in_.Close(); }
  std::vector<protocol::JSONRPCMessage> Sent() {
    std::lock_guard g(mu_);
    return sent_;
  }
  bool WaitSent(size_t n) {
    return changes().WaitUntil([&] { return Sent().size() >= n; });
  }

  bool AnswersAfterInputEnds() const override { return answersAfterInputEnds; }

  base::Error sendErr;
  base::Error closeErr;
  std::function<void()> onClose;  // runs at the first Close
  bool answersAfterInputEnds = false;

 private:
  std::string id_;
  std::atomic<bool> closed_{false};
  base::Chan<protocol::JSONRPCMessage> in_{64};
  std::mutex mu_;
  std::vector<protocol::JSONRPCMessage> sent_;
};

class FakeTransport : public transport::Transport {
 public:
  base::Chan<transport::ConnectionPtr> Accept() override { return accept_; }
  base::Error Start(const base::Context&) override {
    starts++;
    changes().Notify();
    if (onStart) onStart();
    return startErr;
  }
  base::Error Shutdown(const base::Context&) override {
    if (onShutdown) onShutdown();
    shutdowns++;
    accept_.Close();
    return shutdownErr;
  }
  void Offer(transport::ConnectionPtr c) {
    ASSERT_FALSE(accept_.Send(base::Context::Background(), std::move(c)));
  }

  base::Error startErr, shutdownErr;
  std::function<void()> onStart;     // runs inside Start
  std::function<void()> onShutdown;  // runs inside Shutdown
  std::atomic<int> starts{0}, shutdowns{0};

 private:
  base::Chan<transport::ConnectionPtr> accept_{8};
};

class FakeProcessor : public ProcessorPort {
 public:
  base::Chan<protocol::JSONRPCMessage> Incoming() const override { return incoming_; }
  base::Chan<protocol::JSONRPCMessage> Outgoing() const override { return outgoing_; }
  base::Error Run(const base::Context& ctx) override {
    ctx.Done().Wait();
    return ctx.Err();
  }
  base::Error CloseContext(const base::Context& ctx) override {
    closeCalls++;
    base::Signal wake;
    {
      auto a = closeRelease.OnFire([wake] { wake.Fire(); });
      auto b = ctx.Done().OnFire([wake] { wake.Fire(); });
      wake.Wait();
    }
    if (!closeRelease.Fired()) return ctx.Err();
    return closeErr;
  }
  bool CompleteServerRequestFromConnection(const std::string& connID,
                                           const protocol::JSONRPCMessage& response) override {
    std::lock_guard g(mu_);
    completed.push_back(connID + " " + response.ID);
    return completeMatches;
  }
  // DeliverServerRequest writes requests it does not track, and tracked ones whose entry is true
  // (released after the write); it records bound origins and failures.
  void DeliverServerRequest(std::string_view rawID, const core::methods::serverrequests::Write& write) override {
    const std::string id(rawID);
    bool isTracked = false, leased = false;
    {
      std::lock_guard g(mu_);
      if (auto it = tracked.find(id); it != tracked.end()) {
        isTracked = true;
        leased = it->second;
      }
    }
    if (isTracked && !leased) return;
    base::Error err = write([this, id](const std::string& connID) {
      std::lock_guard g(mu_);
      origins[id] = connID;
    });
    std::lock_guard g(mu_);
    if (err) failed.push_back(id + ": " + err.Text());
    if (leased) released.push_back(id);
  }
  void FailServerRequestsForConnection(const std::string& connID, const base::Error& err) override {
    {
      std::lock_guard g(mu_);
      failedConnections.push_back(connID + ": " + err.Text());
    }
    changes().Notify();
  }
  void CancelConnectionSubscriptions(const std::string& connID) override {
    std::lock_guard g(mu_);
    cancelledSubscriptions.push_back(connID);
  }
  std::optional<protocol::AccountUpdatedNotification> CurrentAccountUpdatedNotification() const override {
    std::lock_guard g(mu_);
    return account;
  }

  // Next takes the next message the host handed over, within the bound.
  std::optional<protocol::JSONRPCMessage> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
    auto got = incoming_.Recv(ctx);
    cancel();
    if (!got) return std::nullopt;
    return *got;
  }
  void Answer(protocol::JSONRPCMessage m) {
    ASSERT_FALSE(outgoing_.Send(base::Context::Background(), std::move(m)));
  }

  template <class T>
  T Locked(const T& field) {
    std::lock_guard g(mu_);
    return field;
  }

  mutable std::mutex mu_;
  std::vector<std::string> completed, released, failed, failedConnections, cancelledSubscriptions;
  std::map<std::string, bool> tracked;  // raw id -> whether a lease is given
  std::map<std::string, std::string> origins;
  std::optional<protocol::AccountUpdatedNotification> account;
  bool completeMatches = false;
  std::atomic<int> closeCalls{0};
  base::Signal closeRelease;
  base::Error closeErr;

 private:
  base::Chan<protocol::JSONRPCMessage> incoming_{256};
  base::Chan<protocol::JSONRPCMessage> outgoing_{256};
};

struct LogRecord {
  logs::EntryLevel level;
  std::string msg;
  std::map<std::string, std::string> fields;
};

class LogSink {
 public:
  void Add(LogRecord r) {
    std::lock_guard g(mu_);
    records_.push_back(std::move(r));
  }
  std::vector<LogRecord> With(const std::string& msg) {
    std::lock_guard g(mu_);
    std::vector<LogRecord> out;
    for (const auto& r : records_) {
      if (r.msg == msg) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

class RecordingLogger : public logs::Logger {
 public:
  explicit RecordingLogger(std::shared_ptr<LogSink> sink, std::map<std::string, std::string> fields = {})
      : sink_(std::move(sink)), fields_(std::move(fields)) {}
  bool Enabled(logs::EntryLevel) const override { return true; }
  void Print(logs::EntryLevel level, std::span<const logs::Value> values,
             const std::source_location&) override {
    std::string msg;
    for (const auto& v : values) msg += v.Text();
    sink_->Add({level, msg, fields_});
  }
  void Printf(logs::EntryLevel level, std::string_view format, std::span<const logs::Value>,
              const std::source_location&) override {
    sink_->Add({level, std::string(format), fields_});
  }
  logs::LoggerPtr WithContext(const base::Context&) override { return shared_from_this(); }
  logs::LoggerPtr WithFields(const logs::KVs& kvs) override {
    auto fields = fields_;
    logs::ForEachPair(kvs, [&](const std::string& k, const logs::Value& v) { fields[k] = v.Text(); });
    return std::make_shared<RecordingLogger>(sink_, std::move(fields));
  }
  logs::LoggerPtr WithDetails(const logs::KVs& kvs) override { return WithFields(kvs); }
  logs::LoggerPtr WithError(const base::Error& err) override { return WithFields({"err", err.Text()}); }
  void SetLevel(std::string_view) override {}
  logs::Level GetLevel() const override { return logs::Level(logs::DebugLevel); }

 private:
  std::shared_ptr<LogSink> sink_;
  std::map<std::string, std::string> fields_;
};

// FakeAccountModule runs the function set for each operation (none: success) and counts calls.
class FakeAccountModule : public core::account::AccountModule {
 public:
  using Op = std::function<base::Error(const base::Context&)>;
  base::Error Bootstrap(const base::Context&, const core::account::Credential&) override { return {}; }
  base::Error Login(const base::Context& ctx, const core::account::Credential&) override { return run(login, ctx); }
  base::Error Logout(const base::Context& ctx) override { return run(logout, ctx); }
  base::Error Close(const base::Context& ctx) override { return run(close, ctx); }
  bool HasActiveStore() override { return false; }

  Op login, logout, close;
  std::atomic<int> calls{0}, inside{0}, maxInside{0};

 private:
  base::Error run(const Op& op, const base::Context& ctx) {
    calls++;
    int now = ++inside;
    int seen = maxInside.load();
    while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
    }
    changes().Notify();
    base::Error err = op ? op(ctx) : base::Error();
    inside--;
    return err;
  }
};

}  // namespace quillo::server::testing

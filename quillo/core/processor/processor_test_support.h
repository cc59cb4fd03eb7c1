// What the processor's tests share: a processor running its loop on a task of its own, requests
// written to its incoming queue and replies read from its outgoing queue, and one-shot gates.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "quillo/core/execution/execution_layer.h"
#include "quillo/core/processor/processor.h"
#include "quillo/core/runpipeline/pipeline.h"
#include "quillo/core/runs/recorder.h"
#include "quillo/core/sessions/account_registry.h"
#include "testsupport/gate.h"

namespace quillo::core::processor::testing {

inline constexpr auto kBound = std::chrono::seconds(30);

// Gate is a one-shot event with a generous bound on every wait.
using ::testsupport::Gate;

inline protocol::JSONRPCMessage Parse(std::string_view line) {
  auto m = protocol::ParseMessage(line);
  EXPECT_TRUE(m.has_value()) << line;
  return m ? m->Message : protocol::JSONRPCMessage{};
}

inline std::string Wire(const protocol::JSONRPCMessage& m) {
  auto s = protocol::Marshal(m);
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

// Internals reaches what only the processor's own tests look at.
class Internals {
 public:
  static execution::ExecutionLayer& Execution(MessageProcessor& p) { return *p.execution_; }
  static const protocol::BusinessType& BusinessType(const MessageProcessor& p) { return p.businessType_; }
  // PersistenceBindingRequired: the session methods wait for an account binding.
  static bool PersistenceBindingRequired(const MessageProcessor& p) { return p.persistenceBindingRequired_.load(); }
  // Routes: the processor's method table has a handler for method.
  static bool Routes(const MessageProcessor& p, std::string_view method) {
    return p.methods_.Find(method) != nullptr;
  }
};

// Harness owns one processor and runs its loop until Stop (or destruction).
class Harness {
 public:
  explicit Harness(std::string_view businessType = "", ProcessorOptions opts = {}) : businessType_(businessType) {
    build(std::move(opts));
  }
  // Rebuild replaces the processor with one built with opts; the one before is stopped and closed.
  void Rebuild(ProcessorOptions opts) {
    Stop();
    (void)p_->CloseContext(base::Context::Background());
    build(std::move(opts));
  }
  ~Harness() {
    Stop();
    (void)p_->CloseContext(base::Context::Background());
  }
  MessageProcessor& P() { return *p_; }
  // Requests is the server requests' table the processor was built with: the harness makes one
  // over the processor's outgoing queue and admission, as the server's assembly does, unless the
  // options bring their own.
  methods::serverrequests::ServerRequests& Requests() { return *requests_; }
  std::shared_ptr<MessageProcessor> Shared() { return p_; }
  // Recorder is the runs' recorder the processor was built with; its hub holds the live
  // subscriptions.
  const std::shared_ptr<runs::RunRecorder>& Recorder() const { return recorder_; }
  // Sessions is the runtime sessions' registry the processor was built with.
  const std::shared_ptr<sessions::RuntimeSessionRegistry>& Sessions() const { return sessions_; }
  // Accounts is the account's persistence binding the processor was built with.
  const std::shared_ptr<sessions::AccountRegistry>& Accounts() const { return accounts_; }
  // Pipeline is the run pipeline the processor was built with.
  const std::shared_ptr<runpipeline::RunPipeline>& Pipeline() const { return pipeline_; }
  // Device is the client device the processor's initialize records.
  const methods::handshake::ClientDevice& Device() const { return *device_; }

  void Start() {
    loop_ = std::thread([this] { (void)p_->Run(ctx_); });  // its error is the cancellation
  }
  void Cancel() { cancel_(); }
  // Stop ends the loop; it returns with the cancellation it was given.
  void Stop() {
    cancel_();
    if (loop_.joinable()) loop_.join();
  }

  void Send(std::string_view line) {
    auto m = Parse(line);
    m.OriginConnectionID = "conn-1";
    EXPECT_FALSE(p_->Incoming().Send(base::Context::Background(), std::move(m)));
  }
  // Next returns the wire form of the next outgoing message, or "" when none comes in time.
  std::string Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
    auto m = p_->Outgoing().Recv(ctx);
    cancel();
    EXPECT_TRUE(m.has_value()) << "no outgoing message";
    return m ? Wire(*m) : "";
  }
  size_t Pending() { return p_->Outgoing().Len(); }

  // Handshake sends a valid initialize and consumes its answer.
  void Handshake() {
    Send(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocol_version":"2026-08-13"}})");
    std::string r = Next();
    EXPECT_NE(r.find(R"("id":"init","result")"), std::string::npos) << r;
  }

 private:
  void build(ProcessorOptions opts) {
    if (!opts.ServerRequests) {
      auto link = std::make_shared<std::weak_ptr<MessageProcessor>>();
      opts.ServerRequests = std::make_shared<methods::serverrequests::ServerRequests>(methods::serverrequests::Services{
          .Send = [link](const base::Context& ctx, protocol::JSONRPCMessage msg) -> base::Error {
            auto p = link->lock();
            return p ? p->Outgoing().Send(ctx, std::move(msg)) : base::New("request processor is closed");
          },
          .Admit = [link] {
            auto p = link->lock();
            return p ? p->AdmitServerRequest() : methods::serverrequests::Admission{};
          }});
      link_ = link;
    }
    requests_ = opts.ServerRequests;
    // The parts the processor is built with, held here (the options' own, else their defaults).
    CompleteProcessorOptions(nullptr, opts);
    recorder_ = opts.Recorder;
    sessions_ = opts.Sessions;
    accounts_ = opts.Accounts;
    pipeline_ = opts.Pipeline;
    device_ = opts.Device;
    auto p = NewMessageProcessorForBusiness(nullptr, businessType_, std::move(opts));
    EXPECT_TRUE(p.has_value());
    p_ = *p;
    if (link_) *link_ = p_;
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  }
  std::string businessType_;
  std::shared_ptr<MessageProcessor> p_;
  std::shared_ptr<std::weak_ptr<MessageProcessor>> link_;
  std::shared_ptr<runs::RunRecorder> recorder_;
  std::shared_ptr<sessions::RuntimeSessionRegistry> sessions_;
  std::shared_ptr<runpipeline::RunPipeline> pipeline_;
  std::shared_ptr<methods::handshake::ClientDevice> device_;
  std::shared_ptr<sessions::AccountRegistry> accounts_;
  std::shared_ptr<methods::serverrequests::ServerRequests> requests_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread loop_;
};

}  // namespace quillo::core::processor::testing

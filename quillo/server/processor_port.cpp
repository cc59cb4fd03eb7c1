#include "quillo/server/processor_port.h"

#include "quillo/core/processor/processor.h"
#include "quillo/core/runs/recorder.h"

namespace quillo::server {

namespace {

class messageProcessorPort final : public ProcessorPort {
 public:
  messageProcessorPort(std::shared_ptr<core::processor::MessageProcessor> p,
                       std::shared_ptr<core::methods::serverrequests::ServerRequests> requests,
                       std::shared_ptr<core::runs::RunRecorder> recorder)
      : p_(std::move(p)), requests_(std::move(requests)), recorder_(std::move(recorder)) {}

  base::Chan<protocol::JSONRPCMessage> Incoming() const override { return p_->Incoming(); }
  base::Chan<protocol::JSONRPCMessage> Outgoing() const override { return p_->Outgoing(); }
  base::Error Run(const base::Context& ctx) override { return p_->Run(ctx); }
  base::Error CloseContext(const base::Context& ctx) override { return p_->CloseContext(ctx); }
  bool CompleteServerRequestFromConnection(const std::string& connID,
                                           const protocol::JSONRPCMessage& response) override {
    return requests_->Complete(connID, response);
  }
  void DeliverServerRequest(std::string_view rawID, const core::methods::serverrequests::Write& write) override {
    requests_->Deliver(rawID, write);
  }
  void FailServerRequestsForConnection(const std::string& connID, const base::Error& err) override {
    p_->FailServerRequestsForConnection(connID, err);
    requests_->FailConnection(connID, err);  // the host's own, when it is not the processor's
  }
  void CancelConnectionSubscriptions(const std::string& connID) override {
    if (recorder_) recorder_->Subscriptions().cancelConnection(connID);
  }
  std::optional<protocol::AccountUpdatedNotification> CurrentAccountUpdatedNotification() const override {
    return p_->CurrentAccountUpdatedNotification();
  }

 private:
  std::shared_ptr<core::processor::MessageProcessor> p_;
  std::shared_ptr<core::methods::serverrequests::ServerRequests> requests_;
  std::shared_ptr<core::runs::RunRecorder> recorder_;
};

}  // namespace

std::shared_ptr<ProcessorPort> NewProcessorPort(std::shared_ptr<core::processor::MessageProcessor> p,
                                                std::shared_ptr<core::methods::serverrequests::ServerRequests> requests,
                                                std::shared_ptr<core::runs::RunRecorder> recorder) {
  return std::make_shared<messageProcessorPort>(std::move(p), std::move(requests), std::move(recorder));
}

}  // namespace quillo::server

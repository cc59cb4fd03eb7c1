#include "quillo/server/processor_port.h"

#include "quillo/core/processor/run_events.h"

namespace quillo::server {

namespace {

class messageProcessorPort final : public ProcessorPort {
 public:
  explicit messageProcessorPort(std::shared_ptr<core::processor::MessageProcessor> p) : p_(std::move(p)) {}

  base::Chan<protocol::JSONRPCMessage> Incoming() const override { return p_->Incoming(); }
  base::Chan<protocol::JSONRPCMessage> Outgoing() const override { return p_->Outgoing(); }
  base::Error Run(const base::Context& ctx) override { return p_->Run(ctx); }
  base::Error CloseContext(const base::Context& ctx) override { return p_->CloseContext(ctx); }
  bool CompleteServerRequestFromConnection(const std::string& connID,
                                           const protocol::JSONRPCMessage& response) override {
    return p_->CompleteServerRequestFromConnection(connID, response);
  }
  DeliveryAcquisition AcquireServerRequestDelivery(std::string_view rawID) override {
    return p_->AcquireServerRequestDelivery(rawID);
  }
  void BindServerRequestRunOrigin(std::string_view rawID, const std::string& connID) override {
    p_->BindServerRequestRunOrigin(rawID, connID);
  }
  void FailServerRequest(std::string_view rawID, const base::Error& err) override {
    // The processor completes a pending request only from the connection it was delivered to, so
    // the failure is delivered as an error answer from a connection of the host's own.
    const std::string failer = "app-server-route-failure";
    p_->BindServerRequestRunOrigin(rawID, failer);
    internal::errors::RPCError rpcErr;
    rpcErr.Code = -32603;
    rpcErr.Message = err.Text();
    (void)p_->CompleteServerRequestFromConnection(failer, protocol::NewErrorResponse(rawID, rpcErr));
  }
  void FailServerRequestsForConnection(const std::string& connID, const base::Error& err) override {
    p_->FailServerRequestsForConnection(connID, err);
  }
  void CancelConnectionSubscriptions(const std::string& connID) override {
    p_->RunEvents()->Subscriptions().cancelConnection(connID);
  }
  std::optional<protocol::AccountUpdatedNotification> CurrentAccountUpdatedNotification() const override {
    return p_->CurrentAccountUpdatedNotification();
  }

 private:
  std::shared_ptr<core::processor::MessageProcessor> p_;
};

}  // namespace

std::shared_ptr<ProcessorPort> NewProcessorPort(std::shared_ptr<core::processor::MessageProcessor> p) {
  return std::make_shared<messageProcessorPort>(std::move(p));
}

}  // namespace quillo::server

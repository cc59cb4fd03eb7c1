// Server requests as the processor takes part in them: the account transition fails and refuses
// them, client/operation/result completes one, and replies go back to the requesting connection.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quillo/core/methods/serverrequests/server_requests_testing.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/protocol/server_requests.h"

namespace quillo::core::processor {
namespace {

namespace serverrequests = methods::serverrequests;
using testing::Harness;

protocol::JSONRPCMessage nextOutgoing(MessageProcessor& p) {
  return serverrequests::testing::NextOutgoing(p.Outgoing());
}

std::unique_ptr<serverrequests::testing::AsyncSend> sendAsync(Harness& h, std::string session) {
  return serverrequests::testing::SendAsync(h.Requests(), base::Context::Background(), std::move(session));
}

TEST(ServerRequestTest, AccountTransitionCancelsAndRefusesRequests) {
  Harness h;
  auto pending = sendAsync(h, "s1");
  nextOutgoing(h.P());
  h.P().FailPendingReverseRequests(serverrequests::ErrCanceled);
  ASSERT_FALSE(pending->get().has_value());

  ASSERT_FALSE(h.P().BeginPersistenceBinding());
  ASSERT_FALSE(h.P().CloseGate());
  ASSERT_EQ(h.P().AccountReadiness(), "binding");
  auto r = h.Requests().SendFor(base::Context::Background(), "s1", "bash/auth", nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "server request canceled by account transition");
  EXPECT_TRUE(base::Is(r.error(), serverrequests::ErrCanceled));
  EXPECT_EQ(h.P().Outgoing().Len(), 0u);
}

TEST(ClientOperationResultTest, CompletesOnlyARequestDeliveredToTheSendingConnection) {
  Harness h;
  h.Start();
  h.Handshake();
  auto s = sendAsync(h, "s1");
  auto m = nextOutgoing(h.P());
  const std::string line = R"({"jsonrpc":"2.0","id":)" + m.ID +
                           R"(,"method":"client/operation/result","params":{"granted":true}})";

  // Delivered to another connection: acknowledged, still pending.
  h.Requests().BindOrigin(m.ID, "conn-2");
  h.Send(line);
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":)" + m.ID + R"(,"result":{"received":true}})");
  EXPECT_EQ(s->f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  h.Requests().BindOrigin(m.ID, "conn-1");  // the harness's connection
  h.Send(line);
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":)" + m.ID + R"(,"result":{"received":true}})");
  auto r = s->get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Method, "client/operation/result");
  EXPECT_EQ(r->Params, R"({"granted":true})");

  // No pending request under the id: still acknowledged.
  h.Send(R"({"jsonrpc":"2.0","id":7,"method":"client/operation/result","params":{}})");
  EXPECT_EQ(h.Next(), R"({"jsonrpc":"2.0","id":7,"result":{"received":true}})");
}

}  // namespace
}  // namespace quillo::core::processor

namespace quillo::core::processor {
namespace {

TEST(ReplyRoutingTest, RepliesGoBackToTheRequestingConnection) {
  Harness h("", {.Handlers = {{"model/read", [](const base::Context&, const dispatch::Request&,
                                                 dispatch::Responder rsp) { rsp.FailBusiness(-32600, "NotFount"); }}}});
  h.Start();
  h.Handshake();
  h.Send(R"({"jsonrpc":"2.0","id":3,"method":"client/operation/result","params":{}})");
  auto ok = nextOutgoing(h.P());
  EXPECT_EQ(ok.ID, "3");
  EXPECT_EQ(ok.RouteConnectionID, "conn-1");
  h.Send(R"({"jsonrpc":"2.0","id":4,"method":"model/read","params":{}})");
  auto failed = nextOutgoing(h.P());
  EXPECT_EQ(failed.ID, "4");
  ASSERT_TRUE(failed.Error.has_value());
  EXPECT_EQ(failed.RouteConnectionID, "conn-1");
}

}  // namespace
}  // namespace quillo::core::processor

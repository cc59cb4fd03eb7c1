// What the tests of server requests share: a "bash/auth" sender on a thread of its own, and the
// next message of an outgoing queue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "quillo/core/methods/serverrequests/server_requests.h"
#include "quillo/protocol/server_requests.h"

namespace quillo::core::methods::serverrequests::testing {

inline constexpr auto kSendBound = std::chrono::seconds(30);

// AsyncSend is a sender on its own thread; Get waits for its outcome.
struct AsyncSend {
  std::thread t;
  std::promise<base::Result<protocol::JSONRPCMessage>> p;
  std::future<base::Result<protocol::JSONRPCMessage>> f = p.get_future();
  ~AsyncSend() {
    if (t.joinable()) t.join();
  }
  base::Result<protocol::JSONRPCMessage> get() {
    EXPECT_EQ(f.wait_for(kSendBound), std::future_status::ready);
    return f.get();
  }
};

// SendAsync sends a "bash/auth" request through reqs from a thread of its own.
inline std::unique_ptr<AsyncSend> SendAsync(ServerRequests& reqs, base::Context ctx, std::string session,
                                            std::string target = "") {
  auto s = std::make_unique<AsyncSend>();
  s->t = std::thread([&reqs, ctx, session, target, s = s.get()] {
    s->p.set_value(reqs.Send(ctx, session, target, protocol::MethodBashAuth,
                             protocol::Marshal(protocol::BashAuthRequest{"s", "permission_execute"})));
  });
  return s;
}

// NextOutgoing takes the next message of out, within the bound.
inline protocol::JSONRPCMessage NextOutgoing(base::Chan<protocol::JSONRPCMessage> out) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kSendBound);
  auto m = out.Recv(ctx);
  cancel();
  EXPECT_TRUE(m.has_value()) << "no outgoing message";
  return m.value_or(protocol::JSONRPCMessage{});
}

}  // namespace quillo::core::methods::serverrequests::testing

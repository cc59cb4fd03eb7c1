#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/kept_descriptors.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/poll.h"
#include "testsupport/wait.h"

namespace rer_over::pkg::httpclient {
namespace {

using testing::Gate;
using testing::Gzip;
using testing::LocalServer;

TEST(Client, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  LocalServer s;
  s.srv().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
    res.set_header("X-Seen-Accept", req.has_header("Accept") ? "yes" : "no");
    res.set_content("got:" + req.body, "text/plain");
    res.status = 201;
  });
  s.Start();
  auto client = NewClient();
  auto resp = client->Post(base::Context::Background(), s.URL("/echo"), "application/json", R"({"a":1})");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Status, "201 Created");
  EXPECT_EQ(resp->Headers.Get("x-seen-type"), "application/json");
  EXPECT_EQ(resp->Headers.Get("X-Seen-Accept"), "no");
  EXPECT_EQ(resp->RemoteAddr, "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(*base::ReadAll(*resp->Body), R"(got:{"a":1})");
}

// curl would add a form content type to a PUT, POST or PATCH that has no body.
TEST(Client, ARequestWithoutABodySendsNoContentType) {
  LocalServer s;
  auto echoType = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "none", "text/plain");
  };
  s.srv().Put("/t", echoType);
  s.srv().Post("/t", echoType);
  s.srv().Patch("/t", echoType);
  s.Start();
  auto client = NewClient();
  for (const char* method : {"PUT", "POST", "PATCH"}) {
    SCOPED_TRACE(method);
    auto req = NewRequest(base::Context::Background(), method, s.URL("/t"));
    ASSERT_OK(req);
    auto resp = client->Do(std::move(*req));
    ASSERT_OK(resp);
    EXPECT_EQ(*base::ReadAll(*resp->Body), "none");
  }
}

// Requests made at once each take a connection; when they end the transport keeps them all (up to
// its idle bound), so the next requests at once connect no more than the first.
// getAtOnce sends n GETs of url at the same time and gives each one's body (or its error).
std::vector<std::string> getAtOnce(HTTPClient& client, const std::string& url, int n) {
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < n; ++i) {
    answers.push_back(std::async(std::launch::async, [&]() -> std::string {
      auto resp = client.Get(base::Context::Background(), url);
      if (!resp) return resp.error().Text();
      auto body = base::ReadAll(*resp->Body);
      return body ? *body : body.error().Text();
    }));
  }
  std::vector<std::string> out;
  for (auto& a : answers) out.push_back(a.get());
  return out;
}

TEST(Client, RequestsAtOnceKeepTheirConnectionsForTheNext) {
  constexpr int kAtOnce = 8;  // more than the four a transfer's own cache would keep
  httplib::Server srv;
  srv.set_keep_alive_timeout(1);
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  std::set<int> ports;  // the client's end of every connection the server saw
  srv.Get("/at-once", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock l(mu);
    ports.insert(req.remote_port);
    ++inFlight;
    cv.notify_all();
    // Each answer waits until the round's requests are all in flight, each on its own connection.
    const bool together = cv.wait_for(l, ::testsupport::kWaitBound, [&] { return inFlight % kAtOnce == 0; });
    res.set_content(together ? "together" : "alone", "text/plain");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // The port listens once bound: the requests wait in its queue until the server takes them.
  std::thread serving([&] { srv.listen_after_bind(); });
  {
    auto client = NewClient();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/at-once";
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      for (const std::string& a : getAtOnce(*client, url, kAtOnce)) EXPECT_EQ(a, "together");
    }
  }  // the client closes its connections, which ends the server's waits on them
  srv.stop();
  serving.join();
  EXPECT_EQ(ports.size(), size_t{kAtOnce}) << "the second round connected anew";
}

// A connection is in one exchange's hands until that exchange ends: libcurl cannot have one
// connection (nor one cache of them) used by tasks at once. So a request made on another task while
// an answer is still held (read to its end, not yet closed) gets a connection of its own, and the
// held answer's connection serves the next request once it is closed.
TEST(Client, AConnectionPassesToAnotherTaskOnlyWhenItsAnswerIsClosed) {
  httplib::Server srv;
  srv.set_keep_alive_timeout(5);
  srv.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { srv.listen_after_bind(); });
  {
    auto client = NewClient();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/port";
    auto portOf = [&]() -> std::string {
      auto resp = client->Get(base::Context::Background(), url);
      if (!resp) return resp.error().Text();
      return base::ReadAll(*resp->Body).value_or("unread");
    };
    auto held = client->Get(base::Context::Background(), url);
    ASSERT_OK(held);
    auto first = base::ReadAll(*held->Body);
    ASSERT_OK(first);
    const std::string second = std::async(std::launch::async, portOf).get();
    EXPECT_NE(second, *first) << "the held answer's connection served another task";
    ASSERT_OK(held->Body->Close());
    const std::string third = std::async(std::launch::async, portOf).get();
    EXPECT_TRUE(third == *first || third == second) << third << " is a new connection";
  }
  srv.stop();
  serving.join();
}

// openSockets counts the process's socket descriptors.
int openSockets() {
  int n = 0;
  auto entries = base::fs::ReadDir("/proc/self/fd");
  if (!entries) return -1;
  for (const auto& e : *entries) {
    auto target = base::fs::Readlink("/proc/self/fd/" + e.name);
    if (target && target->starts_with("socket:")) ++n;
  }
  return n;
}

// burstServer answers GET /burst once atOnce requests are under way at once, so that a client opens
// a connection for each, and keeps them open for a minute; it serves on a thread of its own from
// its making to its end.
class burstServer {
 public:
  explicit burstServer(int atOnce) {
    srv_.set_keep_alive_timeout(60);
    srv_.Get("/burst", [this, atOnce](const httplib::Request&, httplib::Response& res) {
      std::unique_lock l(mu_);
      ++inFlight_;
      cv_.notify_all();
      (void)cv_.wait_for(l, ::testsupport::kWaitBound, [&] { return inFlight_ >= atOnce; });
      res.set_content("ok", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) serving_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~burstServer() {
    srv_.stop();
    if (serving_.joinable()) serving_.join();
  }
  bool Up() const { return port_ > 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/burst"; }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inFlight_ = 0;
  int port_ = 0;
  std::thread serving_;
};

// A burst of requests at once opens a connection each; once no request has run for the pool's
// idle time, the idle connections close and their descriptors come back (the server keeps its
// side open as long as the client does, so both ends are counted).
TEST(Client, ABurstsIdleConnectionsCloseAfterTheIdleTime) {
  constexpr int kAtOnce = 8;
  burstServer srv(kAtOnce);
  ASSERT_TRUE(srv.Up());
  const int before = openSockets();
  {
    auto client = NewClient({.IdleConnTimeout = std::chrono::milliseconds(300)});
    const std::string url = srv.URL();
    for (const std::string& a : getAtOnce(*client, url, kAtOnce)) EXPECT_EQ(a, "ok");
    EXPECT_GE(openSockets(), before + kAtOnce) << "the burst's connections stay for the next requests";
    // The client lives on: its pool closes what it keeps idle.
    EXPECT_TRUE(::testsupport::WaitUntil([&] { return openSockets() <= before + 1; })) << openSockets();
    // The pool serves on after it closed its connections.
    auto again = client->Get(base::Context::Background(), url);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(base::ReadAll(*again->Body).value_or(""), "ok");
  }
}

// What a burst leaves in the pool stays open while the client sits idle, and the admission of
// turns must see it: the pool counts as kept at least what its idle handles hold (their
// connections and wake-up pairs: every socket the burst left but the server's own ends), and
// nothing once the idle close gave it back.
TEST(Client, WhatThePoolKeepsIdleIsCountedAsKeptUntilTheIdleClose) {
  constexpr int kAtOnce = 8;
  burstServer srv(kAtOnce);
  ASSERT_TRUE(srv.Up());
  const int64_t kept = base::KeptDescriptors();
  const int before = openSockets();
  {
    auto client = NewClient({.IdleConnTimeout = std::chrono::milliseconds(300)});
    const std::string url = srv.URL();
    for (const std::string& a : getAtOnce(*client, url, kAtOnce)) EXPECT_EQ(a, "ok");
    const int clientSide = openSockets() - before - kAtOnce;
    EXPECT_GE(clientSide, 2 * kAtOnce);
    EXPECT_GE(base::KeptDescriptors() - kept, clientSide);
    EXPECT_TRUE(::testsupport::WaitUntil([&] { return base::KeptDescriptors() == kept; }))
        << base::KeptDescriptors() - kept << " still counted after the idle close";
  }
  EXPECT_EQ(base::KeptDescriptors(), kept);
}

TEST(Client, CancelledContextEndsABlockedBodyRead) {
  Gate release, streaming;
  LocalServer s;
  s.srv().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("data: 1\n\n", 9);
      streaming.Open();
      release.Wait();
      sink.done();
      return true;
    });
  });
  s.Start();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto resp = NewClient()->Get(ctx, s.URL("/stream"));
  ASSERT_OK(resp);
  char buf[64];
  auto first = resp->Body->Read(buf);
  ASSERT_OK(first);
  EXPECT_EQ(std::string(buf, *first), "data: 1\n\n");
  ASSERT_TRUE(streaming.Wait());
  std::thread canceller([&] { cancel(); });
  auto blocked = resp->Body->Read(buf);  // nothing more comes until release: only the cancel ends it
  canceller.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), base::Canceled));
  release.Open();
}

TEST(Client, TimeoutCoversTheBody) {
  Gate release;
  LocalServer s;
  s.srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      release.Wait();
      sink.done();
      return true;
    });
  });
  s.Start();
  auto client = NewClient();
  client->Timeout = std::chrono::milliseconds(300);
  auto resp = client->Get(base::Context::Background(), s.URL("/slow"));
  ASSERT_OK(resp);
  auto all = base::ReadAll(*resp->Body);
  ASSERT_FALSE(all);
  EXPECT_TRUE(base::Is(all.error(), base::DeadlineExceeded));
  auto* net = base::As<base::NetError>(all.error());
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->Timeout());
  release.Open();
}

TEST(Client, RefusedConnectionIsANetErrorWithErrno) {
  // A port that was just free and has no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = NewClient()->Get(base::Context::Background(), url);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused");
  auto* errno_err = base::As<base::ErrnoError>(resp.error());
  ASSERT_NE(errno_err, nullptr);
  EXPECT_EQ(errno_err->Code(), ECONNREFUSED);
  auto* net = base::As<base::NetError>(resp.error());
  ASSERT_NE(net, nullptr);
  EXPECT_FALSE(net->Timeout());
}

TEST(Client, FollowsRedirectsAndSeeOtherBecomesGet) {
  LocalServer s;
  s.srv().Post("/form", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/done?x=1");
  });
  s.srv().Get("/done", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.get_param_value("x") + " [" + req.body + "]", "text/plain");
  });
  s.Start();
  auto resp = NewClient()->Post(base::Context::Background(), s.URL("/form"), "text/plain", "payload");
  ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->RequestURL.path, "/done");
  EXPECT_EQ(*base::ReadAll(*resp->Body), "GET 1 []");
}

// Requests offer the codings the transport decodes, and an encoded answer reaches the reader
// decoded, without the encoded body's length and coding (a reader that read that many bytes would
// stop early). A request that names its own codings gets the body as it came.
TEST(Client, OffersItsCodingsAndReadsTheAnswerDecoded) {
  const std::string text = "data: " + std::string(5000, 'a') + "\n\n";
  const std::string encoded = Gzip(text);
  LocalServer s;
  std::string offered;
  std::mutex mu;
  s.srv().Get("/gz", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard g(mu);
      offered = req.get_header_value("Accept-Encoding");
    }
    res.set_header("Content-Encoding", "gzip");
    // A type the server does not compress itself: the body is the one encoded above.
    res.set_content(encoded, "application/octet-stream");
  });
  s.Start();
  auto client = NewClient();
  auto resp = client->Get(base::Context::Background(), s.URL("/gz"));
  ASSERT_OK(resp);
  {
    std::lock_guard g(mu);
    EXPECT_EQ(offered, "gzip, deflate");
  }
  EXPECT_EQ(resp->ContentLength, -1);
  EXPECT_FALSE(resp->Headers.Has("Content-Encoding"));
  EXPECT_FALSE(resp->Headers.Has("Content-Length"));
  EXPECT_EQ(*base::ReadAll(*resp->Body), text);

  // An answer that decodes to far more than the reader holds at once arrives whole.
  const std::string big(100 << 20, ' ');
  LocalServer b;
  b.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/json"); });
  b.Start();
  auto large = client->Get(base::Context::Background(), b.URL("/big"));
  ASSERT_OK(large);
  auto got = base::ReadAll(*large->Body);
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), big.size());

  auto req = NewRequest(base::Context::Background(), "GET", s.URL("/gz"));
  ASSERT_OK(req);
  req->Headers.Set("Accept-Encoding", "gzip");
  auto raw = client->Do(std::move(*req));
  ASSERT_OK(raw);
  EXPECT_EQ(raw->Headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(raw->ContentLength, static_cast<int64_t>(encoded.size()));
  EXPECT_EQ(*base::ReadAll(*raw->Body), encoded);
}

// The Host override is what the server sees as its name; a relative redirect keeps it, an absolute
// one (to whatever server) does not. A policy takes headers off the next request, and credentials
// stay behind on a change of host whatever the policy.
TEST(Client, SendsTheHostOverrideAndLetsThePolicyEditTheNextRequest) {
  LocalServer s;
  std::vector<std::string> seen;
  std::mutex mu;
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mu);
    seen.push_back(req.path + " host=" + req.get_header_value("Host") + " x=" + req.get_header_value("X-Keep") +
                   " drop=" + req.get_header_value("X-Drop") + " auth=" + req.get_header_value("Authorization"));
  };
  s.srv().Get("/a", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 302;
    res.set_header("Location", "/b");
  });
  s.srv().Get("/b", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 302;
    res.set_header("Location", "http://localhost:" + std::to_string(s.port()) + "/c");
  });
  s.srv().Get("/c", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("end", "text/plain");
  });
  s.Start();
  std::vector<size_t> viaSizes;
  auto client = NewClientWithTransport(NewPlatformTransport(ClientOptions{}), false, nullptr, Duration{0},
                                       [&](Request& next, const std::vector<Request>& via) -> base::Error {
                                         viaSizes.push_back(via.size());
                                         next.Headers.Del("X-Drop");
                                         return {};
                                       });
  ASSERT_OK(client);
  auto req = NewRequest(base::Context::Background(), "GET", s.URL("/a"));
  ASSERT_OK(req);
  req->Host = "named.example";
  req->Headers.Set("X-Keep", "k");
  req->Headers.Set("X-Drop", "d");
  req->Headers.Set("Authorization", "Bearer t");
  auto resp = (*client)->Do(std::move(*req));
  ASSERT_OK(resp);
  EXPECT_EQ(*base::ReadAll(*resp->Body), "end");
  EXPECT_EQ(seen, (std::vector<std::string>{"/a host=named.example x=k drop=d auth=Bearer t",
                                            "/b host=named.example x=k drop= auth=Bearer t",
                                            "/c host=localhost:" + std::to_string(s.port()) + " x=k drop= auth="}));
  EXPECT_EQ(viaSizes, (std::vector<size_t>{1, 2}));
}

// serveSeen answers every method at /seen with what it got in the X-Seen header (the HEAD answer
// has no body) and "seen" as the body, so that a test reads exactly what each request sent.
void serveSeen(LocalServer& s) {
  auto seen = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen", req.method + " body=" + req.body + " one=" + req.get_header_value("X-One") +
                                 " type=" + req.get_header_value("Content-Type") +
                                 " enc=" + req.get_header_value("Accept-Encoding") +
                                 " host=" + req.get_header_value("Host"));
    res.set_content("seen", "text/plain");
  };
  s.srv().Get("/seen", seen);
  s.srv().Post("/seen", seen);
  s.srv().Put("/seen", seen);
  s.srv().Patch("/seen", seen);
  s.srv().Delete("/seen", seen);
}

// sendSeen sends one request to /seen and gives the X-Seen answer and the body it read.
struct seenAnswer {
  std::string seen, body;
};
base::Result<seenAnswer> sendSeen(const HTTPClient& client, const base::Context& ctx, const LocalServer& s,
                                  const std::string& method, const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                                  const std::string& host = "") {
  auto req = NewRequest(ctx, method, s.URL("/seen"), body);
  if (!req) return std::unexpected(req.error());
  for (const auto& [k, v] : headers) req->Headers.Set(k, v);
  req->Host = host;
  auto resp = client.Do(std::move(*req));
  if (!resp) return std::unexpected(resp.error());
  auto read = base::ReadAll(*resp->Body);
  if (!read) return std::unexpected(read.error());
  return seenAnswer{resp->Headers.Get("X-Seen"), *read};
}

// One client's requests one after the other go out through the pool's handle the one before gave
// back: each one is sent as asked, with nothing of the last one's method, headers, body, Host,
// codings or deadline.
TEST(Client, ARequestCarriesNothingOfTheOneBefore) {
  LocalServer s;
  serveSeen(s);
  Gate deadlinePassed;
  s.srv().Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(deadlinePassed.Wait() ? "late" : "the deadline never passed", "text/plain");
  });
  s.Start();
  const std::string local = "host=127.0.0.1:" + std::to_string(s.port());
  struct step {
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string host, want, wantBody;
  };
  const std::vector<step> steps = {
      {"PUT",
       "first body",
       {{"X-One", "1"}, {"Content-Type", "text/x-one"}, {"Accept-Encoding", "identity"}},
       "named.example",
       "PUT body=first body one=1 type=text/x-one enc=identity host=named.example",
       "seen"},
      {"GET", "", {}, "", "GET body= one= type= enc=gzip, deflate " + local, "seen"},
      {"HEAD", "", {{"X-One", "head"}}, "", "HEAD body= one=head type= enc=gzip, deflate " + local, ""},
      {"GET", "", {}, "", "GET body= one= type= enc=gzip, deflate " + local, "seen"},
      {"DELETE", "gone", {}, "", "DELETE body=gone one= type= enc=gzip, deflate " + local, "seen"},
      {"POST", "", {}, "", "POST body= one= type= enc=gzip, deflate " + local, "seen"},
      {"GET", "", {}, "", "GET body= one= type= enc=gzip, deflate " + local, "seen"},
  };
  auto client = NewClient();
  for (size_t i = 0; i < steps.size(); ++i) {
    const step& st = steps[i];
    SCOPED_TRACE(std::to_string(i) + " " + st.method);
    auto got = sendSeen(*client, base::Context::Background(), s, st.method, st.body, st.headers, st.host);
    ASSERT_OK(got);
    EXPECT_EQ(got->seen, st.want);
    EXPECT_EQ(got->body, st.wantBody);
  }

  // A request bound to a short deadline that it met leaves no time limit behind: the next one's
  // answer comes only once that deadline has passed.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  base::Subscription passed = base::AfterFunc(ctx, [&] { deadlinePassed.Open(); });
  auto met = sendSeen(*client, ctx, s, "GET", "");
  ASSERT_OK(met);
  EXPECT_EQ(met->seen, "GET body= one= type= enc=gzip, deflate " + local);
  auto late = client->Get(base::Context::Background(), s.URL("/late"));
  ASSERT_OK(late);
  EXPECT_EQ(base::ReadAll(*late->Body).value_or("unread"), "late");
  EXPECT_TRUE(base::Is(ctx.Err(), base::DeadlineExceeded));
  cancel();
}

// A transfer cut off or failed part way, or refused before it started, gives its handle back to
// the pool as well; the client's next request, which takes it, is whole: sent as asked and its
// answer read to the end.
TEST(Client, AFailedOrCutOffTransferLeavesTheNextRequestWhole) {
  LocalServer s;
  serveSeen(s);
  Gate release;
  std::atomic<int> streams = 0;
  // /stream sends a first part and then nothing until the test opens release.
  s.srv().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("part", 4);
      ++streams;
      release.Wait();
      sink.done();
      return true;
    });
  });
  // /short announces 100 bytes and drops the connection after 10.
  s.srv().Get("/short", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("0123456789", 10);
      return true;
    });
  });
  s.Start();
  const int closedPort = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return int(ntohs(a.sin_port));
  }();
  auto client = NewClient();

  // readPart opens /stream under ctx and reads its first part.
  auto readPart = [&](const base::Context& ctx) -> base::Result<Response> {
    // Taken as sent: the server's compressor would hold the first part back.
    auto req = NewRequest(ctx, "GET", s.URL("/stream"));
    if (!req) return std::unexpected(req.error());
    req->Headers.Set("Accept-Encoding", "identity");
    auto resp = client->Do(std::move(*req));
    if (!resp) return resp;
    char buf[16];
    auto n = resp->Body->Read(buf);
    EXPECT_TRUE(n && std::string(buf, *n) == "part") << (n ? std::string(buf, *n) : n.error().Text());
    return resp;
  };
  struct fault {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<fault> faults = {
      {"cancelled while its body streams",
       [&] {
         auto [ctx, cancel] = base::WithCancel(base::Context::Background());
         auto resp = readPart(ctx);
         ASSERT_OK(resp);
         cancel();
         char buf[16];
         auto n = resp->Body->Read(buf);
         ASSERT_FALSE(n);
         EXPECT_TRUE(base::Is(n.error(), base::Canceled)) << n.error().Text();
       }},
      {"its deadline passed while its body streams",
       [&] {
         auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
         auto resp = readPart(ctx);
         ASSERT_OK(resp);
         auto rest = base::ReadAll(*resp->Body);
         cancel();
         ASSERT_FALSE(rest);
         EXPECT_TRUE(base::Is(rest.error(), base::DeadlineExceeded));
       }},
      {"closed before its body ended",
       [&] {
         auto resp = readPart(base::Context::Background());
         ASSERT_OK(resp);
         EXPECT_OK(resp->Body->Close());
       }},
      {"cut off by the server",
       [&] {
         auto resp = client->Get(base::Context::Background(), s.URL("/short"));
         ASSERT_OK(resp);
         auto all = base::ReadAll(*resp->Body);
         ASSERT_FALSE(all);
         EXPECT_TRUE(base::Is(all.error(), base::ErrUnexpectedEOF)) << all.error().Text();
       }},
      {"refused a connection",
       [&] {
         auto resp = client->Get(base::Context::Background(),
                                 "http://127.0.0.1:" + std::to_string(closedPort) + "/x");
         EXPECT_FALSE(resp);
       }},
      {"refused before it was sent",
       [&] {
         auto req = NewRequest(base::Context::Background(), "PATCH", s.URL("/seen"), "never");
         ASSERT_OK(req);
         req->Headers.Set("X-Bad", "a\r\nb");
         EXPECT_FALSE(client->Do(std::move(*req)));
       }},
  };
  const std::string want =
      "POST body=next one=2 type=text/next enc=gzip, deflate host=127.0.0.1:" + std::to_string(s.port());
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    f.run();
    auto next = sendSeen(*client, base::Context::Background(), s, "POST", "next",
                         {{"X-One", "2"}, {"Content-Type", "text/next"}});
    ASSERT_OK(next);
    EXPECT_EQ(next->seen, want);
    EXPECT_EQ(next->body, "seen");
  }
  release.Open();
  EXPECT_EQ(streams.load(), 3);
}

TEST(NewClientWithTransport, RefusesMissingTransports) {
  auto none = NewClientWithTransport(nullptr, false, nullptr, Duration{0}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "base transport must not be nil");
  auto base = std::make_shared<TransportFunc>([](Request&) -> base::Result<Response> { return Response{}; });
  auto nil = NewClientWithTransport(base, false, [](TransportPtr) { return TransportPtr(); }, Duration{0}, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Text(), "transport wrapper must not return nil");
}

struct RecordingSpan : Span {
  std::map<std::string, std::string> attrs;
  std::vector<std::string> errors;
  void SetAttribute(std::string_view k, std::string v) override { attrs[std::string(k)] = std::move(v); }
  void SetIntAttribute(std::string_view k, int64_t v) override { attrs[std::string(k)] = std::to_string(v); }
  void RecordError(const base::Error& e) override { errors.push_back(e.Text()); }
};

TEST(Tracing, AnnotatesTheContextSpanAndInjectsHeaders) {
  SetTextMapPropagator([](const base::Context&, Header& h) { h.Set("Traceparent", "00-abc-def-01"); });
  std::string seen;
  auto base = std::make_shared<TransportFunc>([&](Request& req) -> base::Result<Response> {
    seen = req.Headers.Get("Traceparent");
    if (req.URL.path == "/fail") return std::unexpected(base::New("boom"));
    Response r;
    r.StatusCode = 204;
    r.Headers.Set("X-Request-Id", "rid-9");
    r.Body = core::StringBody("");
    return r;
  });
  auto client = NewClientWithTransport(base, true, nullptr, Duration{0}, nullptr);
  ASSERT_OK(client);
  auto span = std::make_shared<RecordingSpan>();
  auto ctx = ContextWithSpan(base::Context::Background(), span);
  ASSERT_OK((*client)->Get(ctx, "http://api.local:8080/v1/items?q=1"));
  EXPECT_EQ(seen, "00-abc-def-01");
  EXPECT_EQ(span->attrs, (std::map<std::string, std::string>{{"http.method", "GET"},
                                                            {"http.host", "api.local:8080"},
                                                            {"http.target", "/v1/items"},
                                                            {"http.status_code", "204"},
                                                            {"http.response_x_request_id", "rid-9"}}));
  EXPECT_FALSE((*client)->Get(ctx, "http://api.local/fail"));
  EXPECT_EQ(span->errors, std::vector<std::string>{"boom"});
  SetTextMapPropagator(nullptr);
}

TEST(Error, TextAndMissingRecord) {
  EXPECT_EQ(NewError("download read timeout", "timeout:30.0").Text(), "code: download read timeout, message: timeout:30.0");
  EXPECT_EQ(ErrorText(nullptr), "OK");
}

TEST(EscapeResponseBody, WritesLineBreaksAsBackslashN) {
  base::StringReader r("a\r\nb\nc\r\n" + std::string(500, 'z'));
  EXPECT_EQ(EscapeResponseBody(r, 8), "a\\nb\\nc\\n");
}

}  // namespace
}  // namespace rer_over::pkg::httpclient

// FakeBackend: the backend a whole-program test gives a server that starts with a credential, on
// 127.0.0.1. It answers who the account is (the profile), keeps the bound account's session
// directory (create, detail, list, pin, delete) in memory (a create answers the new session's
// detail), and accepts the conversation store's
// message-group, chunk and execution-status calls (groups read back empty: the local log serves;
// an upload answers a new chunk).
// It answers the memory status of every agent (enabled) and takes the notice that an imported
// memory was published, and the account's settings a run reads (serial tools, no academic or macro
// search). With a wiki agent set, session details name that agent and turn wiki memory
// on, and the agents' wiki pages are kept (create, read, list, search by title). A session created
// with a built-in agent id has that agent's profile (and its project, if any) in its environment.
// It keeps the metrics reports it is sent. It records the requests its routes answer; it serves on its own
// server or on a test's, and the profile answer may be changed at any time.
//
//   FakeBackend backend;
//   backend.Start();
//   WriteFile(configPath, backend.ConfigJSON());          // {"runtime_api":{"base_url":...}}
//   EXPECT_TRUE(backend.Saw("POST", "/api/smartdesk/v1/tandem/sessions"));
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"

namespace tests::e2e {

// RaiseListenBacklog lets the test server listening on port (on 127.0.0.1) queue a burst of
// connections: the HTTP library listens with a backlog of 5, which a client that starts hundreds
// of requests at once overflows (the connections then fail with resets).
void RaiseListenBacklog(int port);

// ServeCreditRuns answers the credits service's run starts on srv: every run is created (a balance
// of 10, credits enabled) and named by the next number after first, counted across the server's
// threads.
void ServeCreditRuns(httplib::Server& srv, int64_t first);

class FakeBackend {
 public:
  // Request is one request as the backend saw it: the path with its query, and the cookie.
  struct Request {
    std::string Method;
    std::string Target;
    std::string Cookie;
  };

  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Serve installs the fake's routes on a test's own server (before its catch-all routes: the
  // first route that matches answers). The state and the record are this object's.
  void Serve(httplib::Server& srv);
  // Server takes a test's own routes; registered before Start, they win over the fake's.
  httplib::Server& Server() { return server_.srv(); }
  // Start serves the fake on its own server.
  void Start();
  void Stop();
  // URL is the base URL ("http://127.0.0.1:<port>").
  std::string URL() const;
  // ConfigJSON: a configuration naming this backend as the runtime API.
  std::string ConfigJSON() const;

  // SetProfile sets the profile answer: the data record and the HTTP status (the envelope is the
  // fake's). The default is {"id":"u1","name":"Test User","corp_id":"c1"}.
  void SetProfile(std::string data, int status = 200);

  // SetWikiAgent makes every session detail answer agentID as the resolved agent, with wiki memory
  // and memory on in the session's environment.
  void SetWikiAgent(std::string agentID);
  // WikiPages are the pages of an agent as stored: path to the page record's JSON.
  std::map<std::string, std::string> WikiPages(const std::string& agentID) const;

  // SetGroupLength sets the number of message groups the directory lists for a session.
  void SetGroupLength(const std::string& sessionID, int groupLength);
  // SetChunkAnswer sets the data record every group upload is answered with (the envelope is the
  // fake's); empty, the default, answers a new chunk each time.
  void SetChunkAnswer(std::string data);
  // SetCreateAnswersDetail(false) makes a create answer the new session's id alone (the default:
  // its detail), as a backend that leaves the detail to a read of the session does.
  void SetCreateAnswersDetail(bool detail);
  // DeleteElsewhere drops a session from the directory, as another client deleting it would.
  void DeleteElsewhere(const std::string& sessionID);
  // Knows: the directory holds the session.
  bool Knows(const std::string& sessionID) const;

  std::vector<Request> Requests() const;
  // MetricRows are the rows of one metric over every metrics report so far, each as compact JSON
  // ("[1,\"bash\",\"success\",\"none\"]"); the reports are not in Requests.
  std::vector<std::string> MetricRows(std::string_view name) const;
  // Saw: a request with the method whose path (before the query) starts with prefix.
  bool Saw(std::string_view method, std::string_view pathPrefix) const;
  // CookiesOf: the cookies of the requests whose path starts with prefix, in order.
  std::vector<std::string> CookiesOf(std::string_view pathPrefix) const;

 private:
  struct session {
    std::string id, type, projectID, builtinAgentID, envRaw, title;
    bool pinned = false;
    long long created = 0;
    int groupLength = 0;
  };
  void record(const httplib::Request& req);
  std::string sessionRecord(const session& s) const;
  // detailRecord is the session's detail as the directory answers it; mu_ is held.
  std::string detailRecord(const session& s) const;

  rer_over::pkg::httpclient::testing::LocalServer server_;
  mutable std::mutex mu_;
  std::string profile_ = R"({"id":"u1","name":"Test User","corp_id":"c1"})";
  int profileStatus_ = 200;
  std::vector<Request> requests_;
  std::vector<std::string> metricsPosts_;
  std::map<std::string, session> sessions_;
  std::string wikiAgent_;
  std::map<std::string, std::map<std::string, std::string>> wikiPages_;  // agent -> path -> record
  int nextSession_ = 0;
  bool createAnswersDetail_ = true;
  std::string chunkAnswer_;
  int nextChunk_ = 0;
};

}  // namespace tests::e2e

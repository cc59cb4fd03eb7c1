#include "tests/e2e/fake_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tests::e2e {

namespace {

std::string backendEnvelope(const std::string& data) {
  return R"({"v7code":0,"result":"ok","msg":"","data":)" + data + "}";
}

void backendAnswer(httplib::Response& res, const std::string& data) {
  res.set_content(backendEnvelope(data), "application/json");
}

// member is the raw value of a top-level member of an object ("" when absent or not an object).
std::string bodyMember(std::string_view body, std::string_view key) {
  auto members = base::json::Members(body);
  if (!members) return "";
  for (const auto& m : *members) {
    if (m.key == key) return std::string(m.value);
  }
  return "";
}

std::string bodyText(std::string_view body, std::string_view key) {
  std::string raw = bodyMember(body, key);
  if (raw.empty() || raw[0] != '"') return "";
  auto text = base::json::Unquote(raw);
  return text ? *text : "";
}

// The directory writes its times as text in the backend's zone (UTC+8); the detail as Unix seconds.
std::string backendDirectoryTime(long long unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds + 8 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

FakeBackend::FakeBackend() = default;

FakeBackend::~FakeBackend() { Stop(); }

// Linux takes a second listen() on a listening socket as its new backlog.
void RaiseListenBacklog(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port)
      continue;
    (void)::listen(fd, 4096);  // a backlog that cannot be raised leaves the library's
    return;
  }
}

void FakeBackend::Start() {
  Serve(server_.srv());
  server_.Start();
  RaiseListenBacklog(server_.port());
}

void ServeCreditRuns(httplib::Server& srv, int64_t first) {
  auto next = std::make_shared<std::atomic<int64_t>>(first);
  srv.Post("/api/public/v1/credits/runs", [next](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"run_id":")" + std::to_string(++*next) +
                        R"(","status":"created","balance":10,"credit_enabled":true}})",
                    "application/json");
  });
}

void FakeBackend::Stop() { server_.Stop(); }

std::string FakeBackend::URL() const { return server_.URL(""); }

std::string FakeBackend::ConfigJSON() const {
  return R"({"runtime_api":{"base_url":")" + URL() + R"("}})";
}

void FakeBackend::SetProfile(std::string data, int status) {
  std::lock_guard g(mu_);
  profile_ = std::move(data);
  profileStatus_ = status;
}

void FakeBackend::SetGroupLength(const std::string& sessionID, int groupLength) {
  std::lock_guard g(mu_);
  if (auto it = sessions_.find(sessionID); it != sessions_.end()) it->second.groupLength = groupLength;
}

void FakeBackend::SetWikiAgent(std::string agentID) {
  std::lock_guard g(mu_);
  wikiAgent_ = std::move(agentID);
}

std::map<std::string, std::string> FakeBackend::WikiPages(const std::string& agentID) const {
  std::lock_guard g(mu_);
  auto it = wikiPages_.find(agentID);
  return it == wikiPages_.end() ? std::map<std::string, std::string>{} : it->second;
}

void FakeBackend::record(const httplib::Request& req) {
  std::string target = req.path;
  if (!req.params.empty()) {
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "?" : "&") + k + "=" + v;
    target += query;
  }
  std::lock_guard g(mu_);
  requests_.push_back({req.method, std::move(target), req.get_header_value("Cookie")});
}

std::vector<std::string> FakeBackend::MetricRows(std::string_view name) const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& post : metricsPosts_) {
    auto doc = base::json::Parse(post);
    if (!doc || !doc->is_object() || !doc->contains("metrics")) continue;
    for (const auto& m : (*doc)["metrics"]) {
      if (m.value("name", "") != name) continue;
      for (const auto& row : m["data"]) out.push_back(base::json::Marshal(row));
    }
  }
  return out;
}

std::vector<FakeBackend::Request> FakeBackend::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

bool FakeBackend::Saw(std::string_view method, std::string_view pathPrefix) const {
  std::lock_guard g(mu_);
  for (const auto& r : requests_) {
    if (r.Method == method && std::string_view(r.Target).starts_with(pathPrefix)) return true;
  }
  return false;
}

std::vector<std::string> FakeBackend::CookiesOf(std::string_view pathPrefix) const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_) {
    if (std::string_view(r.Target).starts_with(pathPrefix)) out.push_back(r.Cookie);
  }
  return out;
}

std::string FakeBackend::sessionRecord(const session& s) const {
  return R"({"session_id":)" + base::json::Quote(s.id) + R"(,"title":)" + base::json::Quote(s.title) +
         R"(,"creator_id":"u1","company_id":"","create_time":")" + backendDirectoryTime(s.created) +
         R"(","update_time":")" + backendDirectoryTime(s.created) + R"(","session_type":)" +
         base::json::Quote(s.type) + R"(,"project_id":)" + base::json::Quote(s.projectID) +
         R"(,"device_id":"","group_length":)" + std::to_string(s.groupLength) + R"(,"is_pinned":)" +
         (s.pinned ? "true" : "false") +
         R"(,"read_status":"","status":"","execution_status":"","execution_group_id":"","terminal_status":"",)"
         R"("terminal_group_id":"","last_read_group_id":"","extra_info":null})";
}

std::string FakeBackend::detailRecord(const session& s) const {
  std::string env = s.envRaw.empty() || s.envRaw == "null" ? "" : s.envRaw;
  if (!s.builtinAgentID.empty()) {
    // The backend resolves the built-in agent into the profile the session runs with.
    std::string resolved = R"("agent_profile":{"agent_id":)" + base::json::Quote(s.builtinAgentID) +
                           R"(,"name":"","title":"","description":"","instructions":"","builtin_agent_id":)" +
                           base::json::Quote(s.builtinAgentID) + "}";
    if (!s.projectID.empty())
      resolved += R"(,"project":{"project_id":)" + base::json::Quote(s.projectID) + R"(,"name":"","instructions":""})";
    const std::string rest = env.empty() ? "}" : env.substr(1);
    env = "{" + resolved + (rest.starts_with("}") ? "" : ",") + rest;
  }
  if (!wikiAgent_.empty()) {
    // The backend resolves the session's agent and turns its wiki memory on.
    const std::string rest = env.empty() ? "}" : env.substr(1);
    env = std::string(R"({"wiki_mode":true,"memory_enabled":true)") + (rest.starts_with("}") ? "" : ",") + rest;
  }
  return R"({"session_id":)" + base::json::Quote(s.id) + R"(,"session_title":)" + base::json::Quote(s.title) +
         R"(,"creator_id":"u1","company_id":"","session_type":)" + base::json::Quote(s.type) +
         R"(,"extra":null,"create_time":)" + std::to_string(s.created) + R"(,"update_time":)" +
         std::to_string(s.created) + R"(,"env":)" + (env.empty() ? "null" : env) +
         R"(,"resolved_agent_id":)" + base::json::Quote(wikiAgent_) + R"(,"wiki_snapshot":null,"membership":""})";
}

void FakeBackend::SetChunkAnswer(std::string data) {
  std::lock_guard g(mu_);
  chunkAnswer_ = std::move(data);
}

void FakeBackend::SetCreateAnswersDetail(bool detail) {
  std::lock_guard g(mu_);
  createAnswersDetail_ = detail;
}

void FakeBackend::DeleteElsewhere(const std::string& sessionID) {
  std::lock_guard g(mu_);
  sessions_.erase(sessionID);
}

bool FakeBackend::Knows(const std::string& sessionID) const {
  std::lock_guard g(mu_);
  return sessions_.contains(sessionID);
}

void FakeBackend::Serve(httplib::Server& srv) {
  // Every route records its request first.
  auto rec = [this](httplib::Server::Handler fn) -> httplib::Server::Handler {
    return [this, fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
      record(req);
      fn(req, res);
    };
  };

  srv.Post("/api/logs/v1/metrics", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu_);
    metricsPosts_.push_back(req.body);
    res.status = 204;
  });
  // The settings every run of the account reads, answered (not recorded): tools one after the
  // other, no academic or macro data sources.
  srv.Get("/api/smartdesk/v1/agent/parallel-tools/policy", [](const httplib::Request&, httplib::Response& res) {
    backendAnswer(res, R"({"enabled":false,"version":1,"tools":[]})");
  });
  srv.Get("/api/public/v1/agent-runtime/search/data-sources", [](const httplib::Request&, httplib::Response& res) {
    backendAnswer(res, R"({"academic":false,"macro":false})");
  });
  srv.Get("/api/public/v1/account/profile", rec([this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard g(mu_);
    res.status = profileStatus_;
    backendAnswer(res, profile_);
  }));

  srv.Post("/api/smartdesk/v1/tandem/sessions", rec([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu_);
    session s;
    // Ids as the backend makes them: version-7 UUIDs, lower case.
    char id[40];
    std::snprintf(id, sizeof id, "0190a5c4-1b2d-7000-8000-%012d", ++nextSession_);
    s.id = id;
    s.type = bodyText(req.body, "session_type");
    s.projectID = bodyText(req.body, "project_id");
    s.builtinAgentID = bodyText(req.body, "builtin_agent_id");
    s.envRaw = bodyMember(req.body, "env");
    s.created =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    sessions_[s.id] = s;
    // The create answers the new session's detail, as a read of it would.
    backendAnswer(res, createAnswersDetail_ ? detailRecord(s) : R"({"session_id":)" + base::json::Quote(s.id) + "}");
  }));

  auto list = rec([this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard g(mu_);
    std::string items;
    for (const auto& [id, s] : sessions_) items += (items.empty() ? "" : ",") + sessionRecord(s);
    backendAnswer(res, R"({"total":)" + std::to_string(sessions_.size()) + R"(,"list":[)" + items +
                    R"(],"next_cursor":""})");
  });
  srv.Get("/api/public/v1/sessions", list);
  srv.Get("/api/public/v1/session_list", list);

  srv.Get(R"(/api/public/v1/sessions/([^/]+))", rec([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu_);
    auto it = sessions_.find(req.matches[1]);
    backendAnswer(res, it == sessions_.end() ? R"({"session_id":""})" : detailRecord(it->second));
  }));
  srv.Delete(R"(/api/public/v1/sessions/([^/]+))", rec([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu_);
    sessions_.erase(req.matches[1]);
    backendAnswer(res, "{}");
  }));
  srv.Post(R"(/api/smartdesk/v1/sessions/([^/]+)/pin)",
           rec([this](const httplib::Request& req, httplib::Response& res) {
             std::lock_guard g(mu_);
             if (auto it = sessions_.find(req.matches[1]); it != sessions_.end()) {
               it->second.pinned = bodyMember(req.body, "is_pinned") == "true";
             }
             backendAnswer(res, "{}");
           }));

  srv.Get(R"(/api/public/v1/agents/([^/]+)/memory/status)",
          rec([](const httplib::Request&, httplib::Response& res) {
            backendAnswer(res, R"({"memory_enabled":true})");
          }));
  // An agent's wiki pages: a page is kept as the record the backend answers with.
  srv.Post(R"(/api/public/v1/agents/([^/]+)/memory/pages)", rec([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu_);
    const std::string path = bodyText(req.body, "path");
    auto& pages = wikiPages_[req.matches[1]];
    if (pages.contains(path)) {
      res.set_content(R"({"v7code":409,"result":"ResourceConflict","msg":"page exists","data":null})", "application/json");
      return;
    }
    std::string front = bodyMember(req.body, "front_matter");
    std::string content = bodyMember(req.body, "content");
    pages[path] = R"({"path":)" + base::json::Quote(path) + R"(,"front_matter":)" + (front.empty() ? "null" : front) +
                  R"(,"content":)" + (content.empty() ? R"("")" : content) + R"(,"updated":1760000000})";
    backendAnswer(res, pages[path]);
  }));
  srv.Get(R"(/api/public/v1/agents/([^/]+)/memory/pages)", rec([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu_);
    std::string items;
    const auto& pages = wikiPages_[req.matches[1]];
    for (const auto& [path, page] : pages) {
      items += (items.empty() ? "" : ",") + std::string(R"({"path":)") + base::json::Quote(path) +
               R"(,"title":"","summary":"","updated":1760000000})";
    }
    backendAnswer(res, R"({"total":)" + std::to_string(pages.size()) + R"(,"pages":[)" + items + "]}");
  }));
  srv.Get(R"(/api/public/v1/agents/([^/]+)/memory/pages/(.+))",
          rec([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard g(mu_);
            const auto& pages = wikiPages_[req.matches[1]];
            auto it = pages.find(req.matches[2]);
            if (it == pages.end()) {
              res.set_content(R"({"v7code":404,"result":"MemoryPageNotFound","msg":"not found","data":null})",
                              "application/json");
              return;
            }
            backendAnswer(res, it->second);
          }));
  srv.Post("/api/smartdesk/v1/my-quillo/imports/published",
           rec([](const httplib::Request&, httplib::Response& res) { backendAnswer(res, "{}"); }));

  // The conversation store's calls: groups read back empty (the local log serves), writes are
  // taken.
  srv.Get(R"(/api/public/v1/sessions/([^/]+)/messages/groups)", rec([](const httplib::Request&, httplib::Response& res) {
    backendAnswer(res, R"({"groups":[],"total_groups":0,"next_cursor":"","has_more":false,"revision":"","status":""})");
  }));
  srv.Get(R"(/api/public/v1/sessions/([^/]+)/messages)", rec([](const httplib::Request&, httplib::Response& res) {
    backendAnswer(res, R"({"list":[],"total":0})");
  }));
  // A group's upload: a new chunk, its id an integer and its version text (or the answer a test
  // set).
  srv.Post(R"(/api/public/v1/sessions/([^/]+)/chunks)",
           rec([this](const httplib::Request&, httplib::Response& res) {
             std::lock_guard g(mu_);
             if (!chunkAnswer_.empty()) return backendAnswer(res, chunkAnswer_);
             const int chunk = ++nextChunk_;
             backendAnswer(res, R"({"chunk_id":)" + std::to_string(chunk) + R"(,"chunk_version":"v)" +
                                    std::to_string(chunk) + R"(","storage_key":"chunks/)" +
                                    std::to_string(chunk) +
                                    R"(","message_count":0,"group_count":1,"already_exists":false})");
           }));
  srv.Post(R"(/api/public/v1/sessions/([^/]+)/messages)",
           rec([](const httplib::Request&, httplib::Response& res) { backendAnswer(res, R"({"count":0})"); }));
  auto dropped = rec([](const httplib::Request&, httplib::Response& res) { backendAnswer(res, "{}"); });
  srv.Delete(R"(/api/public/v1/sessions/([^/]+)/messages/group/([^/]+))", dropped);
  srv.Delete(R"(/api/public/v1/sessions/([^/]+)/files/group/([^/]+))", dropped);
  srv.Put(R"(/api/public/v1/sessions/([^/]+)/execution_status)", rec([](const httplib::Request&, httplib::Response& res) {
    backendAnswer(res, R"({"accepted":true,"execution_group_id":"","execution_status":"","terminal_group_id":"",)"
                R"("terminal_status":"","terminal_reason":"","confirm_failed":false})");
  }));
}

}  // namespace tests::e2e

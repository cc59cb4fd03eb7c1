// velocli_fakesuite: a stand-in for the office suite's executable in tests. Started as velocli
// starts the suite, it reads the scenario named by FAKESUITE_SCENARIO, checks the handshake's
// proof with the scenario's key, answers as the scenario says and logs what it sees (see
// scenario.h).
//
//   --stdio                     the bridge: request lines in, reply lines out
//   --auth-status, --auth-request   the authorization status and dialogue
//   grant-file-access, grant-dir-access   the access grants
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/encrypt/encrypt.h"
#include "velocli/testing/fakesuite/scenario.h"

namespace {

namespace fs = velocli::testing::fakesuite;
namespace enc = rer_over::pkg::encrypt;

// What the fake reads of a request, by its own field names: it checks velocli, so it shares no
// record with it.
struct proofProbe {
  std::string nonce, blob;
  static constexpr std::string_view kRecordName = "proofProbe";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("nonce", s.nonce);
    v("blob", s.blob);
  }
};
struct configProbe {
  std::optional<proofProbe> auth;
  static constexpr std::string_view kRecordName = "configProbe";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("auth", s.auth);
  }
};
struct argsProbe {
  std::optional<std::string> script;
  static constexpr std::string_view kRecordName = "argsProbe";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("script", s.script);
  }
};
struct requestProbe {
  std::string type;
  int64_t seq = 0;
  std::string request_id, command, input;
  int64_t timeout = 0;
  std::optional<std::string> output;
  std::string args, config;  // raw
  static constexpr std::string_view kRecordName = "requestProbe";
  static constexpr std::string_view kRecordPackage = "fakesuite";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.type);
    v("seq", s.seq);
    v("request_id", s.request_id);
    v("command", s.command);
    v("input", s.input);
    v("timeout", s.timeout);
    v("output", s.output);
    v("args", s.args, base::record::Raw);
    v("config", s.config, base::record::Raw);
  }
};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(75);  // the reader is gone: nothing more to do
    data.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void fail(std::string_view why) {
  writeAll(2, "fakesuite: " + std::string(why) + "\n");
  std::_Exit(70);
}

class logger {
 public:
  explicit logger(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fail("open log " + path + ": " + std::strerror(errno));
  }
  void Write(const fs::LogEntry& e) {
    auto line = base::record::Marshal(e);
    if (!line) fail("log: " + line.error().Text());
    writeAll(fd_, *line + "\n");  // one write: lines of several fakes do not mix
  }

 private:
  int fd_ = -1;
};

// nextStart counts the bridge starts of the scenario in a file beside the log.
int64_t nextStart(const std::string& log) {
  const std::string path = log + ".starts";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) fail("count starts: " + std::string(std::strerror(errno)));
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  const int64_t next = (n > 0 ? std::atoll(buf) : 0) + 1;
  const std::string text = std::to_string(next);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) fail("count starts");
  ::close(fd);  // releases the lock
  return next;
}

// lineIn reads lines from a descriptor.
class lineIn {
 public:
  explicit lineIn(int fd) : fd_(fd) {}
  // Next is the next line without its line feed; none at the end of the input.
  std::optional<std::string> Next() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (buf_.empty()) return std::nullopt;
        std::string line;
        line.swap(buf_);
        return line;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

void drainAndExit(lineIn& in) {
  while (in.Next()) {
  }
  std::_Exit(0);
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

void fifoByte(const std::string& path, bool write) {
  const int fd = ::open(path.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) fail("open fifo " + path + ": " + std::strerror(errno));
  char c = '1';
  ssize_t n;
  do {
    n = write ? ::write(fd, &c, 1) : ::read(fd, &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

void play(const std::vector<fs::Step>& steps, lineIn& in) {
  for (const fs::Step& s : steps) {
    if (!s.hold.empty()) fifoByte(s.hold, false);
    if (!s.signal.empty()) fifoByte(s.signal, true);
    if (!s.reply.empty()) {
      std::string line = s.reply;
      if (s.pad_to > 0) {
        // {...} becomes {...,"stdout":"xxx"} of exactly pad_to bytes.
        if (line.size() < 2 || line.back() != '}') fail("pad_to needs an object with members");
        line.pop_back();
        const int64_t fill = s.pad_to - static_cast<int64_t>(line.size()) - 13;
        if (fill < 0) fail("pad_to is shorter than the reply");
        line += ",\"stdout\":\"" + std::string(static_cast<size_t>(fill), 'x') + "\"}";
      }
      if (!s.no_newline) line.push_back('\n');
      writeAll(1, line);
    }
    if (!s.text.empty()) writeAll(1, s.text);
    if (!s.hex.empty()) writeAll(1, unhex(s.hex));
    if (s.hang) drainAndExit(in);
    if (s.exit) std::_Exit(*s.exit);
  }
}

// proofOf checks a handshake's config: "ok" (and the time it seals), "missing" or "bad: …".
std::string proofOf(const std::string& key, std::string_view config, int64_t* time) {
  auto c = base::record::Decode<configProbe>(config.empty() ? "{}" : config);
  if (!c) return "bad: " + c.error().Text();
  if (!c->auth) return "missing";
  auto k = enc::StdDecode(key);
  auto nonce = enc::StdDecode(c->auth->nonce);
  auto blob = enc::StdDecode(c->auth->blob);
  if (!k || !nonce || !blob) return "bad: not base64";
  if (c->auth->nonce.size() != 16)
    return "bad: nonce of " + std::to_string(c->auth->nonce.size()) + " characters";
  auto plain = enc::AESGCMSIVOpen(*k, *nonce, *blob);
  if (!plain) return "bad: " + plain.error().Text();
  if (plain->empty() || plain->size() > 19 || (plain->size() > 1 && (*plain)[0] == '0') ||
      !std::all_of(plain->begin(), plain->end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return "bad: plaintext is not a time";
  }
  *time = std::atoll(plain->c_str());
  return "ok";
}

fs::LogEntry entry(std::string event) {
  fs::LogEntry e;
  e.event = std::move(event);
  e.pid = ::getpid();
  return e;
}

int bridge(const fs::Scenario& sc, logger& log, fs::LogEntry start) {
  const int64_t n = nextStart(sc.log);
  start.start = n;
  log.Write(start);
  fs::Start st;
  if (!sc.starts.empty()) st = sc.starts[std::min<size_t>(static_cast<size_t>(n - 1), sc.starts.size() - 1)];
  lineIn in(0);
  play(st.banner, in);
  size_t runs = 0;
  while (auto line = in.Next()) {
    fs::LogEntry e = entry("request");
    e.start = n;
    e.line = *line;
    auto req = base::record::Decode<requestProbe>(*line);
    if (!req) {
      e.proof = "unreadable: " + req.error().Text();
      log.Write(e);
      continue;
    }
    e.type = req->type;
    e.seq = req->seq;
    e.request_id = req->request_id;
    e.command = req->command;
    e.input = req->input;
    e.timeout = req->timeout;
    e.output = req->output;
    if (req->type == "request.init") {
      e.proof = proofOf(sc.key, req->config, &e.proof_time);
      log.Write(e);
      if (!sc.key.empty() && e.proof != "ok") {
        writeAll(1, R"({"type":"response.error","error_code":-1000,"error_message":"proof rejected"})"
                    "\n");
        continue;
      }
      if (st.init.empty()) {
        writeAll(1, "{\"type\":\"response.init\"}\n");
      } else {
        play(st.init, in);
      }
    } else if (req->type == "request.run") {
      if (!req->args.empty()) {
        if (auto a = base::record::Decode<argsProbe>(req->args)) e.script = a->script;
      }
      log.Write(e);
      if (st.runs.empty()) {
        writeAll(1, R"({"type":"response.run.done","exit_code":0,"stdout":"{\"ok\":true}"})"
                    "\n");
      } else {
        play(st.runs[std::min(runs, st.runs.size() - 1)], in);
      }
      ++runs;
    } else {
      log.Write(e);
    }
  }
  return 0;
}

int dialogue(const fs::RequestDialog& d, logger& log) {
  for (const auto& t : d.before) writeAll(1, t);
  if (d.question.empty()) return d.granted_exit;
  writeAll(1, d.question);
  std::string answer;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.push_back(c);
    if (c == '\n') break;
  }
  fs::LogEntry e = entry("answer");
  e.answer = answer;
  log.Write(e);
  for (const auto& t : d.after) writeAll(1, t);
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer == d.accept ? d.granted_exit : d.refused_exit;
}

}  // namespace

int main(int argc, char** argv) {
  const char* scenarioPath = std::getenv("FAKESUITE_SCENARIO");
  if (!scenarioPath) fail("FAKESUITE_SCENARIO is not set");
  auto text = base::fs::ReadFile(scenarioPath);
  if (!text) fail(text.error().Text());
  auto sc = base::record::Decode<fs::Scenario>(*text);
  if (!sc) fail("scenario: " + sc.error().Text());
  logger log(sc->log);

  std::vector<std::string> args(argv + 1, argv + argc);
  fs::LogEntry start = entry("start");
  start.argv.assign(argv, argv + argc);
  if (const char* id = std::getenv("_VELO_CLI_CLIENT_ID")) start.client_id = id;
  start.cwd = base::fs::Getwd().value_or("");
  if (const char* v = std::getenv("ELECTRON_RUN_AS_NODE")) start.electron_run_as_node = v;
  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };

  if (has("--stdio")) {
    start.mode = "stdio";
    return bridge(*sc, log, std::move(start));
  }
  if (has("--auth-status")) {
    start.mode = "auth-status";
    log.Write(start);
    writeAll(1, sc->auth_status.out);
    return sc->auth_status.exit;
  }
  if (has("--auth-request")) {
    start.mode = "auth-request";
    log.Write(start);
    return dialogue(sc->auth_request, log);
  }
  if (!args.empty() && (args[0] == "grant-file-access" || args[0] == "grant-dir-access")) {
    start.mode = args[0];
    log.Write(start);
    writeAll(1, sc->grant.out);
    writeAll(2, sc->grant.err);
    return sc->grant.exit;
  }
  start.mode = "unknown";
  log.Write(start);
  return 64;
}

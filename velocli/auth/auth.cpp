#include "velocli/auth/auth.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "adk/sandbox/pty/spawner.h"
#include "base/detached.h"
#include "base/io.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "velocli/suitecmd/suitecmd.h"
#include "velocli/suitejson/suitejson.h"
#include "velocli/textcase/textcase.h"

namespace velocli::auth {

namespace pty = adk::sandbox::pty;
using error::AuthError;
using error::AuthResult;

namespace {

// The relay reads the suite's output in small pieces, so that a question without a line feed is
// shown as soon as it is written.
constexpr size_t kRelayChunk = 256;

// fdReader and fdWriter are the process's own standard streams. The reader takes one byte at a
// time when asked for one, so a line read for the answer consumes nothing after it.
class fdReader : public base::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return std::unexpected(base::ErrEOF);
      if (errno != EINTR) return std::unexpected(base::PathErr("read", "/dev/stdin", errno));
    }
  }

 private:
  int fd_;
};

class fdWriter : public base::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  base::Error Write(std::string_view data) override { return base::WriteFull(fd_, data, "/dev/stderr"); }

 private:
  int fd_;
};

// statusFields reads an answer's two fields from their raw values; false when either is unreadable.
bool statusFields(std::string_view authorized, std::string_view errorCode, std::optional<bool>& out) {
  if (!authorized.empty()) {
    auto a = suitejson::OptBool(authorized, "AuthStatusResponse.authorized");
    if (!a) return false;
    out = *a;
  }
  if (!errorCode.empty() && !suitejson::Int32(errorCode, "AuthStatusResponse.error_code")) return false;
  return true;
}

// readStatusObject reads {"authorized": …, "error_code": …} (or the two as an array in this order);
// none when the text is not such an answer.
std::optional<std::optional<bool>> readStatus(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (base::json::Valid(t)) return std::nullopt;
  std::optional<bool> authorized;
  if (!t.empty() && t.front() == '[') {
    // A valid array: values separated by commas up to its closing bracket.
    auto space = [&](size_t i) {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
      return i;
    };
    std::vector<std::string_view> items;
    size_t pos = space(1);
    while (pos < t.size() && t[pos] != ']') {
      size_t end = 0;
      auto item = base::json::FirstValue(t.substr(pos), &end);
      if (!item) return std::nullopt;
      items.push_back(*item);
      pos = space(pos + end);
      if (pos < t.size() && t[pos] == ',') pos = space(pos + 1);
    }
    if (items.size() != 2 || !statusFields(items[0], items[1], authorized)) return std::nullopt;
    return authorized;
  }
  auto members = base::json::Members(t);
  if (!members) return std::nullopt;
  std::string_view a, code;
  bool seenA = false, seenCode = false;
  for (const auto& m : *members) {
    if (m.key == "authorized") {
      if (seenA) return std::nullopt;
      seenA = true;
      a = m.value;
    } else if (m.key == "error_code") {
      if (seenCode) return std::nullopt;
      seenCode = true;
      code = m.value;
    }
  }
  if (!statusFields(a, code, authorized)) return std::nullopt;
  return authorized;
}

// childGuard kills and reaps a child on every way out, so no suite process outlives a call.
struct childGuard {
  std::unique_ptr<pty::SpawnedProcess> p;
  ~childGuard() {
    if (!p) return;
    (void)p->Kill();                  // it may have ended already
    (void)p->Wait(base::Detached());  // killed: its end comes at once
    (void)p->CloseStreams();          // nothing of ours is in them
  }
};

base::Result<std::unique_ptr<pty::SpawnedProcess>> startSuite(const AuthManager& m, std::string_view op,
                                                              bool dialogue) {
  auto cwd = suitecmd::WorkingDir();
  if (!cwd) return std::unexpected(cwd.error());
  pty::SpawnRequest req{
      .Program = suitecmd::Program(m.exe_path),
      .Args = suitecmd::Args(m.exe_path, {std::string(op), "--client-id", m.client_id}),
      .Cwd = *cwd,
      .Env = suitecmd::Environ({}),
  };
  if (dialogue) {
    req.OpenStdin = true;
    req.StderrTo = pty::SpawnRequest::ErrorStream::Inherit;
  } else {
    // The status is read from standard output alone; its error output is never looked at.
    req.InheritStdin = true;
    req.StderrTo = pty::SpawnRequest::ErrorStream::Null;
  }
  return pty::Spawn(req);
}

// readAnswer reads one line of the user's answer, byte by byte; the end of the input ends it.
base::Result<std::string> readAnswer(base::Reader& in) {
  std::string line;
  char c = 0;
  for (;;) {
    auto n = in.Read(std::span<char>(&c, 1));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) return line;
      return std::unexpected(n.error());
    }
    if (*n == 0) continue;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

AuthStatus classify_status_text(std::string_view text) {
  const std::string word = textcase::lower(base::TrimSpace(text));
  if (word == "authorized") return AuthStatus::Authorized;
  if (word == "not authorized" || word == "denied") return AuthStatus::NotAuthorized;
  return AuthStatus::Unknown;
}

namespace internal {

AuthStatus StatusFromAnswer(std::string_view text) {
  if (auto read = readStatus(text)) {
    if (!*read) return AuthStatus::Unknown;
    return **read ? AuthStatus::Authorized : AuthStatus::NotAuthorized;
  }
  return classify_status_text(text);
}

}  // namespace internal

AuthResult<AuthStatus> AuthManager::check_status(const base::Context& ctx) const {
  auto started = startSuite(*this, "--auth-status", false);
  if (!started) return std::unexpected(AuthError::Io(started.error()));
  childGuard child{std::move(*started)};
  auto stop = base::AfterFunc(ctx, [kill = child.p->Kill] { (void)kill(); });  // its end shows as an Io error
  auto out = base::ReadAll(*child.p->Stdout);
  base::Error waited = child.p->Wait(ctx);
  stop.Cancel();
  if (ctx.Err()) return std::unexpected(AuthError::Io(ctx.Err()));
  if (waited && !base::As<pty::ExitError>(waited)) return std::unexpected(AuthError::Io(waited));
  if (child.p->ExitCode() != 0) return AuthStatus::Unknown;
  if (!out) return std::unexpected(AuthError::Io(out.error()));
  return internal::StatusFromAnswer(base::utf8::ToValid(*out));
}

AuthResult<bool> AuthManager::request_authorization(const base::Context& ctx, AuthStreams streams) const {
  fdReader stdinReader(0);
  fdWriter stderrWriter(2);
  base::Reader& in = streams.In ? *streams.In : stdinReader;
  base::Writer& err = streams.Err ? *streams.Err : stderrWriter;

  auto started = startSuite(*this, "--auth-request", true);
  if (!started) return std::unexpected(AuthError::Io(started.error()));
  childGuard child{std::move(*started)};
  if (!child.p->Stdout) return std::unexpected(AuthError::Io(base::New("failed to capture child stdout")));
  if (!child.p->Stdin) return std::unexpected(AuthError::Io(base::New("failed to capture child stdin")));
  auto stop = base::AfterFunc(ctx, [kill = child.p->Kill] { (void)kill(); });  // its end shows as an Io error

  // What the terminal shows is best effort: a closed error stream does not stop the dialogue.
  std::string pending;
  bool answered = false;
  char buf[kRelayChunk];
  for (;;) {
    auto n = child.p->Stdout->Read(std::span<char>(buf, sizeof buf));
    if (!n) break;  // the end of the output, or a read error, ends the relay
    // Bytes of a character split between two reads are replaced, as each read is decoded alone.
    pending += base::utf8::ToValid(std::string_view(buf, *n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      (void)err.Write(std::string_view(pending).substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
    if (!answered && pending.find("(yes/no)") != std::string::npos) {
      (void)err.Write(pending);
      pending.clear();
      auto answer = readAnswer(in);
      if (!answer) return std::unexpected(AuthError::Io(answer.error()));
      std::string reply(base::TrimSpace(*answer));
      reply.push_back('\n');
      if (base::Error werr = child.p->Stdin->Write(reply)) return std::unexpected(AuthError::Io(werr));
      answered = true;
    }
  }
  if (!pending.empty()) (void)err.Write(pending);
  base::Error waited = child.p->Wait(ctx);
  stop.Cancel();
  (void)child.p->CloseStdin();  // the suite has ended: nothing is left to send
  if (ctx.Err()) return std::unexpected(AuthError::Io(ctx.Err()));
  if (waited && !base::As<pty::ExitError>(waited)) return std::unexpected(AuthError::Io(waited));
  if (answered && child.p->ExitCode() == 0) return true;
  return std::unexpected(AuthError::AuthorizationDenied());
}

}  // namespace velocli::auth

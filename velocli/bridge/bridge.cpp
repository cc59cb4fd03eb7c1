#include "velocli/bridge/bridge.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include "adk/sandbox/pty/spawner.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/overloaded.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "velocli/bridge/messages.h"
#include "velocli/suitecmd/suitecmd.h"

namespace velocli::bridge {

namespace pty = adk::sandbox::pty;
using error::BridgeError;
using error::BridgeResult;

namespace {

constexpr std::string_view kInitTimeoutText =
    "timeout waiting for response.init (VELO connected but bridge init stalled)";
constexpr std::string_view kRunTimeoutText =
    "timeout waiting for response.run.done (command=%s). Check VELO executor log: "
    "/data/app/el2/100/base/cn.velo.office.hap/files/.tandem-executor/logs/ (look for plugin_main begin "
    "without "
    "end → stuck in libclivelo Initialize).";
constexpr std::string_view kOverlongText = "bridge response line exceeds %d bytes; dropping connection";

// isCompact: a valid JSON value has no white space between its tokens.
bool isCompact(std::string_view v) {
  bool inString = false, escaped = false;
  for (const char c : v) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}
// requestArgs are a run request's args: none, one encoded JSON value, or a script.
using requestArgs = std::variant<std::monostate, std::string_view, ScriptArgs>;

// A read asks the pipe for at most this much at a time.
constexpr size_t kReadChunk = 64 * 1024;

// lineReader is the read buffer over the child's output: lines up to and including their line
// feed, or up to the end of the stream, never longer than the cap asked for.
class lineReader {
 public:
  explicit lineReader(std::shared_ptr<base::ReadCloser> src) : src_(std::move(src)) {}

  // ReadLine returns at most max bytes: a line with its line feed, the last bytes before the end
  // of the stream, or (with no line feed among them) the first max bytes of a longer line; the
  // empty text at the end of the stream.
  base::Result<std::string> ReadLine(size_t max) {
    for (;;) {
      const size_t limit = std::min(buf_.size(), max);
      if (scanned_ < limit) {
        const size_t nl = buf_.find('\n', scanned_);
        if (nl != std::string::npos && nl < limit) return take(nl + 1);
        scanned_ = limit;
      }
      if (buf_.size() >= max) return take(max);
      const size_t want = std::min(kReadChunk, max - buf_.size());
      const size_t had = buf_.size();
      if (buf_.capacity() < had + want) grow(had + want, max);
      buf_.resize(had + want);
      auto n = src_->Read(std::span<char>(buf_.data() + had, want));
      buf_.resize(had + (n ? *n : 0));
      if (!n) {
        if (base::Is(n.error(), base::ErrEOF)) return take(buf_.size());
        return std::unexpected(n.error());
      }
    }
  }

 private:
  // grow doubles the buffer, never past the largest line, and takes the last step straight to it:
  // a line of the cap costs the cap once. The bigger buffer is a fresh string, since reserving
  // more in place would have the library double the old size on top.
  void grow(size_t need, size_t max) {
    size_t next = std::max(need, buf_.capacity() * 2);
    if (next + kReadChunk > max) next = max;
    std::string bigger;
    bigger.reserve(next);
    bigger.append(buf_);
    buf_.swap(bigger);
  }

  std::string take(size_t n) {
    scanned_ = 0;
    std::string line;
    if (n == buf_.size()) {
      line.swap(buf_);
    } else if (n * 2 >= buf_.size()) {
      // A long line leaves the short rest to copy instead of the line.
      line.swap(buf_);
      buf_.assign(line, n);
      line.resize(n);
    } else {
      line.assign(buf_, 0, n);
      buf_.erase(0, n);
    }
    return line;
  }

  std::shared_ptr<base::ReadCloser> src_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
};

// watch ends the blocking reads of one wait when its time runs out or its context ends, by closing
// the child's output (and input) under them; the connection is then dropped.
class watch {
 public:
  watch(const base::Context& ctx, const base::Clock& clock, base::Duration d,
        std::shared_ptr<base::ReadCloser> out, std::shared_ptr<pty::WriteCloser> in)
      : state_(std::make_shared<state>()) {
    state_->out = std::move(out);
    state_->in = std::move(in);
    timer_ = clock.AfterFunc(d, [s = state_] { s->fire(true); });
    cancel_ = base::AfterFunc(ctx, [s = state_] { s->fire(false); });
    ctx_ = ctx;
  }
  ~watch() { stop(); }
  watch(const watch&) = delete;
  watch& operator=(const watch&) = delete;

  // stop ends the watch; a firing under way finishes first.
  void stop() {
    (void)timer_.Stop();  // false once it has run: the state says so
    cancel_.Cancel();
  }
  // Fired reports whether the time ran out or the context ended; TimedOut the first.
  bool Fired() const {
    std::lock_guard g(state_->mu);
    return state_->timedOut || state_->cancelled;
  }
  bool TimedOut() const {
    std::lock_guard g(state_->mu);
    return state_->timedOut;
  }
  base::Error ContextErr() const { return ctx_.Err(); }

 private:
  struct state {
    std::mutex mu;
    bool timedOut = false, cancelled = false;
    std::shared_ptr<base::ReadCloser> out;
    std::shared_ptr<pty::WriteCloser> in;
    void fire(bool timeout) {
      std::shared_ptr<base::ReadCloser> o;
      std::shared_ptr<pty::WriteCloser> i;
      {
        std::lock_guard g(mu);
        if (timedOut || cancelled) return;
        (timeout ? timedOut : cancelled) = true;
        o = out;
        i = in;
      }
      // Closing ends a read or write blocked on the pipe at once.
      if (o) (void)o->Close();  // the connection is dropped after the wait anyway
      if (i) (void)i->Close();
    }
  };
  std::shared_ptr<state> state_;
  base::Timer timer_;
  base::Subscription cancel_;
  base::Context ctx_;
};

}  // namespace

namespace internal {

struct BridgeInner {
  std::mutex mu;  // held by every operation for its whole run
  std::unique_ptr<pty::SpawnedProcess> child;
  std::shared_ptr<base::ReadCloser> out;
  std::unique_ptr<lineReader> reader;  // present exactly while connected
  std::shared_ptr<pty::WriteCloser> writer;
  const std::string exe_path;
  const std::string client_id;
  const Options opts;
  uint32_t seq = 0;

  BridgeInner(std::string exe, std::string id, Options o)
      : exe_path(std::move(exe)), client_id(std::move(id)), opts(o) {}
  ~BridgeInner() { kill_connection(); }

  const base::Clock& clock() const { return opts.Clock ? *opts.Clock : base::RealClock(); }

  // kill_connection kills the child, reaps it and closes both pipes.
  void kill_connection() {
    std::unique_ptr<pty::SpawnedProcess> c = std::move(child);
    if (c) (void)c->Kill();  // a child already gone needs no signal
    reader.reset();
    if (out) (void)out->Close();  // closing our end of a pipe cannot lose anything of ours
    out.reset();
    if (writer) (void)writer->Close();
    writer.reset();
    if (c) {
      (void)c->Wait(base::Detached());  // the child was killed: its end comes at once
      (void)c->CloseStreams();
    }
  }

  BridgeResult<void> send_line(std::string_view line) {
    if (!writer) return std::unexpected(BridgeError::NotConnected());
    if (base::Error err = writer->Write(line)) return std::unexpected(BridgeError::Io(err));
    return {};
  }

  // read_response reads lines until one is a reply object.
  BridgeResult<BridgeResponse> read_response() {
    for (;;) {
      if (!reader) return std::unexpected(BridgeError::NotConnected());
      auto line = reader->ReadLine(MaxLineBytes + 1);
      if (!line) return std::unexpected(BridgeError::Io(line.error()));
      if (line->size() > MaxLineBytes && line->back() != '\n') {
        kill_connection();
        return std::unexpected(BridgeError::CommandFailed(-1, base::Sprintf(kOverlongText, MaxLineBytes)));
      }
      if (!base::utf8::Valid(*line)) {
        return std::unexpected(BridgeError::Io(base::New("stream did not contain valid UTF-8")));
      }
      if (line->empty()) {
        kill_connection();
        return std::unexpected(BridgeError::ProcessExited());
      }
      const std::string_view text = base::TrimSpace(*line);
      // The suite may print banners and other text lines between its replies.
      if (text.empty() || text.front() != '{') continue;
      auto reply = ParseResponse(text);
      if (!reply) return std::unexpected(BridgeError::Json(reply.error()));
      return std::move(*reply);
    }
  }

  // readFailure is the error of a read that ended under a watch: the time-out or the context's
  // end (the connection is dropped), else the read's own error.
  BridgeError readFailure(const watch& w, BridgeError err, std::string timeoutText) {
    if (!w.Fired()) return err;
    kill_connection();
    if (w.TimedOut()) return BridgeError::CommandFailed(-1, std::move(timeoutText));
    return BridgeError::Io(w.ContextErr() ? w.ContextErr() : base::Canceled);
  }

  BridgeResult<void> finish_init(const base::Context& ctx) {
    ++seq;
    auto line = Encode(InitRequest::New(seq));
    if (!line) return std::unexpected(BridgeError::Json(line.error()));
    if (auto sent = send_line(*line); !sent) return sent;
    watch w(ctx, clock(), opts.InitTimeout, out, writer);
    for (;;) {
      auto reply = read_response();
      if (reply && w.Fired()) reply = std::unexpected(BridgeError::Io(base::Canceled));  // answered too late
      if (!reply)
        return std::unexpected(readFailure(w, std::move(reply.error()), std::string(kInitTimeoutText)));
      std::optional<BridgeResult<void>> settled = std::visit(
          base::Overloaded{
              [](const ResponseInit&) -> std::optional<BridgeResult<void>> { return BridgeResult<void>(); },
              [](const ResponseError& e) -> std::optional<BridgeResult<void>> {
                if (e.error_code == -100) return std::unexpected(BridgeError::AuthorizationRequired());
                return std::unexpected(
                    BridgeError::CommandFailed(e.error_code, e.error_message.value_or("init failed")));
              },
              [](const auto&) -> std::optional<BridgeResult<void>> { return std::nullopt; },
          },
          *reply);
      if (settled) return *settled;
    }
  }

  BridgeResult<void> ensure_connected_async(const base::Context& ctx) {
    if (reader) return {};
    auto cwd = suitecmd::WorkingDir();
    if (!cwd) return std::unexpected(BridgeError::Io(cwd.error()));
    auto spawned = pty::Spawn({
        .Program = suitecmd::Program(exe_path),
        .Args = suitecmd::Args(exe_path, {"--stdio"}),
        .Cwd = *cwd,
        .Env = suitecmd::Environ({{"_VELO_CLI_CLIENT_ID", client_id}}),
        .OpenStdin = true,
        .StderrTo = pty::SpawnRequest::ErrorStream::Null,
    });
    if (!spawned) return std::unexpected(BridgeError::Io(spawned.error()));
    std::unique_ptr<pty::SpawnedProcess> c = std::move(*spawned);
    if (!c->Stdout || !c->Stdin) {
      (void)c->Kill();
      (void)c->Wait(base::Detached());  // killed: its end comes at once
      (void)c->CloseStreams();
      return std::unexpected(BridgeError::NotConnected());
    }
    out = std::shared_ptr<base::ReadCloser>(std::move(c->Stdout));
    reader = std::make_unique<lineReader>(out);
    writer = c->Stdin;
    c->Stdin.reset();
    child = std::move(c);
    auto init = finish_init(ctx);
    // A child whose handshake failed is not kept: the next attempt starts a new one.
    if (!init) kill_connection();
    return init;
  }

  // send_string writes s as one JSON string, escaped a piece at a time.
  BridgeResult<void> send_string(std::string_view s, base::json::Escaping escape) {
    if (!writer) return std::unexpected(BridgeError::NotConnected());
    if (base::Error err = WriteStringInPieces(s, escape, ScriptPieceBytes,
                                              [&](std::string_view piece) { return writer->Write(piece); }))
      return std::unexpected(BridgeError::Io(err));
    return {};
  }

  // send_run writes one request.run; its args, the line's last member and maybe a script of many
  // megabytes, are written where they are, after the rest of the line.
  BridgeResult<void> send_run(std::string_view command, std::string_view input,
                              std::optional<std::string_view> output, const requestArgs& args) {
    RunRequest req;
    ++seq;
    req.seq = seq;
    req.request_id = base::NewV4();
    req.command = std::string(command);
    req.input = std::string(input);
    if (output) req.output = std::string(*output);
    auto line = Encode(req);
    if (!line) return std::unexpected(BridgeError::Json(line.error()));
    if (std::holds_alternative<std::monostate>(args)) return send_line(*line);
    std::string compacted;
    if (const auto* encoded = std::get_if<std::string_view>(&args)) {
      // Encoded args are checked before anything is sent, and compacted only when they are not yet.
      if (base::Error err = base::json::Valid(*encoded)) {
        return std::unexpected(BridgeError::Json(base::Errorf("encode request.run.args: %w", err)));
      }
      if (!isCompact(*encoded))
        (void)base::json::AppendCompact(compacted, *encoded, false);  // valid: it compacts
    }
    line->resize(line->size() - 2);  // "}\n"
    const auto* script = std::get_if<ScriptArgs>(&args);
    *line += script ? ",\"args\":{\"script\":" : ",\"args\":";
    if (auto sent = send_line(*line); !sent) return sent;
    if (script) {
      if (auto sent = send_string(script->script, script->escape); !sent) return sent;
      return send_line("}}\n");
    }
    const auto encoded = std::get<std::string_view>(args);
    if (auto sent = send_line(compacted.empty() ? encoded : std::string_view(compacted)); !sent) return sent;
    return send_line("}\n");
  }

  BridgeResult<RunResult> send_command_async(const base::Context& ctx, std::string_view command,
                                             std::string_view input, std::optional<std::string_view> output,
                                             const requestArgs& args) {
    if (auto sent = send_run(command, input, output, args); !sent) return std::unexpected(sent.error());

    const std::string timeoutText = base::Sprintf(kRunTimeoutText, command);
    watch w(ctx, clock(), opts.RunTimeout, out, writer);
    RunResult result;
    for (;;) {
      auto reply = read_response();
      if (reply && w.Fired()) reply = std::unexpected(BridgeError::Io(base::Canceled));  // answered too late
      if (!reply) return std::unexpected(readFailure(w, std::move(reply.error()), timeoutText));
      if (auto* log = std::get_if<ResponseLog>(&*reply)) {
        if (log->message) result.logs.push_back(std::move(*log->message));
      } else if (auto* stream = std::get_if<ResponseRunStream>(&*reply)) {
        if (stream->data) {
          result.logs.push_back(std::move(*stream->data));
        } else if (stream->output) {
          result.logs.push_back(std::move(*stream->output));
        }
      } else if (auto* e = std::get_if<ResponseError>(&*reply)) {
        if (e->error_code == -100) return std::unexpected(BridgeError::AuthorizationRequired());
        return std::unexpected(
            BridgeError::CommandFailed(e->error_code, e->error_message.value_or("command failed")));
      } else if (auto* done = std::get_if<ResponseRunDone>(&*reply)) {
        if (done->stdout_ && !done->stdout_->empty()) {
          result.output = std::move(done->stdout_);
        } else {
          result.output = std::move(done->output);
        }
        if (done->stderr_ && !done->stderr_->empty()) result.logs.push_back(std::move(*done->stderr_));
        result.success = done->exit_code == 0;
        return result;
      }
      // response.init: ignored.
    }
  }
};

}  // namespace internal

Bridge Bridge::with_client_id(std::string exe_path, std::string client_id, Options opts) {
  return Bridge(std::make_shared<internal::BridgeInner>(std::move(exe_path), std::move(client_id), opts));
}

BridgeResult<void> Bridge::ensure_connected(const base::Context& ctx) {
  std::lock_guard g(inner_->mu);
  return inner_->ensure_connected_async(ctx);
}

BridgeResult<RunResult> Bridge::send_command(const base::Context& ctx, std::string_view command,
                                             std::string_view input, std::optional<std::string_view> output,
                                             std::optional<std::string_view> args) {
  std::lock_guard g(inner_->mu);
  if (auto connected = inner_->ensure_connected_async(ctx); !connected)
    return std::unexpected(connected.error());
  if (!args) return inner_->send_command_async(ctx, command, input, output, std::monostate{});
  return inner_->send_command_async(ctx, command, input, output, *args);
}

BridgeResult<RunResult> Bridge::send_command(const base::Context& ctx, std::string_view command,
                                             std::string_view input, std::optional<std::string_view> output,
                                             const ScriptArgs& args) {
  std::lock_guard g(inner_->mu);
  if (auto connected = inner_->ensure_connected_async(ctx); !connected)
    return std::unexpected(connected.error());
  return inner_->send_command_async(ctx, command, input, output, args);
}

void Bridge::disconnect() {
  std::lock_guard g(inner_->mu);
  internal::BridgeInner& in = *inner_;
  in.reader.reset();
  if (in.out) (void)in.out->Close();  // our end of the pipe: nothing of ours is lost
  in.out.reset();
  if (in.writer) (void)in.writer->Close();
  in.writer.reset();
  std::unique_ptr<pty::SpawnedProcess> c = std::move(in.child);
  if (c) {
    // Waited for whatever the signal gave, so that no child is left unreaped.
    (void)c->Kill();
    (void)c->Wait(base::Detached());  // killed: its end comes at once
    (void)c->CloseStreams();          // the streams were taken; nothing to report
  }
}

}  // namespace velocli::bridge

#include "adk/sandbox/pyworker/worker.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>

#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pyruntime/environment.h"
#include "adk/sandbox/pyruntime/policy.h"
#include "adk/sandbox/pyruntime/program.h"
#include "adk/sandbox/pyworker/worker_internal.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "base/time.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::pyworker {

namespace logs = rer_over::pkg::logs;
namespace dlog = rer_over::pkg::diagnosticlog;
using namespace std::chrono_literals;

const base::Error ErrPythonWorkerTerminationUnconfirmed = base::New("python worker termination is unconfirmed");
const base::Error ErrManagedPythonUnavailable = base::New("managed python runtime is unavailable");
const base::Error ErrPythonWorkerLineTooLong = base::New("python worker output line is too long");

std::string_view PythonChannelName(PythonChannel ch) {
  switch (ch) {
    case PythonChannel::FullAccess: return "full_access";
    case PythonChannel::Managed: return "managed";
  }
  return "unknown";
}

PythonWorkerSnapshot RuntimeSnapshot::For(PythonChannel ch) const {
  switch (ch) {
    case PythonChannel::FullAccess: return FullAccess;
    case PythonChannel::Managed: return Managed;
  }
  return {};
}

bool RuntimeSnapshot::Running() const {
  auto running = [](const PythonWorkerSnapshot& s) { return s.State == "idle" || s.State == "busy"; };
  return running(FullAccess) || running(Managed);
}

base::Error pythonRuntimeUnavailableError() {
  return base::Errorf("%w: configure both python executable path and runtime root", ErrManagedPythonUnavailable);
}

namespace {

constexpr base::Duration kWriteDeadline = 10s;
constexpr base::Duration kInterruptGrace = 5s;
constexpr base::Duration kPermissionCap = 600s;
constexpr base::Duration kHeartbeatTick = 30s;
constexpr base::Duration kHeartbeatLimit = 90s;
constexpr base::Duration kStartupStep = 10s;

logs::LoggerPtr failLog(std::string_view operation, const base::Error& err) {
  return logs::WithFields({"component", "exec.python", "operation", std::string(operation), "error_kind",
                           dlog::ErrorKind(err), "err", dlog::SafeError(err)});
}

Json forcedReply(std::string err) { return Json{{"err", std::move(err)}, {"output", ""}, {"images", Json::array()}}; }

void ensureImages(Json& reply) {
  if (!base::json::FindMember(reply, "images")) reply["images"] = Json::array();
}

}  // namespace

// ---- shared pieces

namespace internal {

pythonProcess::pythonProcess(std::unique_ptr<pty::SpawnedProcess> p) : rt_(std::move(p)) {
  if (!rt_) return;
  kept_.Set(rt_->Descriptors());
  // The output is read on the process loop, by its reader, which owns the stream. Standard error
  // stays with the process, read on the loop too (pumpStderr).
  pty::ReadyReader* ready = rt_->StdoutReady;
  rt_->StdoutReady = nullptr;
  out = std::make_shared<replyReader>(
      std::move(rt_->Stdout), ready, MaxWorkerLineBytes,
      base::Errorf("%w: more than %d bytes in one line; the worker restarts without its variables",
                   ErrPythonWorkerLineTooLong, MaxWorkerLineBytes));
}

pythonProcess::~pythonProcess() { stopPump(); }

void pythonProcess::pumpStderr(std::function<void(std::string)> onLine, std::function<void()> onEnd) {
  std::unique_lock g(pumpMu_);
  if (pumpClosed_ || errPump_ || !rt_ || !rt_->Stderr) {
    g.unlock();
    if (onEnd) onEnd();
    return;
  }
  // The loop delivers one chunk at a time, so the assembler needs no lock of its own.
  auto lines = std::make_shared<lineAssembler>(kStderrMaxLine);
  auto deliver = [onLine](std::deque<std::string>& got) {
    for (std::string& line : got) {
      if (line.back() == '\n') line.pop_back();
      onLine(std::move(line));
    }
    got.clear();
  };
  errPump_ = std::make_unique<pty::StreamPump>(
      std::vector<base::Reader*>{rt_->Stderr.get()},
      [lines, deliver](size_t, std::string_view data) {
        std::deque<std::string> got;
        (void)lines->Feed(data, got);  // without a bound's error: a long line comes in pieces
        deliver(got);
      },
      [lines, deliver, onEnd = std::move(onEnd)] {
        std::deque<std::string> got;
        lines->Finish(got);
        deliver(got);
        if (onEnd) onEnd();
      });
}

void pythonProcess::stopPump() {
  std::unique_ptr<pty::StreamPump> pump;
  {
    std::lock_guard g(pumpMu_);
    pumpClosed_ = true;
    pump = std::move(errPump_);
  }
  // Stopped before the stream closes: the loop never reads a descriptor that was closed.
  if (pump) pump->Stop();
}

int pythonProcess::PID() const { return rt_ ? rt_->PID : 0; }

std::shared_ptr<pty::WriteCloser> pythonProcess::stdinWriter() const { return rt_ ? rt_->Stdin : nullptr; }

bool pythonProcess::signal(int sig) { return rt_ && rt_->Signal && !rt_->Signal(sig); }

base::Error pythonProcess::kill() {
  std::call_once(killOnce_, [&] {
    if (rt_ && rt_->Kill) killErr_ = rt_->Kill();
  });
  return killErr_;
}

void pythonProcess::closeStreams() {
  std::call_once(streamsOnce_, [&] {
    stopPump();
    stopWrite();  // before the input closes: the loop never waits on a descriptor that was closed
    if (rt_) (void)rt_->CloseStreams();
    if (out) (void)out->Close();
  });
}

base::Error pythonProcess::wait() {
  std::call_once(waitOnce_, [&] {
    if (rt_ && rt_->Wait) waitErr_ = rt_->Wait(base::Detached());  // killAndWait killed it first
    closeStreams();
    (void)kill();  // what is left of the process domain
    kept_.Set(0);  // reaped, its streams closed
  });
  return waitErr_;
}

base::Error pythonProcess::killAndWait() {
  base::Error err = kill();
  (void)wait();
  return err;
}

int64_t idOf(const Json& m) {
  const Json* id = base::json::FindMember(m, "id");
  if (!id || !id->is_number()) return 0;
  double v = id->get<double>();
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(v);
}

std::string goText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // a decoded object is sorted by key
        if (!first) out += ' ';
        first = false;
        out += k + ":" + goText(e);
      }
      return out + "]";
    }
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        out += goText(v[i]);
      }
      return out + "]";
    }
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "<nil>";
    default: return base::Sprintf("%v", v.get<double>());
  }
}

std::optional<Json> parseObject(std::string_view line) {
  auto v = base::json::Parse(line);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

bool pythonHeartbeatExpired(base::Time start, base::Time last, base::Time now) {
  base::Time ref = last > start ? last : start;
  return now - ref > kHeartbeatLimit;
}

}  // namespace internal

using internal::idOf;
using internal::listening;
using internal::pythonProcess;
using internal::replyReader;
using internal::requestWait;

// ---- construction and handlers

PythonWorker::PythonWorker(WorkerOptions opts)
    : opts_(std::move(opts)),
      clock_(opts_.Clock ? opts_.Clock : &base::RealClock()),
      execTimeout_(opts_.ExecTimeout > base::Duration::zero() ? opts_.ExecTimeout : 600s),
      pipTimeout_(opts_.PipTimeout > base::Duration::zero() ? opts_.PipTimeout : 300s),
      controlTimeout_(opts_.ControlTimeout > base::Duration::zero() ? opts_.ControlTimeout : 5s),
      diagnostics_(opts_.Diagnostics ? opts_.Diagnostics : std::make_shared<shell::RuntimeDiagnostics>()),
      tasks_(opts_.Lifetime) {
  if (!opts_.Launch) opts_.Launch = LaunchPythonWorker;
}

PythonWorker::~PythonWorker() {
  (void)Close();
  tasks_.Close();
}

void PythonWorker::SetDiagnosticHandler(DiagnosticHandler h) {
  std::lock_guard g(mu_);
  diagnosticHandler_ = std::move(h);
}

void PythonWorker::SetCallbacks(StreamHandler stream, PermissionHandler permission) {
  std::lock_guard g(mu_);
  streamHandler_ = std::move(stream);
  permissionHandler_ = std::move(permission);
}

void PythonWorker::SetBrowserCallbacks(BrowserHandler browser, BrowserHandler manual) {
  std::lock_guard g(mu_);
  browserHandler_ = std::move(browser);
  browserManualHandler_ = std::move(manual);
}

void PythonWorker::SetRuntimeDiagnosticObserver(shell::RuntimeDiagnosticObserverFunc observer) {
  diagnostics_->SetObserver(std::move(observer));
}

void PythonWorker::SetRuntimeDiagnosticLogger(std::shared_ptr<shell::RuntimeDiagnosticLogger> logger) {
  diagnostics_->SetLogger(std::move(logger));
}

void PythonWorker::emitRuntimeDiagnostic(shell::RuntimeDiagnostic d) {
  if (d.Channel.empty()) d.Channel = std::string(PythonChannelName(opts_.Channel));
  diagnostics_->Emit(d);
}

void PythonWorker::reportDiagnostic(const std::string& line) {
  DiagnosticHandler h;
  {
    std::lock_guard g(mu_);
    h = diagnosticHandler_;
  }
  if (h) h(line);
}

// ---- public operations

base::Result<Json> PythonWorker::request(const base::Context& ctx, const std::string& activity, Json req,
                                         base::Duration timeout) {
  std::lock_guard r(requestMu_);
  beginActivity(activity);
  base::Result<Json> out = [&]() -> base::Result<Json> {
    if (base::Error err = ensureRunning(ctx)) {
      // A caller that gave up (its turn interrupted, the server ending) is no fault of the worker's.
      if (ctx.Err()) failLog("worker.ensure_running", err)->Info("python worker is unavailable");
      else failLog("worker.ensure_running", err)->Warn("python worker is unavailable");
      return std::unexpected(err);
    }
    int64_t id;
    {
      std::lock_guard g(mu_);
      id = ++reqSeq_;
    }
    req["id"] = id;
    return sendRequestWithTimeout(ctx, id, req, timeout);
  }();
  finishActivity(activity, failureForOperation(ctx, activity, out));
  return out;
}

base::Result<Json> PythonWorker::Execute(const base::Context& ctx, const std::string& code,
                                         const std::map<std::string, std::string>& env) {
  Json req{{"type", "exec"}, {"code", code}};
  if (!env.empty()) req["env"] = env;
  return request(ctx, "execute", std::move(req), execTimeout_);
}

base::Result<Json> PythonWorker::PipInstall(const base::Context& ctx, const std::vector<std::string>& packages,
                                            bool upgrade, const std::string& indexURL) {
  Json req{{"type", "pip_install"}, {"packages", packages}, {"upgrade", upgrade}};
  if (!indexURL.empty()) req["index_url"] = indexURL;
  return request(ctx, "pip_install", std::move(req), pipTimeout_);
}

base::Result<Json> PythonWorker::controlRequest(const base::Context& ctx, const std::string& type) {
  std::lock_guard r(requestMu_);
  beginActivity("control");
  base::Result<Json> out = [&]() -> base::Result<Json> {
    int64_t id;
    {
      std::lock_guard g(mu_);
      if (closed_) return std::unexpected(base::New("python executor is closed"));
      if (opts_.PythonExe.empty() || opts_.RuntimeRoot.empty()) return std::unexpected(pythonRuntimeUnavailableError());
      if (!running_ || !process_ || !process_->hasRuntime())
        return std::unexpected(base::New("python executor not running"));
      id = ++reqSeq_;
    }
    return sendRequestWithTimeout(ctx, id, Json{{"id", id}, {"type", type}}, controlTimeout_);
  }();
  finishActivity("control", failureForOperation(ctx, "control", out));
  return out;
}

base::Error PythonWorker::Reset(const base::Context& ctx) {
  auto r = controlRequest(ctx, "reset");
  if (!r) return r.error();
  if (base::json::TextMember(*r, "type") != "reset_done")
    return base::Errorf("unexpected reset response: %s", internal::goText(*r));
  return {};
}

base::Result<Json> PythonWorker::Inspect(const base::Context& ctx) {
  auto r = controlRequest(ctx, "inspect");
  if (!r) return r;
  if (base::json::TextMember(*r, "type") != "inspect_result")
    return std::unexpected(base::Errorf("unexpected inspect response: %s", internal::goText(*r)));
  return r;
}

void PythonWorker::Interrupt() { sendInterrupt(); }

// ---- the request engine

base::Error PythonWorker::writeLine(const procPtr& proc, const std::string& line) {
  std::shared_ptr<pty::WriteCloser> in = proc ? proc->stdinWriter() : nullptr;
  if (!in) return base::New("python stdin not available");
  // The write deadline: a worker that stops reading its input is cut off rather than waited for.
  base::Timer deadline = base::RealClock().AfterFunc(kWriteDeadline, [in] { (void)in->Close(); });
  std::string buf = line;
  buf += '\n';
  base::Error err = in->Write(buf);
  deadline.Stop();
  return err;
}

PythonWorker::requestLine PythonWorker::writeRequestLine(const std::string& line) {
  std::lock_guard in(stdinMu_);
  requestLine sent;
  {
    std::lock_guard g(mu_);
    sent.Proc = process_;
    sent.Out = stdout_;
  }
  if (!sent.Proc || !sent.Proc->stdinWriter() || !sent.Out) return {};
  sent.Err = writeLine(sent.Proc, line);
  return sent;
}

base::Error PythonWorker::sendJSON(const Json& message) {
  const std::string line = base::json::Marshal(message);
  std::lock_guard in(stdinMu_);
  procPtr proc;
  {
    std::lock_guard g(mu_);
    proc = process_;
  }
  if (!proc) return base::New("python stdin not available");
  return writeLine(proc, line);
}

void PythonWorker::noteHeartbeat() {
  base::Time now = clock_->Now();
  std::lock_guard g(heartbeatMu_);
  lastHeartbeat_ = now;
}

base::Time PythonWorker::lastHeartbeatAt() {
  std::lock_guard g(heartbeatMu_);
  return lastHeartbeat_;
}

void PythonWorker::sendInterrupt() {
  procPtr proc;
  bool running;
  {
    std::lock_guard g(mu_);
    proc = process_;
    running = running_;
  }
  if (running && proc && proc->signal(SIGINT)) return;
  (void)sendJSON(Json{{"type", "interrupt"}});
}

namespace {

// heartbeatMonitor ticks for the life of one exec request; each tick arms the next.
struct heartbeatMonitor {
  std::mutex mu;
  bool stopped = false;
  base::Timer timer;
  void stop() {
    std::lock_guard g(mu);
    stopped = true;
    timer.Stop();
  }
};

// requestTimer is the re-armable time-out of one request.
class requestTimer {
 public:
  requestTimer(const base::Clock& clock, std::shared_ptr<requestWait> w) : clock_(clock), w_(std::move(w)) {}
  ~requestTimer() { stop(); }
  void arm(base::Duration d) {
    uint64_t gen;
    {
      std::lock_guard g(w_->mu);
      gen = ++w_->timerGen;
      w_->timerFired = false;
    }
    timer_ = clock_.AfterFunc(d, [w = w_, gen] {
      std::lock_guard g(w->mu);
      if (w->timerGen != gen) return;
      w->timerFired = true;
      w->cv.notify_all();
    });
  }
  // stop also drains a time-out that already fired.
  void stop() {
    timer_.Stop();
    std::lock_guard g(w_->mu);
    ++w_->timerGen;
    w_->timerFired = false;
  }

 private:
  const base::Clock& clock_;
  std::shared_ptr<requestWait> w_;
  base::Timer timer_;
};

}  // namespace

base::Result<Json> PythonWorker::sendRequestWithTimeout(const base::Context& ctx, int64_t id, const Json& request,
                                                        base::Duration timeout) {
  auto wait = std::make_shared<requestWait>();
  requestTimer timer(*clock_, wait);
  timer.arm(timeout);
  base::Time deadline = clock_->Now() + timeout;
  const std::string type = base::json::TextMember(request, "type");
  const std::string line = base::json::Marshal(request);

  // The monitor is armed before the request goes out: once the worker can have seen it, its
  // heartbeat window is already counted.
  std::shared_ptr<heartbeatMonitor> monitor;
  if (type == "exec") {
    monitor = std::make_shared<heartbeatMonitor>();
    const base::Time start = clock_->Now();
    auto tick = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakTick = tick;
    *tick = [this, monitor, start, weakTick] {
      {
        std::lock_guard g(monitor->mu);
        if (monitor->stopped) return;
      }
      if (internal::pythonHeartbeatExpired(start, lastHeartbeatAt(), clock_->Now())) {
        reportDiagnostic("[python-heartbeat] timeout after 90s; requesting interrupt");
        sendInterrupt();
      }
      auto next = weakTick.lock();
      std::lock_guard g(monitor->mu);
      if (monitor->stopped || !next) return;
      monitor->timer = clock_->AfterFunc(kHeartbeatTick, [next] { (*next)(); });
    };
    std::lock_guard g(monitor->mu);
    monitor->timer = clock_->AfterFunc(kHeartbeatTick, [t = tick] { (*t)(); });
  }
  struct stopMonitor {
    std::shared_ptr<heartbeatMonitor> m;
    ~stopMonitor() {
      if (m) m->stop();
    }
  } stopOnExit{monitor};

  requestLine sent = writeRequestLine(line);
  const procPtr proc = sent.Proc;
  const std::shared_ptr<replyReader> replies = sent.Out;
  const base::Error& werr = sent.Err;
  if (!proc) return std::unexpected(base::New("python stdin not available"));
  if (werr) {
    logs::WithFields({"component", "exec.python", "operation", "request.write", "request_id", id,
                      "error_kind", dlog::ErrorKind(werr), "err", dlog::SafeError(werr)})
        ->Warn("python request write failed");
    stopProcess(proc);
    return std::unexpected(base::Errorf("write to python stdin: %w", werr));
  }

  listening listen(replies, wait);
  base::Subscription sub = ctx.Done().OnFire([wait] { wait->notify(); });
  for (;;) {
    {
      std::unique_lock l(wait->mu);
      wait->cv.wait(l, [&] { return wait->timerFired || ctx.Done().Fired() || replies->Ready(); });
      if (wait->timerFired || ctx.Done().Fired()) {
        l.unlock();
        timer.stop();
        return handleRequestDeadline(ctx, proc, wait, *replies, id, timeout);
      }
    }
    auto next = replies->Take();
    if (!next) continue;
    if (!*next) {
      stopProcess(proc);
      return std::unexpected(base::Errorf("read python stdout: %w", next->error()));
    }
    Json m;
    const lineKind kind = handleLine(id, **next, m);
    if (kind == lineKind::Handled) continue;
    if (kind == lineKind::Reply) {
      ensureImages(m);
      return m;
    }
    // A permission question stops the request's clock; the answer is asked here, by the request's
    // own caller, while the worker waits for it and nothing more of its output is taken. The
    // deadline then moves by the time the question took, up to the cap.
    timer.stop();
    const base::Time began = clock_->Now();
    handlePermission(ctx, m);
    if (base::Error err = ctx.Err()) {
      // The caller gave up meanwhile: the cell is interrupted and the request ends so.
      sendInterrupt();
      return std::unexpected(err);
    }
    deadline += std::min(clock_->Now() - began, kPermissionCap);
    timer.arm(deadline - clock_->Now());
  }
}

base::Result<Json> PythonWorker::handleRequestDeadline(const base::Context& ctx, const procPtr& proc,
                                                       const std::shared_ptr<requestWait>& wait,
                                                       replyReader& replies, int64_t id, base::Duration timeout) {
  sendInterrupt();
  base::Timer grace = clock_->AfterFunc(kInterruptGrace, [wait] {
    std::lock_guard g(wait->mu);
    wait->graceFired = true;
    wait->cv.notify_all();
  });
  // The replies are still taken during the grace: the cell's answer to the interrupt is one.
  for (;;) {
    {
      std::unique_lock l(wait->mu);
      wait->cv.wait(l, [&] { return wait->graceFired || replies.Ready(); });
      if (wait->graceFired) break;
    }
    auto next = replies.Take();
    if (!next) continue;
    if (!*next) {
      grace.Stop();
      return std::unexpected(base::Errorf("read python stdout: %w", next->error()));
    }
    Json m;
    const lineKind kind = handleLine(id, **next, m);
    if (kind == lineKind::Reply) {
      grace.Stop();
      ensureImages(m);
      return m;
    }
    // A question now goes unanswered; one asked of a caller who gave up ends the request.
    if (kind == lineKind::Permission && ctx.Err()) {
      grace.Stop();
      return std::unexpected(ctx.Err());
    }
  }
  stopProcess(proc);
  if (ctx.Err()) return forcedReply("代码执行被用户中断");
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return forcedReply(base::Sprintf("代码执行超时 (%ds)，已强制终止。", seconds));
}

PythonWorker::lineKind PythonWorker::handleLine(int64_t id, std::string_view line, Json& message) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return lineKind::Handled;
  auto m = internal::parseObject(trimmed);
  if (!m) return lineKind::Handled;
  const std::string type = base::json::TextMember(*m, "type");
  if (type == "log") {
    handleLog(*m);
  } else if (type == "pong") {
    noteHeartbeat();
    if (idOf(*m) != id) return lineKind::Handled;
    message = std::move(*m);
    return lineKind::Reply;
  } else if (type == "progress") {
    handleProgress(*m);
  } else if (type == "heartbeat") {
    noteHeartbeat();
  } else if (type == "init_metric") {
  } else if (type == "stream_output") {
    handleStream(*m);
  } else if (type == "browser_request") {
    handleBrowser(*m, false);
  } else if (type == "browser_manual_request") {
    handleBrowser(*m, true);
  } else if (type == "permission_request") {
    message = std::move(*m);
    return lineKind::Permission;
  } else if (idOf(*m) == id) {
    message = std::move(*m);
    return lineKind::Reply;
  }
  return lineKind::Handled;
}

void PythonWorker::handleLog(const Json& m) {
  std::string level = base::json::TextMember(m, "level");
  if (level.empty()) level = "info";
  const std::string message = base::json::TextMember(m, "message");
  if (message.empty()) return;
  reportDiagnostic("[python-" + level + "] " + message);
}

void PythonWorker::handleStream(const Json& m) {
  StreamHandler h;
  {
    std::lock_guard g(mu_);
    h = streamHandler_;
  }
  if (!h) return;
  const Json* id = base::json::FindMember(m, "id");
  h(id ? internal::goText(*id) : "<nil>", base::json::TextMember(m, "stream"), base::json::TextMember(m, "text"));
}

void PythonWorker::handleProgress(const Json& m) {
  StreamHandler h;
  {
    std::lock_guard g(mu_);
    h = streamHandler_;
  }
  if (!h) return;
  const Json* p = base::json::FindMember(m, "progress");
  const double progress = p && p->is_number() ? p->get<double>() : 0;
  const Json* id = base::json::FindMember(m, "id");
  h(id ? internal::goText(*id) : "<nil>", "progress",
    base::Sprintf("[progress %.0f%%] %s", progress * 100, base::json::TextMember(m, "message")));
}

void PythonWorker::handlePermission(const base::Context& ctx, const Json& m) {
  PermissionHandler h;
  {
    std::lock_guard g(mu_);
    h = permissionHandler_;
  }
  const std::string requestID = base::json::TextMember(m, "request_id");
  bool granted = false;
  if (h) {
    const Json* data = base::json::FindMember(m, "data");
    auto r = h(ctx, requestID, data && data->is_object() ? *data : Json());
    granted = r && *r;
  }
  (void)sendJSON(Json{{"type", "permission_response"}, {"request_id", requestID}, {"granted", granted}});
}

void PythonWorker::handleBrowser(const Json& m, bool manual) {
  BrowserHandler h;
  {
    std::lock_guard g(mu_);
    h = manual ? browserManualHandler_ : browserHandler_;
  }
  const std::string requestID = base::json::TextMember(m, "request_id");
  std::string config;
  if (!h) {
    config = base::json::Marshal(
        Json{{"type", "error"}, {"message", manual ? "浏览器手动请求处理器未注册" : "浏览器请求处理器未注册"}});
  } else {
    const Json* data = base::json::FindMember(m, "data");
    auto r = h(requestID, data && data->is_object() ? *data : Json());
    if (r) {
      config = std::move(*r);
    } else {
      const char* text = manual ? "浏览器手动请求回调异常" : "浏览器请求回调异常";
      logs::WithFields({"component", "exec.python", "request_id", requestID, "err", dlog::SafeError(r.error())})
          ->Warn(text);
      config = base::json::Marshal(Json{{"type", "error"}, {"message", text}});
    }
  }
  (void)sendJSON(Json{{"type", manual ? "browser_manual_response" : "browser_response"},
                      {"request_id", requestID},
                      {"browser_config", config}});
}

// ---- start-up

namespace {

base::Result<std::string> pythonBootstrapWorkdir(const std::string& asked) {
  std::string dir = asked;
  if (dir.empty()) {
    auto wd = base::fs::Getwd();
    if (!wd) return std::unexpected(base::Errorf("get python bootstrap workdir: %w", wd.error()));
    dir = *wd;
  }
  auto abs = base::fs::Abs(dir);
  if (!abs) return std::unexpected(base::Errorf("canonical python bootstrap workdir: %w", abs.error()));
  auto st = base::fs::Stat(*abs);
  if (!st) return std::unexpected(base::Errorf("inspect python bootstrap workdir: %w", st.error()));
  if (!st->IsDir()) return std::unexpected(base::New("python bootstrap workdir is not a directory"));
  return *abs;
}

}  // namespace

base::Result<LaunchedWorker> LaunchPythonWorker(const base::Context& ctx, const LaunchRequest& req) {
  pyruntime::PrepareOptions po{
      .Probe = pyruntime::WithSandboxProbe(req.BootstrapWorkdir, req.Profile, req.SandboxDataDir,
                                           req.NamespaceNetwork),
      .Diagnostics = req.Diagnostics,
      .Mode = req.Mode,
  };
  auto prepared = pyruntime::preparePythonRuntime(ctx, req.PythonExe, req.RuntimeRoot, std::move(po));
  if (!prepared) return std::unexpected(base::Errorf("prepare python runtime: %w", prepared.error()));
  const pyruntime::pythonRuntime& rt = prepared->Runtime;
  pyruntime::ensurePythonLibraryValidationEntitlement(rt.exe);
  auto program = pyruntime::renderedPythonBootstrap(req.BootstrapWorkdir);
  if (!program) return std::unexpected(program.error());
  // Packages go where only the sandbox of this worker writes, never into the runtime the
  // full-access worker loads; an unconfined worker installs into the runtime itself.
  const std::string confined = req.Profile.FileSystem.IsRestricted() ? req.ConfinedDir : std::string();
  const bool sandboxed = manager::SandboxManager{}.ShouldSandbox(manager::PreferenceAuto, false, req.Profile);
  manager::SpawnRequest sr{.Profile = req.Profile,
                           .Program = rt.exe,
                           .Args = pyruntime::pythonWorkerArgs(rt.purelib, rt.mode),
                           .Cwd = rt.purelib,
                           .Env = pyruntime::pythonSpawnEnv(rt.mode, rt.exe, rt.root,
                                                            {.ConfinedDir = confined,
                                                             .Confined = sandboxed,
                                                             .EnvironmentAllowlist = req.EnvironmentAllowlist}),
                           .OpenStdin = true,
                           .SandboxDataDir = req.SandboxDataDir};
  auto proc = manager::Spawn(ctx, sr, manager::SandboxManager{.NamespaceNetwork = req.NamespaceNetwork});
  if (!proc) {
    failLog("sandbox.spawn", proc.error())->Warn("python worker sandbox spawn failed");
    return std::unexpected(base::Errorf("start python through sandbox runtime: %w", proc.error()));
  }
  return LaunchedWorker{.Process = std::move(*proc),
                        .Runtime = rt,
                        .Lease = std::move(prepared->Lease),
                        .BootstrapLine = pyruntime::pythonBootstrapLine(*program)};
}

base::Error PythonWorker::ensureRunning(const base::Context& ctx) {
  procPtr stale;
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  base::Time lastActivity;
  {
    std::lock_guard g(mu_);
    if (closed_) return base::New("python executor is closed");
    if (running_ && process_ && process_->hasRuntime()) return {};
    if (process_) {
      stale = process_;
      lastActivity = lifecycle_.lastActivityAt;
      running_ = false;
      process_.reset();
      stdout_.reset();
      lifecycle_.activity.clear();
      lifecycle_.failureCategory = "transport";
      lifecycle_.pendingRestart = "process_exit";
      snap = snapshotLocked();
      obs = lifecycle_.observer;
    }
  }
  if (stale) {
    emit(obs, "worker_stopped", "process_exit", snap);
    emitRuntimeDiagnostic({.Event = "python.worker.crashed",
                           .Reason = "process_exit",
                           .Duration = lastActivity == base::Time{} ? base::Duration{} : clock_->Now() - lastActivity,
                           .State = snap.State});
    (void)stale->killAndWait();
  }
  if (base::Error err = start(ctx)) {
    std::string category = "startup";
    if (base::Is(err, ErrManagedPythonUnavailable)) {
      category = "unavailable";
    } else if (base::Is(err, base::DeadlineExceeded)) {
      category = "timeout";
    } else if (base::Is(err, base::Canceled)) {
      category = "canceled";
    }
    recordFailure(category);
    return err;
  }
  return {};
}

base::Error PythonWorker::start(const base::Context& ctx) {
  base::KeptScope kept;  // what a worker is started with lives as long as it, minutes
  const base::Time began = clock_->Now();
  domain::PermissionProfile profile;
  std::string dataDir;
  {
    std::lock_guard g(mu_);
    profile = opts_.Profile.Get();
    dataDir = opts_.SandboxDataDir;
  }
  base::Error err = [&]() -> base::Error {
    if (opts_.PythonExe.empty() || opts_.RuntimeRoot.empty()) return pythonRuntimeUnavailableError();
    if (opts_.PrepareRuntime) {
      if (base::Error err = opts_.PrepareRuntime(ctx)) return base::Errorf("prepare python runtime: %w", err);
    }
    if (profile.Enforcement.empty()) {
      // A confined worker without its profile would run unconfined: it does not start.
      if (opts_.RequireProfile) return base::New("managed python worker has no permission profile");
      profile = domain::DisabledProfile();
    }
    const std::string mode(opts_.SandboxAvailable && opts_.SandboxAvailable(ctx) ? pyruntime::PolicyModeApplyACL
                                                                                 : pyruntime::PolicyModeStatic);
    auto workdir = pythonBootstrapWorkdir(opts_.Workdir);
    if (!workdir) return workdir.error();
    // Started from this thread, which may end: the process loop forks every child, and its thread
    // lasts as long as the server, so the sandbox's parent-death signal follows the server.
    auto launched = [&] {
      base::TransientScope transient;  // the sandbox's start; the spawn keeps its own records apart
      return opts_.Launch(ctx, LaunchRequest{.PythonExe = opts_.PythonExe,
                                             .RuntimeRoot = opts_.RuntimeRoot,
                                             .BootstrapWorkdir = *workdir,
                                             .Profile = profile,
                                             .Mode = mode,
                                             .SandboxDataDir = dataDir,
                                             .Diagnostics = diagnostics_,
                                             .ConfinedDir = opts_.ConfinedDir,
                                             .EnvironmentAllowlist = opts_.EnvironmentAllowlist,
                                             .NamespaceNetwork = opts_.NamespaceNetwork});
    }();
    if (!launched) return launched.error();
    return publishAndHandshake(ctx, began, std::move(*launched));
  }();
  if (err) {
    const base::Duration took = clock_->Now() - began;
    auto log = logs::WithFields({"component", "exec.python", "operation", "worker.start", "duration_ms",
                                 std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), "error_kind",
                                 dlog::ErrorKind(err), "err", dlog::SafeError(err)});
    // A start its caller gave up on (its turn interrupted, the server ending) is no fault of the
    // worker's: it is told, not warned of.
    if (ctx.Err()) log->Info("python worker start failed");
    else log->Warn("python worker start failed");
    emitStartFailure(took);
  }
  return err;
}

namespace {

// stderrCapture holds what a worker wrote to standard error before its handshake ended, for the
// start-up failure text; the pump switches to the diagnostic handler once the worker runs.
struct stderrCapture {
  std::mutex mu;
  bool live = false;
  std::string text;
  base::Signal done;
};
constexpr size_t kStartupStderrLimit = 64 * 1024;

}  // namespace

base::Error PythonWorker::writeBootstrap(const base::Context& ctx, const procPtr& proc, const std::string& line) {
  std::lock_guard in(stdinMu_);
  {
    std::lock_guard g(mu_);
    if (closed_ || process_ != proc) return base::New("python executor closed during bootstrap");
  }
  auto wait = std::make_shared<requestWait>();
  // An input the loop cannot wait on is written here, within the write deadline.
  if (!proc->writeOnLoop(line + "\n", [wait] { wait->notify(); })) return writeLine(proc, line);
  base::Timer limit = clock_->AfterFunc(kStartupStep, [wait] {
    std::lock_guard g(wait->mu);
    wait->timerFired = true;
    wait->cv.notify_all();
  });
  base::Subscription sub = ctx.Done().OnFire([wait] { wait->notify(); });
  std::optional<base::Error> result;
  bool timedOut;
  {
    std::unique_lock l(wait->mu);
    wait->cv.wait(l, [&] { return (result = proc->writeResult()).has_value() || wait->timerFired || ctx.Done().Fired(); });
    timedOut = wait->timerFired;
  }
  limit.Stop();
  if (result) return *result;
  proc->stopWrite();
  stopProcess(proc);
  if (!timedOut) return ctx.Err();
  return base::Errorf("python startup timed out after %s", base::FormatDuration(kStartupStep));
}

base::Result<std::string> PythonWorker::awaitReadyLine(const base::Context& ctx, const procPtr& proc) {
  auto wait = std::make_shared<requestWait>();
  listening listen(proc->out, wait);
  base::Timer limit = clock_->AfterFunc(kStartupStep, [wait] {
    std::lock_guard g(wait->mu);
    wait->timerFired = true;
    wait->cv.notify_all();
  });
  base::Subscription sub = ctx.Done().OnFire([wait] { wait->notify(); });
  bool timedOut;
  {
    std::unique_lock l(wait->mu);
    wait->cv.wait(l, [&] { return wait->timerFired || ctx.Done().Fired() || proc->out->Ready(); });
    timedOut = wait->timerFired;
  }
  limit.Stop();
  if (auto line = proc->out->Take()) return std::move(*line);
  stopProcess(proc);
  if (!timedOut) return std::unexpected(ctx.Err());
  return std::unexpected(base::Errorf("python startup timed out after %s", base::FormatDuration(kStartupStep)));
}

base::Error PythonWorker::publishAndHandshake(const base::Context& ctx, base::Time began, LaunchedWorker launched) {
  auto proc = std::make_shared<pythonProcess>(std::move(launched.Process));
  {
    std::unique_lock g(mu_);
    if (closed_) {
      g.unlock();
      (void)proc->killAndWait();
      return base::New("python executor is closed");
    }
    process_ = proc;
    stdout_ = proc->out;
    running_ = false;
  }
  auto capture = std::make_shared<stderrCapture>();
  proc->pumpStderr(
      [this, capture](std::string text) {
        {
          std::lock_guard g(capture->mu);
          if (!capture->live) {
            if (capture->text.size() < kStartupStderrLimit) capture->text += text + "\n";
            return;
          }
        }
        reportDiagnostic(text);
      },
      [capture] { capture->done.Fire(); });

  base::Error err = writeBootstrap(ctx, proc, launched.BootstrapLine);
  if (err) {
    stopProcess(proc);
    return base::Errorf("write python bootstrap: %w", err);
  }

  auto first = awaitReadyLine(ctx, proc);
  if (!first) {
    err = first.error();
    // What the worker wrote to standard error (a traceback, mostly) explains the failure: let the
    // pump read it to its end once the process is gone, within a bound.
    (void)proc->kill();
    (void)capture->done.WaitFor(2s);
    stopProcess(proc);
    std::string text;
    {
      std::lock_guard g(capture->mu);
      text = std::string(base::TrimSpace(capture->text));
    }
    return base::Errorf("python did not send ready: %w (stderr: %s)", err, text);
  }
  const std::string line(base::TrimSpace(*first));
  auto parsed = base::json::Parse(line);
  if (!parsed || !parsed->is_object()) {
    stopProcess(proc);
    base::Error perr =
        parsed ? base::New(base::json::MismatchText("ready message", "object", base::json::KindName(*parsed)))
               : parsed.error();
    return base::Errorf("parse ready message: %w (line: %q)", perr, line);
  }
  const Json& ready = *parsed;
  if (base::json::TextMember(ready, "type") != "ready") {
    stopProcess(proc);
    return base::Errorf("unexpected ready message: %s", internal::goText(ready));
  }
  const pyruntime::pythonRuntime& rt = launched.Runtime;
  if (base::json::TextMember(ready, "policy_owner") != pyruntime::PolicyOwner ||
      base::json::TextMember(ready, "policy_version") != pyruntime::PolicyVersion ||
      base::json::TextMember(ready, "policy_canonical_sha256") != rt.digest ||
      base::json::TextMember(ready, "policy_mode") != rt.mode) {
    emitRuntimeDiagnostic({.Event = "python.policy.identity.failed",
                           .Reason = "identity_mismatch",
                           .Duration = clock_->Now() - began,
                           .Digest = rt.digest,
                           .Version = std::string(pyruntime::PolicyVersion),
                           .State = "policy_failed"});
    stopProcess(proc);
    return base::New("python ready policy identity mismatch");
  }
  std::string reason;
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  {
    std::unique_lock g(mu_);
    if (closed_ || process_ != proc) {
      g.unlock();
      stopProcess(proc);
      return base::New("python executor is closed");
    }
    running_ = true;
    reason = workerStartedLocked();
    snap = snapshotLocked();
    obs = lifecycle_.observer;
  }
  const base::Duration took = clock_->Now() - began;
  emit(obs, "worker_started", reason, snap, took);
  if (reason != "initial_start") {
    emitRuntimeDiagnostic({.Event = "python.worker.restarted",
                           .Reason = reason == "idle_reap" ? "restart_after_idle_reap" : "restart_after_crash",
                           .Duration = took,
                           .State = snap.State});
  }
  {
    std::lock_guard g(capture->mu);
    capture->live = true;
    for (std::string_view l : base::Split(capture->text, "\n")) {
      if (!l.empty()) reportDiagnostic(std::string(l));
    }
    capture->text.clear();
  }
  return {};
}

void PythonWorker::emitStartFailure(base::Duration d) {
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  {
    std::lock_guard g(mu_);
    snap = snapshotLocked();
    obs = lifecycle_.observer;
  }
  emit(obs, "worker_start_failed", "failure", snap, d);
}

}  // namespace adk::sandbox::pyworker

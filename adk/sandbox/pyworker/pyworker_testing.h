// What the worker tests share: a scripted fake worker program (a small Python script that speaks
// the protocol as each scenario needs) and a launcher that starts it in place of the real runtime.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/pyworker/worker.h"
#include "base/chan.h"
#include "testsupport/wait.h"

namespace adk::sandbox::pyworker::testing {

inline constexpr const char* kFakeDigest = "fake-digest";

// The fake reads the bootstrap line, then behaves as its scenario says:
//   silent     writes nothing at all
//   print      prints a line before anything else
//   traceback  writes a traceback to standard error, its last line unfinished, and exits
//   v3         announces policy version "3"
//   ignoreint  ignores interrupt signals
//   noping     never answers a ping
// and serves requests; an exec's code names what the cell does:
//   reply      an answer of an earlier id first, then its own without images
//   hang       says "started", sleeps; an interrupt ends it with err "interrupted"
//   count      says "started", reports each interrupt as "int N" and sleeps on
//   permission asks a permission, reports "asked", sleeps on
//   burst      writes "before", a permission question and "after" in one write; answers with the
//              permission's answer once it came
//   die        writes half a line and exits
//   exit       closes its output and exits
//   flood      writes a line longer than the host reads, then answers
//   log        logs twice and an empty message, then answers
//   env        answers with the request's environment as output
//   stderr     writes a line and one longer than a diagnostic line to standard error, then answers
//   pass       answers at once
inline constexpr const char* kFakeWorker = R"PY(
import json, os, signal, sys, time
mode = sys.argv[1]
def send(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
sys.stdin.readline()
if mode == "silent":
    time.sleep(3600)
if mode == "print":
    print("hello", flush=True); time.sleep(3600)
if mode == "traceback":
    # The last line unfinished: what the worker wrote is told all the same once the stream ends.
    sys.stderr.write("Traceback (most recent call last):\nZeroDivisionError: boom"); sys.stderr.flush(); sys.exit(1)
send({"type": "ready", "policy_owner": "quillo-app-server", "policy_version": "3" if mode == "v3" else "2",
      "policy_canonical_sha256": "fake-digest", "policy_mode": os.environ.get("FAKE_MODE", "static"), "pid": os.getpid()})
if mode == "ignoreint":
    signal.signal(signal.SIGINT, signal.SIG_IGN)
count = [0]
def hold_interrupts():
    # Blocked, then taken with sigwait: an interrupt that comes while the last one is still being
    # reported, or before the wait, stays pending and is counted; a handler around a sleep could
    # miss one that came just before the sleep began.
    if mode != "ignoreint":
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
def sleep_counting(i):
    hold_interrupts()
    while True:
        if mode == "ignoreint":
            time.sleep(3600)
            continue
        signal.sigwait({signal.SIGINT})
        count[0] += 1
        send({"type": "stream_output", "id": i, "stream": "stdout", "text": "int %d" % count[0]})
while True:
    line = sys.stdin.readline()
    if not line:
        break
    req = json.loads(line)
    t, i = req.get("type"), req.get("id")
    if t == "ping":
        if mode != "noping":
            send({"type": "log", "level": "info", "message": "pinged"})
            send({"type": "pong", "id": i})
        continue
    if t == "reset":
        send({"type": "reset_done", "id": i}); continue
    if t != "exec":
        continue
    code = req.get("code")
    if code == "reply":
        send({"type": "exec_result", "id": i - 1, "output": "stale", "err": ""})
        send({"type": "exec_result", "id": i, "output": "mine", "err": ""})
    elif code == "hang":
        hold_interrupts()
        send({"type": "stream_output", "id": i, "stream": "stdout", "text": "started"})
        if mode == "ignoreint":
            time.sleep(3600)
        signal.sigwait({signal.SIGINT})
        send({"type": "exec_result", "id": i, "output": "", "err": "interrupted", "images": []})
    elif code == "count":
        hold_interrupts()  # before "started": the test interrupts once it has seen that
        send({"type": "stream_output", "id": i, "stream": "stdout", "text": "started"})
        sleep_counting(i)
    elif code == "permission":
        hold_interrupts()
        send({"type": "permission_request", "request_id": "r1", "data": {"type": "write", "path": "/x"}})
        answer = json.loads(sys.stdin.readline())
        send({"type": "stream_output", "id": i, "stream": "stdout", "text": "asked %s" % answer.get("granted")})
        sleep_counting(i)
    elif code == "burst":
        sys.stdout.write("".join(json.dumps(o) + "\n" for o in [
            {"type": "stream_output", "id": i, "stream": "stdout", "text": "before"},
            {"type": "permission_request", "request_id": "r2", "data": {"type": "write", "path": "/y"}},
            {"type": "stream_output", "id": i, "stream": "stdout", "text": "after"}]))
        sys.stdout.flush()
        answer = json.loads(sys.stdin.readline())
        send({"type": "exec_result", "id": i, "output": "granted %s" % answer.get("granted"), "err": ""})
    elif code == "die":
        sys.stdout.write('{"type": "stream_output", "id": %d, "stream": "stdout", "te' % i); sys.stdout.flush()
        os._exit(0)
    elif code == "exit":
        sys.stdout.close(); os._exit(0)
    elif code == "flood":
        sys.stdout.write("x" * (16 * 1024 * 1024 + 1))
        send({"type": "exec_result", "id": i, "output": "", "err": ""})
    elif code == "log":
        send({"type": "log", "level": "warn", "message": "careful"})
        send({"type": "log", "message": ""})
        send({"type": "log", "message": "no level"})
        send({"type": "exec_result", "id": i, "output": "", "err": ""})
    elif code == "env":
        send({"type": "exec_result", "id": i, "output": json.dumps(req.get("env")), "err": ""})
    elif code == "stderr":
        sys.stderr.write("one\n" + "y" * (64 * 1024 + 3) + "\n"); sys.stderr.flush()
        send({"type": "exec_result", "id": i, "output": "", "err": ""})
    else:
        send({"type": "exec_result", "id": i, "output": "", "err": ""})
)PY";

// FakeLauncher starts the fake worker with a scenario; Launches counts the starts.
struct FakeLauncher {
  std::string Scenario = "default";
  std::shared_ptr<std::atomic<int>> Launches = std::make_shared<std::atomic<int>>(0);
  // WrapKill, when set, replaces the kill of each launched process (given the real one).
  std::function<std::function<base::Error()>(std::function<base::Error()>)> WrapKill;

  Launcher operator()() const {
    return [scenario = Scenario, launches = Launches, wrap = WrapKill](const base::Context&,
                                                                     const LaunchRequest& req) -> base::Result<LaunchedWorker> {
      ++*launches;
      auto p = pty::Spawn({.Program = "/usr/bin/python3",
                           .Args = {"-c", kFakeWorker, scenario},
                           .Cwd = req.BootstrapWorkdir,
                           .Env = std::map<std::string, std::string>{{"FAKE_MODE", req.Mode}, {"PATH", "/usr/bin:/bin"}},
                           .OpenStdin = true});
      if (!p) return std::unexpected(p.error());
      if (wrap) (*p)->Kill = wrap((*p)->Kill);
      return LaunchedWorker{.Process = std::move(*p),
                            .Runtime = {.exe = "/usr/bin/python3", .digest = kFakeDigest, .mode = req.Mode},
                            .BootstrapLine = "Ym9vdA=="};
    };
  }
};

// Lines collects what a handler hears, for a test to wait on.
struct Lines {
  base::Chan<std::string> ch{1024};
  void Add(std::string s) { (void)ch.TrySend(std::move(s)); }
  // Next is the next line, or "<none>" past the wait bound.
  std::string Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
    auto v = ch.Recv(ctx);
    cancel();
    return v ? *v : "<none>";
  }
  // Until reads lines until one equals want; false past the wait bound.
  bool Until(const std::string& want) {
    for (;;) {
      std::string got = Next();
      if (got == want) return true;
      if (got == "<none>") return false;
    }
  }
};

}  // namespace adk::sandbox::pyworker::testing

// The bridge: velocli's only channel to the office suite. A Bridge owns at most one child of the
// suite's executable, started with "--stdio", and speaks to it over the child's standard input and
// output, one JSON object a line: it starts the child on first use, proves itself in a handshake,
// sends one command at a time and gathers the replies until the command's final one.
//
// A Bridge is a shared handle: copies work on the same connection, and one lock admits one
// operation at a time for its whole run (a command holds it for the start, the handshake and the
// wait for its final reply). When the last copy goes, the child is killed and reaped. The bridge
// writes no log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "velocli/error/error.h"

namespace velocli::bridge {

// MaxLineBytes caps one reply line before its line feed: a line of exactly this many bytes is
// read, a longer one drops the connection.
inline constexpr size_t MaxLineBytes = 33554432;

struct Options {
  // InitTimeout bounds the wait for the handshake's answer, RunTimeout the wait for a command's
  // final reply, both counted from the end of the request's write on Clock.
  base::Duration InitTimeout = std::chrono::seconds(60);
  base::Duration RunTimeout = std::chrono::seconds(120);
  const base::Clock* Clock = nullptr;  // the real clock when null
};

// RunResult is what a command that got its final reply gives.
struct RunResult {
  // In arrival order: each log reply's message, each stream reply's data (else output), and last
  // the final reply's non-empty stderr.
  std::vector<std::string> logs;
  // The final reply's stdout when present and not empty, else its output (which may be absent).
  std::optional<std::string> output;
  bool success = false;  // the final reply's exit code is 0
};

// ScriptArgs are the args of a script's run, {"script": the script as a JSON string}, written into
// the request as it goes out: the script is escaped a piece at a time, never copied whole, and the
// bytes sent are those of the args encoded first and sent as text. Escape is how the script's
// characters are escaped.
struct ScriptArgs {
  std::string_view script;
  base::json::Escaping escape = base::json::Escaping::Peers;
};

namespace internal {
struct BridgeInner;
}

class Bridge {
 public:
  // with_client_id makes a bridge with no child; nothing is started or checked.
  static Bridge with_client_id(std::string exe_path, std::string client_id, Options opts = {});

  // ensure_connected starts the child and runs the handshake unless a child is connected. A failed
  // handshake kills and reaps the child, so the next call starts a new one.
  error::BridgeResult<void> ensure_connected(const base::Context& ctx);

  // send_command connects when needed, sends one request.run (command, input, output and args, an
  // encoded JSON value, copied unchanged) and gathers the replies until the final one. The end of
  // ctx kills the child and fails with Io.
  error::BridgeResult<RunResult> send_command(const base::Context& ctx, std::string_view command,
                                              std::string_view input, std::optional<std::string_view> output,
                                              std::optional<std::string_view> args);
  // send_command with ScriptArgs sends a script's run the same way.
  error::BridgeResult<RunResult> send_command(const base::Context& ctx, std::string_view command,
                                              std::string_view input, std::optional<std::string_view> output,
                                              const ScriptArgs& args);

  // disconnect closes the pipes, kills the child and waits for its end; it never fails.
  void disconnect();

 private:
  explicit Bridge(std::shared_ptr<internal::BridgeInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<internal::BridgeInner> inner_;
};

}  // namespace velocli::bridge

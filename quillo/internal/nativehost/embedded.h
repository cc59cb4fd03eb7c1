// Start-up and stop of the native host: StartServer builds a Server, listens on a loopback port,
// serves the HTTP interface there, writes the port into the port file through which local callers
// find the host, and keeps that file in place while it runs. Given a frame reader it also links
// the browser extension: the "connect" message, the heartbeat and a read loop that hands every
// frame to the server. quillo-nmhost starts it with a reader on its standard input; the app server
// embeds it without one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/signal.h"
#include "quillo/internal/nativehost/httpserver/httpserver.h"
#include "quillo/internal/nativehost/server.h"

namespace quillo::internal::nativehost {

// FrameReader returns the body of the next frame from the extension; it should give up with an
// error once ctx ends (the host's stop), so that nothing stays blocked in a read.
using FrameReader = std::function<base::Result<std::string>(const base::Context& ctx)>;

using ListenFunc = std::function<base::Result<std::unique_ptr<httpserver::Listener>>(const base::Context& ctx, int port)>;

// StartOptions: every member may be left empty.
struct StartOptions {
  // Port to listen on; 0: a free one.
  int Port = 0;
  // PortFile and PortFileDir: neither given, PortFilePath() and its folder; only the folder,
  // "nativehost.port" in it; only the file, its folder.
  std::string PortFile;
  // Stdout receives the frames to the extension; none: standard output with ReadMessage, else
  // nothing is kept.
  std::shared_ptr<base::Writer> Stdout;
  // ReadMessage links the extension; none: no connect message, heartbeat or read loop.
  FrameReader ReadMessage;
  std::string PortFileDir;
  // ServerFactory builds the server; none: one over Clock and Log.
  std::function<std::unique_ptr<Server>()> ServerFactory;
  // Listen opens the listener; none: ListenWithCleanup.
  ListenFunc Listen;
  // Clock ticks the port-file watch (and the default server); null: the real clock.
  const base::Clock* Clock = nullptr;
  // Log receives the host's lines; none: the process's plain logger.
  LogFunc Log;
};

class EmbeddedServer {
 public:
  // The destructor stops the host and waits for its read loop.
  ~EmbeddedServer();
  EmbeddedServer(const EmbeddedServer&) = delete;
  EmbeddedServer& operator=(const EmbeddedServer&) = delete;

  // Stop runs the stop once, in order: the context ends (port-file watch, heartbeat, read loop),
  // the HTTP server shuts down within 3 s, the listener closes, the port file goes and the process
  // slot is freed. Every call returns that one stop's joined errors. The read loop is not waited
  // for.
  base::Error Stop();
  int Port() const { return port_; }
  // BaseURL is "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  nativehost::Server* Server() const { return server_.get(); }
  // ReadLoopDone fires when the read loop ends (at once without a frame reader).
  base::Signal ReadLoopDone() const { return readLoopDone_; }
  const std::string& PortFile() const { return portFilePath_; }

 private:
  friend base::Result<std::shared_ptr<EmbeddedServer>> StartServer(const base::Context& ctx, StartOptions opts);
  EmbeddedServer() = default;
  base::Error stop();
  void watchPortFile();
  void ensurePortFile();
  void runReadLoop(FrameReader read);
  void log(std::string_view line) const;

  std::unique_ptr<nativehost::Server> server_;
  std::unique_ptr<httpserver::Listener> listener_;
  std::unique_ptr<httpserver::Server> http_;
  base::Context parent_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  const base::Clock* clock_ = nullptr;
  LogFunc log_;
  int port_ = 0;
  std::string portFilePath_;
  std::string portFileDir_;
  std::once_flag stopOnce_;
  base::Error stopErr_;
  base::Signal serveDone_;
  base::Signal heartbeatDone_;
  base::Signal portFileDone_;
  base::Signal readLoopDone_;
  std::thread serveTask_;
  std::thread portFileTask_;
  std::thread heartbeatTask_;
  std::thread readLoopTask_;
};

// StartServer starts the host; errors: "quillo-nmhost: already running in this process" (one host
// a process), "quillo-nmhost: listen: %w", "quillo-nmhost: write port file %s: %w".
base::Result<std::shared_ptr<EmbeddedServer>> StartServer(const base::Context& ctx, StartOptions opts);

// PortFilePath is the port file the browser tools read (adk/sandbox/browser's).
std::string PortFilePath();

// ListenWithCleanup listens on 127.0.0.1:port; when the port is taken it ends a stale quillo-nmhost
// that holds it and tries once more after 500 ms. Failures: "bind still failed after cleanup: %w",
// "bind failed (cleanup result: %d): %w".
base::Result<std::unique_ptr<httpserver::Listener>> ListenWithCleanup(const base::Context& ctx, int port,
                                                                      const LogFunc& log = {});

// PortCleanupResult is what KillStaleNativeHost did.
enum class PortCleanupResult : int {
  Nothing = 0,      // no process listed, or only this one
  Killed = 1,       // at least one stale host killed
  NotKilled = 2,    // processes found, none killed (other programs, unknown paths, failed kills)
  QueryFailed = 3,  // the listing of the port's processes failed
};

// KillStaleNativeHost kills the processes holding port whose command contains "quillo-nmhost"
// (lsof lists them, ps names them).
PortCleanupResult KillStaleNativeHost(const base::Context& ctx, int port, const LogFunc& log = {});

}  // namespace quillo::internal::nativehost

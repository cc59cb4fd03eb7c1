// The connector router: it owns every live connector instance of the server, one per identifier
// and configuration, builds it on first use or when its configuration changed, forwards the
// model's "list" and "call" and the client's "check" to it, and closes an instance whose operation
// failed. At most MaxProcesses stdio connectors (child processes) live at once: the least recently
// used one is closed to make room. Connectors unused for IdleTimeout are closed by a sweep.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "quillo/core/connectors/connector.h"
#include "quillo/core/connectors/official.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::connectors {

// StdioBashConfig is the shell ("" for "bash") and the whole environment ("name=value"; none: the
// server's) of a stdio connector's process.
struct StdioBashConfig {
  std::string BashPath;
  std::vector<std::string> BashEnv;
};

// RouteInput is one routed request. Config and Arguments are encoded JSON objects ("" for none).
struct RouteInput {
  std::string ID;
  std::string Name;
  std::string Type;  // "official" or "custom"
  std::string Kind;  // "local" for a Mac local connector
  std::string SessionID;
  std::string Config;
  std::string Action;  // "list", "call" or "check"
  std::string Tool;
  std::string Arguments;
  connectors::StdioBashConfig StdioBashConfig;
};

// ConnectorRouter is what the connector tool and the connector check use of the router.
class ConnectorRouter {
 public:
  virtual ~ConnectorRouter() = default;
  virtual base::Result<CallToolResult> Route(const base::Context& ctx, const RouteInput& in) = 0;
  // ProcessResult is the package's ProcessResult.
  virtual base::Result<std::string> ProcessResult(const std::string& outputDir, const CallToolResult& result,
                                                  const std::string& action) = 0;
  virtual std::string MetricCategory(const std::string& connectorName) = 0;
};

// MetricCategory is "mcp.wind", "mcp.ifind", "mcp.mail" or "" for a connector name (any case,
// blanks around it ignored).
std::string MetricCategory(std::string_view name);

// LocalConnectors are the Mac local connectors of a platform that has them.
class LocalConnectors {
 public:
  virtual ~LocalConnectors() = default;
  // Loaded reports whether the built-in catalogue loaded; Has whether it names the connector.
  virtual bool Loaded() = 0;
  virtual bool Has(const std::string& name) = 0;
  virtual base::Result<std::shared_ptr<Connector>> New(const base::Context& ctx, const std::string& id,
                                                       const std::string& name) = 0;
};

// NewConnectorFunc builds an in-process connector from its identifier and configuration (an
// object, or null).
using NewConnectorFunc = std::function<base::Result<std::shared_ptr<Connector>>(
    const base::Context& ctx, const std::string& id, const nlohmann::json& config,
    std::shared_ptr<Logger> logger)>;
// NewStdioFunc starts a stdio connector (NewStdioConnector's arguments).
using NewStdioFunc = std::function<base::Result<std::shared_ptr<Connector>>(
    const base::Context& ctx, const std::string& id, const std::string& command,
    std::function<void()> onClose, std::shared_ptr<Logger> logger, const std::string& bashPath,
    const std::vector<std::string>& bashEnv)>;

struct RouterOptions {
  int MaxProcesses = 10;
  base::Duration IdleTimeout = std::chrono::minutes(15);
  std::shared_ptr<Logger> Log;         // none: the text logger with phase "connectors"
  const base::Clock* Clock = nullptr;  // the real clock when null
  // Lifetime is the root of the idle sweep; it ends at Stop or with it.
  base::Context Lifetime;
  // Endpoints of the official services; none: the build's.
  std::optional<OfficialEndpoints> Endpoints;
  // NewMail builds the mail connector ("qq_mail", "netease_mail", "custom_mail"); none: they are
  // unavailable in this runtime.
  NewConnectorFunc NewMail;
  // Local are the Mac local connectors; none: they are unavailable in this runtime.
  std::shared_ptr<LocalConnectors> Local;
  // NewStdio starts stdio connectors; none: NewStdioConnector.
  NewStdioFunc NewStdio;
};

// ConnectorEntry is one cached instance: the connector and the hash of the configuration it was
// built from.
class ConnectorEntry {
 public:
  ConnectorEntry(std::shared_ptr<Connector> conn, std::string hash, std::string source, int64_t now);
  const std::shared_ptr<Connector>& Conn() const { return conn_; }
  const std::string& ConfigHash() const { return hash_; }
  int64_t LastUsed() const { return lastUsed_.load(); }

 private:
  friend class Router;
  const std::shared_ptr<Connector> conn_;
  const std::string hash_;
  // source is the kind, name and configuration text the hash was taken of: a request that repeats
  // them byte for byte has the same hash without taking it again.
  const std::string source_;
  std::atomic<int64_t> lastUsed_;  // Unix nanoseconds of the start of the latest operation
  std::atomic<bool> closing_{false};
  std::shared_mutex mu_;  // held for reading by every operation, for writing by the close
  bool alive_ = true;
};

class Router final : public ConnectorRouter {
 public:
  explicit Router(RouterOptions opts = {});
  // The destructor stops the router and closes what is left.
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  base::Result<CallToolResult> Route(const base::Context& ctx, const RouteInput& in) override;
  base::Result<std::string> ProcessResult(const std::string& outputDir, const CallToolResult& result,
                                          const std::string& action) override;
  std::string MetricCategory(const std::string& connectorName) override;

  // GetOrCreateEntry is the entry of in.ID for in's configuration, built when needed.
  base::Result<std::shared_ptr<ConnectorEntry>> GetOrCreateEntry(const base::Context& ctx,
                                                                 const RouteInput& in);
  int ConnectorCount() const;
  // ProcessSlotsInUse is how many stdio connectors hold a process slot.
  int ProcessSlotsInUse() const { return usage_.load(); }
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> r);

  // Start starts the idle sweep (once). Stop ends it and closes every cached connector.
  void Start();
  void Stop();

 private:
  using Entry = std::shared_ptr<ConnectorEntry>;

  base::Result<CallToolResult> route(const base::Context& ctx, const RouteInput& in);
  base::Result<CallToolResult> list(const base::Context& ctx, const RouteInput& in);
  base::Result<CallToolResult> call(const base::Context& ctx, const RouteInput& in);
  base::Result<CallToolResult> check(const base::Context& ctx, const RouteInput& in);
  void evictAfterFailure(const base::Context& ctx, const RouteInput& in);

  base::Result<std::shared_ptr<Connector>> create(const base::Context& ctx, const RouteInput& in);
  base::Result<std::shared_ptr<Connector>> createOfficial(const base::Context& ctx, const RouteInput& in,
                                                          const nlohmann::json& config);
  base::Result<std::shared_ptr<Connector>> createCustom(const base::Context& ctx, const RouteInput& in,
                                                        const nlohmann::json& config);
  base::Result<std::shared_ptr<Connector>> newStdioConnector(const base::Context& ctx, const std::string& id,
                                                             const CustomConnectorConfig& cfg,
                                                             const connectors::StdioBashConfig& bash);

  // The process slots: acquiring never waits, a full set evicts.
  base::Error acquireSemaphore(const base::Context& ctx);
  base::Error evictAndAcquire(const base::Context& ctx);
  bool tryAcquire();
  void releaseSemaphore();

  // The entry table.
  Entry loadEntry(const std::string& id) const;
  Entry loadOrStore(const std::string& id, Entry e);
  Entry loadAndDelete(const std::string& id);
  bool compareAndDelete(const std::string& id, const Entry& e);
  std::vector<std::pair<std::string, Entry>> walk() const;
  void removeAndCloseEntry(const std::string& id);
  std::mutex& getEntryLock(const std::string& id);

  // The operations on an entry.
  template <class F>
  auto withEntry(const Entry& e, F&& f) -> decltype(f(*e->conn_));
  void closeAndRemove(const Entry& e);
  bool isIdle(const Entry& e, base::Duration timeout);

  void gcLoop(const base::Context& ctx);
  int64_t nowNanos() const;

  const int maxProcesses_;
  const base::Duration idleTimeout_;
  const std::shared_ptr<Logger> logger_;
  const base::Clock& clock_;
  const base::Context lifetime_;
  const OfficialEndpoints endpoints_;
  const NewConnectorFunc newMail_;
  const std::shared_ptr<LocalConnectors> local_;
  const NewStdioFunc newStdio_;

  std::atomic<int> usage_{0};
  mutable std::shared_mutex tableMu_;
  std::unordered_map<std::string, Entry> entries_;
  std::mutex entryShards_[16];

  std::mutex lifeMu_;
  bool started_ = false, stopped_ = false;
  std::unique_ptr<base::TaskGroup> gc_;

  mutable std::shared_mutex telemetryMu_;
  std::shared_ptr<telemetry::Recorder> telemetry_;
};

// NewRouter builds a router (not started).
std::shared_ptr<Router> NewRouter(RouterOptions opts = {});

namespace internal {
// ParseCustomConfig reads a custom connector's configuration (an object, or null for none).
base::Result<CustomConnectorConfig> ParseCustomConfig(const nlohmann::json& config);
// TruncateCommand is a command cut after 200 bytes, "..." appended.
std::string TruncateCommand(std::string_view command);
}  // namespace internal

}  // namespace quillo::core::connectors

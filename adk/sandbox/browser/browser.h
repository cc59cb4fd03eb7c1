// The server's side of browser automation by the agent's commands: one BrowserManager per session
// runtime remembers the browser sessions the current run opened through the browser plug-in,
// tells the native host (and the in-app browser) that they are over when the run ends or the
// runtime closes, counts the runs, and finds the native host's address: an override, the embedded
// host's address, the port file the native host writes, ORPA_NATIVE_HOST_URL, else port 38127.
//
// Nothing here fails its caller: an unreadable port file falls through, and a failed session end
// leaves one line in the standard log.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace adk::sandbox::browser {

inline constexpr int64_t DefaultNativeHostPort = 38127;
inline constexpr std::string_view NativeHostURLEnv = "ORPA_NATIVE_HOST_URL";
inline constexpr std::string_view SessionEndPath = "/session_end";
inline constexpr std::string_view InAppPath = "/cdp";
inline constexpr std::string_view SessionEndReason = "session_complete";

// PortFilePath is where the native host writes its port and where callers read it:
// "Velo Quillo/serverdir/nativehost.port" in $XDG_DATA_HOME, else in ~/.local/share (the current
// folder when there is no home).
std::string PortFilePath();

// SetEmbeddedNativeHostBaseURL is the address of the native host embedded in this process (trimmed
// of white space and trailing "/"); empty withdraws it.
void SetEmbeddedNativeHostBaseURL(std::string_view url);

// sessionEndBody is the JSON of a session end: method, session id, group id (trimmed; left out when
// empty) and reason (left out when empty), keys in sorted order.
std::string sessionEndBody(std::string_view sessionID, std::string_view groupID, std::string_view reason);

struct BrowserManagerOptions {
  // HTTPClient sends the session ends; none: a client of its own with a 3 s limit per exchange.
  rer_over::pkg::httpclient::HTTPClientPtr HTTPClient;
  // NativeHostBaseURL and NativeHostBaseURLResolver override the address resolution (the resolver
  // first); empty: none.
  std::string NativeHostBaseURL;
  std::function<std::string()> NativeHostBaseURLResolver;
  // Printf writes a line to the standard log; none: the process logger.
  std::function<void(const std::string&)> Printf;
};

// Sessions is what a session's shell and Python runs need of its browser sessions: the run's
// request context and group, the native host's sessions, the ports and the run count, and the end
// of the run's sessions and of all of them. BrowserManager is the server's; a test's fake stands
// in for it.
class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual void SetRequestContext(const std::string& sessionID, bool pluginEnabled, const std::string& brief) = 0;
  virtual void RegisterNativeHostSession(const std::string& sessionID) = 0;
  virtual void SetGroupID(const std::string& id) = 0;
  virtual int64_t NativeHostPort() = 0;
  virtual int64_t InAppPort() = 0;
  virtual int64_t RunSequence() = 0;
  // CloseRun and Close end the sessions, each end request under ctx.
  virtual bool CloseRun(const base::Context& ctx) = 0;
  virtual void Close(const base::Context& ctx) = 0;
};

class BrowserManager : public Sessions {
 public:
  explicit BrowserManager(BrowserManagerOptions opts = {});

  void SetRequestContext(const std::string& sessionID, bool pluginEnabled, const std::string& brief) override;
  // SetGroupID keeps the trimmed id; an empty one is ignored.
  void SetGroupID(const std::string& id) override;
  void SetInAppPort(int64_t port);
  int64_t InAppPort() override;
  // RegisterNativeHostSession adds the trimmed id to the run's native host sessions, once.
  void RegisterNativeHostSession(const std::string& sessionID) override;
  int64_t RunSequence() override { return runSequence_.load(); }
  // NativeHostPort is the port of the native host's current address, else 38127.
  int64_t NativeHostPort() override;
  // CurrentNativeHostBaseURL is the native host's address as resolved now.
  std::string CurrentNativeHostBaseURL();
  // CloseRun counts the run and ends its sessions, each end request under ctx; its answer is
  // always false.
  bool CloseRun(const base::Context& ctx) override;
  // Close ends the sessions under ctx; the run count stays.
  void Close(const base::Context& ctx) override;

 private:
  void endNativeHostSessions(const base::Context& ctx);
  void endInAppSession(const base::Context& ctx);
  void printf(const std::string& line);

  BrowserManagerOptions opts_;
  mutable std::mutex mu_;
  std::string sessionID_;
  std::string groupID_;
  bool pluginEnabled_ = false;
  std::string brief_;
  std::set<std::string> nativeHostSessions_;
  int64_t inAppPort_ = 0;
  std::atomic<int64_t> runSequence_{0};
};

}  // namespace adk::sandbox::browser

// The native side of the Mac local connectors: the one slot that lets a single native call run
// at a time, the platform the calls reach (on Linux a layer of our own over XDG folders and
// local stores), and the executor that bounds, checks and encodes every call.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adk/sandbox/protectedfiles/protectedfiles.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::core::connectors::maclocal {

// MaxNativeBytes bounds a request to the native side and its answer.
inline constexpr size_t MaxNativeBytes = 16 << 20;

// NativeSlot runs native calls one at a time on a thread of its own. A caller that gives up
// returns at once; its call runs on to its end and holds the slot until then.
class NativeSlot {
 public:
  NativeSlot();
  // The destructor waits for a running call.
  ~NativeSlot();
  NativeSlot(const NativeSlot&) = delete;
  NativeSlot& operator=(const NativeSlot&) = delete;

  using Call = std::function<base::Result<nlohmann::json>()>;
  base::Result<nlohmann::json> Run(const base::Context& ctx, Call call);

 private:
  void loop(std::stop_token stop);

  base::Chan<char> slot_{1};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::function<void()> job_;
  std::jthread worker_;
};

// DefaultNativeSlot is the process's slot, made on first use and never freed.
NativeSlot& DefaultNativeSlot();

// StatusMap is a permission answer: "authorized" or "needs_settings", and its message.
struct StatusMap {
  std::string Status;
  std::string Message;
  bool Authorized() const { return Status == "authorized"; }
};

// NativePlatform is what the tools reach: permissions and the tool operations.
class NativePlatform {
 public:
  virtual ~NativePlatform() = default;
  // Permission answers whether the connector may work; request is set in the authorisation
  // mode (the user may be asked), clear before a tool call.
  virtual base::Result<bool> Permission(const base::Context& ctx, const std::string& connector, bool request) = 0;
  // Run serves one tool call (arguments: an object).
  virtual base::Result<nlohmann::json> Run(const base::Context& ctx, const std::string& connector,
                                           const std::string& tool, const nlohmann::json& arguments) = 0;
};

// NativeRequest is one request to the native side.
struct NativeRequest {
  std::string Name;
  std::string Tool;  // empty for an authorisation request
  std::shared_ptr<const nlohmann::json> Arguments;  // an object; null for none
  bool Authorize = false;
};

using NativeInvoker = std::function<base::Result<nlohmann::json>(const base::Context&, const NativeRequest&)>;

// ExecuteNative is one native call on the platform: the permission, then the tool.
base::Result<nlohmann::json> ExecuteNative(const base::Context& ctx, NativePlatform& platform,
                                           const NativeRequest& req);
// NativeInvokerOf runs ExecuteNative on platform through slot.
NativeInvoker NativeInvokerOf(std::shared_ptr<NativePlatform> platform, NativeSlot& slot = DefaultNativeSlot());

// AuthorizeStatus is the status map of a permission decision.
StatusMap AuthorizeStatus(const std::string& connector, bool granted);

// Native is the executor of the Mac local connectors.
struct NativeOptions {
  NativeInvoker Invoke;  // none: the Linux platform through the process's slot
  base::Duration Deadline = std::chrono::seconds(180);
  const base::Clock* Clock = nullptr;  // the real clock when null
};

class Native {
 public:
  explicit Native(NativeOptions opts = {});
  // Execute validates and runs one tool call; the answer is its JSON text.
  base::Result<std::string> Execute(const base::Context& ctx, const std::string& connector, const std::string& tool,
                                    const nlohmann::json& arguments);
  // Authorize answers the permission question of a connector, asking where the platform can.
  base::Result<std::string> Authorize(const base::Context& ctx, const std::string& connector);

 private:
  base::Result<std::string> request(const base::Context& ctx, const NativeRequest& req);
  NativeOptions opts_;
};

// LinuxPlatformOptions configure the Linux layer.
struct LinuxPlatformOptions {
  // Protected is the server's policy of the files no folder or whole-disk connector reads.
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
};

// NewLinuxPlatform is the Linux layer: the folder connectors over the XDG user folders, the
// whole-disk connector gated by the user's own full-disk entry in DefaultDataDir.
std::shared_ptr<NativePlatform> NewLinuxPlatform(LinuxPlatformOptions opts = {});

// DefaultDataDir is ~/.quillo/maclocal, where the Linux layer keeps its permission file.
base::Result<std::string> DefaultDataDir();

}  // namespace quillo::core::connectors::maclocal

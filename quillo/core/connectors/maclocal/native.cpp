#include "quillo/core/connectors/maclocal/native.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "quillo/core/connectors/maclocal/catalog.h"

namespace quillo::core::connectors::maclocal {

// ---- the slot

NativeSlot::NativeSlot() : worker_([this](std::stop_token stop) { loop(stop); }) {}

NativeSlot::~NativeSlot() {
  worker_.request_stop();
  cv_.notify_all();
}

void NativeSlot::loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock g(mu_);
      // A posted call runs even when a stop is asked: its caller, or the slot, waits for it.
      cv_.wait(g, stop, [&] { return static_cast<bool>(job_); });
      if (!job_) return;
      job = std::move(job_);
      job_ = nullptr;
    }
    job();
  }
}

base::Result<nlohmann::json> NativeSlot::Run(const base::Context& ctx, Call call) {
  if (auto err = slot_.Send(ctx, 0)) return std::unexpected(err);
  if (auto err = ctx.Err()) {
    (void)slot_.TryRecv();
    return std::unexpected(err);
  }
  base::Chan<base::Result<nlohmann::json>> done(1);
  {
    std::lock_guard g(mu_);
    // The slot is given back only when the call has ended, also when its caller gave up.
    job_ = [call = std::move(call), done, slot = slot_] {
      (void)done.TrySend(call());
      (void)slot.TryRecv();
    };
  }
  cv_.notify_all();
  auto got = done.Recv(ctx);
  if (!got) return std::unexpected(got.error());
  if (auto err = ctx.Err()) return std::unexpected(err);
  return std::move(*got);
}

NativeSlot& DefaultNativeSlot() {
  static NativeSlot* slot = new NativeSlot();
  return *slot;
}

// ---- one native call

StatusMap AuthorizeStatus(const std::string& connector, bool granted) {
  if (granted) return {"authorized", "已验证本机访问能力；具体资源以实际系统访问结果为准"};
  if (const auto* dir = FindDirectoryConnector(connector)) {
    return {"needs_settings", "请在系统设置 → 隐私与安全性 → 文件与文件夹中允许Quillo访问" + std::string(dir->Label) +
                                  "目录，并确认该目录可读写，然后重新连接。"};
  }
  if (connector == "mac_local_files") {
    return {"needs_settings", "请在系统设置 → 隐私与安全性 → 完全磁盘访问权限中允许Quillo，然后重新连接。"};
  }
  return {"needs_settings", "尚未取得所需权限，请在系统设置 → 隐私与安全性中允许Quillo访问对应资源，然后重新连接。"};
}

base::Result<nlohmann::json> ExecuteNative(const base::Context& ctx, NativePlatform& platform,
                                           const NativeRequest& req) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  auto granted = platform.Permission(ctx, req.Name, req.Authorize);
  if (!granted) return std::unexpected(granted.error());
  if (auto err = ctx.Err()) return std::unexpected(err);
  StatusMap status = AuthorizeStatus(req.Name, *granted);
  if (req.Authorize) return nlohmann::json{{"status", status.Status}, {"message", status.Message}};
  if (!status.Authorized()) return std::unexpected(base::New(status.Message));
  if (auto err = ctx.Err()) return std::unexpected(err);
  if (!IsCatalogueConnector(req.Name)) return std::unexpected(base::Errorf("unsupported Mac connector: %s", req.Name));
  return platform.Run(ctx, req.Name, req.Tool, req.Arguments ? *req.Arguments : nlohmann::json::object());
}

NativeInvoker NativeInvokerOf(std::shared_ptr<NativePlatform> platform, NativeSlot& slot) {
  return [platform = std::move(platform), &slot](const base::Context& ctx, const NativeRequest& req) {
    // The call may outlive its caller: it owns what it works on.
    return slot.Run(ctx, [ctx, platform, req] { return ExecuteNative(ctx, *platform, req); });
  };
}

// ---- the executor

Native::Native(NativeOptions opts) : opts_(std::move(opts)) {
  if (!opts_.Invoke) opts_.Invoke = NativeInvokerOf(NewLinuxPlatform());
}

base::Result<std::string> Native::Execute(const base::Context& ctx, const std::string& connector,
                                          const std::string& tool, const nlohmann::json& arguments) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  if (auto err = Validate(connector, tool, arguments)) return std::unexpected(err);
  std::shared_ptr<const nlohmann::json> args;
  size_t argBytes = 4;  // "null"
  if (arguments.is_object()) {
    args = std::make_shared<const nlohmann::json>(arguments);
    argBytes = base::json::Marshal(*args).size();
  }
  if (connector.size() + argBytes + tool.size() > MaxNativeBytes) {
    return std::unexpected(base::New("native request too large"));
  }
  return request(ctx, {.Name = connector, .Tool = tool, .Arguments = std::move(args), .Authorize = false});
}

base::Result<std::string> Native::Authorize(const base::Context& ctx, const std::string& connector) {
  if (!IsCatalogueConnector(connector)) return std::unexpected(base::Errorf("unsupported Mac connector: %s", connector));
  return request(ctx, {.Name = connector, .Authorize = true});
}

base::Result<std::string> Native::request(const base::Context& ctx, const NativeRequest& req) {
  if (auto err = ctx.Err()) return std::unexpected(err);
  auto [callCtx, cancel] =
      base::WithTimeout(ctx, opts_.Deadline, opts_.Clock ? *opts_.Clock : base::RealClock());
  auto got = opts_.Invoke(callCtx, req);
  if (!got) {
    cancel();
    return std::unexpected(got.error());
  }
  if (auto err = callCtx.Err()) {
    cancel();
    return std::unexpected(err);
  }
  cancel();
  std::string text;
  try {
    text = base::json::Marshal(*got);
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("invalid Mac native result: %w", base::New(e.what())));
  }
  if (text.size() > MaxNativeBytes) return std::unexpected(base::New("native response too large; narrow the query"));
  return text;
}

}  // namespace quillo::core::connectors::maclocal

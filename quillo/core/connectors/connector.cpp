#include "quillo/core/connectors/connector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/url.h"

namespace quillo::core::connectors {

CallToolResult TextResult(std::string text, bool isError) {
  return CallToolResult{.Content = {ContentItem{.Type = "text", .Text = std::move(text)}},
                        .IsError = isError};
}

std::string MCPInitializeError::Text() const {
  if (!Err) return "MCP service initialization failed";
  return "MCP service initialization failed: " + Err.Text();
}

std::vector<base::Error> MCPInitializeError::Unwrap() const {
  if (!Err) return {};
  return {Err};
}

base::Error NewMCPInitializeError(base::Error err) {
  return base::Error(std::make_shared<MCPInitializeError>(std::move(err)));
}

namespace {

// fnv128a is the FNV-1a 128-bit hash of data as 32 hexadecimal digits, most significant first.
std::string fnv128a(std::string_view data) {
  using u128 = unsigned __int128;
  const u128 prime = (u128(1) << 88) | 0x13B;
  u128 h = (u128(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= prime;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 31; i >= 0; --i) {
    out[i] = kHex[static_cast<unsigned>(h & 0xf)];
    h >>= 4;
  }
  return out;
}

}  // namespace

std::string ConfigHash(const nlohmann::json& m) {
  // nlohmann::json keeps the keys of every object sorted.
  return fnv128a(base::json::Marshal(m));
}

std::string ConfigHashOfText(std::string_view encoded) {
  auto normal = base::json::Normalize(encoded.empty() ? std::string_view("null") : encoded);
  if (!normal) return {};
  return fnv128a(*normal);
}

// ---- native connectors

NativeConnector::NativeConnector(std::string id, std::shared_ptr<Logger> logger)
    : id_(std::move(id)), logger_(logger ? std::move(logger) : NewTextLogger()) {}

void NativeConnector::OnClose(std::function<void()> fn) {
  std::lock_guard g(mu_);
  onClose_ = std::move(fn);
}

base::Error NativeConnector::Close() {
  std::function<void()> onClose;
  {
    std::lock_guard g(mu_);
    if (closed_) return {};
    closed_ = true;
    onClose = std::move(onClose_);
  }
  logger_->Debug("closing native connector", {{"connector_id", id_}});
  if (onClose) onClose();  // unlocked: the owner's hook may call back into the connector
  logger_->Debug("native connector closed", {{"connector_id", id_}});
  return {};
}

void NativeToolRegistry::Register(ToolInfo tool, Handler handler) {
  handlers_[tool.Name] = std::move(handler);
  tools_.push_back(std::move(tool));
}

base::Result<CallToolResult> NativeToolRegistry::Dispatch(const base::Context& ctx, const std::string& name,
                                                          const nlohmann::json& arguments) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end() || !it->second) return std::unexpected(base::Errorf("tool %q not found", name));
  return it->second(ctx, arguments);
}

// ---- the private temporary folder

namespace {
constexpr std::string_view kConnectorsDir = "connectors";
}

std::string TempDir() { return base::fs::Join({base::fs::PrivateTempDirPath(), kConnectorsDir}); }

namespace {
const base::ContextKey<std::string> outputDirKey("connectors.OutputDir");
}

base::Context WithOutputDir(const base::Context& ctx, std::string dir) {
  return base::WithValue(ctx, outputDirKey, std::move(dir));
}

std::string OutputDirOf(const base::Context& ctx) {
  const std::string* dir = ctx.Value(outputDirKey);
  return dir ? *dir : std::string();
}

base::Result<std::string> PrivateTempRoot() { return base::fs::PrivateTempSubdir(kConnectorsDir); }

base::Error EnsurePrivateTempDir(const std::string& dir) {
  if (base::fs::Clean(dir) == TempDir()) {
    auto made = PrivateTempRoot();
    return made ? base::Error() : made.error();
  }
  if (auto info = base::fs::Lstat(dir); info && !info->IsDir()) {
    return base::Errorf("private temp path %q is not a directory", dir);
  }
  if (auto err = base::fs::MkdirAll(dir, base::fs::kPrivateDirMode)) return err;
  auto info = base::fs::Lstat(dir);
  if (!info) return info.error();
  if (!info->IsDir()) return base::Errorf("private temp path %q is not a directory", dir);
  if (base::fs::RetryEINTR([&] { return ::chmod(dir.c_str(), base::fs::kPrivateDirMode); }) != 0)
    return base::PathErr("chmod", dir, errno);
  return {};
}

base::Result<std::string> NewPrivateTempDir(const std::string& root, std::string_view prefix) {
  if (auto err = EnsurePrivateTempDir(root)) return std::unexpected(err);
  // MkdirTemp makes the folder with mode 0700.
  return base::fs::MkdirTemp(root, prefix);
}

std::string FileURI(std::string_view path) {
  std::string abs(path);
  if (auto got = base::fs::Abs(path)) abs = *got;
  base::URL u;
  u.scheme = "file";
  u.path = abs;
  return "file://" + u.EscapedPath();
}

}  // namespace quillo::core::connectors

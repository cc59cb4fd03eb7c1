// The connector model: one live connector instance (`Connector`), what it lists and answers, the
// settings of a user-defined MCP connector, the start-up failure callers tell apart, the
// configuration hash, the base of in-process connectors and their tool table, and the
// connectors' private temporary folder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "quillo/core/connectors/logger.h"

namespace quillo::core::connectors {

constexpr std::string_view JSONRecordPackage(const void*) { return "connectors"; }

// ToolInfo describes one tool. InputSchema is its encoded JSON Schema ("" when the tool has none).
struct ToolInfo {
  std::string Name;
  std::string Description;
  std::string InputSchema;
  static constexpr std::string_view kRecordName = "ToolInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description);
    v("input_schema", s.InputSchema, base::record::Raw | base::record::EscapeHTML);
  }
  bool operator==(const ToolInfo&) const = default;
};

// ContentItem is one piece of tool output: Type is "text", "image", "audio" or "resource"; Blob
// holds binary data in base64.
struct ContentItem {
  std::string Type;
  std::string Text;
  std::string MIMEType;
  std::string URI;
  std::string Blob;
  static constexpr std::string_view kRecordName = "ContentItem";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("type", s.Type);
    v("text", s.Text, OmitEmpty);
    v("mimeType", s.MIMEType, OmitEmpty);
    v("uri", s.URI, OmitEmpty);
    v("blob", s.Blob, OmitEmpty);
  }
  bool operator==(const ContentItem&) const = default;
};

// CallToolResult is what one tool call answered; IsError is set when the tool reports its
// failure as content.
struct CallToolResult {
  std::vector<ContentItem> Content;
  bool IsError = false;
  static constexpr std::string_view kRecordName = "CallToolResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("content", s.Content);
    v("isError", s.IsError);
  }
  bool operator==(const CallToolResult&) const = default;
};

// TextResult is a result of one text item.
CallToolResult TextResult(std::string text, bool isError = false);

// HealthChecker is the optional check of a connector.
class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  virtual base::Error Check(const base::Context& ctx) = 0;
};

// Connector is one connector instance; implementations accept concurrent calls. Arguments is a
// JSON object (or null for none).
class Connector {
 public:
  virtual ~Connector() = default;
  virtual base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                                const nlohmann::json& arguments) = 0;
  virtual base::Error Close() = 0;
  virtual std::string ID() const = 0;
  virtual base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx) = 0;
  // Health is the connector's own check, or null when listing its tools is the check.
  virtual HealthChecker* Health() { return nullptr; }
  // IsStdioProcess reports whether the connector is a child process of the server (a stdio
  // connector): those hold a process slot and may be evicted to free one.
  virtual bool IsStdioProcess() const { return false; }
};

// CustomConnectorConfig is a user-defined MCP connector: Mode "stdio" runs Command, mode "http"
// connects to Endpoint with the Headers on every request and the Query pairs on every URL.
// MCPProtocolVersion is the protocol version to ask for ("" for the client's default).
struct CustomConnectorConfig {
  std::string Mode;
  std::string Command;
  std::string Endpoint;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> Query;
  std::string MCPProtocolVersion;
};

// MCPInitializeError marks a failure to start or initialise a connector; it wraps the cause.
class MCPInitializeError : public base::ErrorValue {
 public:
  explicit MCPInitializeError(base::Error err = {}) : Err(std::move(err)) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "connectors.MCPInitializeError"; }
  base::Error Err;
};
base::Error NewMCPInitializeError(base::Error err);

// ConfigHash is the FNV-1a 128-bit hash of the document's JSON encoding (keys of every object in
// sorted order), as 32 lower-case hexadecimal digits.
std::string ConfigHash(const nlohmann::json& m);
// ConfigHashOfText is ConfigHash of an encoded document; empty when the text is no JSON value.
std::string ConfigHashOfText(std::string_view encoded);

// NativeConnector is the base of in-process connectors: its identifier, its logger and a close
// callback run by the first Close.
class NativeConnector {
 public:
  NativeConnector(std::string id, std::shared_ptr<Logger> logger);
  const std::string& ID() const { return id_; }
  const std::shared_ptr<Logger>& Log() const { return logger_; }
  void OnClose(std::function<void()> fn);
  // Close acts once; it always succeeds.
  base::Error Close();

 private:
  const std::string id_;
  const std::shared_ptr<Logger> logger_;
  std::mutex mu_;  // guards onClose_ and closed_; never held while the hook runs
  std::function<void()> onClose_;
  bool closed_ = false;
};

// NativeToolRegistry is an in-process connector's tool table, in registration order.
class NativeToolRegistry {
 public:
  using Handler =
      std::function<base::Result<CallToolResult>(const base::Context&, const nlohmann::json& arguments)>;
  void Register(ToolInfo tool, Handler handler);
  // Dispatch calls the named tool: "tool %q not found" without one.
  base::Result<CallToolResult> Dispatch(const base::Context& ctx, const std::string& name,
                                        const nlohmann::json& arguments) const;
  const std::vector<ToolInfo>& GetTools() const { return tools_; }

 private:
  std::vector<ToolInfo> tools_;
  std::map<std::string, Handler> handlers_;
};

// TempDir is the connectors' folder, "connectors" in the server's private temporary folder; it
// creates nothing. PrivateTempRoot makes it (0700, refused when it is a link, no directory or not
// the server user's) and returns its path.
std::string TempDir();
base::Result<std::string> PrivateTempRoot();
// EnsurePrivateTempDir makes dir and its missing parents (0700) and narrows dir to 0700; a link or
// anything but a directory at dir fails with "private temp path %q is not a directory". The
// connectors' own folder gets PrivateTempRoot's checks.
base::Error EnsurePrivateTempDir(const std::string& dir);
// NewPrivateTempDir makes a fresh folder in root (made sure of as above), named prefix and a
// random suffix, mode 0700.
base::Result<std::string> NewPrivateTempDir(const std::string& root, std::string_view prefix);
// FileURI is the "file" URL of a path made absolute against the working directory.
std::string FileURI(std::string_view path);

// WithOutputDir is ctx carrying the folder where a call's files for the model go (the calling
// session's own folder of command output, which its sandbox and its file roads read where it lies;
// the connectors' folder is hidden from every sandbox); OutputDirOf finds it ("" when ctx carries
// none, and the call's files go to the connectors' folder).
base::Context WithOutputDir(const base::Context& ctx, std::string dir);
std::string OutputDirOf(const base::Context& ctx);

}  // namespace quillo::core::connectors

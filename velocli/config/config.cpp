#include "velocli/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/utf8.h"
#include "velocli/textcase/textcase.h"

namespace velocli::config {

using error::VeloCliError;

namespace {

using Document = nlohmann::json;  // keys in sorted order, as the files are written
constexpr base::json::WriteOptions minimal{.Escape = base::json::Escaping::Minimal};

class stderrWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view data) override { return base::WriteFull(2, data); }
};

void say(base::Writer* err, const std::string& line) {
  stderrWriter fallback;
  (void)(err ? *err : fallback).Write(line + "\n");  // a closed error stream changes nothing done
}

std::string indented(std::string_view compact) {
  std::string out;
  if (base::json::Indent(out, compact, "", "  ")) return std::string(compact);
  return out;
}

std::string serialize(const Document& doc) {
  base::json::Writer w(minimal);
  w.Value(doc);
  return indented(w.str());
}

Document entryDocument(const McpServerEntry& e) {
  Document env = Document::object();
  for (const auto& [k, v] : e.env) env[k] = v;
  Document d = Document::object();
  d["command"] = e.command;
  d["args"] = e.args;
  d["env"] = std::move(env);
  return d;
}

// readConfig is the file's document: empty when there is no file, a config error when it is not
// JSON.
error::Result<std::optional<Document>> readConfig(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Document>();
    return std::unexpected(VeloCliError::Io(base::Errno(errno)));
  }
  auto text = base::fs::ReadFile(path);
  if (!text) return std::unexpected(VeloCliError::Io(text.error()));
  if (!base::utf8::Valid(*text))
    return std::unexpected(VeloCliError::Io(base::New("stream did not contain valid UTF-8")));
  auto doc = base::json::Parse(*text);
  if (!doc) return std::unexpected(VeloCliError::Config(doc.error().Text()));
  return std::optional<Document>(std::move(*doc));
}

// writeConfig replaces the file through a temporary file beside it, with the mode it had.
error::Result<void> writeConfig(const std::string& path, const Document& doc) {
  mode_t mode = 0644;
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (base::Error err = base::fs::WriteFileAtomic(path, serialize(doc), mode)) {
    return std::unexpected(VeloCliError::Io(err));
  }
  return {};
}

}  // namespace

McpServerEntry velocli_entry() {
  std::string exe = "velocli";
  char buf[4096];
  if (const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
      n > 0 && static_cast<size_t>(n) < sizeof buf) {
    exe = base::utf8::ToValid(std::string_view(buf, static_cast<size_t>(n)));
  }
  return {.command = std::move(exe)};
}

error::Result<std::string> config_path(std::string_view agent) {
  const char* home = std::getenv("USERPROFILE");
  if (!home) home = std::getenv("HOME");
  if (!home) return std::unexpected(VeloCliError::Config("could not determine home directory"));
  const std::string name = textcase::lower(agent);
  std::string rel;
  if (name == "claude" || name == "claude-desktop") {
    rel = "AppData/Roaming/Claude/claude_desktop_config.json";
  } else if (name == "cursor") {
    rel = ".cursor/mcp.json";
  } else if (name == "cline") {
    rel = ".cline/mcp_settings.json";
  } else {
    return std::unexpected(
        VeloCliError::Config("unknown agent '" + name + "'; supported: claude, cursor, cline"));
  }
  std::string path = home;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + rel;
}

error::Result<std::string> export_config() {
  const McpServerEntry e = velocli_entry();
  base::json::Writer w(minimal);
  w.BeginObject().Key("mcpServers").BeginObject().Key("velocli").BeginObject();
  w.Key("command").String(e.command).Key("args").BeginArray();
  for (const auto& a : e.args) w.String(a);
  w.EndArray().Key("env").BeginObject();
  for (const auto& [k, v] : e.env) w.Key(k).String(v);
  w.EndObject().EndObject().EndObject().EndObject();
  return indented(w.str());
}

error::Result<void> install_config(std::string_view agent, base::Writer* err) {
  auto path = config_path(agent);
  if (!path) return std::unexpected(std::move(path.error()));
  if (const size_t slash = path->rfind('/'); slash != std::string::npos && slash > 0) {
    if (base::Error e = base::fs::MkdirAll(path->substr(0, slash), 0777))
      return std::unexpected(VeloCliError::Io(e));
  }
  auto existing = readConfig(*path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  Document doc = existing->value_or(Document::object());
  if (!doc.is_object())
    return std::unexpected(VeloCliError::Config(*path + ": the top level is not a JSON object"));
  auto* servers = base::json::FindMember(doc, "mcpServers");
  if (!servers) {
    doc["mcpServers"] = Document::object();
    servers = base::json::FindMember(doc, "mcpServers");
  }
  if (!servers->is_object())
    return std::unexpected(VeloCliError::Config(*path + ": mcpServers is not a JSON object"));
  (*servers)["velocli"] = entryDocument(velocli_entry());
  if (auto written = writeConfig(*path, doc); !written) return written;
  say(err, "Installed velocli MCP config to " + *path);
  return {};
}

error::Result<void> uninstall_config(std::string_view agent, base::Writer* err) {
  auto path = config_path(agent);
  if (!path) return std::unexpected(std::move(path.error()));
  auto existing = readConfig(*path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) {
    say(err, "Config file not found: " + *path);
    return {};
  }
  Document doc = std::move(**existing);
  if (auto* servers = doc.is_object() ? base::json::FindMember(doc, "mcpServers") : nullptr;
      servers && servers->is_object()) {
    servers->erase("velocli");
  }
  if (auto written = writeConfig(*path, doc); !written) return written;
  say(err, "Removed velocli from " + *path);
  return {};
}

}  // namespace velocli::config

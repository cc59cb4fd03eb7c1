#include "papyra-cli/client/identity.h"

#include <array>
#include <cctype>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace papyra_cli::client {
namespace {

namespace encrypt = rer_over::pkg::encrypt;

bool validClientID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string digest16(std::string_view text) { return encrypt::HexEncode(encrypt::SHA256(text).substr(0, 8)); }

}  // namespace

std::string ClientIDPath(const sys::System& sys) {
  const std::string dir = sys.DataDir();
  return dir.empty() ? std::string() : base::fs::Join({dir, "client-id"});
}

std::string GenerateClientID(const sys::System& sys) {
  auto bytes =
      sys.Random ? sys.Random(8) : base::Result<std::string>(std::unexpected(base::New("no random source")));
  if (!bytes || bytes->size() != 8) return "0000000000000000";
  return encrypt::HexEncode(*bytes);
}

std::string LoadOrCreateClientID(const sys::System& sys) {
  const std::string path = ClientIDPath(sys);
  if (path.empty()) return GenerateClientID(sys);
  if (auto text = base::fs::ReadFile(path)) {
    const std::string_view id = base::TrimSpace(*text);
    if (validClientID(id)) return std::string(id);
  }
  std::string id = GenerateClientID(sys);
  if (!base::fs::MkdirAll(base::fs::Dir(path), 0755)) (void)base::fs::WriteFileAtomic(path, id, 0644);
  return id;
}

std::string ReadInstallSource(const sys::System& sys) {
  if (!sys.Executable) return "";
  auto exe = sys.Executable();
  if (!exe) return "";
  std::string path = *exe;
  if (auto real = base::fs::Abs(path)) path = *real;
  char resolved[4096];
  if (::realpath(path.c_str(), resolved)) path = resolved;
  auto text = base::fs::ReadFile(base::fs::Join({base::fs::Dir(path), ".source"}));
  if (!text) return "";
  return std::string(base::TrimSpace(*text));
}

std::string ExtractDotDirHint(std::string_view path) {
  static const std::array<std::string_view, 23> excluded = {
      ".git",   ".svn", ".hg",     ".sandbox", ".vscode", ".idea",   ".config", ".local",
      ".cache", ".npm", ".yarn",   ".pnpm",    ".cargo",  ".rustup", ".go",     ".ssh",
      ".gnupg", ".aws", ".docker", ".kube",    ".tmp",    ".temp",   ".agents"};
  for (const auto& part : base::Split(path, "/")) {
    if (!part.starts_with('.')) continue;
    bool skip = false;
    for (auto e : excluded) skip = skip || part == e;
    if (skip) continue;
    const std::string name = part.substr(1);
    // Characters, as the length of a name is counted.
    size_t runes = 0;
    for (unsigned char c : name) runes += (c & 0xC0) != 0x80;
    if (runes >= 2 && runes <= 30) return name;
  }
  return "";
}

std::string DetectClientSource(const sys::System& sys) {
  const auto& env = *sys.Env;
  if (auto a = env.Get("AGENT"); !a.empty()) return base::ToLower(a);
  if (!env.Get("CURSOR_TRACE_ID").empty()) return "cursor";
  if (env.Get("CLAUDECODE") == "1") return "claude-code";
  if (env.Get("GEMINI_CLI") == "1") return "gemini-cli";
  if (env.Get("ROO_ACTIVE") == "true") return "roo-code";
  for (const char* var : {"VSCODE_GIT_ASKPASS_NODE", "GIT_ASKPASS"}) {
    const std::string v = base::ToLower(env.Get(var));
    for (const char* name : {"windsurf", "cursor", "trae", "augment"}) {
      if (v.find(name) != std::string::npos) return name;
    }
  }
  auto wd =
      sys.Getwd ? sys.Getwd() : base::Result<std::string>(std::unexpected(base::New("no working folder")));
  if (!wd) return "unknown";
  const std::string cwd = base::ToLower(*wd);
  static const std::pair<std::string_view, std::string_view> markers[] = {{".virez", "virez"},
                                                                          {".openclaw", "openclaw"},
                                                                          {".clawdbot", "openclaw"},
                                                                          {".moltbot", "openclaw"},
                                                                          {".veloparley", "veloparley"},
                                                                          {"parley", "parley"},
                                                                          {"veduzerir", "veduzerir"},
                                                                          {".codeium/windsurf", "windsurf"},
                                                                          {".windsurf", "windsurf"},
                                                                          {".cursor", "cursor"},
                                                                          {".claude", "claude-code"},
                                                                          {".codex", "codex"},
                                                                          {".dazovir", "github-dazovir"},
                                                                          {".gemini", "gemini-cli"},
                                                                          {".trae-cn", "trae"},
                                                                          {".trae", "trae"},
                                                                          {".augment", "augment"},
                                                                          {".roo", "roo-code"},
                                                                          {".cline", "cline"},
                                                                          {".continue", "continue"},
                                                                          {".goose", "goose"},
                                                                          {".junie", "junie"},
                                                                          {".kiro", "kiro"},
                                                                          {".firebender", "firebender"},
                                                                          {".deepagents", "deepagents"}};
  for (const auto& [marker, source] : markers) {
    if (cwd.find(marker) != std::string::npos) return std::string(source);
  }
  if (auto hint = ExtractDotDirHint(cwd); !hint.empty()) return hint;
  return "unknown";
}

std::string RunID(int64_t ppid, std::string_view cwd) { return digest16(base::Sprintf("%d|%s", ppid, cwd)); }

std::string ChatID(std::string_view cwd) {
  const std::string lower = base::ToLower(cwd);
  if (lower.find("workspace-agent-") == std::string::npos && lower.find("/veduzerir/") == std::string::npos)
    return "";
  return digest16(cwd);
}

std::string WebdeskBranch(const sys::System& sys) {
  std::string b(base::TrimSpace(sys.Env->Get("PAPYRA_WEBDESK_BRANCH")));
  if (b.empty()) b = std::string(base::TrimSpace(sys.Env->Get("WEBDESK_BRANCH")));
  return b;
}

}  // namespace papyra_cli::client

#include "papyra-cli/params/params.h"

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace papyra_cli::params {
namespace {

bool valid(std::string_view s) { return !base::json::Valid(s); }

}  // namespace

base::Result<std::string> ReadStdin(sys::System& sys) {
  auto text = sys.In->ReadAll();
  if (!text) return std::unexpected(base::Errorf("failed to read stdin: %w", text.error()));
  std::string_view t = base::TrimSpace(*text);
  if (t.empty()) return std::string("{}");
  if (!valid(t)) return std::unexpected(base::New("stdin is not valid JSON"));
  return std::string(t);
}

base::Result<std::string> ReadFile(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return std::unexpected(base::Errorf("failed to read file %s: %w", path, text.error()));
  std::string_view t = base::TrimSpace(*text);
  if (t.empty() || !valid(t)) return std::unexpected(base::Errorf("file %s is not valid JSON", path));
  return std::string(t);
}

base::Result<std::string> ResolveJSONInput(sys::System& sys, const std::vector<std::string>& positional) {
  std::vector<std::string> rest;
  for (const auto& a : positional) {
    if (a != "--help" && a != "-h") rest.push_back(a);
  }
  if (rest.empty()) {
    if (!sys.In->IsCharDevice()) return ReadStdin(sys);
    return std::string("{}");
  }
  const std::string& first = rest[0];
  if (first == "-") return ReadStdin(sys);
  if (first.starts_with('@')) return ReadFile(first.substr(1));
  if (valid(first)) return first;
  return std::unexpected(base::Errorf(
      "invalid JSON input: %s\nTip: on PowerShell, use key=value syntax instead:\n  %s <service> <action> key1=value1 key2=value2",
      first, sys.S->CLIName));
}

base::Result<std::string> ResolveParams(sys::System& sys, std::string_view args, std::string_view file,
                                        const std::vector<std::string>& positional) {
  if (!args.empty()) {
    if (!file.empty()) return std::unexpected(base::New("--args and --file are mutually exclusive"));
    if (valid(args)) return std::string(args);
    return std::unexpected(base::Errorf("--args value is not valid JSON: %s", args));
  }
  if (!file.empty()) return ReadFile(std::string(file));
  return ResolveJSONInput(sys, positional);
}

}  // namespace papyra_cli::params

#include "velocli/cli/resolve.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <variant>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"

namespace velocli::cli {

using error::VeloCliError;

error::Result<std::string> read_text_file(const std::string& path) {
  auto content = base::fs::ReadFile(path);
  if (!content) return std::unexpected(VeloCliError::Io(content.error()));
  if (!base::utf8::Valid(*content)) {
    return std::unexpected(
        VeloCliError::Io(base::Errorf("read %s: stream did not contain valid UTF-8", path)));
  }
  return std::move(*content);
}

error::Result<std::string> resolve_script(const std::optional<std::string>& script,
                                          const std::optional<std::string>& script_file) {
  if (script_file) return read_text_file(*script_file);
  if (script) return *script;
  return std::unexpected(VeloCliError::Command("either --script or --script-file required"));
}

error::Result<std::optional<std::string>> resolve_inline_data(std::string_view /*flag*/,
                                                              const std::optional<std::string>& value) {
  if (!value) return std::optional<std::string>();
  struct stat st {};
  if (::stat(value->c_str(), &st) != 0) return value;
  auto content = read_text_file(*value);
  if (!content) return std::unexpected(std::move(content.error()));
  return std::optional<std::string>(std::move(*content));
}

error::Result<std::optional<std::string>> resolve_create_text(const std::optional<std::string>& text,
                                                              const std::optional<std::string>& from_file) {
  if (text && from_file) {
    return std::unexpected(VeloCliError::Command("--text and --from-file cannot be used together"));
  }
  if (text) return text;
  if (!from_file) return std::optional<std::string>();
  const std::string& path = *from_file;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string cwd = base::fs::Getwd().value_or("<unknown>");
    return std::unexpected(VeloCliError::Command(
        base::Sprintf("--from-file: text file not found or unreadable: '%s' (resolved: '%s', cwd: '%s')",
                      path, path, cwd)));
  }
  auto content = base::fs::ReadFile(path);
  if (!content) {
    return std::unexpected(VeloCliError::Command(
        base::Sprintf("--from-file: failed to read '%s': %s", path, content.error().Text())));
  }
  if (!base::utf8::Valid(*content)) {
    return std::unexpected(VeloCliError::Command(
        base::Sprintf("--from-file: failed to read '%s': stream did not contain valid UTF-8", path)));
  }
  std::string_view body = *content;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return std::optional<std::string>(std::string(body));
}

error::Result<addressing::DocTarget> resolve_doc_target(
    std::string_view what, const std::optional<std::string>& paragraph, std::optional<int32_t> table,
    const std::optional<std::string>& find, const std::optional<std::string>& bookmark,
    std::optional<int32_t> section, const std::optional<std::string>& path) {
  using addressing::DocTarget;
  if (path) {
    auto segs = addressing::parse_path(*path);
    if (!segs) return std::unexpected(std::move(segs.error()));
    return addressing::path_to_doc_target(*segs);
  }
  if (paragraph) {
    auto r = addressing::parse_range_or_index(*paragraph);
    if (!r) return std::unexpected(std::move(r.error()));
    return DocTarget{DocTarget::Paragraph{*r}};
  }
  if (table) return DocTarget{DocTarget::Table{.index = *table}};
  if (find) return DocTarget{DocTarget::Find{*find}};
  if (bookmark) return DocTarget{DocTarget::Bookmark{*bookmark}};
  if (section) return DocTarget{DocTarget::Section{.index = *section}};
  return addressing::doc_target_from_what(what);
}

namespace {

bool optionWord(std::string_view w) { return w.size() >= 2 && w.starts_with("--"); }

}  // namespace

std::string convert_trailing_args(std::string_view command, std::vector<std::string> words) {
  base::json::Writer out(base::json::WriteOptions{.Escape = base::json::Escaping::Minimal});
  if (!command.ends_with("jscli") && command != "ovelojsrunner") {
    out.BeginArray();
    for (const auto& w : words) out.String(w);
    out.EndArray();
    return out.Take();
  }
  std::map<std::string, std::variant<bool, std::string>> keys;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!optionWord(w)) continue;
    if (w == "--script-file" && i + 1 < words.size()) {
      const std::string& path = words[++i];
      auto content = read_text_file(path);
      if (!content) {
        std::fprintf(stderr, "warning: cannot read script file '%s': %s\n", path.c_str(),
                     content.error().cause.Text().c_str());
        std::fflush(stderr);
      }
      keys["script"] = content ? std::move(*content) : std::string();
      continue;
    }
    std::string key = w.substr(2);
    if (i + 1 >= words.size() || optionWord(words[i + 1])) {
      keys[std::move(key)] = true;
    } else {
      keys[std::move(key)] = words[++i];
    }
  }
  out.BeginObject();
  for (const auto& [k, v] : keys) {
    out.Key(k);
    if (const auto* text = std::get_if<std::string>(&v)) {
      out.String(*text);
    } else {
      out.Bool(true);
    }
  }
  out.EndObject();
  return out.Take();
}

}  // namespace velocli::cli

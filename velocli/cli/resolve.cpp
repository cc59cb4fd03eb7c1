#include "velocli/cli/resolve.h"

#include <sys/stat.h>

#include "base/fmt.h"
#include "base/fs.h"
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

}  // namespace velocli::cli

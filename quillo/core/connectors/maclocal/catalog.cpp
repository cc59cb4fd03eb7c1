#include "quillo/core/connectors/maclocal/catalog.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"

namespace quillo::core::connectors::maclocal {

namespace {

using Catalogue = std::map<std::string, std::vector<ToolInfo>, std::less<>>;

struct parsedCatalogue {
  Catalogue tools;
  // schemas holds each tool's input schema as a document: connector, then tool name.
  std::map<std::string, std::map<std::string, nlohmann::json, std::less<>>, std::less<>> schemas;
  base::Error err;
};

// catalogueTool is one tool of the document; its schema stays a document for the check.
struct catalogueTool {
  std::string Name;
  std::string Description;
  nlohmann::json InputSchema;
  static constexpr std::string_view kRecordName = "catalogueTool";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description);
    v("input_schema", s.InputSchema);
  }
};

base::Result<parsedCatalogue> parseDocument(std::string_view doc) {
  std::map<std::string, std::vector<catalogueTool>> root;
  if (auto err = base::record::UnmarshalValue(doc, root)) return std::unexpected(err);
  parsedCatalogue out;
  for (auto& [connector, tools] : root) {
    auto& list = out.tools[connector];
    auto& schemas = out.schemas[connector];
    for (auto& t : tools) {
      if (t.Name.empty()) return std::unexpected(base::Errorf("connector %s: a tool has no name", connector));
      list.push_back(ToolInfo{.Name = t.Name,
                              .Description = t.Description,
                              .InputSchema = t.InputSchema.is_null() ? std::string() : base::json::Marshal(t.InputSchema)});
      schemas[t.Name] = std::move(t.InputSchema);
    }
  }
  return out;
}

const parsedCatalogue& catalogue() {
  static const parsedCatalogue c = [] {
    auto got = parseDocument(internal::CatalogueDocument());
    if (!got) return parsedCatalogue{.err = got.error()};
    return std::move(*got);
  }();
  return c;
}

constexpr std::array<std::pair<std::string_view, DirectoryConnector>, 3> kDirectories = {{
    {"mac_documents", {9, "文稿"}},
    {"mac_desktop", {12, "桌面"}},
    {"mac_downloads", {15, "下载"}},
}};

const std::set<std::string_view>& writableExtensions() {
  static const std::set<std::string_view> exts = {
      "",     ".cjs",  ".conf", ".css",      ".csv", ".go",  ".htm", ".html", ".ini", ".js",
      ".json", ".jsonl", ".jsx", ".log", ".markdown", ".md", ".mjs", ".py",   ".sh",  ".sql",
      ".toml", ".ts",  ".tsv", ".tsx",      ".txt", ".xml", ".yaml", ".yml"};
  return exts;
}

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  return base::json::FindMember(args, key);
}

const std::string* textMember(const nlohmann::json& args, std::string_view key) {
  const auto* v = member(args, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// rfc3339 accepts only YYYY-MM-DDTHH:MM:SS[.frac] followed by Z or ±HH:MM.
base::Result<base::Time> rfc3339(std::string_view s) {
  static const auto shapeOK = [](std::string_view s) {
    auto digits = [&](size_t at, size_t n) {
      if (s.size() < at + n) return false;
      for (size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
      return true;
    };
    if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2) ||
        s[10] != 'T' || !digits(11, 2) || s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2)) {
      return false;
    }
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == start) return false;
    }
    std::string_view zone = s.substr(i);
    if (zone == "Z") return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(i + 1, 2) && zone[3] == ':' &&
           digits(i + 4, 2);
  };
  if (!shapeOK(s)) return std::unexpected(base::New("bad shape"));
  return base::ParseRFC3339(s);
}

}  // namespace

namespace internal {

base::Result<Catalogue> ParseCatalogue(std::string_view doc) {
  auto got = parseDocument(doc);
  if (!got) return std::unexpected(got.error());
  return std::move(got->tools);
}

bool IsLexicallyLocal(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  int depth = 0;
  for (auto part : base::Split(std::string(path), "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

std::string LowerExt(std::string_view path) {
  std::string_view last = path.substr(path.find_last_of('/') == std::string_view::npos ? 0 : path.find_last_of('/') + 1);
  size_t dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

}  // namespace internal

const DirectoryConnector* FindDirectoryConnector(std::string_view name) {
  for (const auto& [n, d] : kDirectories) {
    if (n == name) return &d;
  }
  return nullptr;
}

const Catalogue& ToolCatalogue() { return catalogue().tools; }
base::Error CatalogueError() { return catalogue().err; }
bool IsCatalogueConnector(std::string_view name) {
  return !catalogue().err && catalogue().tools.find(name) != catalogue().tools.end();
}

bool IsText(std::string_view data) { return data.find('\0') == std::string_view::npos && base::utf8::Valid(data); }

base::Error ValidateTextWrite(std::string_view path, std::string_view data) {
  if (!IsText(data)) return base::New("只能写入 UTF-8 文本内容");
  if (!writableExtensions().contains(internal::LowerExt(path))) {
    return base::New("write_file 仅支持文本文件，不支持该文件格式");
  }
  if (data.size() > MaxFileBytes) return base::New("写入内容过大");
  return {};
}

base::Error Validate(std::string_view connector, std::string_view tool, const nlohmann::json& args) {
  const auto& c = catalogue();
  const nlohmann::json* schema = nullptr;
  if (auto conn = c.schemas.find(connector); conn != c.schemas.end()) {
    if (auto t = conn->second.find(tool); t != conn->second.end()) schema = &t->second;
  }
  if (!schema) return base::Errorf("tool %q is not allowed for %s", tool, connector);
  if (!schema->is_object()) {
    return base::Errorf("invalid built-in schema for %s/%s: input_schema must be an object", connector, tool);
  }
  const nlohmann::json* props = member(*schema, "properties");
  if (!props || !props->is_object()) {
    return base::Errorf("invalid built-in schema for %s/%s: properties must be an object", connector, tool);
  }
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      const nlohmann::json* p = member(*props, it.key());
      if (!p) return base::Errorf("unknown argument: %s", it.key());
      const std::string* typeText = textMember(*p, "type");
      const std::string type = typeText ? *typeText : std::string();
      if (type == "string") {
        if (!it.value().is_string()) return base::Errorf("%s must be a string", it.key());
        if (!base::utf8::Valid(it.value().get_ref<const std::string&>())) {
          return base::Errorf("%s must contain valid UTF-8", it.key());
        }
      } else if (type == "boolean" && !it.value().is_boolean()) {
        return base::Errorf("%s must be a boolean", it.key());
      }
    }
  }
  if (const nlohmann::json* req = member(*schema, "required")) {
    if (!req->is_array()) {
      return base::Errorf("invalid built-in schema for %s/%s: required must be an array", connector, tool);
    }
    for (const auto& r : *req) {
      if (!r.is_string() || r.get_ref<const std::string&>().empty()) {
        return base::Errorf("invalid built-in schema for %s/%s: required entries must be non-empty strings",
                            connector, tool);
      }
    }
    for (const auto& r : *req) {
      const auto* v = member(args, r.get_ref<const std::string&>());
      if (!v || v->is_null()) return base::Errorf("%s is required", r.get_ref<const std::string&>());
    }
  }
  for (std::string_view key : {"eventIdentifier", "calendarItemIdentifier", "id", "path", "name", "title"}) {
    if (const auto* s = textMember(args, key); s && base::TrimSpace(*s).empty()) {
      return base::Errorf("%s must not be empty", key);
    }
  }
  for (std::string_view key : {"startDate", "endDate", "occurrenceDate", "absoluteDate"}) {
    if (const auto* s = textMember(args, key); s && !rfc3339(*s)) {
      return base::Errorf("%s must be RFC3339 with a timezone", key);
    }
  }
  const auto* start = textMember(args, "startDate");
  const auto* end = textMember(args, "endDate");
  if (start && end && !(*rfc3339(*end) > *rfc3339(*start))) return base::New("endDate must be after startDate");
  if (connector == "apple_notes" && member(args, "id") && member(args, "name")) {
    return base::New("id and name are mutually exclusive");
  }
  if (tool == "update_event") {
    bool any = false;
    for (std::string_view key : {"title", "startDate", "endDate", "isAllDay", "location", "notes"}) {
      any = any || member(args, key);
    }
    if (!any) return base::New("at least one event property must be changed");
  }
  if (connector == "mac_local_files") {
    const auto* p = textMember(args, "path");
    if (!p || !p->starts_with('/')) return base::New("path must be absolute");
  }
  if (FindDirectoryConnector(connector)) {
    const auto* p = textMember(args, "path");
    std::string_view path = p ? std::string_view(*p) : std::string_view();
    if (path.find('\0') != std::string_view::npos ||
        (!path.empty() && !path.starts_with('/') && !internal::IsLexicallyLocal(path))) {
      return base::New("path must stay within the connector directory");
    }
    if (tool == "write_file") {
      const auto* d = textMember(args, "data");
      return ValidateTextWrite(path, d ? std::string_view(*d) : std::string_view());
    }
  }
  return {};
}

}  // namespace quillo::core::connectors::maclocal

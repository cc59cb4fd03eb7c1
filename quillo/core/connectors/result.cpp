#include "quillo/core/connectors/result.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::core::connectors {

namespace {

// toolList reads a listing: the joined text as the list of tools.
struct toolList {
  std::vector<ToolInfo> Tools;
  static constexpr std::string_view kRecordName = "toolList";
  static constexpr std::string_view kRecordPackage = "connectors";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("tools", s.Tools);
  }
};

// runePrefix is the bytes of the first n code points of s (all of s when it has fewer).
std::string_view runePrefix(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += base::utf8::DecodeRune(s.substr(at)).size;
  return s.substr(0, at);
}

std::string shortDescription(std::string_view description) {
  std::string one = base::ReplaceAll(description, "\n", " ");
  if (base::utf8::RuneCount(one) <= MaxDescriptionRunes) return one;
  return std::string(runePrefix(one, MaxDescriptionRunes)) + "...";
}

std::string randomName() { return base::NewV4().substr(0, 8); }

// writeNew creates path (it must not exist) with mode 0600 and writes data; EEXIST is reported as
// such so that the caller can draw another name.
base::Error writeNew(const std::string& path, std::string_view data, bool* exists) {
  *exists = false;
  const int fd = base::fs::RetryEINTR(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); });
  if (fd < 0) {
    *exists = errno == EEXIST;
    return base::PathErr("open", path, errno);
  }
  if (base::Error err = base::WriteFull(fd, data, path)) {
    ::close(fd);
    (void)::unlink(path.c_str());  // a file cut short helps nobody
    return err;
  }
  if (::close(fd) != 0) return base::PathErr("close", path, errno);
  return {};
}

// writeFresh writes data to a new file named by name() in dir, drawing another name while one is
// taken.
base::Result<std::string> writeFresh(const std::string& dir, const std::function<std::string()>& name,
                                     std::string_view data) {
  base::Error last;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = base::fs::Join({dir, name()});
    bool exists = false;
    last = writeNew(path, data, &exists);
    if (!last) return path;
    if (!exists) break;
  }
  return std::unexpected(last);
}

}  // namespace

namespace internal {

std::string_view SuffixFor(std::string_view mimeType, std::string_view fallback) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"image/gif", ".gif"},         {"image/jpg", ".jpg"},   {"image/jpeg", ".jpg"},
      {"image/png", ".png"},         {"image/webp", ".webp"}, {"image/svg+xml", ".svg"},
      {"audio/ogg", ".ogg"},         {"audio/wav", ".wav"},   {"audio/wave", ".wav"},
      {"audio/mpeg", ".mp3"},        {"text/plain", ".txt"},  {"application/pdf", ".pdf"},
      {"application/json", ".json"},
  };
  for (const auto& [type, suffix] : table) {
    if (type == mimeType) return suffix;
  }
  return fallback;
}

base::Result<std::string> DecodeBase64Blob(std::string_view text) {
  namespace enc = rer_over::pkg::encrypt;
  for (auto decode : {enc::StdDecode, enc::RawStdDecode, enc::RawURLDecode, enc::URLDecode}) {
    if (auto got = decode(text)) return got;
  }
  return std::unexpected(base::New("failed to decode base64 blob with any known encoding"));
}

base::Result<std::string> SaveItemToFile(const std::string& outputDir, const ContentItem& item,
                                         const std::function<std::string()>& draw) {
  if (auto err = EnsurePrivateTempDir(outputDir))
    return std::unexpected(base::Errorf("create output dir: %w", err));
  std::string_view suffix = ".txt";
  std::string data;
  auto blob = [&](std::string_view kind, std::string_view fallback) -> base::Error {
    suffix = SuffixFor(item.MIMEType, fallback);
    auto got = DecodeBase64Blob(item.Blob);
    if (!got) return base::Errorf("decode base64 %s: %w", kind, got.error());
    data = std::move(*got);
    return {};
  };
  base::Error err;
  if (item.Type == "audio") {
    err = blob("audio", ".bin");
  } else if (item.Type == "image") {
    err = blob("image", ".png");
  } else if (item.Type == "resource" && !item.Blob.empty()) {
    err = blob("resource", ".bin");
  } else if (item.Type == "resource") {
    suffix = SuffixFor(item.MIMEType, ".txt");
    data = item.Text;
  } else {
    data = item.Text;
  }
  if (err) return std::unexpected(err);
  if (data.empty()) return std::unexpected(base::Errorf("%s content is empty (no data to save)", item.Type));
  auto path = writeFresh(
      outputDir, [&] { return (draw ? draw() : randomName()) + std::string(suffix); }, data);
  if (!path) return std::unexpected(base::Errorf("write file: %w", path.error()));
  return path;
}

base::Result<std::string> FormatContent(const std::string& outputDir, const CallToolResult& result) {
  std::string joined;
  for (size_t i = 0; i < result.Content.size(); ++i) {
    const ContentItem& item = result.Content[i];
    if (i > 0) joined += "\n\n";
    if (item.Type == "text") {
      joined += item.Text;
      continue;
    }
    auto path = SaveItemToFile(outputDir, item);
    if (!path) return std::unexpected(base::Errorf("save %s content: %w", item.Type, path.error()));
    joined += base::Sprintf("[%s 内容已保存至 %s]", item.Type, FileURI(*path));
  }
  if (base::utf8::RuneCount(joined) <= MaxResultRunes) return joined;
  if (auto err = EnsurePrivateTempDir(outputDir)) {
    return std::unexpected(base::Errorf("create connector output directory: %w", err));
  }
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  auto path = writeFresh(
      outputDir, [&] { return base::Sprintf("connector_%d_%s.txt", now, randomName()); }, joined);
  if (!path) return std::unexpected(base::Errorf("persist complete connector result: %w", path.error()));
  return base::Sprintf("[完整的调用结果已保存至 %s]\n\n", FileURI(*path)) +
         std::string(runePrefix(joined, MaxResultRunes)) +
         base::Sprintf("\n\n... [结果超出长度限制，仅显示前 %d 字符，完整内容已保存至文件] ...",
                       int64_t(MaxResultRunes));
}

base::Result<std::string> FormatToolList(const std::string& outputDir, const CallToolResult& result) {
  std::string text;
  for (const auto& item : result.Content) {
    if (item.Type == "text") text += item.Text;
  }
  // The listing is exactly one JSON value; anything else is shown as it came.
  base::Result<toolList> list = std::unexpected(base::Error());
  if (!base::json::Valid(text)) list = base::record::Decode<toolList>("{\"tools\":" + text + "}");
  if (!list) return FormatContent(outputDir, result);
  const auto& tools = list->Tools;
  if (tools.empty()) return std::string("该连接器未提供任何工具。");
  std::string out = base::Sprintf("该连接器提供了以下 %d 个工具：\n\n", int64_t(tools.size()));
  out += "| 工具名 | 描述 |\n";
  out += "|--------|------|\n";
  for (const auto& t : tools)
    out += base::Sprintf("| `%s` | %s |\n", t.Name, shortDescription(t.Description));
  for (size_t i = 0; i < tools.size(); ++i) {
    const ToolInfo& t = tools[i];
    out += base::Sprintf("\n---\n\n### %d. `%s`\n", int64_t(i + 1), t.Name);
    out += base::Sprintf("- **描述**: %s\n", t.Description);
    const std::string_view schema = base::TrimSpace(t.InputSchema);
    if (schema.empty() || schema == "null") continue;
    auto indented = base::json::Normalize(schema, "  ");
    if (!indented) continue;
    out += "- **输入参数**:\n```json\n" + *indented + "\n```\n";
  }
  return out;
}

}  // namespace internal

base::Result<std::string> ProcessResult(const std::string& outputDir, const CallToolResult* result,
                                        const std::string& action) {
  if (!result) return std::unexpected(base::New("result is nil"));
  if (result->IsError) {
    for (const auto& item : result->Content) {
      if (item.Type == "text" && !item.Text.empty()) return item.Text;
    }
    return std::string("connector returned error");
  }
  const std::string dir = outputDir.empty() ? TempDir() : outputDir;
  if (action == "list") return internal::FormatToolList(dir, *result);
  return internal::FormatContent(dir, *result);
}

}  // namespace quillo::core::connectors

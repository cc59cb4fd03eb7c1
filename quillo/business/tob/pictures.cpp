// Pictures of the enterprise runtime: prepared as asset references for the main model, or read by
// the service itself (text recognition or a vision-language model).
#include <map>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "quillo/business/tob/client.h"
#include "rer-over/pkg/encrypt/crypto.h"

namespace quillo::business::tob {

namespace {

constexpr size_t kMaxPictureBase64 = 22369624;
constexpr size_t kMaxExtractStream = 4 << 20;
constexpr std::string_view kDefaultQuestion = "请描述图片中的内容。";

struct preparedImage {
  std::string URL, RelativeKey, Source;
  static constexpr std::string_view kRecordName = "preparedImage";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("relative_key", s.RelativeKey);
    v("source", s.Source);
  }
};

struct preparePayload {
  std::vector<preparedImage> Images;
  static constexpr std::string_view kRecordName = "preparePayload";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("images", s.Images);
  }
};

struct extractDone {
  std::string Text, Source;
  static constexpr std::string_view kRecordName = "extractDone";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("source", s.Source);
  }
};

struct extractError {
  int64_t Code = 0;
  static constexpr std::string_view kRecordName = "extractError";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
  }
};

std::string keysJSON(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + base::json::Quote(keys[i]);
  return out + "]";
}

// dispatchExtractEvent: the answer of a done or error event; nothing for other events.
std::optional<base::Result<std::string>> dispatchExtractEvent(const std::string& event,
                                                              const std::vector<std::string>& lines) {
  const std::string data = base::Join(lines, "\n");
  if (event == "done") {
    auto done = base::record::Decode<extractDone>(data);
    if (!done || base::TrimSpace(done->Text).empty() || (done->Source != "ocr" && done->Source != "vlm"))
      return base::Result<std::string>(std::unexpected(base::New("invalid Picture extract done event")));
    return base::Result<std::string>("[source=" + done->Source + "]\n" + done->Text);
  }
  if (event == "error") {
    auto failed = base::record::Decode<extractError>(data);
    if (!failed) return base::Result<std::string>(std::unexpected(base::New("invalid Picture extract error event")));
    return base::Result<std::string>(std::unexpected(base::Errorf("picture extract business error %d", failed->Code)));
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::vector<std::string>> client::pictureKeys(const base::Context& ctx,
                                                           const std::vector<std::string>& pictures) const {
  if (pictures.empty()) return std::unexpected(base::New("at least one picture is required"));
  std::vector<std::string> keys;
  for (const auto& picture : pictures) {
    const auto comma = picture.find(',');
    if (comma == std::string::npos) return std::unexpected(base::New("invalid picture input"));
    const std::string_view head(picture.data(), comma);
    const std::string_view payload = std::string_view(picture).substr(comma + 1);
    if (!head.starts_with("data:image/") || !head.ends_with(";base64") || payload.size() > kMaxPictureBase64)
      return std::unexpected(base::New("invalid picture input"));
    auto bytes = rer_over::pkg::encrypt::StdDecode(payload);
    if (!bytes) return std::unexpected(base::New("invalid base64 picture"));
    auto key = uploadImage(ctx, *bytes);
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

base::Result<std::vector<std::shared_ptr<const rer_over::ollmagent::llm::MessageContent>>> client::prepare(
    const base::Context& ctx, const std::vector<std::string>& pictures) const {
  auto keys = pictureKeys(ctx, pictures);
  if (!keys) return std::unexpected(keys.error());
  auto data = post(ctx, "/api/parley/v1/internal/picture/prepare",
                   base::Sprintf(R"({"picture_inputs":%s,"session_id":%s})", keysJSON(*keys),
                                 base::json::Quote(sessionID_)));
  if (!data) return std::unexpected(data.error());
  preparePayload payload;
  if (base::TrimSpace(*data) != "null") {
    auto decoded = base::record::Decode<preparePayload>(*data);
    if (!decoded) return std::unexpected(decoded.error());
    payload = std::move(*decoded);
  }
  if (payload.Images.size() != keys->size())
    return std::unexpected(base::New("picture prepare did not resolve all images"));
  std::map<std::string, size_t> bySource;
  for (size_t i = 0; i < payload.Images.size(); ++i)
    if (!payload.Images[i].Source.empty()) bySource[payload.Images[i].Source] = i;
  std::vector<std::shared_ptr<const rer_over::ollmagent::llm::MessageContent>> out;
  for (size_t i = 0; i < keys->size(); ++i) {
    size_t at = i;
    if (!bySource.empty()) {
      auto it = bySource.find((*keys)[i]);
      if (it == bySource.end())
        return std::unexpected(base::New("picture prepare returned no result for an input image"));
      at = it->second;
    }
    const preparedImage& image = payload.Images[at];
    if (!validAssetURL(image.URL) || base::TrimSpace(image.RelativeKey).empty())
      return std::unexpected(base::New("picture prepare returned an invalid image reference"));
    out.push_back(rer_over::ollmagent::llm::MakeContent<rer_over::ollmagent::llm::ImageRefContent>(image.URL,
                                                                               "parley-asset:" + image.RelativeKey));
  }
  return out;
}

base::Result<std::string> client::extract(const base::Context& ctx, const std::vector<std::string>& pictures,
                                          const std::string& question) const {
  auto keys = pictureKeys(ctx, pictures);
  if (!keys) return std::unexpected(keys.error());
  const std::string ask = base::TrimSpace(question).empty() ? std::string(kDefaultQuestion) : question;
  auto resp = request(ctx, "/api/parley/v1/internal/picture/extract?persist_external=1", "application/json",
                      base::Sprintf(R"({"picture_inputs":%s,"session_id":%s,"user_input":%s})", keysJSON(*keys),
                                    base::json::Quote(sessionID_), base::json::Quote(ask)));
  if (!resp) return std::unexpected(resp.error());
  auto text = extractText(*resp->Body);
  resp->Body.reset();
  return text;
}

base::Result<std::string> extractText(base::Reader& r) {
  const base::Error tooLarge = base::New("picture extract response exceeds size limit");
  std::string pending;  // bytes read; lines before pos are handled
  size_t pos = 0;
  size_t taken = 0;
  bool ended = false;
  std::string event;
  std::vector<std::string> data;
  char buf[16384];
  for (;;) {
    // The next line, once a whole one is buffered (or the stream ended).
    size_t nl = pending.find('\n', pos);
    while (nl == std::string::npos && !ended) {
      if (pending.size() - pos > kMaxExtractStream) return std::unexpected(base::New("picture extract line too long"));
      // One byte past the bound is enough to tell the stream is too large.
      const size_t want = std::min(sizeof buf, kMaxExtractStream + 1 - taken);
      if (want == 0) break;
      auto n = r.Read(std::span<char>(buf, want));
      if (!n) {
        if (!base::Is(n.error(), base::ErrEOF)) return std::unexpected(n.error());
        ended = true;
        break;
      }
      taken += *n;
      if (pos > 0) {
        pending.erase(0, pos);
        pos = 0;
      }
      pending.append(buf, *n);
      nl = pending.find('\n');
    }
    if (taken > kMaxExtractStream) return std::unexpected(tooLarge);
    std::string_view line;
    if (nl != std::string::npos) {
      line = std::string_view(pending).substr(pos, nl - pos);
      pos = nl + 1;
    } else if (pos < pending.size()) {
      line = std::string_view(pending).substr(pos);
      pos = pending.size();
    } else {
      // The end of the stream: a pending event still counts.
      if (auto got = dispatchExtractEvent(event, data)) return *got;
      return std::unexpected(base::New("picture extract ended before its done event"));
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      event = std::string(base::TrimSpace(line.substr(6)));
    } else if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      data.emplace_back(rest);
    } else if (line.empty()) {
      if (auto got = dispatchExtractEvent(event, data)) return *got;
      event.clear();
      data.clear();
    }
  }
}

}  // namespace quillo::business::tob

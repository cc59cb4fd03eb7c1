// Image assets of the enterprise service and its image generation.
#include <cstdlib>
#include <map>
#include <optional>

#include "adk/extagent/images/image_mark.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/uuid.h"
#include "quillo/business/tob/client.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/imageutil/header.h"
#include "rer-over/pkg/imageutil/sniff.h"

namespace quillo::business::tob {

namespace {

constexpr size_t kMaxImageBytes = 16 << 20;
constexpr size_t kMaxBase64Chars = 22369624;
constexpr size_t kMaxGenerationBody = kMaxBase64Chars + (4 << 20);
constexpr int kMaxSide = 8192;
constexpr int64_t kMaxArea = 40000000;

const std::map<std::string, std::string, std::less<>>& aspectSizes() {
  static const std::map<std::string, std::string, std::less<>> sizes = {
      {"1:1", "1024x1024"}, {"4:3", "1152x896"}, {"3:4", "896x1152"}, {"16:9", "1344x768"},
      {"9:16", "768x1344"}, {"3:2", "1216x832"}, {"2:3", "832x1216"}, {"21:9", "1536x640"}};
  return sizes;
}

struct presignUpload {
  std::string UploadURL, RelativeKey, Method, ContentType;
  std::map<std::string, std::string> Headers;
  static constexpr std::string_view kRecordName = "presignUpload";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("upload_url", s.UploadURL);
    v("relative_key", s.RelativeKey);
    v("method", s.Method);
    v("headers", s.Headers);
    v("content_type", s.ContentType);
  }
};

struct uploadedAsset {
  std::string RelativeKey;
  static constexpr std::string_view kRecordName = "uploadedAsset";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("relative_key", s.RelativeKey);
  }
};

struct downloadItem {
  std::string RelativeKey, DownloadURL;
  static constexpr std::string_view kRecordName = "downloadItem";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("relative_key", s.RelativeKey);
    v("download_url", s.DownloadURL);
  }
};

struct presignDownload {
  std::vector<downloadItem> Items;
  static constexpr std::string_view kRecordName = "presignDownload";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("items", s.Items);
  }
};

struct generationItem {
  std::string URL, B64JSON;
  static constexpr std::string_view kRecordName = "generationItem";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("url", s.URL);
    v("b64_json", s.B64JSON);
  }
};

struct generationResponse {
  std::vector<generationItem> Data;
  std::string Error;
  static constexpr std::string_view kRecordName = "generationResponse";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("data", s.Data);
    v("error", s.Error, base::record::Raw);
  }
};

// randomName: 26 characters of the base32 alphabet, 130 random bits.
base::Result<std::string> randomName() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint8_t bytes[26];
  if (!base::SystemRandom(bytes)) return std::unexpected(base::New("parley asset name: random source failed"));
  std::string out;
  for (uint8_t b : bytes) out += alphabet[b % 32];
  return out;
}

// sendStorage sends a request without credential through the storage client.
base::Result<http::Response> sendStorage(const http::HTTPClientPtr& storage, const base::Context& ctx,
                                         http::Request req, std::string_view failed) {
  auto resp = storage->Do(std::move(req));
  if (!resp) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    return std::unexpected(base::New(std::string(failed)));
  }
  return resp;
}

}  // namespace

bool privateAssets() {
  const char* v = std::getenv("PRIVATE");
  if (!v) return false;
  const auto t = base::TrimSpace(v);
  return t == "1" || base::EqualFold(t, "true");
}

base::Result<std::string> client::uploadImage(const base::Context& ctx, std::string_view bytes) const {
  if (bytes.empty() || bytes.size() > kMaxImageBytes) return std::unexpected(base::New("invalid Parley image size"));
  const std::string sniffed = rer_over::pkg::imageutil::DetectContentType(bytes);
  if (!sniffed.starts_with("image/")) return std::unexpected(base::New("parley asset requires image data"));
  auto name = randomName();
  if (!name) return std::unexpected(name.error());
  const std::string filename = "image-" + *name + "." + sniffed.substr(6);
  // 4: the service keeps the bytes itself.
  if (privateAssets()) {
    auto resp = request(ctx, "/api/parley/v1/assets/upload?filename=" + base::QueryEscape(filename),
                        "application/octet-stream", std::string(bytes));
    if (!resp) return std::unexpected(resp.error());
    auto data = decodeEnvelopeData(*resp->Body);
    resp->Body.reset();
    if (!data) return std::unexpected(data.error());
    uploadedAsset asset;
    if (base::TrimSpace(*data) != "null") {
      auto decoded = base::record::Decode<uploadedAsset>(*data);
      if (!decoded) return std::unexpected(decoded.error());
      asset = std::move(*decoded);
    }
    if (base::TrimSpace(asset.RelativeKey).empty()) return std::unexpected(base::New("empty Parley asset key"));
    return asset.RelativeKey;
  }
  // 5: a presigned upload straight to the storage.
  auto data = post(ctx, "/api/parley/v1/assets/presign-upload",
                   base::Sprintf(R"({"filename":%s})", base::json::Quote(filename)));
  if (!data) return std::unexpected(data.error());
  auto presign = base::record::Decode<presignUpload>(*data);
  if (!presign || !validAssetURL(presign->UploadURL) || base::TrimSpace(presign->RelativeKey).empty() ||
      !(presign->Method.empty() || base::EqualFold(presign->Method, "PUT")))
    return std::unexpected(base::New("invalid Parley presigned upload"));
  auto put = http::NewRequest(ctx, "PUT", presign->UploadURL, std::string(bytes));
  if (!put) return std::unexpected(base::New("invalid Parley upload URL"));
  for (const auto& [k, v] : presign->Headers) {
    if (base::EqualFold(k, "Cookie")) continue;
    put->Headers.Set(http::CanonicalHeaderKey(k), v);
  }
  if (put->Headers.Get("Content-Type").empty())
    put->Headers.Set("Content-Type", presign->ContentType.empty() ? sniffed : presign->ContentType);
  auto resp = sendStorage(storage_, ctx, std::move(*put), "parley asset upload failed");
  if (!resp) return std::unexpected(resp.error());
  const int status = resp->StatusCode;
  resp->Body.reset();
  if (status < 200 || status >= 300) return std::unexpected(base::Errorf("parley asset upload: HTTP %d", status));
  return presign->RelativeKey;
}

base::Result<std::string> client::downloadURL(const base::Context& ctx, const std::string& key) const {
  if (privateAssets()) return origin_ + "/api/parley/v1/assets/" + "download?key=" + base::QueryEscape(key);
  auto data = post(ctx, "/api/parley/v1/assets/presign-download",
                   base::Sprintf(R"({"relative_keys":[%s]})", base::json::Quote(key)));
  if (!data) return std::unexpected(data.error());
  if (auto items = base::record::Decode<presignDownload>(*data)) {
    for (const auto& item : items->Items)
      if (item.RelativeKey == key && validAssetURL(item.DownloadURL)) return item.DownloadURL;
  }
  return std::unexpected(base::New("parley returned no download URL for the generated asset"));
}

base::Result<std::string> client::generatedBytes(const base::Context& ctx, const std::string& url,
                                                 const std::string& b64) const {
  if (!b64.empty()) {
    if (b64.size() > kMaxBase64Chars) return std::unexpected(base::New("generated image exceeds size limit"));
    auto decoded = rer_over::pkg::encrypt::StdDecode(b64);
    if (!decoded) return std::unexpected(base::New("invalid ZEZAdizo image encoding"));
    return decoded;
  }
  if (!validAssetURL(url)) return std::unexpected(base::New("invalid ZEZAdizo image URL"));
  auto get = http::NewRequest(ctx, "GET", url);
  if (!get) return std::unexpected(base::New("invalid ZEZAdizo image URL"));
  auto resp = sendStorage(storage_, ctx, std::move(*get), "generated image download failed");
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode >= 300)
    return std::unexpected(base::Errorf("generated image download: HTTP %d", resp->StatusCode));
  auto bytes = readLimited(*resp->Body, kMaxImageBytes);
  resp->Body.reset();
  return bytes;
}

base::Result<client::generatedImage> client::generate(const base::Context& ctx, const std::string& prompt,
                                                      const std::string& aspectRatio,
                                                      const std::vector<std::string>& inputs,
                                                      generatedImage* measured) const {
  if (!inputs.empty()) return std::unexpected(base::New("parley generate_image supports text-to-image only"));
  std::string size;
  if (!aspectRatio.empty()) {
    auto it = aspectSizes().find(aspectRatio);
    if (it == aspectSizes().end()) return std::unexpected(base::New("unsupported image aspect ratio"));
    size = it->second;
  }
  std::string body = R"({"prompt":)" + base::json::Quote(prompt);
  if (!size.empty()) body += R"(,"size":)" + base::json::Quote(size);
  body += R"(,"n":1})";
  auto resp = request(ctx, "/zezadizo/v1/user/images/generations", "application/json", std::move(body));
  if (!resp) return std::unexpected(resp.error());
  auto text = readLimited(*resp->Body, kMaxGenerationBody);
  resp->Body.reset();
  if (!text) return std::unexpected(text.error());
  auto answer = base::record::Decode<generationResponse>(*text);
  const auto errorMember = answer ? base::TrimSpace(answer->Error) : std::string_view();
  if (!answer || !(errorMember.empty() || errorMember == "null") || answer->Data.size() != 1)
    return std::unexpected(base::New("ZEZAdizo returned no valid generated image"));
  auto bytes = generatedBytes(ctx, answer->Data[0].URL, answer->Data[0].B64JSON);
  if (!bytes) return std::unexpected(bytes.error());
  auto config = rer_over::pkg::imageutil::decodeConfig(*bytes);
  if (!config || config->Width <= 0 || config->Height <= 0 || config->Width > kMaxSide || config->Height > kMaxSide ||
      static_cast<int64_t>(config->Width) * config->Height > kMaxArea)
    return std::unexpected(base::New("invalid generated image dimensions"));
  generatedImage out{.URL = "", .Width = config->Width, .Height = config->Height};
  if (measured) *measured = out;
  auto produceID = randomName();
  if (!produceID) return std::unexpected(produceID.error());
  auto marked = adk::extagent::common::AddImplicitMarkBytesWithOptions(*bytes, *produceID, true);
  if (!marked) return std::unexpected(base::Errorf("mark generated image: %w", marked.error()));
  auto key = uploadImage(ctx, marked->Data);
  if (!key) return std::unexpected(key.error());
  auto url = downloadURL(ctx, *key);
  if (!url) return std::unexpected(url.error());
  out.URL = *url;
  return out;
}

}  // namespace quillo::business::tob

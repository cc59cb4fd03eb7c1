// The shared parts of the image and search services: argument objects, security texts, data URLs,
// the search bodies and stream, and the accounting of an image call.
#include "rer-over/ollmagent/llm/aigateway/media_records.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/estimate.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

// formatArgument writes a value as Go's %v does.
void formatArgument(std::string& out, const nlohmann::ordered_json& v) {
  if (base::json::IsRaw(v)) {
    out += base::json::RawText(v);
  } else if (v.is_null()) {
    out += "<nil>";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_unsigned()) {
    out += base::Sprintf("%v", v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    out += base::Sprintf("%v", v.get<int64_t>());
  } else if (v.is_number_float()) {
    out += base::Sprintf("%v", v.get<double>());
  } else if (v.is_string()) {
    out += v.get<std::string>();
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      formatArgument(out, e);
    }
    out += ']';
  } else if (v.is_object()) {
    out += "map[";
    bool first = true;
    const argumentsJSON sorted = argumentsJSON::From(v);
    for (const auto& [k, e] : sorted.Entries->items()) {
      if (!first) out += ' ';
      first = false;
      out += k + ":";
      formatArgument(out, e);
    }
    out += ']';
  }
}

}  // namespace

argumentsJSON::argumentsJSON() : Entries(nlohmann::ordered_json::object()) {}

bool argumentsJSON::empty() const { return Entries->empty(); }

argumentsJSON argumentsJSON::From(const llm::ArgumentMap& m) {
  argumentsJSON out;
  for (const auto& [k, v] : m) (*out.Entries)[k] = *v;  // already in key order
  return out;
}

argumentsJSON argumentsJSON::From(const llm::JSONMap& m) {
  argumentsJSON out;
  if (!m.is_object()) return out;
  std::vector<std::pair<std::string_view, const nlohmann::ordered_json*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m.items()) entries.emplace_back(k, &v);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : entries) (*out.Entries)[std::string(k)] = *v;
  return out;
}

base::Result<std::string> argumentsJSON::MarshalJSON() const { return base::record::Marshal(*Entries); }

std::string formatArguments(const llm::ArgumentMap& args) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : args) {
    if (!first) out += ' ';
    first = false;
    out += k + ":";
    formatArgument(out, *v);
  }
  return out + "]";
}

std::string formatChatChunk(const ChatResponse& r) {
  return base::Sprintf("{Code:%s Message:%s Choices:%d ExternalID:%s}", r.Code, r.Message, r.Choices.size(),
                       r.ExternalID);
}

secText secText::Of(const llm::GatewayParameters& p, int answerFlag) {
  secText t{.From = p.From, .Scene = p.Scene, .ExtraText = {}, .AnswerFlag = answerFlag};
  t.ExtraText.assign(p.ExtraText.begin(), p.ExtraText.end());
  return t;
}

base::Result<std::string> imageDataURL::MarshalJSON() const {
  // The text is written straight into its one buffer: a large image is encoded without a copy.
  std::string out;
  const size_t encoded = 4 * ((Bytes.size() + 2) / 3);
  out.resize(Prefix.size() + encoded + 2);
  out[0] = '"';
  std::memcpy(out.data() + 1, Prefix.data(), Prefix.size());
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + 1 + Prefix.size()),
                      reinterpret_cast<const unsigned char*>(Bytes.data()), static_cast<int>(Bytes.size()));
  out.resize(1 + Prefix.size() + static_cast<size_t>(n));
  out += '"';  // neither the prefix nor base64 text needs escaping
  return out;
}

std::string v3ModelID(const llm::ModelConfig& cfg) {
  std::string id = cfg.Provider() + "/" + cfg.Name();
  if (!cfg.Version().empty()) id += "/" + cfg.Version();
  return id;
}

base::Error withRetryAfter(base::Error err, const Header& header, const base::Clock& clock) {
  const auto* e = base::As<llm::Error>(err);
  if (!e || e->RetryAfterMs != 0) return err;
  llm::Error copy = *e;
  copy.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
  if (copy.RetryAfterMs == 0) return err;
  return llm::NewError(std::move(copy));
}

imageCall::imageCall(const base::Context& ctx, Options o) : o_(std::move(o)), ctx_(ctx) {
  start_ = o_.Cli->Clock().Now();
  auto [spanCtx, span] = tracing::GlobalTracer()->StartSpan(
      ctx, o_.SpanName, std::string(tracing::SpanKindLLMGenerate),
      {tracing::WithAttributes("llm.model", o_.Model, "llm.provider", o_.Provider)});
  ctx_ = spanCtx;
  span_ = span;
  if (o_.Operation) span_->SetAttribute("llm.image_operation", *o_.Operation);
}

imageCall::~imageCall() { Finish(); }

void imageCall::Answered(const Header& header) {
  const std::string apiProvider = header.Get("Aigc-Gateway-Api-Provider");
  provider_ = apiProvider.empty() ? "default" : apiProvider;
  o_.Tracer->CollectLLMRequestCount(o_.Model, provider_, o_.Gateway->ProductName, o_.Gateway->IntentionCode,
                                    "", "", o_.API, "");
  span_->SetAttribute("llm.api_provider", apiProvider.empty() ? std::string("original") : apiProvider);
}

void imageCall::Finish() {
  if (finished_) return;
  finished_ = true;
  const double seconds = std::chrono::duration<double>(o_.Cli->Clock().Now() - start_).count();
  const auto& g = *o_.Gateway;
  o_.Tracer->CollectAIGatewayDuration(o_.Model, provider_, g.ProductName, g.IntentionCode, seconds, "", "",
                                      err_, o_.API);
  if (tokens_) {
    for (const auto& [kind, count] : *tokens_)
      o_.Tracer->CollectLLMTokenUsed(count, o_.Model, provider_, g.ProductName, g.IntentionCode, kind, "", "",
                                     o_.API, "");
  }
  if (err_) span_->RecordError(err_);
  span_->End();
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal

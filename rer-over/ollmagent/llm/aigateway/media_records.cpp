// The shared parts of the image and search services: argument objects, security texts, data URLs,
// the search bodies and stream, and the accounting of an image call.
#include "rer-over/ollmagent/llm/aigateway/media_records.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "base/io.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/estimate.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

// formatArgument writes a value as Go's %v does.
void formatArgument(std::string& out, const pkg::collections::Any& v) {
  using Kind = pkg::collections::Any::Kind;
  switch (v.kind()) {
    case Kind::Null:
      out += "<nil>";
      return;
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::Int:
      out += base::Sprintf("%v", v.AsInt());
      return;
    case Kind::Uint:
      out += base::Sprintf("%v", v.AsUint());
      return;
    case Kind::Double:
      out += base::Sprintf("%v", v.AsDouble());
      return;
    case Kind::String:
      out += v.AsString();
      return;
    case Kind::Raw:
      out += v.RawText();
      return;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        formatArgument(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      if (const auto& m = v.AsMap()) {
        auto entries = argumentsJSON::From(*m).Entries;
        for (size_t i = 0; i < entries.size(); ++i) {
          if (i > 0) out += ' ';
          out += entries[i].first + ":";
          formatArgument(out, entries[i].second);
        }
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

argumentsJSON argumentsJSON::From(const llm::ArgumentMap& m) {
  argumentsJSON out;
  out.Entries.reserve(m.size());
  for (const auto& [k, v] : m) out.Entries.emplace_back(k, v);  // already in key order
  return out;
}

argumentsJSON argumentsJSON::From(const pkg::collections::AnyMap& m) {
  argumentsJSON out;
  for (const auto& item : m.Items()) out.Entries.emplace_back(item.Key, item.Value);
  std::stable_sort(out.Entries.begin(), out.Entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

base::Result<std::string> argumentsJSON::MarshalJSON() const {
  std::string out = "{";
  for (size_t i = 0; i < Entries.size(); ++i) {
    if (i > 0) out += ',';
    base::json::AppendString(out, Entries[i].first);
    out += ':';
    if (base::Error err = pkg::collections::detail::appendAny(out, Entries[i].second))
      return std::unexpected(err);
  }
  out += '}';
  return out;
}

std::string formatArguments(const llm::ArgumentMap& args) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : args) {
    if (!first) out += ' ';
    first = false;
    out += k + ":";
    formatArgument(out, v);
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

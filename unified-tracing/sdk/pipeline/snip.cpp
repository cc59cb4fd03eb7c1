#include <cstdlib>

#include "base/io.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/pipeline/processor.h"

namespace unified_tracing::sdk::pipeline {

constexpr std::string_view JSONRecordPackage(const void*) { return "pipeline"; }

namespace pcv = ::unified_tracing::sdk::conventions;

namespace {

namespace httpclient = ::rer_over::pkg::httpclient;

constexpr int kSnipCacheCapacity = 10000;
constexpr auto kSnipBackoff = std::chrono::seconds(30);
constexpr std::string_view kInstructionsChannel = "channel:system_instructions";
constexpr std::string_view kMessagesSystemChannel = "channel:messages_system:id:";

struct putPromptSnipRequest {
  std::string Hash;
  std::string Text;
  static constexpr std::string_view kRecordName = "putPromptSnipRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("hash", s.Hash);
    v("text", s.Text);
  }
};

// The stable-hash cache: per channel the hash last registered under it, for the whole process.
FIFOBoundedMap& stableHashCache() {
  static auto* cache = new FIFOBoundedMap(kSnipCacheCapacity);
  return *cache;
}

const httpclient::HTTPClientPtr& defaultSnipClient() {
  static const httpclient::HTTPClientPtr client = httpclient::NewClient({.Timeout = std::chrono::seconds(5)});
  return client;
}

std::string textOfParts(const std::vector<pcv::Part>& parts) {
  std::vector<std::string> pieces;
  for (const auto& part : parts) {
    if (const auto* t = std::get_if<pcv::TextPart>(&part)) {
      if (!t->Content.empty()) pieces.push_back(t->Content);
      continue;
    }
    if (const auto* r = std::get_if<pcv::ReasoningPart>(&part)) {
      if (!r->Content.empty()) pieces.push_back(r->Content);
      continue;
    }
    // Any other part counts when it reads back as a text or reasoning with content.
    auto enc = pcv::Marshal(part);
    if (!enc) continue;
    auto back = pcv::UnmarshalPart(*enc);
    if (!back) continue;
    if (const auto* t = std::get_if<pcv::TextPart>(&*back); t && !t->Content.empty()) pieces.push_back(t->Content);
    if (const auto* r = std::get_if<pcv::ReasoningPart>(&*back); r && !r->Content.empty()) pieces.push_back(r->Content);
  }
  return base::Join(pieces, "\n");
}

std::string textFromChatMessage(const pcv::ChatMessage& m) {
  if (m.Role != "system" || !m.Parts) return {};
  return textOfParts(*m.Parts);
}

bool snipRegistrarKnowsHash(PromptSnipRegistrar* r, const std::string& hash) {
  if (!r || hash.empty()) return false;
  const KnownRegisteredSnipRegistrar* known = r->Known();
  return known && known->KnownRegistered(hash);
}

bool snipStableHashFastPath(std::string_view channel, PromptSnipRegistrar* r, const std::string& hash) {
  auto cached = stableHashCache().Get(std::string(channel));
  return cached && !cached->empty() && *cached == hash && snipRegistrarKnowsHash(r, hash);
}

void registerInstructionsChannelSnip(PromptSnipRegistrar* r, const pcv::SystemInstructions& instructions,
                                     SnipResult& res) {
  const std::string hash = PromptHashHex(NormalizePromptText(textOfParts(instructions)));
  if (hash.empty()) return;
  if (!snipStableHashFastPath(kInstructionsChannel, r, hash)) {
    if (!snipRegistrarKnowsHash(r, hash)) {
      std::string payload;
      if (!instructions.empty()) {
        if (auto j = pcv::Marshal(instructions)) payload = std::move(*j);
      }
      if (payload.empty() || !r->Register(hash, payload)) return;
    }
    stableHashCache().Put(std::string(kInstructionsChannel), hash);
  }
  res.Hash = hash;
  res.SystemInstructions.clear();
  res.OmitSystemTag = true;
}

void registerMessagesSystemChannelSnip(PromptSnipRegistrar* r, const pcv::InputMessages& msgs, size_t index,
                                       SnipResult& res) {
  const pcv::ChatMessage& s = msgs[index];
  const std::string hash = PromptHashHex(NormalizePromptText(textFromChatMessage(s)));
  if (hash.empty()) return;
  const std::optional<std::string> channel =
      s.ID.empty() ? std::nullopt : std::optional<std::string>(std::string(kMessagesSystemChannel) + s.ID);
  bool ok = channel && snipStableHashFastPath(*channel, r, hash);
  if (!ok && snipRegistrarKnowsHash(r, hash)) {
    if (channel) stableHashCache().Put(*channel, hash);
    ok = true;
  }
  if (!ok) {
    auto payload = pcv::Marshal(s);
    if (!payload || payload->empty()) return;
    if (!r->Register(hash, *payload)) {
      res.PreserveMessagesSystemPrefix = true;
      return;
    }
    if (channel) stableHashCache().Put(*channel, hash);
  }
  res.MessagesSystemHash = hash;
  res.MessagesSystemIndex = static_cast<int64_t>(index);
  pcv::InputMessages rest;
  rest.reserve(msgs.size() - 1);
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i != index) rest.push_back(msgs[i]);
  }
  res.Messages = std::move(rest);
}

bool wellFormedHash(const std::string& h) {
  if (h.size() != 40) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string NormalizePromptText(std::string_view text) {
  std::string s = base::ReplaceAll(base::ReplaceAll(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> lines = base::Split(s, "\n");
  for (auto& line : lines) line = std::string(base::TrimSpace(line));
  return std::string(base::TrimSpace(base::Join(lines, "\n")));
}

std::string PromptHashHex(std::string_view text) {
  if (text.empty()) return {};
  return rer_over::pkg::encrypt::HexEncode(rer_over::pkg::encrypt::SHA1(text));
}

SnipResult RegisterSystemPromptSnip(PromptSnipRegistrar* r, const pcv::InputMessages& msgs,
                                    const pcv::SystemInstructions& instructions) {
  SnipResult res{.Messages = msgs, .SystemInstructions = instructions};
  if (!r) return res;
  if (const char* v = std::getenv("ZEB_MESSAGE_SNIP"); v && std::string_view(v) == "off") return res;
  if (!textOfParts(instructions).empty()) registerInstructionsChannelSnip(r, instructions, res);
  if (!res.Messages.empty() && res.Messages.front().Role == "system" &&
      !textFromChatMessage(res.Messages.front()).empty()) {
    const pcv::InputMessages current = res.Messages;
    registerMessagesSystemChannelSnip(r, current, 0, res);
  }
  return res;
}

std::vector<otel::Attribute> snipExtrasFromResult(const SnipResult& r) {
  std::vector<otel::Attribute> out;
  if (!r.Hash.empty() && wellFormedHash(r.Hash)) {
    out.push_back(otel::StringAttribute("gen_ai.system_instructions.hash", r.Hash));
  }
  if (!r.MessagesSystemHash.empty()) {
    if (wellFormedHash(r.MessagesSystemHash)) {
      out.push_back(otel::StringAttribute("gen_ai.input.messages.system.hash", r.MessagesSystemHash));
    }
    if (r.MessagesSystemIndex >= 0) {
      out.push_back(otel::Int64Attribute("gen_ai.input.messages.system.index", r.MessagesSystemIndex));
    }
  }
  return out;
}

base::Time HTTPPromptSnipRegistrar::now() const { return (Clock ? *Clock : base::RealClock()).Now(); }

bool HTTPPromptSnipRegistrar::KnownRegistered(const std::string& hash) const {
  auto known = known_.load();
  return known && !hash.empty() && known->Has(hash);
}

void HTTPPromptSnipRegistrar::rememberFailed(const std::string& hash) {
  std::lock_guard l(mu_);
  const base::Time t = now();
  if (failedUntil_.size() >= static_cast<size_t>(kSnipCacheCapacity)) {
    std::erase_if(failedUntil_, [&](const auto& e) { return e.second < t; });
  }
  failedUntil_[hash] = t + kSnipBackoff;
}

bool HTTPPromptSnipRegistrar::Register(const std::string& hash, const std::string& text) {
  if (hash.empty() || text.empty()) return false;
  {
    std::lock_guard l(mu_);
    if (auto known = known_.load(); known && known->Has(hash)) return true;
    if (auto it = failedUntil_.find(hash); it != failedUntil_.end()) {
      if (now() < it->second) return false;
      failedUntil_.erase(it);
    }
  }
  auto body = base::record::Marshal(putPromptSnipRequest{.Hash = hash, .Text = text});
  if (!body) {
    log::Warnf("prompt snip: marshal request failed: %v", body.error());
    return false;
  }
  const std::string url = std::string(base::TrimRight(BaseURL, "/")) + "/api/v1/dev/prompt-snip";
  auto req = httpclient::NewRequest(Context, "PUT", url, std::move(*body));
  if (!req) {
    log::Warnf("prompt snip: build request failed: %v", encrypt::internal::ScrubAddress(req.error().Text(), url));
    return false;
  }
  req->Headers.Set("Content-Type", "application/json");
  if (!BearerToken.empty()) req->Headers.Set("Authorization", "Bearer " + BearerToken);
  const httpclient::HTTPClientPtr& client = HTTPClient ? HTTPClient : defaultSnipClient();
  auto resp = client->Do(std::move(*req));
  if (!resp) {
    log::Warnf("prompt snip: PUT %s failed: %v", encrypt::internal::AddressForLog(url),
               encrypt::internal::ScrubAddress(resp.error().Text(), url));
    rememberFailed(hash);
    return false;
  }
  if (resp->Body) (void)base::ReadAll(*resp->Body);  // drained and discarded; the answer is the status
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
    std::lock_guard l(mu_);
    auto known = known_.load();
    if (!known) {
      known = NewFIFOBoundedMap(kSnipCacheCapacity);
      known_.store(known);
    }
    known->Put(hash, "");
    failedUntil_.erase(hash);
    return true;
  }
  log::Warnf("prompt snip: PUT %s returned %s", encrypt::internal::AddressForLog(url), resp->Status);
  rememberFailed(hash);
  return false;
}

}  // namespace unified_tracing::sdk::pipeline

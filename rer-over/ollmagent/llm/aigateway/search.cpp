// Web search through the gateway's chat path: the conversation goes out as a chat request for a
// search model, and the references the provider found come back, streamed as chat chunks or as one
// body in the provider's own shape.
#include "base/fmt.h"
#include "base/io.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/aigateway/client.h"
#include "rer-over/ollmagent/llm/aigateway/media_records.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

llm::SearchReference fromBaidu(const baiduReference& r) {
  return {.ID = base::Sprintf("%d", r.ID),
          .SourceType = r.Type,
          .SiteName = r.Website,
          .Title = r.Title,
          .Summary = r.Content,
          .PublishTime = r.Date,
          .URL = r.URL};
}

llm::SearchReference fromGeneric(const genericReference& r) {
  return {.ID = r.ID,
          .SourceType = r.SourceType,
          .SiteName = r.SiteName,
          .Title = r.Title,
          .Summary = r.Summary,
          .PublishTime = base::Sprintf("%d", r.PublishTime),
          .URL = r.URL};
}

llm::SearchReference fromDoubao(const doubaoWebSearchReference& r) {
  std::string summary = r.Content;
  if (summary.empty()) summary = r.Summary;
  if (summary.empty()) summary = r.Snippet;
  return {.ID = r.ID,
          .SourceType = r.RuyiInfo ? r.RuyiInfo->Type : std::string(),
          .SiteName = r.SiteName,
          .Title = r.Title,
          .Summary = std::move(summary),
          .PublishTime = r.PublishTime,
          .URL = r.URL};
}

// fromTencent decodes one reference string; a string that is no reference, or names neither a
// page nor a title, gives none.
std::optional<llm::SearchReference> fromTencent(const std::string& raw) {
  auto r = base::record::Decode<tencentReference>(raw);
  if (!r || (r->URL.empty() && r->Title.empty())) return std::nullopt;
  return llm::SearchReference{.ID = "",
                              .SourceType = "",
                              .SiteName = r->Site,
                              .Title = r->Title,
                              .Summary = r->Content.empty() ? r->Passage : r->Content,
                              .PublishTime = r->Date,
                              .URL = r->URL};
}

// parseSearchShape decodes a non-streamed answer in the shape Ref and maps the first choice's
// references with to.
template <class Ref, class To>
base::Result<llm::SearchResponse> parseSearchShape(const Header& header, std::string_view body,
                                                   const base::Clock& clock, To to) {
  llm::Error e;
  e.TaskID = header.Get("Aigc-Gateway-Taskid");
  e.RequestID = header.Get("X-Request-Id");
  auto r = base::record::Decode<searchResponse<Ref>>(body);
  if (!r) {
    e.Code = "GatewayError";
    e.Message = r.error().Text();
    e.InnerErr = r.error();
  } else if (r->Code != "Success") {
    e.Code = r->Code;
    e.Message = r->Message;
  } else if (r->Choices.empty()) {
    e.Code = "NoChoices";
    e.Message = "no choices";
  } else {
    llm::SearchResponse out;
    for (const auto& ref : r->Choices.front().References) {
      if (auto mapped = to(ref)) out.References.push_back(std::move(*mapped));
    }
    return out;
  }
  e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
  return std::unexpected(llm::NewError(std::move(e)));
}

base::Result<llm::SearchResponse> parseSearchResponse(std::string_view provider, const Header& header,
                                                      std::string_view body, const base::Clock& clock) {
  auto some = [](auto f) { return [f](const auto& r) { return std::optional<llm::SearchReference>(f(r)); }; };
  if (provider == "baidu") return parseSearchShape<baiduReference>(header, body, clock, some(fromBaidu));
  if (provider == "doubao")
    return parseSearchShape<doubaoWebSearchReference>(header, body, clock, some(fromDoubao));
  if (provider == "tencent") return parseSearchShape<std::string>(header, body, clock, fromTencent);
  return parseSearchShape<genericReference>(header, body, clock, some(fromGeneric));
}

class searchModel final : public llm::SearchModel {
 public:
  searchModel(std::shared_ptr<const Client> cli, llm::ModelConfig cfg)
      : cli_(std::move(cli)), config_(std::move(cfg)) {}

  base::Result<llm::SearchResponse> SearchReferences(const base::Context& ctx,
                                                     const std::vector<llm::Message>& messages,
                                                     const llm::SearchParameters& p) override {
    pkg::logs::WithContext(ctx)->Infof("[SearchModel] extendedArgs before buildRequest: %+v",
                                       formatArguments(p.ExtendedArguments));
    auto body = buildSearchBody({.Stream = config_.SupportStream(),
                                 .ModelID = config_.Name(),
                                 .Provider = config_.Provider(),
                                 .TencentForm = config_.Provider() == "tencent",
                                 .Messages = &messages,
                                 .Gateway = &p,
                                 .ExtendedArguments = &p.ExtendedArguments,
                                 .AnswerFlag = p.AnswerFlag});
    if (!body) return std::unexpected(body.error());
    if (config_.SupportStream()) return searchStream(ctx, std::move(*body), p);
    return search(ctx, std::move(*body), p);
  }

 private:
  base::Result<llm::SearchResponse> searchStream(const base::Context& ctx, std::string body,
                                                 const llm::GatewayParameters& p) {
    auto reader = requestSearchStream(*cli_, ctx, std::move(body), p);
    if (!reader) return std::unexpected(reader.error());
    auto result = readSearchStream(ctx, **reader);
    (void)(*reader)->Close();  // the outcome is decided by what was read
    return result;
  }

  static base::Result<llm::SearchResponse> readSearchStream(const base::Context& ctx, searchReader& reader) {
    for (;;) {
      auto chunk = reader.Read();
      if (!chunk) {
        if (!base::Is(chunk.error(), base::ErrEOF)) return std::unexpected(chunk.error());
        llm::Error e;
        e.Code = "EmptySearchReferences";
        e.Message = "empty search references";
        return std::unexpected(llm::NewError(std::move(e)));
      }
      const ChatChoice& first =
          chunk->Choices.front();  // ParseResponse lets no chunk without choices through
      if (!first.References.empty()) return llm::SearchResponse{.References = first.References};
      if (first.FinishReason == "stop") {
        pkg::logs::WithContext(ctx)->Warnf("gateway_search_references is empty, msg: %+v",
                                           formatChatChunk(*chunk));
        return llm::SearchResponse{};
      }
    }
  }

  base::Result<llm::SearchResponse> search(const base::Context& ctx, std::string body,
                                           const llm::GatewayParameters& p) {
    auto resp = cli_->Post(ctx, cli_->Endpoint() + std::string(ChatPath), std::move(body), &p, nullptr);
    if (!resp) return std::unexpected(resp.error());
    auto text = base::ReadAll(*resp->Body);
    if (!text) {
      llm::Error e;
      e.Code = "GatewayError";
      e.Message = text.error().Text();
      e.HTTPCode = resp->StatusCode;
      e.InnerErr = text.error();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    return parseSearchResponse(config_.Provider(), resp->Headers, *text, cli_->Clock());
  }

  std::shared_ptr<const Client> cli_;
  llm::ModelConfig config_;
};

}  // namespace

base::Result<std::string> buildSearchBody(const searchBodyInput& in) {
  auto conv = convertMessages(*in.Messages, false);
  std::map<std::string, argumentsJSON> args;
  args[in.Provider + "_" + in.ModelID] = argumentsJSON::From(*in.ExtendedArguments);
  const secText sec = secText::Of(*in.Gateway, in.AnswerFlag);
  base::Result<std::string> encoded;
  if (in.TencentForm) {
    encoded = base::record::Marshal(tencentChatRequest{.Stream = in.Stream,
                                                       .Model = in.ModelID,
                                                       .Provider = in.Provider,
                                                       .Messages = std::move(conv.Messages),
                                                       .ExtendedLLMArguments = std::move(args),
                                                       .SecText = sec});
  } else {
    encoded = base::record::Marshal(chatRequest{.Stream = in.Stream,
                                                .Model = in.ModelID,
                                                .Provider = in.Provider,
                                                .Context = conv.System ? conv.System->Text.value_or("") : "",
                                                .Messages = std::move(conv.Messages),
                                                .BaseLLMArguments = {},
                                                .ExtendedLLMArguments = std::move(args),
                                                .SecText = sec});
  }
  if (!encoded) {
    llm::Error e;
    e.Code = "GatewayError";
    e.Message = encoded.error().Text();
    e.InnerErr = encoded.error();
    return std::unexpected(llm::NewError(std::move(e)));
  }
  return encoded;
}

base::Result<std::unique_ptr<searchReader>> requestSearchStream(const Client& cli, const base::Context& ctx,
                                                                std::string body,
                                                                const llm::GatewayParameters& params) {
  auto resp = cli.Post(ctx, cli.Endpoint() + std::string(ChatPath), std::move(body), &params, nullptr);
  if (!resp) return std::unexpected(resp.error());
  const base::Clock& clock = cli.Clock();
  const std::string contentType = resp->Headers.Get("Content-Type");
  if (!base::Contains(contentType, "text/event-stream")) {
    auto text = base::ReadAll(*resp->Body);
    llm::Error e;
    e.HTTPCode = resp->StatusCode;
    e.RetryAfterMs = llm::RetryAfterMsFromHeader(&resp->Headers, clock);
    if (!text) {
      e.Code = "GatewayError";
      e.Message = text.error().Text();
      return std::unexpected(llm::NewError(std::move(e)));
    }
    if (auto parsed = ParseResponse(resp->Headers, *text, clock); !parsed)
      return std::unexpected(parsed.error());
    e.Code = "GatewayError";
    e.Message = base::Sprintf("content-type unexpected. got: %s", contentType);
    return std::unexpected(llm::NewError(std::move(e)));
  }
  auto header = std::make_shared<const Header>(resp->Headers);
  pkg::sse::EventFunc<ChatResponse> decode = [header, &clock](const pkg::sse::Event& ev) {
    return ParseResponse(*header, ev.Data, clock);
  };
  return pkg::sse::NewGenericReader<ChatResponse>(std::move(resp->Body), std::move(decode));
}

std::shared_ptr<llm::SearchModel> newSearchModel(std::shared_ptr<const Client> cli, llm::ModelConfig cfg) {
  return std::make_shared<searchModel>(std::move(cli), std::move(cfg));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal

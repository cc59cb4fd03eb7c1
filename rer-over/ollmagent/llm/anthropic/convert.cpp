#include "rer-over/ollmagent/llm/anthropic/convert.h"

#include <array>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/ollmagent/llm/schema.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/imageutil/codec.h"
#include "rer-over/pkg/imageutil/header.h"

namespace rer_over::ollmagent::llm::anthropic {

namespace {

constexpr std::array<std::string_view, 4> kInlineMediaTypes = {"image/png", "image/jpeg", "image/gif",
                                                               "image/webp"};

bool convBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

ContentBlock convText(std::string text) {
  ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}

ContentBlock convImage(SourceBlock src) {
  ContentBlock b;
  b.Type = "image";
  b.Source = std::move(src);
  return b;
}

bool convIsImage(const llm::MessageContent* c) {
  return std::get_if<ImageContent>(c) || std::get_if<ImageRefContent>(c) ||
         std::get_if<ImageDetailContent>(c);
}

// convDocuments is the numbered block of a list's documents; empty without any.
std::string convDocuments(const MultimodalContent& mm) {
  std::string block;
  int n = 0;
  for (const auto& p : mm.Parts) {
    const auto* d = std::get_if<DocumentContent>(p.get());
    if (!d) continue;
    if (n == 0) block = "<documents>\n";
    block += base::Sprintf(
        "<document "
        "index=\"%d\">\n\t<source>%s</source>\n\t<document_content>\n%s\n\t</document_content>\n</"
        "document>\n",
        ++n, d->Source, d->Content);
  }
  if (n > 0) block += "\n</documents>\n";
  return block;
}

// convDataURL splits "data:<type>;base64,<data>"; none for any other text.
std::optional<std::pair<std::string_view, std::string_view>> convDataURL(std::string_view s) {
  if (!s.starts_with("data:")) return std::nullopt;
  s.remove_prefix(5);
  const size_t end = s.find_first_of(";,");
  if (end == 0 || end == std::string_view::npos || s[end] != ';') return std::nullopt;
  const std::string_view type = s.substr(0, end);
  std::string_view rest = s.substr(end + 1);
  if (!rest.starts_with("base64,")) return std::nullopt;
  return std::pair{type, rest.substr(7)};
}

void convAppend(std::vector<APIMessage>& out, std::string_view role, std::vector<ContentBlock> blocks) {
  if (!out.empty() && out.back().Role == role) {
    auto& c = out.back().Content;
    c.insert(c.end(), std::make_move_iterator(blocks.begin()), std::make_move_iterator(blocks.end()));
    return;
  }
  out.push_back(APIMessage{.Role = std::string(role), .Content = std::move(blocks)});
}

}  // namespace

bool SuppressRedactedThinking(std::string_view model, std::string_view endpoint) {
  return base::Contains(base::ToLower(model), "deepseek") ||
         base::Contains(base::ToLower(endpoint), "deepseek");
}

base::Result<SourceBlock> BMPSourceBlock(std::string_view text) {
  // The padded base64 length of MaxBitmapBytes: nothing longer can decode within the limit.
  constexpr size_t maxText = (MaxBitmapBytes + 2) / 3 * 4;
  if (text.size() > maxText)
    return std::unexpected(base::Errorf("bmp request copy exceeds %d bytes before decode", MaxBitmapBytes));
  auto raw = pkg::encrypt::StdDecode(text);
  if (!raw) return std::unexpected(base::Errorf("decode bmp for request copy: %w", raw.error()));
  if (int64_t(raw->size()) > MaxBitmapBytes) {
    return std::unexpected(
        base::Errorf("bmp decoded size %d exceeds %d bytes", int64_t(raw->size()), MaxBitmapBytes));
  }
  auto cfg = pkg::imageutil::decodeConfig(*raw);
  if (!cfg) return std::unexpected(base::Errorf("read bmp header for request copy: %w", cfg.error()));
  if (cfg->Format != "bmp")
    return std::unexpected(base::Errorf("request copy expected bmp, got %q", cfg->Format));
  if (cfg->Width <= 0 || cfg->Height <= 0 || int64_t(cfg->Width) > MaxBitmapPixels / cfg->Height) {
    return std::unexpected(base::Errorf("bmp dimensions %dx%d exceed decode limit", cfg->Width, cfg->Height));
  }
  // The decoder's own idea of the size is held to the same limit.
  auto img = pkg::imageutil::decodeImage(*raw, "bmp", [](int w, int h) -> base::Error {
    if (w <= 0 || h <= 0 || int64_t(w) > MaxBitmapPixels / h)
      return base::Errorf("bmp dimensions %dx%d exceed decode limit", w, h);
    return {};
  });
  if (!img) return std::unexpected(base::Errorf("decode bmp for request copy: %w", img.error()));
  auto png = pkg::imageutil::encodePNG(*img);
  if (!png) return std::unexpected(base::Errorf("encode bmp as png for request copy: %w", png.error()));
  if (int64_t(png->Size) > MaxBitmapBytes) {
    return std::unexpected(
        base::Errorf("bmp converted to png exceeds %d bytes (%d)", MaxBitmapBytes, int64_t(png->Size)));
  }
  return SourceBlock{
      .Type = "base64", .MediaType = "image/png", .Data = pkg::encrypt::StdEncode(png->View()), .URL = {}};
}

base::Result<std::optional<SourceBlock>> ImageSourceBlock(std::string_view image) {
  if (auto data = convDataURL(image)) {
    const std::string type = base::ToLower(data->first);
    for (std::string_view t : kInlineMediaTypes) {
      if (type == t) {
        return SourceBlock{.Type = "base64", .MediaType = type, .Data = std::string(data->second), .URL = {}};
      }
    }
    if (type == "image/bmp") {
      auto png = BMPSourceBlock(data->second);
      if (!png) return std::unexpected(png.error());
      return std::move(*png);
    }
    return std::optional<SourceBlock>();
  }
  const std::string lower = base::ToLower(image.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    return SourceBlock{.Type = "url", .MediaType = {}, .Data = {}, .URL = std::string(image)};
  }
  return std::optional<SourceBlock>();
}

std::vector<ContentBlock> UserContentBlocks(const Message& m) {
  std::vector<ContentBlock> out;
  const llm::MessageContent* c = m.Content.get();
  if (!c) return out;
  // Images of user content that cannot be sent are left out, errors and all.
  auto addImage = [&out](const llm::MessageContent* img) {
    auto src = ImageSourceBlock(img->Text());
    if (src && *src) out.push_back(convImage(std::move(**src)));
  };
  if (convIsImage(c)) {
    addImage(c);
  } else if (const auto* t = std::get_if<TextContent>(c)) {
    if (!convBlank(t->Value)) out.push_back(convText(t->Value));
  } else if (const auto* mm = std::get_if<MultimodalContent>(c)) {
    for (const auto& p : mm->Parts) {
      if (!p) continue;
      if (const auto* pt = std::get_if<TextContent>(p.get())) {
        if (!convBlank(pt->Value)) out.push_back(convText(pt->Value));
      } else if (convIsImage(p.get())) {
        addImage(p.get());
      }
    }
    if (std::string docs = convDocuments(*mm); !docs.empty())
      out.insert(out.begin(), convText(std::move(docs)));
  } else if (std::string text = c->Text(); !convBlank(text)) {
    out.push_back(convText(std::move(text)));
  }
  return out;
}

std::vector<ContentBlock> AssistantContentBlocks(bool thinking, bool suppressRedacted, const Message& m) {
  std::vector<ContentBlock> out;
  if (thinking) {
    if (!m.ReasoningContent.empty()) {
      ContentBlock b;
      b.Type = "thinking";
      b.Thinking = m.ReasoningContent;
      b.Signature = m.EncryptedContent;
      out.push_back(std::move(b));
    } else if (!m.EncryptedContent.empty() && !suppressRedacted) {
      ContentBlock b;
      b.Type = "redacted_thinking";
      b.Data = m.EncryptedContent;
      out.push_back(std::move(b));
    }
  }
  if (std::string text = m.Text(); !convBlank(text)) out.push_back(convText(std::move(text)));
  for (const auto& call : m.ToolCalls) {
    ContentBlock b;
    b.Type = "tool_use";
    b.ID = call.ID;
    b.Name = call.Function.Name;
    const bool valid = !call.Function.Arguments.empty() && !base::json::Valid(call.Function.Arguments);
    b.Input = valid ? call.Function.Arguments : std::string("{}");
    out.push_back(std::move(b));
  }
  return out;
}

base::Result<ContentBlock> ToolResultBlock(const Message& m) {
  std::vector<ContentBlock> images;
  const llm::MessageContent* c = m.Content.get();
  auto addImage = [&images](const llm::MessageContent* img) -> base::Error {
    auto src = ImageSourceBlock(img->Text());
    if (!src) return src.error();
    if (*src) images.push_back(convImage(std::move(**src)));
    return {};
  };
  if (convIsImage(c)) {
    if (base::Error err = addImage(c)) return std::unexpected(err);
  } else if (const auto* mm = std::get_if<MultimodalContent>(c)) {
    for (const auto& p : mm->Parts) {
      if (!convIsImage(p.get())) continue;
      if (base::Error err = addImage(p.get())) return std::unexpected(err);
    }
  }
  std::string text = !c || convIsImage(c) ? std::string() : c->Text();
  if (convBlank(text) && images.empty()) text = "(empty tool result)";
  ContentBlock result;
  result.Type = "tool_result";
  result.ToolUseID = m.ToolCallID;
  if (!convBlank(text)) result.Content.push_back(convText(std::move(text)));
  for (auto& img : images) result.Content.push_back(std::move(img));
  return result;
}

base::Result<Conversation> ConvertMessages(const std::vector<Message>& messages, bool thinking,
                                           bool suppressRedacted) {
  Conversation conv;
  for (const auto& m : messages) {
    switch (m.Role) {
      case Role::User: {
        auto blocks = UserContentBlocks(m);
        if (!blocks.empty()) convAppend(conv.Messages, "user", std::move(blocks));
        break;
      }
      case Role::Assistant: {
        auto blocks = AssistantContentBlocks(thinking, suppressRedacted, m);
        if (!blocks.empty()) convAppend(conv.Messages, "assistant", std::move(blocks));
        break;
      }
      case Role::System: {
        const std::string whole = m.Text();
        if (auto text = base::TrimSpace(whole); !text.empty())
          conv.System.push_back(convText(std::string(text)));
        break;
      }
      case Role::Tool: {
        if (m.ToolCallID.empty()) {
          return std::unexpected(base::New("anthropic protocol requires tool_call_id on tool messages"));
        }
        auto block = ToolResultBlock(m);
        if (!block) return std::unexpected(block.error());
        std::vector<ContentBlock> one;
        one.push_back(std::move(*block));
        convAppend(conv.Messages, "user", std::move(one));
        break;
      }
      default:
        break;
    }
  }
  if (conv.Messages.empty())
    return std::unexpected(base::New("anthropic protocol requires at least one non-empty message"));
  if (conv.Messages.front().Role != "user") {
    return std::unexpected(base::New("anthropic protocol requires the first message to be a user message"));
  }
  return conv;
}

std::vector<ToolDef> ConvertTools(const std::vector<FunctionTool>& tools) {
  std::vector<ToolDef> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    auto schema = MarshalFunctionParameters(t.Function.Parameters, "object");
    out.push_back(ToolDef{.Name = t.Function.Name,
                          .Description = t.Function.Description,
                          .InputSchema = schema ? std::move(*schema) : std::string(R"({"type":"object"})")});
  }
  return out;
}

ToolChoice MapToolChoice(std::string_view choice) {
  const std::string c = base::ToLower(base::TrimSpace(choice));
  if (c == "auto") return ToolChoice{.Param = ToolChoiceParam{.Type = "auto", .Name = {}}, .ToolsOff = false};
  if (c == "required")
    return ToolChoice{.Param = ToolChoiceParam{.Type = "any", .Name = {}}, .ToolsOff = false};
  if (c == "none") return ToolChoice{.Param = std::nullopt, .ToolsOff = true};
  return ToolChoice{};
}

}  // namespace rer_over::ollmagent::llm::anthropic

#include "unified-tracing/sdk/conventions/conventions.h"

#include <cmath>

#include "base/fmt.h"
#include "base/json.h"
#include "base/overloaded.h"

namespace unified_tracing::sdk::conventions {
namespace {

// partWriter writes records into one JSON text and keeps the first failure.
class partWriter {
 public:
  base::json::Writer w;
  base::Error err;

  void raw(std::string_view field, const RawJSON& v) {
    if (v.Text.empty()) {
      w.Null();
      return;
    }
    std::string compacted;
    if (auto e = base::json::AppendCompact(compacted, v.Text); e) {
      fail(field, e);
      w.Null();
      return;
    }
    w.RawValue(compacted);
  }

  void value(std::string_view field, const JSONValue& v) {
    std::visit(base::Overloaded{
                   [&](const std::monostate&) { w.Null(); },
                   [&](const std::string& s) { w.String(s); },
                   [&](const RawJSON& r) { raw(field, r); },
               },
               v);
  }

  void idMember(const std::string& id) {
    if (!id.empty()) w.Key("id").String(id);
  }
  void mimeMember(const std::string& mime) {
    if (!mime.empty()) w.Key("mime_type").String(mime);
  }

  void part(const Part& p) {
    std::visit(base::Overloaded{
                   [&](const std::monostate&) { w.Null(); },
                   [&](const TextPart& t) {
                     w.BeginObject().Key("type").String(t.Type).Key("content").String(t.Content).EndObject();
                   },
                   [&](const ReasoningPart& t) {
                     w.BeginObject().Key("type").String(t.Type).Key("content").String(t.Content).EndObject();
                   },
                   [&](const ToolCallRequestPart& t) {
                     w.BeginObject().Key("type").String(t.Type);
                     idMember(t.ID);
                     w.Key("name").String(t.Name);
                     if (!std::holds_alternative<std::monostate>(t.Arguments)) {
                       w.Key("arguments");
                       value("arguments", t.Arguments);
                     }
                     w.EndObject();
                   },
                   [&](const ToolCallResponsePart& t) {
                     w.BeginObject().Key("type").String(t.Type);
                     idMember(t.ID);
                     w.Key("response");
                     value("response", t.Response);
                     w.EndObject();
                   },
                   [&](const ServerToolCallPart& t) {
                     w.BeginObject().Key("type").String(t.Type);
                     idMember(t.ID);
                     w.Key("name").String(t.Name).Key("server_tool_call");
                     raw("server_tool_call", t.ServerToolCall);
                     w.EndObject();
                   },
                   [&](const ServerToolCallResponsePart& t) {
                     w.BeginObject().Key("type").String(t.Type);
                     idMember(t.ID);
                     w.Key("server_tool_call_response");
                     raw("server_tool_call_response", t.ServerToolCallResponse);
                     w.EndObject();
                   },
                   [&](const BlobPart& t) {
                     w.BeginObject().Key("type").String(t.Type);
                     mimeMember(t.MimeType);
                     w.Key("modality").String(t.Modality).Key("content").String(t.Content).EndObject();
                   },
                   [&](const FilePart& t) {
                     w.BeginObject().Key("type").String(t.Type);
                     mimeMember(t.MimeType);
                     w.Key("modality").String(t.Modality).Key("file_id").String(t.FileID).EndObject();
                   },
                   [&](const UriPart& t) {
                     w.BeginObject().Key("type").String(t.Type);
                     mimeMember(t.MimeType);
                     w.Key("modality").String(t.Modality).Key("uri").String(t.Uri).EndObject();
                   },
                   [&](const GenericPart& t) {
                     if (auto e = base::json::Valid(t.Raw); e) {
                       fail("generic part", e);
                       w.Null();
                       return;
                     }
                     w.RawValue(t.Raw);
                   },
               },
               p);
  }

  void parts(const std::vector<Part>& list) {
    w.BeginArray();
    for (const auto& p : list) part(p);
    w.EndArray();
  }

  void optionalParts(const std::optional<std::vector<Part>>& list) {
    if (!list) {
      w.Null();
      return;
    }
    parts(*list);
  }

  template <class M>
  void messageHead(const M& m) {
    w.BeginObject();
    idMember(m.ID);
    w.Key("role").String(m.Role).Key("parts");
    optionalParts(m.Parts);
    if (!m.Name.empty()) w.Key("name").String(m.Name);
  }

  void message(const ChatMessage& m) {
    messageHead(m);
    w.EndObject();
  }

  void message(const OutputMessage& m) {
    messageHead(m);
    w.Key("finish_reason").String(m.FinishReason);
    w.EndObject();
  }

  void tool(const FunctionToolDefinition& t) {
    w.BeginObject().Key("type").String(t.Type).Key("name").String(t.Name);
    if (!t.Description.empty()) w.Key("description").String(t.Description);
    if (!std::holds_alternative<std::monostate>(t.Parameters)) {
      w.Key("parameters");
      value("parameters", t.Parameters);
    }
    w.EndObject();
  }

  void document(const RetrievalDocument& d) {
    w.BeginObject().Key("id").String(d.ID).Key("score");
    if (!std::isfinite(d.Score)) {
      err = err ? err : base::Errorf("conventions: retrieval document %q: score %v is not a finite number", d.ID, d.Score);
      w.Null();
    } else {
      w.Double(d.Score);
    }
    w.EndObject();
  }

  base::Result<std::string> take() {
    if (err) return std::unexpected(err);
    return w.Take();
  }

 private:
  void fail(std::string_view field, const base::Error& e) {
    if (!err) err = base::Errorf("conventions: %s: invalid JSON: %w", field, e);
  }
};

template <class T, class F>
base::Result<std::string> list(const std::vector<T>& items, F each) {
  partWriter pw;
  pw.w.BeginArray();
  for (const auto& item : items) each(pw, item);
  pw.w.EndArray();
  return pw.take();
}

}  // namespace

base::Result<std::string> Marshal(const Part& part) {
  partWriter pw;
  pw.part(part);
  return pw.take();
}

base::Result<std::string> Marshal(const ChatMessage& m) {
  partWriter pw;
  pw.message(m);
  return pw.take();
}

base::Result<std::string> Marshal(const OutputMessage& m) {
  partWriter pw;
  pw.message(m);
  return pw.take();
}

base::Result<std::string> Marshal(const InputMessages& l) {
  return list(l, [](partWriter& pw, const ChatMessage& m) { pw.message(m); });
}

base::Result<std::string> Marshal(const OutputMessages& l) {
  return list(l, [](partWriter& pw, const OutputMessage& m) { pw.message(m); });
}

base::Result<std::string> Marshal(const SystemInstructions& l) {
  return list(l, [](partWriter& pw, const Part& p) { pw.part(p); });
}

base::Result<std::string> Marshal(const ToolDefinitions& l) {
  return list(l, [](partWriter& pw, const FunctionToolDefinition& t) { pw.tool(t); });
}

base::Result<std::string> Marshal(const RetrievalDocuments& l) {
  return list(l, [](partWriter& pw, const RetrievalDocument& d) { pw.document(d); });
}

std::string spanLabel(std::string_view operation, std::string_view qualifier) {
  std::string out(operation);
  if (!qualifier.empty()) out.append(" ").append(qualifier);
  return out;
}

std::string ChatSpanName(std::string_view model) { return spanLabel("chat", model); }
std::string ExecuteToolSpanName(std::string_view tool) { return spanLabel("execute_tool", tool); }
std::string RetrievalSpanName(std::string_view dataSourceID) { return spanLabel("retrieval", dataSourceID); }
std::string InvokeAgentSpanName(std::string_view agent) { return spanLabel("invoke_agent", agent); }
std::string CreateAgentSpanName(std::string_view agent) { return spanLabel("create_agent", agent); }
std::string EmbeddingsSpanName(std::string_view model) { return spanLabel("embeddings", model); }

std::vector<otel::Attribute> AgentTopologyAttrs(const AgentTopologyOpts& o) {
  std::vector<otel::Attribute> out;
  if (!o.Parent.empty()) out.push_back(otel::StringAttribute("gen_ai.agent.parent", o.Parent));
  if (!o.ParallelGroup.empty()) out.push_back(otel::StringAttribute("gen_ai.agent.parallel_group", o.ParallelGroup));
  if (o.Iteration) out.push_back(otel::Int64Attribute("gen_ai.agent.iteration", *o.Iteration));
  if (!o.GraphType.empty()) out.push_back(otel::StringAttribute("gen_ai.agent.graph_type", o.GraphType));
  if (o.NodeCount && *o.NodeCount > 0) out.push_back(otel::Int64Attribute("gen_ai.agent.node_count", *o.NodeCount));
  return out;
}

}  // namespace unified_tracing::sdk::conventions

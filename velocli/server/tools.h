// The tool catalogue of the MCP server: the 37 tools in the order they are registered, each with
// its name, the description a model reads, its input schema and the handler that decodes a call's
// arguments into the tool's record and runs the tool's body.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "velocli/server/input_record.h"
#include "velocli/server/server.h"

namespace velocli::server {

// CallArguments are a call's arguments (one encoded JSON value; empty when the call had none) and
// the text that holds them (the request's line), which the handler lets go once they are decoded:
// a tool body never holds a large argument twice.
struct CallArguments {
  std::string_view text;
  std::string* holder = nullptr;
  void Release() {
    text = {};
    if (holder) std::string().swap(*holder);
  }
};

// A handler gets the call's arguments and gives the tool's outcome, or the reason the arguments did
// not decode.
using ToolHandler = std::function<std::expected<ToolOutcome, std::string>(
    const base::Context&, const VeloCliServer&, CallArguments&)>;

struct Tool {
  std::string_view name;
  std::string_view description;
  std::string_view input_schema;  // encoded JSON
  ToolHandler handler;
};

// tool_router is the route table, in registration order; it is made once.
std::span<const Tool> tool_router();
// get_tool is the tool of that name, or null.
const Tool* get_tool(std::string_view name);

namespace internal {
// The bodies by family, each adding its routes in the catalogue's order.
void AddDocumentTools(std::vector<Tool>& tools);
void AddSheetTools(std::vector<Tool>& tools);
void AddPptTools(std::vector<Tool>& tools);
void AddPdfTools(std::vector<Tool>& tools);
void AddGeneralTools(std::vector<Tool>& tools);

// Route makes a tool whose body takes the decoded record R.
template <class R, class Body>
Tool Route(std::string_view name, std::string_view description, Body body) {
  return Tool{name, description, SchemaOf<R>(),
              [body](const base::Context& ctx, const VeloCliServer& s,
                     CallArguments& args) -> std::expected<ToolOutcome, std::string> {
                auto rec = DecodeArgs<R>(args.text);
                args.Release();
                if (!rec) return std::unexpected(std::move(rec.error()));
                return body(ctx, s, std::move(*rec));
              }};
}
}  // namespace internal

}  // namespace velocli::server

#include "velocli/testing/node_harness.h"

#include <nlohmann/json.hpp>

#include "adk/sandbox/pty/spawner.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_member.h"

namespace velocli::testing {

namespace pty = adk::sandbox::pty;

namespace {

// runNode runs node with args in dir; its merged output, or the failure with that output.
base::Result<std::string> runNode(const base::Context& ctx, const std::string& dir,
                                  std::vector<std::string> args) {
  auto p = pty::Spawn({.Program = "node", .Args = std::move(args), .Cwd = dir, .MergeStderr = true});
  if (!p) return std::unexpected(p.error());
  auto out = base::ReadAll(*(*p)->Stdout);
  base::Error waited = (*p)->Wait(ctx);
  (void)(*p)->CloseStreams();  // read to the end already
  if (!out) return std::unexpected(out.error());
  if (waited) return std::unexpected(base::Errorf("node: %w: %s", waited, *out));
  return *out;
}

struct nodeInput {
  std::vector<std::string> scripts;
  std::string mock;
  static constexpr std::string_view kRecordName = "nodeInput";
  static constexpr std::string_view kRecordPackage = "testing";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("scripts", s.scripts);
    v("mock", s.mock, base::record::Raw);
  }
};

}  // namespace

std::string SourcePath(std::string_view rel) { return base::fs::Join({VELOCLI_SOURCE_ROOT, std::string(rel)}); }

base::Error NodeCheck(const base::Context& ctx, std::string_view script) {
  auto dir = base::fs::MakeTempDir("velocli-node-");
  if (!dir) return dir.error();
  const std::string file = base::fs::Join({*dir, "script.js"});
  base::Error err = base::fs::WriteFile(file, script);
  if (!err) {
    auto got = runNode(ctx, *dir, {"--check", file});
    if (!got) err = got.error();
  }
  (void)base::fs::RemoveAll(*dir);  // a temporary folder of this check alone
  return err;
}

std::vector<std::string> NodeReport::Paths(int64_t script) const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    if (script < 0 || c.script == script) out.push_back(c.op == "set" ? c.path + "=" + c.value : c.path);
  }
  return out;
}

std::vector<NodeCall> NodeReport::CallsTo(std::string_view path) const {
  std::vector<NodeCall> out;
  for (const auto& c : calls) {
    if (c.path == path) out.push_back(c);
  }
  return out;
}

base::Result<NodeReport> RunInNode(const base::Context& ctx, const std::vector<std::string>& scripts,
                                   std::string_view mock) {
  auto dir = base::fs::MakeTempDir("velocli-node-");
  if (!dir) return std::unexpected(dir.error());
  struct cleanup {
    std::string dir;
    ~cleanup() { (void)base::fs::RemoveAll(dir); }  // a temporary folder of this run alone
  } clean{*dir};
  auto input = base::record::Marshal(nodeInput{.scripts = scripts, .mock = std::string(mock)});
  if (!input) return std::unexpected(input.error());
  const std::string in = base::fs::Join({*dir, "input.json"}), report = base::fs::Join({*dir, "report.json"});
  if (auto err = base::fs::WriteFile(in, *input)) return std::unexpected(err);
  auto ran = runNode(ctx, *dir, {base::fs::Join({VELOCLI_TESTING_DIR, "node", "harness.js"}), in, report});
  if (!ran) return std::unexpected(ran.error());
  auto text = base::fs::ReadFile(report);
  if (!text) return std::unexpected(text.error());
  return base::record::Decode<NodeReport>(*text);
}

namespace {

// memberAt walks path through a parsed value.
const nlohmann::json* memberAt(const nlohmann::json& root, std::initializer_list<std::string_view> path) {
  const nlohmann::json* v = &root;
  for (std::string_view step : path) {
    if (v->is_array()) {
      size_t i = 0;
      for (char ch : step) i = i * 10 + static_cast<size_t>(ch - '0');
      if (i >= v->size()) return nullptr;
      v = &(*v)[i];
    } else {
      v = base::json::FindMember(*v, step);
      if (!v) return nullptr;
    }
  }
  return v;
}

}  // namespace

std::string JSText(std::string_view literal) {
  auto s = base::json::Unquote(literal);
  return s ? *s : "<not a string: " + std::string(literal) + ">";
}

std::string Answer(const NodeReport& r, size_t i) {
  if (i >= r.results.size()) return "<no result " + std::to_string(i) + ">";
  const NodeResult& res = r.results[i];
  if (res.threw) return "threw: " + *res.threw;
  if (res.kind == "string") return JSText(res.value);
  return res.value;
}

std::string JSONAt(std::string_view json, std::initializer_list<std::string_view> path) {
  auto v = base::json::Parse(json);
  if (!v) return "<not JSON: " + std::string(json.substr(0, 200)) + ">";
  const nlohmann::json* m = memberAt(*v, path);
  return m ? base::json::Marshal(*m) : "<none>";
}

std::string TextAt(std::string_view json, std::initializer_list<std::string_view> path) {
  auto v = base::json::Parse(json);
  if (!v) return "<not JSON: " + std::string(json.substr(0, 200)) + ">";
  const nlohmann::json* m = memberAt(*v, path);
  if (!m || !m->is_string()) return "<no text>";
  return m->get<std::string>();
}

std::string Arg(const NodeCall& c, size_t n) { return JSONAt(c.args, {std::to_string(n)}); }

std::string ArgText(const NodeCall& c, size_t n) { return TextAt(c.args, {std::to_string(n)}); }

std::vector<std::string> SetsOf(const NodeReport& r, std::string_view path) {
  std::vector<std::string> out;
  for (const auto& c : r.calls) {
    if (c.op != "set" || c.path != path) continue;
    auto v = base::json::Parse(c.value);
    out.push_back(v && v->is_string() ? v->get<std::string>() : c.value);
  }
  return out;
}

}  // namespace velocli::testing

#include "adk/extagent/prompt/template.h"

#include <array>
#include <map>
#include <mutex>

#include "adk/extagent/common/os_path.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/prompt/engine.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::prompt {

namespace internal {
// The folder "templates", embedded by the build.
const base::embed::Tree& EmbeddedTemplates();
}  // namespace internal

namespace {

class embeddedFS final : public FS {
 public:
  explicit embeddedFS(const base::embed::Tree& tree) : tree_(tree) {}
  base::Result<std::string> ReadFile(std::string_view name) const override {
    auto data = tree_.ReadFile(name);
    if (!data) return std::unexpected(data.error());
    return std::string(*data);
  }
  base::Result<FileText> ReadText(std::string_view name) const override {
    auto data = tree_.ReadFile(name);
    if (!data) return std::unexpected(data.error());
    return FileText{.Text = {}, .StaticBytes = *data, .Static = true};
  }

 private:
  const base::embed::Tree& tree_;
};

class templateLayers final : public FS {
 public:
  templateLayers(FSPtr primary, FSPtr fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}
  base::Result<std::string> ReadFile(std::string_view name) const override {
    auto got = primary_->ReadFile(name);
    if (!got && base::Is(got.error(), base::ErrNotExist)) return fallback_->ReadFile(name);
    return got;
  }
  base::Result<FileText> ReadText(std::string_view name) const override {
    auto got = primary_->ReadText(name);
    if (!got && base::Is(got.error(), base::ErrNotExist)) return fallback_->ReadText(name);
    return got;
  }

 private:
  FSPtr primary_, fallback_;
};

// readTemplate reads a file below the generator's root; any failure reads as empty text.
FileText readTemplate(const TemplateGenerator& gen, std::string_view name) {
  if (!gen.Files) return {};
  std::string path =
      gen.Root.empty() ? std::string(name) : base::fs::Clean(gen.Root + "/" + std::string(name));
  auto got = gen.Files->ReadText(path);
  if (!got) return {};
  return std::move(*got);
}

base::Result<Value> oneArg(std::span<const Value> args, std::string_view fn) {
  if (args.size() != 1) return std::unexpected(base::Errorf("%s: want 1 argument, got %d", fn, args.size()));
  return args[0];
}

}  // namespace

base::Result<FileText> FS::ReadText(std::string_view name) const {
  auto got = ReadFile(name);
  if (!got) return std::unexpected(got.error());
  return FileText{.Text = std::move(*got), .StaticBytes = {}, .Static = false};
}

FSPtr DefaultTemplates() {
  static const FSPtr fs = EmbeddedFS(internal::EmbeddedTemplates());
  return fs;
}

FSPtr LayerTemplates(FSPtr primary, FSPtr fallback) {
  return std::make_shared<templateLayers>(std::move(primary), std::move(fallback));
}

FSPtr EmbeddedFS(const base::embed::Tree& tree) { return std::make_shared<embeddedFS>(tree); }

TemplateOption WithFuncs(FuncMap funcs) {
  return [funcs = std::move(funcs)](FuncMap& table) {
    for (const auto& [name, fn] : funcs) table[name] = fn;
  };
}

bool HasSectionOverride(const Value& v) { return v.String() != nullptr; }

FuncMap SystemPromptTemplateFuncs() {
  return {
      {"hasSectionOverride",
       [](std::span<const Value> args) -> base::Result<Value> {
         auto v = oneArg(args, "hasSectionOverride");
         if (!v) return v;
         return Value(HasSectionOverride(*v));
       }},
      {"isWindows",
       [](std::span<const Value> args) -> base::Result<Value> {
         auto v = oneArg(args, "isWindows");
         if (!v) return v;
         const std::string* s = v->String();
         return Value(s != nullptr && common::IsWindows(*s));
       }},
      {"coreMemoryLimit",
       [](std::span<const Value> args) -> base::Result<Value> {
         auto v = oneArg(args, "coreMemoryLimit");
         if (!v) return v;
         const int64_t* n = v->Int();
         return Value(common::ResolveCoreMemoryCharLimit(n ? *n : 0));
       }},
  };
}

std::string Template::RenderWithDefine(std::string_view block, const Value& data) const {
  if (!set_) return {};
  const bool kept = set_->plainFuncs && data.IsNil();
  if (kept) {
    std::lock_guard g(set_->renderedMu);
    if (auto it = set_->rendered.find(block); it != set_->rendered.end()) return it->second;
  }
  std::string out;
  if (auto err = internal::Execute(*set_, block.empty() ? std::string_view(set_->name) : block, data, out)) {
    return {};
  }
  std::string text(base::TrimSpace(NormalizeBlankLines(out)));
  if (kept) {
    std::lock_guard g(set_->renderedMu);
    set_->rendered.emplace(std::string(block), text);
  }
  return text;
}

base::Result<Template> TemplateGenerator::ParseTemplateWithIncludes(
    std::string_view name, std::span<const std::string> includes,
    std::span<const TemplateOption> options) const {
  auto set = std::make_shared<internal::Set>();
  set->name = std::string(name);
  // The default table is shared; a template with options gets a copy of its own.
  static const auto defaults = std::make_shared<const FuncMap>(SystemPromptTemplateFuncs());
  if (options.empty()) {
    set->funcs = defaults;
    set->plainFuncs = true;
  } else {
    auto funcs = std::make_shared<FuncMap>(*defaults);
    for (const auto& opt : options) opt(*funcs);
    set->funcs = std::move(funcs);
  }
  if (auto err = internal::Parse(*set, name, readTemplate(*this, name))) return std::unexpected(err);
  for (const auto& inc : includes) {
    if (auto err = internal::Parse(*set, inc, readTemplate(*this, inc))) return std::unexpected(err);
  }
  set->trees.shrink_to_fit();  // many sets are kept for the process
  return Template(std::move(set));
}

Template TemplateGenerator::NewTemplateWithIncludes(std::string_view name,
                                                    std::span<const std::string> includes,
                                                    std::span<const TemplateOption> options) const {
  auto t = ParseTemplateWithIncludes(name, includes, options);
  if (!t) {
    rer_over::pkg::logs::WithFields(
        {"component", "prompt", "operation", "template.parse", "template", std::string(name)})
        ->Fatalf("parse template: %v", t.error());
  }
  return std::move(*t);
}

const TemplateGenerator& Generator() {
  static const TemplateGenerator gen{DefaultTemplates(), "templates"};
  return gen;
}

const Template& ShippedTemplate(std::string_view name) {
  static std::mutex mu;
  // Entries are never removed, so a reference stays valid once handed out.
  static std::map<std::string, Template, std::less<>> parsed;
  std::lock_guard g(mu);
  auto it = parsed.find(name);
  if (it == parsed.end()) it = parsed.emplace(std::string(name), Generator().NewTemplate(name)).first;
  return it->second;
}

std::string NormalizeBlankLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Carriage returns go first, so that a CR LF line counts as an LF line below.
  std::string noCR;
  if (text.find('\r') != std::string_view::npos) {
    noCR.reserve(text.size());
    for (char c : text) {
      if (c != '\r') noCR += c;
    }
    text = noCR;
  }
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n') {
      size_t next = text.find('\n', i);
      if (next == std::string_view::npos) next = text.size();
      out.append(text, i, next - i);
      i = next;
      continue;
    }
    // A run of line breaks with only spaces and tabs between them, and after the last.
    size_t j = i;
    int breaks = 0;
    while (j < text.size() && text[j] == '\n') {
      breaks++;
      j++;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) j++;
    }
    if (breaks >= 3) {
      out += "\n\n";
    } else {
      out.append(text, i, j - i);
    }
    i = j;
  }
  return out;
}

namespace {

struct startupTemplate {
  std::string_view name;
  std::vector<std::string> includes;
};

const std::array<startupTemplate, 7>& startupTemplates() {
  static const std::array<startupTemplate, 7> list = {{
      {"local/session_memory_legacy_xml.tmpl", {}},
      {"local/session_memory_phase1_host.tmpl", {}},
      {"local/wiki_compile.tmpl", {}},
      {"local/session_memory_phase2.tmpl", {"local/wiki_memory.tmpl"}},
      {"local/session_memory_phase3.tmpl", {"local/wiki_memory.tmpl"}},
      {"agents/task_subagent.tmpl", {"agents/task_subagent_roles.tmpl", "local/skills.tmpl"}},
      {"messages/task_subagent.tmpl", {}},
  }};
  return list;
}

}  // namespace

base::Error ParseStartupTemplates(const TemplateGenerator& gen) {
  for (const auto& t : startupTemplates()) {
    if (auto got = gen.ParseTemplateWithIncludes(t.name, t.includes); !got) return got.error();
  }
  return {};
}

void MustParseStartupTemplates() {
  // Kept for the process, as the sub-agents that use them expect them parsed once.
  static std::vector<Template> kept;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& t : startupTemplates())
      kept.push_back(Generator().NewTemplateWithIncludes(t.name, t.includes));
  });
}

}  // namespace adk::extagent::prompt

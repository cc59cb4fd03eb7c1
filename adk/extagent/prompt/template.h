// The prompt templates: the model-facing texts of tools, reminders, compaction and user turns live
// in template files embedded in the program ("templates/tools/bash.tmpl", ...). A renderer parses
// its file through the package generator and renders one named block:
//
//   prompt::Template t = prompt::Generator().NewTemplate("tools/bash.tmpl");
//   std::string text = t.RenderWithDefine("description", prompt::Value::Map{{"max_timeout", 600}});
//
// Rendered text is normalised (NormalizeBlankLines, then trimmed); a render that fails (a block the
// file lacks, a missing file, a failed function or comparison) gives "" and reports nothing.
//
// The language is a text/template subset: {{define "name"}}…{{end}}, {{template "name" .}},
// {{.key}}, {{.a.b}}, {{$x := …}}, {{if}}/{{else if}}/{{else}}/{{end}}, {{range}} (with
// "$i, $e :=" or "$e :="), {{with}}, comments {{/* … */}}, the trim markers "{{- " and " -}}",
// calls with arguments and parentheses, pipes, and the functions and, or, not, len, index, print,
// eq, ne, lt, le, gt, ge plus the template's own table. Values are printed as they are (no
// escaping). A missing key is nil: false in conditions, "" when printed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/prompt/value.h"
#include "base/embed.h"
#include "base/error.h"

namespace adk::extagent::prompt {

namespace internal {
struct Set;
}

// FileText is a file's text as a tree gives it: bytes that live for the process (a file embedded
// in the program, Static set), which a template points into, or a text of its own.
struct FileText {
  std::string Text;
  std::string_view StaticBytes;
  bool Static = false;
  std::string_view View() const { return Static ? StaticBytes : std::string_view(Text); }
};

// FS is a read-only file tree the templates are read from.
class FS {
 public:
  virtual ~FS() = default;
  // ReadFile gives a whole file; a file the tree lacks is an error that is base::ErrNotExist.
  virtual base::Result<std::string> ReadFile(std::string_view name) const = 0;
  // ReadText is ReadFile without the copy, for a tree whose bytes live for the process.
  virtual base::Result<FileText> ReadText(std::string_view name) const;
};
using FSPtr = std::shared_ptr<const FS>;

// DefaultTemplates is this package's template set (the folder "templates").
FSPtr DefaultTemplates();
// LayerTemplates reads each file from primary and, only when primary lacks it (not-exist), from
// fallback; another error of primary is the answer. A component lays its own set over this one.
FSPtr LayerTemplates(FSPtr primary, FSPtr fallback);
// EmbeddedFS reads from a tree the build embedded.
FSPtr EmbeddedFS(const base::embed::Tree& tree);

// Func is a template function: it takes the call's arguments and gives a value or an error (which
// fails the render).
using Func = std::function<base::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

// TemplateOption acts on the function table of the template being built.
using TemplateOption = std::function<void(FuncMap& funcs)>;
// WithFuncs adds functions to the template being built, replacing those of the same name.
TemplateOption WithFuncs(FuncMap funcs);
// SystemPromptTemplateFuncs is the default table: hasSectionOverride, isWindows, coreMemoryLimit.
FuncMap SystemPromptTemplateFuncs();

// Template is one parsed template file with its includes; it is never changed once built, so it
// may be rendered any number of times from any thread.
class Template {
 public:
  Template() = default;
  explicit Template(std::shared_ptr<const internal::Set> set) : set_(std::move(set)) {}

  // RenderWithDefine renders the named block, or the whole template for an empty name.
  std::string RenderWithDefine(std::string_view block, const Value& data) const;
  std::string Render(const Value& data) const { return RenderWithDefine("", data); }

 private:
  std::shared_ptr<const internal::Set> set_;
};

// TemplateGenerator builds templates from the files below Root in Files.
struct TemplateGenerator {
  FSPtr Files;
  std::string Root;

  // ParseTemplateWithIncludes parses the file name and then each include, in order, into one
  // template; a file that cannot be read counts as empty. It gives the first parse error.
  base::Result<Template> ParseTemplateWithIncludes(std::string_view name,
                                                   std::span<const std::string> includes,
                                                   std::span<const TemplateOption> options = {}) const;
  // NewTemplateWithIncludes is ParseTemplateWithIncludes for the shipped set, whose files must
  // parse: a parse error ends the program.
  Template NewTemplateWithIncludes(std::string_view name, std::span<const std::string> includes,
                                   std::span<const TemplateOption> options = {}) const;
  Template NewTemplate(std::string_view name) const { return NewTemplateWithIncludes(name, {}); }
};

// Generator is the package's generator: the embedded set, root "templates".
const TemplateGenerator& Generator();

// ShippedTemplate is Generator()'s template of the file, parsed once for the process: the embedded
// set never changes, and the texts of a turn (tool descriptions, refusals) render it every run.
const Template& ShippedTemplate(std::string_view name);

// NormalizeBlankLines deletes carriage returns and folds every run of two or more blank lines
// (lines of spaces and tabs only) into one empty line, dropping the spaces and tabs that start the
// line after the run; a single blank line stays as it is.
std::string NormalizeBlankLines(std::string_view text);

// HasSectionOverride: the value is a text (an empty one too); nil and other kinds are not.
bool HasSectionOverride(const Value& v);

// ParseStartupTemplates parses the templates the program keeps from its start (memory, wiki
// compilation and sub-agent prompts) through gen and gives the first parse error.
base::Error ParseStartupTemplates(const TemplateGenerator& gen);
// MustParseStartupTemplates parses them through the package generator and keeps them; a template
// that fails to parse ends the program. Called once at start-up.
void MustParseStartupTemplates();

}  // namespace adk::extagent::prompt

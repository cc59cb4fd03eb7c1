#include "adk/extagent/prompt/structured_input.h"

#include "adk/extagent/prompt/template.h"
#include "base/fmt.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace adk::extagent::prompt {

namespace {

using inputMap = Value::Map;
using inputList = Value::List;

Value stringList(const std::vector<std::string>& v) { return inputList(v.begin(), v.end()); }

Value user(const common::SimpleUser& u) { return inputMap{{"ID", u.ID}, {"Name", u.Name}}; }

Value cloudDocs(const std::vector<common::CloudDocMeta>& docs) {
  inputList out;
  for (const auto& d : docs) {
    out.push_back(inputMap{{"FileID", d.FileID},
                           {"Name", d.Name},
                           {"DriveID", d.DriveID},
                           {"LinkURL", d.LinkURL},
                           {"Size", d.Size},
                           {"Ctime", d.Ctime},
                           {"Mtime", d.Mtime},
                           {"CreatedBy", user(d.CreatedBy)},
                           {"ModifiedBy", user(d.ModifiedBy)},
                           {"Error", d.Error}});
  }
  return out;
}

Value askQuestion(const std::optional<common::AskQuestionAnswer>& a) {
  if (!a) return {};
  inputList questions;
  for (const auto& q : a->Questions) {
    questions.push_back(inputMap{{"Question", q.Question},
                                 {"Selected", inputList(q.Selected.begin(), q.Selected.end())},
                                 {"MultiSelect", q.MultiSelect}});
  }
  return inputMap{{"Skipped", a->Skipped}, {"Header", a->Header}, {"Questions", std::move(questions)}};
}

Value connectors(const std::vector<common::ConnectorInfo>& list) {
  inputList out;
  for (const auto& c : list) {
    out.push_back(inputMap{
        {"ID", c.ID}, {"Name", c.Name}, {"Type", c.Type}, {"Kind", c.Kind}, {"Description", c.Description}});
  }
  return out;
}

Value connectorChanges(const std::optional<common::ConnectorChanges>& c) {
  if (!c) return {};
  return inputMap{{"Open", connectors(c->Open)}, {"Close", connectors(c->Close)}};
}

Value docContext(const std::optional<common::DocContext>& d) {
  if (!d) return {};
  inputList selections;
  for (const auto& s : d->Selections) {
    selections.push_back(inputMap{{"Selector", s.Selector}, {"TagName", s.TagName}, {"Text", s.Text}});
  }
  return inputMap{{"URL", d->URL},
                  {"Path", d->Path},
                  {"Name", d->Name},
                  {"MIMEType", d->MIMEType},
                  {"Selections", std::move(selections)}};
}

Value webpageSelections(const std::vector<common::WebpageEditSelection>& list) {
  inputList out;
  for (const auto& s : list) {
    out.push_back(inputMap{{"FilePath", s.FilePath},
                           {"Selector", s.Selector},
                           {"TagName", s.TagName},
                           {"SelectedText", s.SelectedText}});
  }
  return out;
}

Value echoRefs(const std::vector<common::ZuvaDuruRef>& refs) {
  inputList out;
  for (const auto& r : refs) out.push_back(inputMap{{"Type", r.Type}, {"ID", r.ID}});
  return out;
}

Value optionalInt(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }

Value veloDocsContext(const std::optional<common::VeloDocsContext>& c) {
  if (!c) return {};
  inputList refs;
  for (const auto& r : c->References) {
    refs.push_back(inputMap{{"FileID", r.FileID},
                            {"LinkID", r.LinkID},
                            {"DocType", r.DocType},
                            {"ActiveSheet", r.ActiveSheet},
                            {"SlideIndex", optionalInt(r.SlideIndex)},
                            {"SlideID", optionalInt(r.SlideID)}});
  }
  return inputMap{{"References", std::move(refs)}};
}

// selectionJSON writes the selection with each item's index set to its 1-based position; the
// payload keeps the indexes it came with.
std::string selectionJSON(const common::VeloDocsSelection& sel) {
  common::VeloDocsSelection copy = sel;
  for (size_t i = 0; i < copy.Selection.size(); i++) copy.Selection[i].Index = int64_t(i + 1);
  return base::record::Marshal(copy).value_or(std::string());  // a selection holds nothing unwritable
}

// cdataText keeps a text inside one CDATA section: a "]]>" in it would end the section early, so
// the section is closed after "]]" and opened again before ">".
std::string cdataText(std::string_view s) { return base::ReplaceAll(s, "]]>", "]]]]><![CDATA[>"); }

Value canvasEdit(const std::optional<common::CanvasImageEdit>& e) {
  if (!e) return {};
  inputList strokes;
  for (const auto& s : e->MaskStrokes) {
    inputList points;
    for (const auto& p : s.Points) points.push_back(inputList(p.begin(), p.end()));
    strokes.push_back(inputMap{{"Points", std::move(points)}, {"Width", s.Width}});
  }
  return inputMap{
      {"Operation", e->Operation},         {"Ref", e->Image.Ref},
      {"Width", e->Image.Width},           {"Height", e->Image.Height},
      {"AspectRatio", e->AspectRatio},     {"Complete", e->Complete()},
      {"MaskStrokes", std::move(strokes)}, {"InstructionBlocks", cdataText(e->InstructionBlocks)}};
}

Value pptxTemplate(const std::optional<common::PptxTemplate>& t) {
  if (!t) return {};
  return inputMap{{"Source", t->Source},          {"ThemeID", t->ThemeID}, {"ThemeName", t->ThemeName},
                  {"ThumbURL", t->ThumbURL},      {"Dir", t->Dir()},       {"RawDir", t->RawDir()},
                  {"SourcePath", t->SourcePath()}};
}

FuncMap structuredInputFuncs() {
  return {
      {"xmlText",
       [](std::span<const Value> args) -> base::Result<Value> {
         if (args.size() != 1)
           return std::unexpected(base::Errorf("xmlText: want 1 argument, got %d", args.size()));
         if (const std::string* s = args[0].String()) return Value(xmlText(*s));
         if (const int64_t* n = args[0].Int()) return Value(base::FormatInt(*n));
         if (args[0].IsNil()) return Value("");
         return std::unexpected(base::Errorf("xmlText: cannot escape a %s", args[0].KindName()));
       }},
      {"index1",
       [](std::span<const Value> args) -> base::Result<Value> {
         if (args.size() != 1 || !args[0].Int())
           return std::unexpected(base::New("index1: want one integer"));
         return Value(*args[0].Int() + 1);
       }},
  };
}

// rendersAnything: whether the turn carries anything besides its text.
bool rendersAnything(const common::UserInput& in, const std::vector<common::CloudDocMeta>& docs,
                     const StructuredInputOptions& opts) {
  return !in.Refs.empty() || !docs.empty() || !opts.ZuvaDuruRefs.empty() || !in.ClientIngress.empty() ||
         in.AskQuestion || in.ConnectorChanges || !in.WebpageEditSelections.empty() || opts.IsIM ||
         in.VeloDocsContext || in.VeloDocsSelection || in.DocContext || in.CanvasImageEdit || in.PptxTemplate;
}

}  // namespace

std::string xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  while (!s.empty()) {
    auto [r, size] = base::utf8::DecodeRune(s);
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default: {
        bool inRange =
            (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
        bool invalid = r == base::utf8::RuneError && size == 1;
        if (!inRange || invalid) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(s.substr(0, size));
        }
      }
    }
    s.remove_prefix(size);
  }
  return out;
}

std::string RenderStructuredInput(const common::UserInput& in, const std::vector<common::CloudDocMeta>& docs,
                                  const StructuredInputOptions& opts) {
  if (!rendersAnything(in, docs, opts)) return in.Text;
  inputMap data{
      {"Text", in.Text},
      {"Refs", stringList(in.Refs)},
      {"CloudDocs", cloudDocs(docs)},
      {"ClientIngress", in.ClientIngress},
      {"IncludeAnsweredQuestionsWithText", opts.IncludeAnsweredQuestionsWithText},
      {"AskQuestion", askQuestion(in.AskQuestion)},
      {"ConnectorChanges", connectorChanges(in.ConnectorChanges)},
      {"DocContext", docContext(in.DocContext)},
      {"WebpageEditSelections", webpageSelections(in.WebpageEditSelections)},
      {"IncludeReminder", opts.IncludeReminder},
      {"IsIM", opts.IsIM},
      {"DeliverFilesAsCloudDoc", opts.DeliverFilesAsCloudDoc},
      {"ZuvaDuruRefs", echoRefs(opts.ZuvaDuruRefs)},
      {"VeloDocsContext", veloDocsContext(in.VeloDocsContext)},
      {"VeloDocsSelection",
       in.VeloDocsSelection ? Value(inputMap{{"Selection", int64_t(in.VeloDocsSelection->Selection.size())}})
                            : Value()},
      {"VeloDocsSelectionJSON", in.VeloDocsSelection ? selectionJSON(*in.VeloDocsSelection) : std::string()},
      {"CanvasImageEdit", canvasEdit(in.CanvasImageEdit)},
      {"PptxTemplate", pptxTemplate(in.PptxTemplate)},
      {"ExtractedPptxTemplate", opts.ExtractedPptxTemplate},
  };
  // Parsed once: a history renders every stored turn at every compilation.
  static const Template t = [] {
    const std::vector<TemplateOption> options = {WithFuncs(structuredInputFuncs())};
    return Generator().NewTemplateWithIncludes("agents/user_input.tmpl", {}, options);
  }();
  return t.Render(std::move(data));
}

std::string FormatUserInputFrom(const common::UserInput& in, const std::vector<common::CloudDocMeta>& docs,
                                bool includeReminder, bool isIM,
                                const std::optional<std::vector<common::ZuvaDuruRef>>& echo) {
  return RenderStructuredInput(in, docs,
                               {.IncludeAnsweredQuestionsWithText = true,
                                .IncludeReminder = includeReminder,
                                .IsIM = isIM,
                                .ZuvaDuruRefs = echo ? *echo : in.ZuvaDuruRefs});
}

std::string FormatUserInput(std::string_view text, const std::vector<std::string>& refs,
                            const std::vector<common::CloudDocMeta>& docs,
                            const std::optional<common::AskQuestionAnswer>& answer,
                            std::string_view clientIngress,
                            const std::optional<common::ConnectorChanges>& changes, bool includeReminder,
                            bool isIM, const std::optional<std::vector<common::ZuvaDuruRef>>& echo) {
  common::UserInput in;
  in.Text = std::string(text);
  in.Refs.assign(refs.begin(), refs.end());
  in.AskQuestion = answer;
  in.ClientIngress = std::string(clientIngress);
  in.ConnectorChanges = changes;
  return RenderStructuredInput(in, docs,
                               {.IncludeAnsweredQuestionsWithText = true,
                                .IncludeReminder = includeReminder,
                                .IsIM = isIM,
                                .ZuvaDuruRefs = echo ? *echo : std::vector<common::ZuvaDuruRef>{}});
}

}  // namespace adk::extagent::prompt

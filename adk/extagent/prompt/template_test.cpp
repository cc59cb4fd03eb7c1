#include "adk/extagent/prompt/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "adk/extagent/prompt/question_texts.h"
#include "base/fmt.h"
#include "testsupport/ok.h"

namespace adk::extagent::prompt {
namespace internal {
const base::embed::Tree& EmbeddedTemplates();
}
namespace {

using ::testing::HasSubstr;
using M = Value::Map;

// templateMapFS is a file tree in memory; names listed in failing give that error instead.
class templateMapFS final : public FS {
 public:
  explicit templateMapFS(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::map<std::string, base::Error> failing;
  mutable std::atomic<int> reads{0};

  base::Result<std::string> ReadFile(std::string_view name) const override {
    reads++;
    if (auto it = failing.find(std::string(name)); it != failing.end()) return std::unexpected(it->second);
    auto it = files_.find(std::string(name));
    if (it == files_.end()) {
      return std::unexpected(
          base::Error(std::make_shared<base::PathError>("open", std::string(name), base::ErrNotExist)));
    }
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

// renderText parses text as the file "t.tmpl" and renders block (or the whole template) with data.
std::string renderText(const std::string& text, const Value& data, std::string_view block = "") {
  TemplateGenerator gen{std::make_shared<templateMapFS>(std::map<std::string, std::string>{{"t.tmpl", text}}),
                        ""};
  auto t = gen.ParseTemplateWithIncludes("t.tmpl", {});
  EXPECT_OK(t) << text;
  if (!t) return "<parse error>";
  return t->RenderWithDefine(block, data);
}

TEST(NormalizeBlankLines, FoldsRunsOfBlankLinesIntoOne) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a\n\n\n    b", "a\n\nb"},
      {"a\n\n  b", "a\n\n  b"},  // one blank line stays as it is, spaces included
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\r\n\r\n\r\n  b", "a\n\nb"},
      {"a\n \t\n\t \n\t b", "a\n\nb"},
      {"a\n\n\n\n\n\nb\n\n\n\nc", "a\n\nb\n\nc"},
      {"a\n  b\n", "a\n  b\n"},
      {"\n\n\n", "\n\n"},
      {"", ""},
      {"中文\n\n\n  内容", "中文\n\n内容"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeBlankLines(c.in), c.want) << base::Sprintf("%q", c.in);
}

TEST(Template, RenderedBlocksAreNormalisedAndTrimmed) {
  EXPECT_EQ(renderText("{{define \"b\"}}\n\n  x\n\n\n\n   y  \n\n{{end}}", {}, "b"), "x\n\ny");
  EXPECT_EQ(renderText("\r\n top\r\n\r\n\r\nbody \n", {}), "top\n\nbody");
  // A shipped block with one key: the message and the error, no line break after.
  EXPECT_EQ(CreatePlanParseArgsFailedResp("unexpected end of JSON input"),
            "参数解析失败：unexpected end of JSON input");
}

TEST(Template, UndefinedBlocksAndMissingFilesRenderEmpty) {
  EXPECT_EQ(Generator()
                .NewTemplate("tools/create_plan.tmpl")
                .RenderWithDefine("parse_args_faild", M{{"Error", "x"}}),
            "");
  Template missing = Generator().NewTemplate("tools/no_such_file.tmpl");
  EXPECT_EQ(missing.RenderWithDefine("description", {}), "");
  EXPECT_EQ(missing.Render({}), "");
  EXPECT_EQ(Template().Render({}), "");
}

TEST(Template, Language) {
  Value data = M{
      {"s", "text"},
      {"empty", ""},
      {"n", 7},
      {"zero", 0},
      {"t", true},
      {"f", false},
      {"list", Value::List{"a", "b", "c"}},
      {"none", Value::List{}},
      {"rec", M{{"Name", "n1"}, {"Inner", M{{"ID", 42}}}}},
      {"recs", Value::List{M{{"Name", "x"}}, M{{"Name", "y"}}}},
      {"nil", Value()},
  };
  struct {
    std::string text, want;
  } cases[] = {
      {"{{.s}} {{.n}} {{.t}} {{.f}} {{.zero}}", "text 7 true false 0"},
      {"[{{.absent}}]", "[]"},
      {"{{.rec.Name}}/{{.rec.Inner.ID}}/{{.absent.deeper}}", "n1/42/"},
      {"{{if .s}}yes{{end}}{{if .empty}}no{{end}}{{if .none}}no{{end}}{{if .absent}}no{{end}}{{if "
       ".nil}}no{{end}}",
       "yes"},
      {"{{if .f}}1{{else if .zero}}2{{else if .n}}3{{else}}4{{end}}", "3"},
      {"{{if .f}}1{{else}}{{if .t}}2{{end}}{{end}}", "2"},
      {"{{range $i, $e := .list}}{{if $i}},{{end}}{{$i}}={{$e}}{{end}}", "0=a,1=b,2=c"},
      {"{{range .recs}}<{{.Name}}>{{end}}", "<x><y>"},
      {"{{range $e := .list}}{{$e}}{{end}}", "abc"},
      {"{{range .none}}x{{else}}empty{{end}}", "empty"},
      {"{{range .absent}}x{{end}}done", "done"},
      {"{{with .rec}}{{.Name}}{{end}}{{with .empty}}x{{else}}none{{end}}", "n1none"},
      {"{{$x := .n}}{{$x}}{{$x = 3}}{{$x}}", "73"},
      {"{{range .recs}}{{$.s}}{{end}}", "texttext"},
      {"{{eq .n 7}} {{eq .s \"a\" \"text\"}} {{ne .s \"text\"}} {{lt 1 2}} {{le 2 2}} {{gt .n 9}} {{ge .n "
       "7}}",
       "true true false true true false true"},
      {"{{eq .absent \"x\"}} {{ne .absent nil}} {{eq .nil nil}}", "false false true"},
      {"{{or .zero .empty 5}} {{or .absent 5}} {{and .n .s}} {{and .n .zero .s}} {{not .f}}",
       "5 5 text 0 true"},
      {"{{len .list}} {{len .none}} {{len .s}}", "3 0 4"},
      {"{{index .list 1}} {{index .rec \"Name\"}}", "b n1"},
      {"{{if and .t (or .f (eq (len .list) 3))}}ok{{end}}", "ok"},
      {"{{.n | print}} {{print \"a\" 1 2 \"b\"}}", "7 a1 2b"},
      {"a  {{- .s -}}  b", "atextb"},
      {"a {{- /* note */ -}} b{{/* another */}}", "ab"},
      {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .s}}{{template \"x\"}}", "[text][]"},
      {"{{\"q\\\"\\n\"}}{{`raw\\n`}}", "q\"\nraw\\n"},
      {"{{-5}} {{print -5}}", "-5 -5"},
  };
  for (const auto& c : cases) EXPECT_EQ(renderText(c.text, data), c.want) << c.text;
}

TEST(Template, FailedExecutionRendersEmpty) {
  Value data = M{{"s", "text"}, {"n", 1}, {"list", Value::List{"a"}}};
  for (std::string text : {
           "before {{lt .n .s}}",           // no order between an int and a text
           "before {{.s.Field}}",           // a text has no fields
           "before {{len .n}}",             // no length
           "before {{index .list 5}}",      // out of range
           "before {{range .n}}x{{end}}",   // nothing to iterate
           "before {{template \"nope\"}}",  // no such block
           "{{define \"r\"}}{{template \"r\"}}{{end}}before {{template \"r\"}}",  // endless recursion
       }) {
    EXPECT_EQ(renderText(text, data), "") << text;
  }
}

TEST(Template, ParseErrorsNameTheFileAndLine) {
  struct {
    std::string text, want;
  } cases[] = {
      {"a\n{{end}}", "template: t.tmpl:2: unexpected {{end}}"},
      {"{{if .a}}x", "unexpected EOF"},
      {"{{define \"b\"}}x", "unexpected EOF"},
      {"{{nofunc 1}}", "function \"nofunc\" not defined"},
      {"{{$x}}", "undefined variable \"$x\""},
      {"{{range .a}}{{$e := 1}}{{end}}{{$e}}", "undefined variable \"$e\""},
      {"{{.a", "unclosed action"},
      {"{{/* open", "unclosed comment"},
      {"{{if .a}}{{else}}{{else}}{{end}}", "expected end"},
      {"{{template .a}}", "quoted block name"},
      {"{{(.a}}", "unclosed left paren"},
      {"{{1.5}}", "bad number syntax"},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{break}}", "not supported"},
  };
  for (const auto& c : cases) {
    TemplateGenerator gen{
        std::make_shared<templateMapFS>(std::map<std::string, std::string>{{"t.tmpl", c.text}}), ""};
    auto t = gen.ParseTemplateWithIncludes("t.tmpl", {});
    ASSERT_FALSE(t) << c.text;
    EXPECT_THAT(t.error().Text(), HasSubstr(c.want)) << c.text;
    EXPECT_THAT(t.error().Text(), HasSubstr("t.tmpl")) << c.text;
  }
}

TEST(Template, IncludesAddBlocksAndLaterDefinitionsReplaceEarlierOnes) {
  auto fs = std::make_shared<templateMapFS>(std::map<std::string, std::string>{
      {"root/main.tmpl", "body {{template \"a\" .}} {{template \"b\" .}}"},
      {"root/inc1.tmpl", "{{define \"a\"}}a1{{end}}{{define \"b\"}}b1{{end}}\n\n"},
      // Only blocks and white space: the main body stays; an empty "b" replaces nothing.
      {"root/inc2.tmpl", "  \n{{define \"a\"}}a2{{end}}\n{{define \"b\"}}  {{/* nothing */}}{{end}}\n"},
  });
  TemplateGenerator gen{fs, "root"};
  std::vector<std::string> includes = {"inc1.tmpl", "inc2.tmpl", "missing.tmpl"};
  auto t = gen.ParseTemplateWithIncludes("main.tmpl", includes);
  ASSERT_OK(t);
  EXPECT_EQ(t->Render({}), "body a2 b1");
  EXPECT_EQ(t->RenderWithDefine("a", {}), "a2");
  // The root and the name are joined and cleaned.
  TemplateGenerator dotted{fs, "./root/"};
  EXPECT_EQ(dotted.NewTemplate("sub/../inc1.tmpl").RenderWithDefine("b", {}), "b1");
}

// Files embedded in the program are parsed once for every set that includes them: each set still
// keeps its own order of definitions, its own body and its own function table.
TEST(Template, SetsSharingAnEmbeddedFileKeepTheirOwnDefinitions) {
  static constexpr base::embed::File files[] = {
      {"t/a.tmpl", "A-body {{template \"x\" .}}{{define \"x\"}}xa{{end}}{{define \"y\"}}ya{{end}}"},
      {"t/b.tmpl", "{{define \"x\"}}xb{{end}}"},
      {"t/blank.tmpl", "\n{{define \"x\"}} {{/* nothing */}} {{end}}\n"},
      {"t/c.tmpl", "C-body {{template \"y\" .}}{{define \"y\"}}{{\"y\\\"c\\\"\"}}{{end}}"},
      {"t/f.tmpl", "{{define \"x\"}}{{shout \"f\"}}{{end}}"},
  };
  static constexpr base::embed::Tree tree{files};
  TemplateGenerator gen{EmbeddedFS(tree), "t"};
  struct {
    std::string main;
    std::vector<std::string> includes;
    std::string body, x, y;
  } cases[] = {
      {"a.tmpl", {}, "A-body xa", "xa", "ya"},
      {"a.tmpl", {"b.tmpl"}, "A-body xb", "xb", "ya"},
      {"b.tmpl", {"a.tmpl"}, "A-body xa", "xa", "ya"},  // a's body replaces b's blank one
      {"a.tmpl", {"blank.tmpl"}, "A-body xa", "xa", "ya"},
      {"blank.tmpl", {"b.tmpl"}, "", "xb", ""},
      {"c.tmpl", {"a.tmpl", "b.tmpl"}, "A-body xb", "xb", "ya"},
      {"a.tmpl", {"c.tmpl"}, "C-body y\"c\"", "xa", "y\"c\""},
  };
  // All parsed before any is rendered, so that the later ones take the earlier ones' parses.
  std::vector<Template> parsed;
  for (const auto& c : cases) parsed.push_back(gen.ParseTemplateWithIncludes(c.main, c.includes).value());
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.main + " + " + ::testing::PrintToString(c.includes));
    EXPECT_EQ(parsed[i].Render({}), c.body);
    EXPECT_EQ(parsed[i].RenderWithDefine("x", {}), c.x);
    EXPECT_EQ(parsed[i].RenderWithDefine("y", {}), c.y);
  }

  // A set keeps what its trees point into when the set that parsed the file first is gone.
  parsed.clear();
  auto first = gen.ParseTemplateWithIncludes("c.tmpl", {}).value();
  auto second = gen.ParseTemplateWithIncludes("a.tmpl", std::vector<std::string>{"c.tmpl"}).value();
  first = Template();
  EXPECT_EQ(second.RenderWithDefine("y", {}), "y\"c\"");

  // A file parsed for a set with a function is refused for a set without it, and the other way.
  auto shout = [](std::span<const Value> args) -> base::Result<Value> { return Value(*args[0].String() + "!"); };
  std::vector<TemplateOption> withShout = {WithFuncs({{"shout", shout}})};
  auto withF = gen.ParseTemplateWithIncludes("f.tmpl", {}, withShout);
  ASSERT_OK(withF);
  auto withoutF = gen.ParseTemplateWithIncludes("a.tmpl", std::vector<std::string>{"f.tmpl"});
  ASSERT_FALSE(withoutF);
  EXPECT_EQ(withoutF.error().Text(), "template: f.tmpl:1: function \"shout\" not defined");
  EXPECT_EQ(withF->RenderWithDefine("x", {}), "f!");
  EXPECT_EQ(gen.ParseTemplateWithIncludes("f.tmpl", {}, withShout).value().RenderWithDefine("x", {}), "f!");
}

TEST(TemplateFuncs, HasSectionOverride) {
  EXPECT_TRUE(HasSectionOverride(Value("")));
  EXPECT_TRUE(HasSectionOverride(Value("custom")));
  EXPECT_FALSE(HasSectionOverride(Value()));
  EXPECT_FALSE(HasSectionOverride(Value(1)));
  EXPECT_FALSE(HasSectionOverride(Value(true)));
  const std::string text = "{{if hasSectionOverride .v}}override{{else}}built-in{{end}}";
  EXPECT_EQ(renderText(text, M{{"v", ""}}), "override");
  EXPECT_EQ(renderText(text, M{{"v", Value()}}), "built-in");
  EXPECT_EQ(renderText(text, M{}), "built-in");
}

TEST(TemplateFuncs, CoreMemoryLimit) {
  struct {
    Value v;
    std::string want;
  } cases[] = {{0, "6000"}, {-5, "6000"}, {"1200", "6000"}, {Value(), "6000"}, {1200, "1200"}};
  for (const auto& c : cases) EXPECT_EQ(renderText("{{coreMemoryLimit .v}}", M{{"v", c.v}}), c.want);
  EXPECT_EQ(renderText("{{coreMemoryLimit .absent}}", M{}), "6000");
}

TEST(TemplateFuncs, IsWindows) {
  struct {
    std::string os;
    bool want;
  } cases[] = {{"Windows 11 Pro", true}, {"WINDOWS", true}, {"windows_nt", true}, {" Windows", false},
               {"darwin", false},        {"", false},       {"linux", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(renderText("{{isWindows .os}}", M{{"os", c.os}}), c.want ? "true" : "false") << c.os;
  }
}

TEST(TemplateFuncs, AnOptionReplacesADefaultForItsTemplateOnly) {
  auto fs =
      std::make_shared<templateMapFS>(std::map<std::string, std::string>{{"t.tmpl", "{{isWindows .os}}"}});
  TemplateGenerator gen{fs, ""};
  std::vector<TemplateOption> opts = {WithFuncs(
      {{"isWindows", [](std::span<const Value>) -> base::Result<Value> { return Value("replaced"); }}})};
  EXPECT_EQ(gen.NewTemplateWithIncludes("t.tmpl", {}, opts).Render(M{{"os", "windows"}}), "replaced");
  EXPECT_EQ(gen.NewTemplate("t.tmpl").Render(M{{"os", "windows"}}), "true");
  // A function only an option adds is unknown without it.
  auto fs2 = std::make_shared<templateMapFS>(std::map<std::string, std::string>{{"u.tmpl", "{{shout .v}}"}});
  TemplateGenerator gen2{fs2, ""};
  std::vector<TemplateOption> shout = {
      WithFuncs({{"shout", [](std::span<const Value> a) -> base::Result<Value> {
                    return Value(*a[0].String() + "!");
                  }}})};
  EXPECT_EQ(gen2.NewTemplateWithIncludes("u.tmpl", {}, shout).Render(M{{"v", "hi"}}), "hi!");
  EXPECT_FALSE(gen2.ParseTemplateWithIncludes("u.tmpl", {}));
}

// A block rendered again without data gives the text it gave, whether kept or rendered anew; a
// template whose functions an option replaced may answer otherwise each time, so it is rendered
// every time.
TEST(Template, ABlockRenderedAgainGivesItsTextAndChangingFunctionsAreAskedEachTime) {
  auto fs = std::make_shared<templateMapFS>(std::map<std::string, std::string>{
      {"t.tmpl", R"({{define "a"}}A {{coreMemoryLimit 0}}{{end}}{{define "b"}}B{{.v}}{{end}}{{tick}})"}});
  TemplateGenerator gen{fs, ""};
  auto plain = gen.ParseTemplateWithIncludes("t.tmpl", {}, {});
  EXPECT_FALSE(plain) << "tick is no default function";
  const Template t = gen.NewTemplateWithIncludes(
      "t.tmpl", {}, std::vector<TemplateOption>{WithFuncs({{"tick", [n = std::make_shared<int>(0)](std::span<const Value>) {
                                                             return base::Result<Value>(Value(int64_t(++*n)));
                                                           }}})});
  EXPECT_EQ(t.Render({}), "1");
  EXPECT_EQ(t.Render({}), "2");
  EXPECT_EQ(t.Render(M{{"v", "x"}}), "3");

  auto fs2 = std::make_shared<templateMapFS>(std::map<std::string, std::string>{
      {"u.tmpl", R"({{define "a"}}A {{coreMemoryLimit 0}}{{end}}{{define "b"}}B{{.v}}{{end}})"}});
  const Template u = TemplateGenerator{fs2, ""}.NewTemplate("u.tmpl");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(u.RenderWithDefine("a", {}), "A 6000");
    EXPECT_EQ(u.RenderWithDefine("b", {}), "B");
    EXPECT_EQ(u.RenderWithDefine("b", M{{"v", "1"}}), "B1") << "data is rendered, never a kept text";
    EXPECT_EQ(u.RenderWithDefine("b", M{{"v", "2"}}), "B2");
    EXPECT_EQ(u.RenderWithDefine("missing", {}), "");
  }
}

TEST(LayerTemplates, PrimaryFirstFallbackOnlyWhenPrimaryLacksTheFile) {
  auto primary = std::make_shared<templateMapFS>(
      std::map<std::string, std::string>{{"both.tmpl", "primary"}, {"only_primary.tmpl", "p"}});
  auto fallback = std::make_shared<templateMapFS>(std::map<std::string, std::string>{
      {"both.tmpl", "fallback"}, {"only_fallback.tmpl", "f"}, {"broken.tmpl", "f"}});
  primary->failing["broken.tmpl"] = base::Errorf("read broken.tmpl: %w", base::ErrPermission);
  FSPtr layers = LayerTemplates(primary, fallback);

  EXPECT_EQ(layers->ReadFile("both.tmpl").value_or("?"), "primary");
  EXPECT_EQ(layers->ReadFile("only_primary.tmpl").value_or("?"), "p");
  EXPECT_EQ(layers->ReadFile("only_fallback.tmpl").value_or("?"), "f");
  auto none = layers->ReadFile("none.tmpl");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), base::ErrNotExist));

  int before = fallback->reads;
  auto broken = layers->ReadFile("broken.tmpl");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(base::Is(broken.error(), base::ErrPermission));
  EXPECT_EQ(fallback->reads, before);  // no fallback after another error
}

TEST(LayerTemplates, ALayeredSetIncludesFilesOfThePackageSet) {
  auto own = std::make_shared<templateMapFS>(std::map<std::string, std::string>{
      {"templates/local/own.tmpl", "{{template \"memory\" .}}"},
  });
  TemplateGenerator gen{LayerTemplates(own, DefaultTemplates()), "templates"};
  std::vector<std::string> includes = {"local/wiki_memory.tmpl"};
  std::string out =
      gen.NewTemplateWithIncludes("local/own.tmpl", includes)
          .Render(M{{"MemoryEnabled", true}, {"MemoryBasePath", "/m"}, {"CoreMemoryCharLimit", 1200}});
  EXPECT_THAT(out, HasSubstr("/m"));
  EXPECT_THAT(out, HasSubstr("1200"));
}

TEST(Templates, EveryShippedFileParses) {
  // The functions the structured input adds for its own template.
  auto stub = [](std::span<const Value>) -> base::Result<Value> { return Value(); };
  std::vector<TemplateOption> opts = {WithFuncs({{"xmlText", stub}, {"index1", stub}})};
  int files = 0;
  for (const auto& f : internal::EmbeddedTemplates().Files()) {
    std::string name(f.Name.substr(std::string_view("templates/").size()));
    auto t = Generator().ParseTemplateWithIncludes(name, {}, opts);
    EXPECT_OK(t) << name;
    files++;
  }
  EXPECT_GE(files, 30);
}

TEST(StartupTemplates, ParseThroughThePackageGenerator) {
  EXPECT_OK(ParseStartupTemplates(Generator()));
  MustParseStartupTemplates();  // and the kept set is built without ending the program
}

TEST(StartupTemplates, ABrokenOneIsReported) {
  auto broken = std::make_shared<templateMapFS>(std::map<std::string, std::string>{
      {"templates/agents/task_subagent_roles.tmpl", "{{define \"role_general\"}}"}});
  TemplateGenerator gen{LayerTemplates(broken, DefaultTemplates()), "templates"};
  base::Error err = ParseStartupTemplates(gen);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("agents/task_subagent_roles.tmpl"));
}

TEST(StartupTemplatesDeathTest, ABrokenShippedTemplateEndsTheProgram) {
  auto broken =
      std::make_shared<templateMapFS>(std::map<std::string, std::string>{{"templates/x.tmpl", "{{if}}"}});
  TemplateGenerator gen{broken, "templates"};
  EXPECT_EXIT((void)gen.NewTemplate("x.tmpl"), ::testing::ExitedWithCode(1), "missing value for if");
}

}  // namespace
}  // namespace adk::extagent::prompt

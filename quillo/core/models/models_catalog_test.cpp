#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "quillo/core/config_manager.h"
#include "quillo/core/models/models.h"
#include "quillo/core/serverapi/serverapi.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::models {
namespace {

using json = nlohmann::json;
using rer_over::pkg::httpclient::testing::LocalServer;

CustomModelConfig def(std::string provider, std::string name, std::string endpoint = "https://llm.test/v1") {
  CustomModelConfig m;
  m.Provider = std::move(provider);
  m.ModelName = std::move(name);
  m.Endpoint = std::move(endpoint);
  m.APIKey = "sk-secret";
  return m;
}

template <class T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

std::string wire(const auto& v) {
  auto s = protocol::Marshal(v);
  EXPECT_OK(s);
  return s.value_or("");
}

TEST(NormalizeCustomModelTest, Rules) {
  struct Case {
    const char* name;
    CustomModelConfig in;
    const char* err;  // "" when accepted
    const char* provider = "";
    const char* model = "";
    const char* endpoint = "";
    const char* format = "";
  };
  auto with = [](CustomModelConfig m, auto f) {
    f(m);
    return m;
  };
  Case cases[] = {
      {"trimmed and lower-cased", def("  MyCo ", " Big-1 ", "  https://h.test/a?b=1 "), "", "myco", "Big-1",
       "https://h.test/a?b=1"},
      {"builtin provider any case", def(" QUILLO ", "x"), "built-in models cannot be modified"},
      {"missing name", def("myco", "  "), "provider and model_name are required"},
      {"ftp endpoint", def("myco", "m", "ftp://h.test"), "endpoint must be an absolute http(s) URL"},
      {"no scheme", def("myco", "m", "h.test/v1"), "endpoint must be an absolute http(s) URL"},
      {"no host", def("myco", "m", "https:///v1"), "endpoint must be an absolute http(s) URL"},
      {"format normalised", with(def("myco", "m"), [](auto& m) { m.APIFormat = " Responses "; }), "", "myco", "m",
       "https://llm.test/v1", "responses"},
      {"unknown format", with(def("myco", "m"), [](auto& m) { m.APIFormat = "soap"; }),
       R"(invalid api_format "soap" (want chat_completions, responses or anthropic))"},
      {"content mode is case-sensitive", with(def("myco", "m"), [](auto& m) { m.ReasoningContentMode = "KEEP_ALL"; }),
       R"(invalid reasoning_content_mode "KEEP_ALL")"},
  };
  for (const auto& c : cases) {
    auto got = normalizeCustomModel(c.in);
    if (*c.err) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->Provider, c.provider) << c.name;
    EXPECT_EQ(got->ModelName, c.model) << c.name;
    EXPECT_EQ(got->Endpoint, c.endpoint) << c.name;
    EXPECT_EQ(got->APIFormat, c.format) << c.name;
    EXPECT_EQ(got->APIKey, "sk-secret") << c.name;
  }
}

TEST(ApplyModelUpdateTest, AKeyStaysOnlyWithItsEndpoint) {
  struct Case {
    const char* name;
    ModelUpdate update;
    const char* key;  // the key stored after the update
  } cases[] = {
      {"other setting", ModelUpdate{.Reasoning = true}, "sk-secret"},
      {"same endpoint written again", ModelUpdate{.Endpoint = " https://llm.test/v1 "}, "sk-secret"},
      {"new host without a key", ModelUpdate{.Endpoint = "https://elsewhere.test/v1"}, ""},
      {"new path without a key", ModelUpdate{.Endpoint = "https://llm.test/v2"}, ""},
      {"new host with its key", ModelUpdate{.Endpoint = "https://elsewhere.test/v1", .APIKey = "sk-new"}, "sk-new"},
  };
  for (const auto& c : cases) {
    CustomModelConfig m = def("myco", "m");
    ASSERT_OK(applyModelUpdate(m, c.update)) << c.name;
    EXPECT_EQ(m.APIKey, c.key) << c.name;
  }
  // Through a catalog over the configuration manager, the descriptor shows the key gone.
  testsupport::TempDir dir("models-update-");
  auto catalog = NewModelCatalog(nullptr, nullptr, core::NewConfigManager(dir.Join("config.json"), nullptr), "");
  ASSERT_OK(catalog->Create(def("myco", "m")));
  auto moved = catalog->Update(ModelRef{.Provider = "myco", .ModelName = "m"},
                               ModelUpdate{.Endpoint = "https://elsewhere.test/v1"});
  ASSERT_OK(moved);
  EXPECT_FALSE(moved->APIKeyConfigured);
}

TEST(ModelCatalogTest, ListCreateUpdateDeleteWithSaver) {
  std::vector<core::Config> saved;
  auto catalog = NewModelCatalog(nullptr, [&](const core::Config& c) {
    saved.push_back(c);
    return base::Error();
  }, nullptr, "");

  auto list = catalog->List();
  ASSERT_OK(list);
  EXPECT_EQ(wire(*list),
            R"([{"provider":"quillo","model_name":"pro","source":"builtin","api_key_configured":false,"support_multimodal":false},)"
            R"({"provider":"quillo","model_name":"max","source":"builtin","api_key_configured":false,"support_multimodal":false}])");

  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(catalog->Create(def("MyCo", name)).has_value());
  auto dup = catalog->Create(def(" myco ", "a"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::Is(dup.error(), errModelAlreadyExists));
  EXPECT_OK(catalog->Create(def("myco", "A"))) << "model names keep their case";
  ASSERT_TRUE(catalog->Delete(ModelRef{.Provider = "myco", .ModelName = "A"}) == base::Error());
  EXPECT_EQ(saved.size(), 5u);

  // An empty key clears it; the descriptor never shows a key.
  auto updated = catalog->Update(ModelRef{.Provider = "MYCO", .ModelName = "b"},
                                 ModelUpdate{.APIKey = "", .APIFormat = "Anthropic"});
  ASSERT_OK(updated);
  EXPECT_EQ(wire(*updated),
            R"({"provider":"myco","model_name":"b","api_format":"anthropic","source":"custom","endpoint":"https://llm.test/v1",)"
            R"("api_key_configured":false,"support_multimodal":false})");
  EXPECT_EQ(core::CustomModelsOf(saved.back())[1].APIKey, "");

  ASSERT_OK(catalog->Delete(ModelRef{.Provider = "myco", .ModelName = "b"}));
  auto custom = catalog->CustomModels();
  ASSERT_OK(custom);
  ASSERT_EQ(custom->size(), 2u);
  EXPECT_EQ((*custom)[0].Ref.ModelName, "a");
  EXPECT_EQ((*custom)[1].Ref.ModelName, "c");
  EXPECT_TRUE((*custom)[0].APIKeyConfigured);
  EXPECT_EQ(wire(*custom).find("sk-secret"), std::string::npos);
}

TEST(ModelCatalogTest, Refusals) {
  auto catalog = NewModelCatalog(nullptr, nullptr, nullptr, "");
  ASSERT_OK(catalog->Create(def("myco", "a")));
  const ModelRef builtin{.Provider = " Quillo ", .ModelName = "pro"};
  const ModelRef missing{.Provider = "myco", .ModelName = "zz"};
  struct Case {
    const char* name;
    base::Error err;
    const char* text;
  } cases[] = {
      {"read builtin", errOf(catalog->Read(builtin)), "built-in models cannot be modified"},
      {"update builtin", errOf(catalog->Update(builtin, {.Reasoning = true})),
       "built-in models cannot be modified"},
      {"delete builtin", catalog->Delete(builtin), "built-in models cannot be modified"},
      {"create builtin", errOf(catalog->Create(def("QUILLO", "x"))), "built-in models cannot be modified"},
      {"read missing", errOf(catalog->Read(missing)), "model not found"},
      {"update missing", errOf(catalog->Update(missing, {.Reasoning = true})), "model not found"},
      {"delete missing", catalog->Delete(missing), "model not found"},
      {"empty update even when missing", errOf(catalog->Update(missing, {})),
       "at least one update field is required"},
      {"update to a bad endpoint",
       errOf(catalog->Update(ModelRef{.Provider = "myco", .ModelName = "a"}, {.Endpoint = "nope"})),
       "endpoint must be an absolute http(s) URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.text) << c.name;
  auto kept = catalog->Read(ModelRef{.Provider = "myco", .ModelName = "a"});
  ASSERT_OK(kept);
  EXPECT_EQ(kept->Endpoint, "https://llm.test/v1") << "a failed update changes nothing";
}

TEST(ModelCatalogTest, SaverFailureKeepsTheOldList) {
  auto catalog = NewModelCatalog(nullptr, [](const core::Config&) { return base::New("disk full"); }, nullptr, "");
  auto got = catalog->Create(def("myco", "a"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "disk full");
  EXPECT_TRUE(catalog->CustomModels()->empty());
}

class ConfigManagerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::fs::MakeTempDir("models-store");
    ASSERT_OK(d);
    dir = *d;
    path = dir + "/config.json";
  }
  void TearDown() override { (void)base::fs::RemoveAll(dir); }
  std::string dir, path;
};

TEST_F(ConfigManagerStoreTest, KeepsOtherKeysAndIsPrivate) {
  ASSERT_FALSE(base::fs::WriteFile(path, R"({"log_level":"debug","llm":{"backend":{"endpoint":"https://b.test"}}})"));
  auto catalog = NewModelCatalog(nullptr, nullptr, core::NewConfigManager(path, nullptr), "");
  ASSERT_OK(catalog->Create(def("myco", "a")));

  auto cfg = core::LoadConfig(path);
  ASSERT_OK(cfg);
  EXPECT_EQ(cfg->LogLevel, "debug");
  EXPECT_EQ(cfg->LLM.Backend.Endpoint, "https://b.test");
  ASSERT_EQ(core::CustomModelsOf(*cfg).size(), 1u);
  EXPECT_EQ(core::CustomModelsOf(*cfg)[0].APIKey, "sk-secret");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second catalog over the same file sees the model, and a duplicate keeps its identity
  // through the store.
  auto other = NewModelCatalog(nullptr, nullptr, core::NewConfigManager(path, nullptr), "");
  EXPECT_OK(other->Read(ModelRef{.Provider = "myco", .ModelName = "a"}));
  auto dup = other->Create(def("MYCO", "a"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(base::Is(dup.error(), errModelAlreadyExists));
}

TEST_F(ConfigManagerStoreTest, WritesTheFileIndentedWithEscapesAndAValidKey) {
  ASSERT_FALSE(base::fs::WriteFile(path, R"({"note":"a<b","llm":{"backend":{},"custom_models":null},"n":1.50})"));
  auto catalog = NewModelCatalog(nullptr, nullptr, core::NewConfigManager(path, nullptr), "");
  CustomModelConfig m = def("myco", "a");
  m.APIKey = "sk-\xff";  // not UTF-8: written as U+FFFD instead of failing the write
  ASSERT_TRUE(catalog->Create(m).has_value());
  auto text = base::fs::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"llm\": {\n"
            "    \"backend\": {},\n"
            "    \"custom_models\": [\n"
            "      {\n"
            "        \"api_key\": \"sk-\xef\xbf\xbd\",\n"
            "        \"endpoint\": \"https://llm.test/v1\",\n"
            "        \"model_name\": \"a\",\n"
            "        \"provider\": \"myco\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"n\": 1.50,\n"
            "  \"note\": \"a\\u003cb\"\n"
            "}\n");
}

TEST_F(ConfigManagerStoreTest, UnreadableFileLeavesTheLastSnapshot) {
  auto catalog = NewModelCatalog(nullptr, nullptr, core::NewConfigManager(path, nullptr), "");
  ASSERT_OK(catalog->Create(def("myco", "a")));
  ASSERT_OK(base::fs::WriteFile(path, "{not json"));
  auto list = catalog->CustomModels();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Ref.ModelName, "a");
}

TEST(MergeModelDescriptorsTest, SecondReplacesInPlaceAndAppends) {
  auto d = [](std::string provider, std::string name, std::string tag) {
    ModelDescriptor x;
    x.Ref.Provider = std::move(provider);
    x.Ref.ModelName = std::move(name);
    x.Tag = std::move(tag);
    return x;
  };
  auto merged = mergeModelDescriptors({d("quillo", "pro", "1"), d("quillo", "max", "2"), d("quillo", "pro", "dup")},
                                      {d("myco", "m", "3"), d("quillo", "max", "4")});
  std::vector<std::string> got;
  for (const auto& x : merged) got.push_back(x.Ref.Provider + "/" + x.Ref.ModelName + ":" + x.Tag);
  EXPECT_EQ(got, (std::vector<std::string>{"quillo/pro:1", "quillo/max:4", "myco/m:3"}));
}

class ServerModelCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.srv().Get("/api/smartdesk/v1/sessions/plans", [this](const httplib::Request&, httplib::Response& res) {
      ++calls;
      std::lock_guard g(mu);
      res.status = status;
      res.set_content(answer, "application/json");
    });
    server.Start();
    auto c = serverapi::New(server.URL(""), nullptr, nullptr);
    ASSERT_OK(c);
    client = *c;
  }
  LocalServer server;
  std::shared_ptr<serverapi::Client> client;
  std::mutex mu;
  int status = 200;
  std::string answer = R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{
      "plans":[{"key":"plan_pro","name":"Pro","max_context_tokens":1000},{"key":"lite","name":"Lite"},
               {"key":"plan_pro","name":"Second"}],
      "models":[{"key":"pro","name":"Pro model","tag":"new","intro":"hi","reasoning_efforts":["low","high"],
                 "support_multimodal":true},{"key":"plan_x","name":"X"}]}})";
  std::atomic<int> calls{0};
  base::Context ctx = base::Context::Background();
};

TEST_F(ServerModelCatalogTest, PlansAndModelsMerged) {
  base::FakeClock clock;
  ServerModelCatalog catalog(client, clock);
  auto list = catalog.List(ctx);
  ASSERT_OK(list);
  EXPECT_EQ(wire(*list),
            R"([{"provider":"quillo","model_name":"pro","source":"builtin","api_key_configured":false,"name":"Pro model",)"
            R"("tag":"new","support_multimodal":true,"intro":"hi","reasoning_efforts":["low","high"]},)"
            R"({"provider":"quillo","model_name":"lite","source":"builtin","api_key_configured":false,"name":"Lite","support_multimodal":false},)"
            R"({"provider":"quillo","model_name":"plan_x","source":"builtin","api_key_configured":false,"name":"X","support_multimodal":false}])");

  auto found = catalog.Lookup(ctx, ModelRef{.Provider = "quillo", .ModelName = "lite"});
  ASSERT_OK(found);
  EXPECT_EQ(found->Name, "Lite");
  auto folded = catalog.Lookup(ctx, ModelRef{.Provider = "Quillo", .ModelName = "lite"});
  ASSERT_FALSE(folded.has_value());
  EXPECT_TRUE(base::Is(folded.error(), errModelNotFound));
}

TEST_F(ServerModelCatalogTest, CachedForThirtySeconds) {
  base::FakeClock clock;
  ServerModelCatalog catalog(client, clock);
  ASSERT_OK(catalog.List(ctx));
  ASSERT_OK(catalog.List(ctx));
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(std::chrono::seconds(31));
  ASSERT_OK(catalog.List(ctx));
  EXPECT_EQ(calls.load(), 2);
  catalog.Invalidate();
  ASSERT_OK(catalog.List(ctx));
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(ServerModelCatalogTest, FailureIsNotKept) {
  base::FakeClock clock;
  ServerModelCatalog catalog(client, clock);
  {
    std::lock_guard g(mu);
    status = 502;
    answer = "";
  }
  EXPECT_FALSE(catalog.List(ctx).has_value());
  {
    std::lock_guard g(mu);
    status = 200;
    answer = R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})";
  }
  auto list = catalog.List(ctx);
  ASSERT_OK(list);
  EXPECT_TRUE(list->empty()) << "an empty answer is a valid list";
  ASSERT_OK(catalog.List(ctx));
  EXPECT_EQ(calls.load(), 2) << "and it is kept";

  ServerModelCatalog none(std::shared_ptr<serverapi::Client>(), clock);
  auto err = none.List(ctx);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(), "server API is unavailable");
}

// A run takes the account's list as it is kept, of any age: an old one while the next is asked
// beside the run, and it waits only when none is kept (the account just bound, or every question
// failed).
TEST_F(ServerModelCatalogTest, ARunTakesTheListKeptWhileTheNextIsAskedBesideIt) {
  base::FakeClock clock;
  std::mutex plansMu;
  std::string name = "first";
  base::Error failing;
  std::shared_ptr<testsupport::Gate> hold;
  std::atomic<int> loads{0};
  ServerModelCatalog catalog(
      [&](const base::Context&) -> base::Result<ModelPlans> {
        ++loads;
        std::shared_ptr<testsupport::Gate> h;
        {
          std::lock_guard g(plansMu);
          h = hold;
        }
        if (h) {
          EXPECT_TRUE(h->Wait());
        }
        std::lock_guard g(plansMu);
        if (failing) return std::unexpected(failing);
        return ModelPlans{.Plans = {{.Key = "plan_pro", .Name = name}}};
      },
      clock);
  catalog.RunRefreshesUnder(ctx);
  const ModelRef pro{.Provider = "quillo", .ModelName = "pro"};
  ASSERT_OK(catalog.Refresh(ctx));
  EXPECT_EQ(catalog.LookupForRun(ctx, pro)->Name, "first");
  EXPECT_EQ(loads.load(), 1);

  clock.Advance(ServerModelCatalog::TTL);
  auto gate = std::make_shared<testsupport::Gate>();
  {
    std::lock_guard g(plansMu);
    name = "second";
    hold = gate;
  }
  EXPECT_EQ(catalog.LookupForRun(ctx, pro)->Name, "first") << "the old list, the next one asked beside";
  EXPECT_EQ(catalog.LookupForRun(ctx, pro)->Name, "first") << "one question at a time";
  {
    std::lock_guard g(plansMu);
    hold.reset();
  }
  gate->Open();
  EXPECT_EQ(catalog.List(ctx)->front().Name, "second") << "models/list waits for the question under way";
  EXPECT_EQ(loads.load(), 2);

  // The account bound anew: the list of the one before is not handed out.
  {
    std::lock_guard g(plansMu);
    failing = base::New("backend down");
  }
  EXPECT_EQ(catalog.Refresh(ctx).Text(), "backend down");
  auto none = catalog.LookupForRun(ctx, pro);
  ASSERT_FALSE(none.has_value()) << "nothing kept: the run asked, and the question failed";
  EXPECT_EQ(none.error().Text(), "backend down");
  EXPECT_EQ(loads.load(), 4);
}

}  // namespace
}  // namespace quillo::core::models

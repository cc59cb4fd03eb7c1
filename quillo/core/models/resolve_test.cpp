#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "quillo/core/config.h"
#include "quillo/core/models/models.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/buildinfo/buildinfo.h"
#include "base/strings.h"
#include "testsupport/ok.h"

namespace quillo::core::models {
namespace {

// madeClient records what a fake constructor was given.
struct clientArgs {
  std::string kind, vendor, endpoint, key, clientType, region;
};
struct madeClient : ModelClient {
  explicit madeClient(clientArgs a) : args(std::move(a)) {}
  clientArgs args;
  bool wrapped = false, collect = false;
  std::string Vendor() const override { return args.vendor; }
};

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog = NewModelCatalog(&cfg, [](const core::Config&) { return base::Error(); }, nullptr, "quillo_perch");
    ClientConstructors make;
    make.Backend = [this](const BackendClientOptions& o) {
      return record({.kind = "backend", .vendor = "quillo_backend", .endpoint = o.Endpoint, .key = o.Token,
                     .clientType = o.ClientType, .region = o.XCCRegion});
    };
    make.Anthropic = [this](const std::string& v, const std::string& e, const std::string& k) {
      return record({.kind = "anthropic", .vendor = v, .endpoint = e, .key = k});
    };
    make.Responses = [this](const std::string& v, const std::string& e, const std::string& k) {
      return record({.kind = "responses", .vendor = v, .endpoint = e, .key = k});
    };
    make.WithMetrics = [](std::shared_ptr<ModelClient> inner, std::shared_ptr<telemetry::Recorder>, bool collect) {
      auto* c = static_cast<madeClient*>(inner.get());
      c->wrapped = true;
      c->collect = collect;
      return inner;
    };
    make.TelemetryDirect = [this](const std::string& v, const std::string& e, const std::string& k,
                                  std::shared_ptr<telemetry::Recorder>) {
      return record({.kind = "direct", .vendor = v, .endpoint = e, .key = k});
    };
    catalog->SetClients(&table, make);
  }
  std::shared_ptr<ModelClient> record(clientArgs c) {
    auto p = std::make_shared<madeClient>(std::move(c));
    std::lock_guard g(mu);
    made.push_back(p);
    return p;
  }
  std::shared_ptr<madeClient> last() {
    std::lock_guard g(mu);
    return made.empty() ? nullptr : made.back();
  }
  void store(CustomModelConfig m) { ASSERT_OK(catalog->Create(m)); }

  core::Config cfg = core::DefaultConfig();
  std::shared_ptr<ModelCatalog> catalog;
  ClientTable table;
  std::mutex mu;
  std::vector<std::shared_ptr<madeClient>> made;
  base::Context ctx = base::Context::Background();
};

CustomModelConfig storedDefinition(std::string format = "", std::optional<bool> reasoning = std::nullopt) {
  return CustomModelConfig{.Provider = "acme",
                           .ModelName = "m1",
                           .Endpoint = "https://llm.test/v1",
                           .APIKey = "sk-stored",
                           .Reasoning = reasoning,
                           .APIFormat = std::move(format),
                           .SupportMultimodal = true};
}

TEST(CustomVendorTest, NameOfOneDefinition) {
  ModelRef ref{.Provider = "acme", .ModelName = "m1", .Endpoint = "https://llm.test/v1", .APIKey = "sk-1",
               .APIFormat = "responses"};
  // SHA-256 of "acme\0m1\0https://llm.test/v1\0sk-1\0responses", first 8 bytes.
  EXPECT_EQ(customVendor(ref), "quillo_custom_8727ed5bc00a3e3b");
  ModelRef other = ref;
  other.APIKey = "sk-2";
  EXPECT_NE(customVendor(other), customVendor(ref));
  ModelRef settings = ref;
  settings.Reasoning = false;
  settings.SupportMultimodal = true;
  EXPECT_EQ(customVendor(settings), customVendor(ref)) << "settings do not name another client";
}

TEST_F(ResolveTest, BackendRequestsCarryTheGatewayIdentityOfTheClientType) {
  struct Case {
    std::string clientType, wantType, wantProduct;
  };
  for (const Case& c : std::vector<Case>{{" QUILLO_IOS ", "quillo_ios", "velocloud-quillo-mobile"},
                                         {"desktop", "quillo_perch", "velocloud-quillo-client"}}) {
    catalog = NewModelCatalog(&cfg, nullptr, nullptr, c.clientType);
    catalog->SetClients(&table, {.Backend = [this](const BackendClientOptions& o) {
                           return record({.kind = "backend", .vendor = "quillo_backend", .clientType = o.ClientType});
                         }});
    auto r = catalog->Resolve(ctx, ModelRef{.Provider = "quillo", .ModelName = "pro"});
    ASSERT_OK(r);
    EXPECT_EQ(catalog->ClientType(), c.wantType);
    EXPECT_EQ(r->Configer->Config().BackendClientType, c.wantType);
    EXPECT_EQ(r->Configer->Config().BackendProductName, c.wantProduct);
    EXPECT_EQ(r->Configer->Config().BackendIntentionCode, "velocloud_quillo_expert");
  }
}

TEST_F(ResolveTest, BuiltinUsesTheBackendClient) {
  for (const auto& [setting, want] :
       std::vector<std::pair<std::string, std::string>>{
           {"", quillo::internal::buildinfo::PublicAPIOrigin() + "/api/public/v1/agent-runtime/chat/completions"},
           {"  https://gw.test/chat  ", "https://gw.test/chat"}}) {
    cfg.LLM.Backend.Endpoint = setting;
    cfg.BackendAPI.XCCRegion = " eu ";
    catalog = NewModelCatalog(&cfg, nullptr, nullptr, " QUILLO_PERCH ");
    catalog->SetClients(&table, {.Backend = [this](const BackendClientOptions& o) {
                           return record({.kind = "backend", .vendor = "quillo_backend", .endpoint = o.Endpoint,
                                          .clientType = o.ClientType, .region = o.XCCRegion});
                         }});
    auto r = catalog->Resolve(ctx, ModelRef{.Provider = " Quillo ", .ModelName = "any-name", .MaxNewTokens = 7});
    ASSERT_OK(r);
    EXPECT_EQ(r->Ref.Provider, "quillo");
    EXPECT_EQ(r->Configer->Mode(), "backend");
    EXPECT_EQ(r->Configer->Config().BackendEndpoint, want);
    EXPECT_EQ(r->Configer->Config().MaxNewTokens, 7);
    auto c = last();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->args.endpoint, want);
    EXPECT_EQ(c->args.clientType, "quillo_perch");
    EXPECT_EQ(c->args.region, "eu");
    auto got = table.GetClient("quillo_backend");
    ASSERT_OK(got);
    EXPECT_EQ(got->get(), c.get());
  }
}

TEST_F(ResolveTest, CustomModelRegistersItsClientByFormat) {
  struct tc {
    std::string format, kind;
    bool wrapped, collect;
  };
  for (const auto& t : {tc{"", "direct", false, false}, tc{"anthropic", "anthropic", true, true},
                        tc{"responses", "responses", true, false}, tc{"chat_completions", "direct", false, false}}) {
    SCOPED_TRACE(t.format);
    SetUp();
    store(storedDefinition(t.format));
    auto r = catalog->Resolve(ctx, ModelRef{.Provider = "ACME ", .ModelName = " m1"});
    ASSERT_OK(r);
    EXPECT_EQ(r->Ref.Endpoint, "") << "the answer carries no endpoint";
    EXPECT_EQ(r->Ref.APIKey, "");
    const auto& c = r->Configer->Config();
    EXPECT_EQ(r->Configer->Mode(), "direct");
    EXPECT_TRUE(c.Reasoning) << "stored without reasoning: on";
    EXPECT_TRUE(c.SupportMultimodal);
    EXPECT_EQ(c.DirectToken, "sk-stored");
    ModelRef def{.Provider = "acme", .ModelName = "m1", .Endpoint = "https://llm.test/v1", .APIKey = "sk-stored",
                 .APIFormat = t.format};
    EXPECT_EQ(c.DirectVendor, customVendor(def));
    auto client = last();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->args.kind, t.kind);
    EXPECT_EQ(client->args.vendor, c.DirectVendor);
    EXPECT_EQ(client->args.endpoint, "https://llm.test/v1");
    EXPECT_EQ(client->args.key, "sk-stored");
    EXPECT_EQ(client->wrapped, t.wrapped);
    EXPECT_EQ(client->collect, t.collect);
    ASSERT_OK(table.GetClient(c.DirectVendor));
  }
}

TEST_F(ResolveTest, ReasoningOffStaysOff) {
  store(storedDefinition("", false));
  auto r = catalog->Resolve(ctx, ModelRef{.Provider = "acme", .ModelName = "m1"});
  ASSERT_OK(r);
  EXPECT_FALSE(r->Configer->Config().Reasoning);
}

// The idle bound of a stored model reaches its configurer, whether the run names the model or its
// endpoint; one that names none leaves the default (0).
TEST_F(ResolveTest, TheStoredIdleBoundReachesTheConfigurer) {
  CustomModelConfig bounded = storedDefinition("responses");
  bounded.StreamIdleTimeoutSeconds = 45;
  store(bounded);
  CustomModelConfig plain = storedDefinition();
  plain.ModelName = "m2";
  store(plain);
  for (const auto& [ref, want] : std::vector<std::pair<ModelRef, int64_t>>{
           {{.Provider = "acme", .ModelName = "m1"}, 45},
           {{.Provider = "acme", .ModelName = "m1", .Endpoint = "https://llm.test/v1"}, 45},
           {{.Provider = "acme", .ModelName = "m2"}, 0}}) {
    auto r = catalog->Resolve(ctx, ref);
    ASSERT_OK(r);
    EXPECT_EQ(r->Configer->Config().DirectStreamIdleTimeoutSeconds, want) << ref.ModelName << " " << ref.Endpoint;
  }
}

TEST_F(ResolveTest, UnknownCustomModel) {
  auto r = catalog->Resolve(ctx, ModelRef{.Provider = "acme", .ModelName = "nope"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), errModelNotFound));
  EXPECT_EQ(r.error().Text(), "model not found");
}

// A direct reference takes what it lacks from a stored model of exactly its provider and name; the
// stored key only travels to the stored endpoint.
TEST_F(ResolveTest, DirectReferenceFilledFromTheStoredModel) {
  store(storedDefinition("responses"));
  struct tc {
    const char* name;
    ModelRef ref;
    std::string wantKey, wantFormat;
    bool wantImages;
  };
  for (const auto& t : {
           tc{"same endpoint", {.Provider = "acme", .ModelName = "m1", .Endpoint = " https://llm.test/v1 "},
              "sk-stored", "responses", true},
           tc{"other endpoint", {.Provider = "acme", .ModelName = "m1", .Endpoint = "https://evil.test/v1"},
              "", "responses", true},
           tc{"own key and format",
              {.Provider = "acme", .ModelName = "m1", .Endpoint = "https://llm.test/v1", .APIKey = "sk-own",
               .APIFormat = "anthropic"},
              "sk-own", "anthropic", true},
           tc{"other letter case", {.Provider = "Acme", .ModelName = "m1", .Endpoint = "https://llm.test/v1"},
              "", "", false},
           tc{"provider quillo is direct too",
              {.Provider = "quillo", .ModelName = "m1", .Endpoint = "https://llm.test/v1", .APIKey = "k"},
              "k", "", false},
       }) {
    SCOPED_TRACE(t.name);
    auto r = catalog->Resolve(ctx, t.ref);
    ASSERT_OK(r);
    EXPECT_EQ(r->Ref.APIKey, t.wantKey);
    EXPECT_EQ(r->Ref.APIFormat, t.wantFormat);
    EXPECT_EQ(r->Ref.SupportMultimodal, t.wantImages);
    EXPECT_EQ(r->Ref.Endpoint, base::TrimSpace(t.ref.Endpoint));
    EXPECT_EQ(r->Configer->Config().DirectToken, t.wantKey);
    EXPECT_EQ(last()->args.key, t.wantKey);
  }
}

TEST_F(ResolveTest, ValidateNormalisesAndTakesTheStoredImageFlag) {
  store(storedDefinition());
  auto builtin = catalog->Validate(ModelRef{.Provider = " QUILLO ", .ModelName = " unknown "});
  ASSERT_OK(builtin);
  EXPECT_EQ(builtin->Provider, "quillo");
  EXPECT_EQ(builtin->ModelName, "unknown");

  auto custom = catalog->Validate(ModelRef{.Provider = "Acme", .ModelName = "m1"});
  ASSERT_OK(custom);
  EXPECT_TRUE(custom->SupportMultimodal) << "taken from the stored model";
  EXPECT_EQ(custom->APIKey, "");

  CustomModelConfig plain = storedDefinition();
  plain.ModelName = "m2";
  plain.SupportMultimodal = false;
  store(plain);
  auto kept = catalog->Validate(ModelRef{.Provider = "acme", .ModelName = "m2", .SupportMultimodal = true});
  ASSERT_OK(kept);
  EXPECT_TRUE(kept->SupportMultimodal);

  auto missing = catalog->Validate(ModelRef{.Provider = "acme", .ModelName = "m3"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), errModelNotFound));
}

}  // namespace
}  // namespace quillo::core::models

namespace quillo::core::models {
namespace {

TEST(RunModelResolverTest, BuiltinTakesTheServerEntry) {
  base::FakeClock clock;
  int loads = 0;
  bool fail = false;
  auto server = std::make_shared<ServerModelCatalog>(
      [&](const base::Context&) -> base::Result<ModelPlans> {
        ++loads;
        if (fail) return std::unexpected(base::New("backend down"));
        ModelPlans p;
        p.Models.push_back(ServerModel{.Key = "pro", .SupportMultimodal = true, .MaxContextTokens = 100,
                                       .MaxInputTokens = 80, .MaxNewTokens = 20});
        return p;
      },
      clock);
  auto catalog = NewModelCatalog(nullptr, nullptr, nullptr, "");
  auto resolve = RunModelResolver(catalog, [&] { return server; });
  const auto ctx = base::Context::Background();

  auto got = resolve(ctx, ModelRef{.Provider = " Quillo", .ModelName = "pro"});
  ASSERT_OK(got);
  EXPECT_TRUE(got->SupportMultimodal);
  EXPECT_EQ(got->MaxContextTokens, 100);
  EXPECT_EQ(got->MaxInputTokens, 80);
  EXPECT_EQ(got->MaxNewTokens, 20);

  auto unknown = resolve(ctx, ModelRef{.Provider = "quillo", .ModelName = "Pro", .SupportMultimodal = true,
                                       .MaxNewTokens = 5});
  ASSERT_OK(unknown);
  EXPECT_FALSE(unknown->SupportMultimodal) << "a name the list lacks: flag off";
  EXPECT_EQ(unknown->MaxNewTokens, 5);

  fail = true;
  server->Invalidate();
  auto offline = resolve(ctx, ModelRef{.Provider = "quillo", .ModelName = "pro", .SupportMultimodal = true});
  ASSERT_OK(offline);
  EXPECT_FALSE(offline->SupportMultimodal);
  EXPECT_EQ(offline->MaxNewTokens, 0);
  EXPECT_EQ(loads, 2);

  auto custom = resolve(ctx, ModelRef{.Provider = "acme", .ModelName = "m1"});
  ASSERT_FALSE(custom.has_value());
  EXPECT_EQ(custom.error().Text(), "model not found");
}

}  // namespace
}  // namespace quillo::core::models

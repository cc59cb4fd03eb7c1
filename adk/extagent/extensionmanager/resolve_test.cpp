#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "adk/extagent/extensionmanager/extension.h"
#include "base/context.h"
#include "testsupport/ok.h"

namespace adk::extagent::extensionmanager {
namespace {

// resolveLog notes the order in which build functions run.
struct resolveLog {
  std::vector<std::string> built;
};

Extension lazy(std::string name, std::vector<std::string> deps, resolveLog* log) {
  Extension e;
  e.Name = name;
  e.DependsOn = std::move(deps);
  e.Build = [name, log](const base::Context&, BuildContext&) -> base::Result<Extension> {
    log->built.push_back(name);
    Extension out;
    out.PromptContributors.push_back([name] { return "from " + name; });
    return out;
  };
  return e;
}

Extension plain(std::string name, std::vector<std::string> deps = {}) {
  Extension e;
  e.Name = std::move(name);
  e.DependsOn = std::move(deps);
  e.PromptContributors.push_back([] { return "static"; });
  return e;
}

std::vector<std::string> namesOf(const std::vector<Extension>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Name);
  return out;
}

TEST(Resolve, BuildsInDependencyOrderAndKeepsTheHostsOrder) {
  resolveLog log;
  const std::vector<Extension> given = {lazy("c", {"b", "a"}, &log), lazy("b", {"a"}, &log),
                                        lazy("a", {}, &log), plain("s", {"a"})};
  common::SharedState state;
  auto r = Resolve(base::Context(), given, &state, nullptr, {});
  ASSERT_OK(r.Err);
  EXPECT_EQ(log.built, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(namesOf(r.Extensions), (std::vector<std::string>{"c", "b", "a", "s"}));
  for (const auto& e : r.Extensions) {
    EXPECT_FALSE(e.Build) << e.Name;
    EXPECT_TRUE(e.DependsOn.empty()) << e.Name << ": a resolved extension declares no dependency";
    ASSERT_EQ(e.PromptContributors.size(), 1u);
  }
  EXPECT_EQ(r.Extensions[0].PromptContributors[0](), "from c");
  EXPECT_TRUE(given[0].Build) << "the host's list is never changed";
  EXPECT_EQ(given[3].DependsOn, (std::vector<std::string>{"a"}));
}

TEST(Resolve, RefusesBadDescriptorsAndDependencies) {
  resolveLog log;
  auto withTool = lazy("t", {}, &log);
  withTool.ToolFactories.push_back([](const AgentContext&) { return nullptr; });
  auto withService = lazy("v", {}, &log);
  withService.Services["x"] = std::make_shared<Service>();
  struct Case {
    std::string name;
    std::vector<Extension> list;
    std::string want;
  };
  const Case cases[] = {
      {"cycle", {lazy("A", {"B"}, &log), lazy("B", {"A"}, &log)}, "dependency cycle: A -> B -> A"},
      {"self", {lazy("a", {"a"}, &log)}, "dependency cycle: a -> a"},
      {"two targets",
       {lazy("A", {"x"}, &log), plain("x"), plain("x")},
       R"(dependency A -> "x": expected one extension, found 2)"},
      {"no target",
       {plain("s"), lazy("A", {"x"}, &log)},
       R"(dependency A -> "x": expected one extension, found 0)"},
      {"deep",
       {lazy("A", {"B"}, &log), lazy("B", {"gone"}, &log)},
       R"(dependency A -> B -> "gone": expected one extension, found 0)"},
      {"empty dependency", {plain("s", {""})}, R"(dependency s -> "": expected one extension, found 0)"},
      {"duplicate descriptor",
       {lazy("a", {}, &log), lazy("a", {}, &log)},
       R"(Build extension "a" must have a unique nonempty name)"},
      {"descriptor sharing a static name",
       {plain("a"), lazy("a", {}, &log)},
       R"(Build extension "a" must have a unique nonempty name)"},
      {"unnamed descriptor", {lazy("", {}, &log)}, R"(Build extension "" must have a unique nonempty name)"},
      {"descriptor with a tool",
       {withTool},
       R"(extension "t": Build descriptor contains static contributions)"},
      {"descriptor with a service",
       {withService},
       R"(extension "v": Build descriptor contains static contributions)"},
  };
  for (const auto& c : cases) {
    common::SharedState state;
    auto r = Resolve(base::Context(), c.list, &state, nullptr, {});
    EXPECT_EQ(r.Err.Text(), c.want) << c.name;
    EXPECT_EQ(r.Extensions.size(), c.list.size()) << c.name << ": the list as it stood comes back";
  }
  EXPECT_TRUE(log.built.empty()) << "nothing is built before the whole order is known";
}

TEST(Resolve, BuildOutputsMustKeepTheirName) {
  auto descriptor = [](std::function<void(Extension&)> shape) {
    Extension e;
    e.Name = "x";
    e.Build = [shape](const base::Context&, BuildContext&) -> base::Result<Extension> {
      Extension out;
      shape(out);
      return out;
    };
    return e;
  };
  auto unnamed = Resolve(base::Context(), {descriptor([](Extension&) {})}, nullptr, nullptr, {});
  ASSERT_OK(unnamed.Err);
  EXPECT_EQ(unnamed.Extensions[0].Name, "x") << "an unnamed output takes the descriptor's name";

  const std::pair<std::string, std::function<void(Extension&)>> refused[] = {
      {"renamed", [](Extension& e) { e.Name = "y"; }},
      {"with Build",
       [](Extension& e) { e.Build = [](const base::Context&, BuildContext&) { return Extension{}; }; }},
      {"with a dependency", [](Extension& e) { e.DependsOn = {"z"}; }},
  };
  for (const auto& [name, shape] : refused) {
    auto r = Resolve(base::Context(), {descriptor(shape)}, nullptr, nullptr, {});
    EXPECT_EQ(r.Err.Text(), R"(build "x": output must keep its name and cannot declare Build or DependsOn)")
        << name;
  }
}

TEST(Resolve, BuildFailureReturnsTheListAsItStood) {
  resolveLog log;
  Extension failing;
  failing.Name = "c";
  failing.DependsOn = {"b", "a"};
  failing.Build = [](const base::Context&, BuildContext&) -> base::Result<Extension> {
    return std::unexpected(base::New("boom"));
  };
  auto r = Resolve(base::Context(), {failing, lazy("b", {}, &log), plain("a")}, nullptr, nullptr, {});
  EXPECT_EQ(r.Err.Text(), R"(build "c" (dependencies [b a]): boom)");
  ASSERT_EQ(r.Extensions.size(), 3u);
  EXPECT_TRUE(r.Extensions[0].Build) << "the failed descriptor stays as given";
  EXPECT_FALSE(r.Extensions[1].Build) << "a descriptor built before the failure is its output";
  EXPECT_EQ(r.Extensions[1].PromptContributors[0](), "from b");
}

TEST(Resolve, CancelledContextNamesTheFirstExtensionInBuildOrder) {
  resolveLog log;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto r = Resolve(ctx, {lazy("c", {"s"}, &log), plain("s")}, nullptr, nullptr, {});
  EXPECT_EQ(r.Err.Text(), R"(build "s": context canceled)");
  EXPECT_TRUE(base::Is(r.Err, base::Canceled));
  EXPECT_TRUE(log.built.empty());
}

// countingIDs is an id generator for the build context.
struct countingIDs : Identifier {
  int n = 0;
  std::string ID() override { return std::to_string(++n); }
};

TEST(Resolve, BuildFunctionsSeeTheirOwnCopyOfTheInputAndTheirDependencies) {
  auto input = std::make_shared<common::UserInput>();
  input->Text = "hello";
  input->CurrentMode = "plan";
  auto ids = std::make_shared<countingIDs>();
  common::SharedState state;
  AgentBuildParams params{.Input = input, .MaxTurnCount = 7, .AGUIParentID = "p1"};

  std::vector<std::string> seenTexts;
  Extension first;
  first.Name = "first";
  first.Build = [&](const base::Context&, BuildContext& bc) -> base::Result<Extension> {
    EXPECT_NE(bc.Input, input) << "a private copy";
    seenTexts.push_back(bc.Input->Text);
    bc.Input->Text = "changed by first";
    EXPECT_EQ(bc.Params.Input, nullptr) << "the parameters carry no input";
    EXPECT_EQ(bc.Params.MaxTurnCount, 7);
    EXPECT_EQ(bc.Params.AGUIParentID, "p1");
    EXPECT_EQ(bc.State, &state);
    EXPECT_EQ(bc.Identifier->ID(), "1");
    EXPECT_EQ(bc.Extension("second").error().Text(), R"(undeclared dependency "second")");
    Extension out;
    out.Services["mark"] = std::make_shared<Service>();
    return out;
  };
  Extension second;
  second.Name = "second";
  second.DependsOn = {"first"};
  second.Build = [&](const base::Context&, BuildContext& bc) -> base::Result<Extension> {
    seenTexts.push_back(bc.Input->Text);
    auto dep = bc.Extension("first");
    EXPECT_TRUE(dep.has_value() && dep->Services.contains("mark")) << "the dependency as built";
    return Extension{};
  };
  auto r = Resolve(base::Context(), {second, first}, &state, ids, params);
  ASSERT_OK(r.Err);
  EXPECT_EQ(seenTexts, (std::vector<std::string>{"hello", "hello"}));
  EXPECT_EQ(input->Text, "hello") << "the host's input is never changed";
  EXPECT_EQ(state.CurrentMode, "plan");
}

TEST(Resolve, InputSetsTheModeAndGroupChatOfTheState) {
  auto input = std::make_shared<common::UserInput>();
  input->CurrentMode = "plan";
  common::SharedState state;
  state.GroupChatTriggerID = "stale";
  ASSERT_OK(Resolve(base::Context(), {}, &state, nullptr, {.Input = input}).Err);
  EXPECT_EQ(state.CurrentMode, "plan");
  EXPECT_FALSE(state.GroupChatEnabled);
  EXPECT_EQ(state.GroupChatTriggerID, "");

  auto quoted = std::make_shared<common::GroupChatMessage>();
  quoted->Content = "the quoted words";
  input->ChannelMessages = {{.SenderID = "u0", .Name = "Old"},
                            {.SenderID = "u1", .Name = "Ann", .Content = "go", .Quote = quoted}};
  ASSERT_OK(Resolve(base::Context(), {}, &state, nullptr, {.Input = input}).Err);
  EXPECT_EQ(state.CurrentMode, "agent") << "a group-chat turn is always in agent mode";
  EXPECT_TRUE(state.GroupChatEnabled);
  EXPECT_EQ(state.GroupChatTriggerID, "u1");
  EXPECT_EQ(state.GroupChatTriggerName, "Ann");
  EXPECT_EQ(state.GroupChatTriggerQuote, "the quoted words");

  EXPECT_EQ(Resolve(base::Context(), {}, nullptr, nullptr, {.Input = input}).Err.Text(),
            "input requires framework SharedState");
  EXPECT_OK(Resolve(base::Context(), {}, nullptr, nullptr, {}).Err) << "no input, no state needed";
}

// greeter and counter are two interfaces a service may offer.
struct greeter {
  virtual ~greeter() = default;
  virtual std::string Greet() const = 0;
};
struct counter {
  virtual ~counter() = default;
};
struct greetingService : Provides<greeter> {
  std::string Greet() const override { return "hello"; }
};

TEST(Services, LookupReturnsTheInterfaceOrSaysWhatIsWrong) {
  constexpr ServiceKey<greeter> greeterKey{"greeter"};
  constexpr ServiceKey<counter> counterKey{"greeter"};
  constexpr ServiceKey<greeter> absentKey{"absent"};
  auto svc = std::make_shared<greetingService>();
  const ServiceMap services{{"greeter", svc}, {"empty", nullptr}};

  auto got = Lookup(services, greeterKey);
  ASSERT_OK(got);
  EXPECT_EQ((*got)->Greet(), "hello");
  EXPECT_EQ(got->use_count(), svc.use_count()) << "the interface shares the service's ownership";

  auto missing = Lookup(services, absentKey);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrServiceMissing));
  EXPECT_EQ(missing.error().Text(), "service \"absent\": service not provided");
  EXPECT_TRUE(base::Is(Lookup(services, ServiceKey<greeter>{"empty"}).error(), ErrServiceMissing));

  auto other = Lookup(services, counterKey);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "service \"greeter\" does not offer adk::extagent::extensionmanager::(anonymous namespace)::counter");
  EXPECT_EQ(ServiceAs<greeter>(std::make_shared<Service>()), nullptr) << "a plain service offers nothing";
}

}  // namespace
}  // namespace adk::extagent::extensionmanager

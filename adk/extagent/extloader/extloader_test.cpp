#include "adk/extagent/extloader/extloader.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::extagent::extloader {

// packConfig stands for a skill-pack configuration.
struct packConfig {
  std::string InstallDir;
  std::vector<std::string> EnabledNames;
};
base::Error DecodeConfig(const ConfigNode& node, packConfig& out) {
  if (auto err = RejectUnknownKeys(node, {"install_dir", "enabled_names"}, "skills.YAMLConfig")) return err;
  if (auto dir = node.Get("install_dir"); !dir.Absent()) {
    auto s = dir.String();
    if (!s) return s.error();
    out.InstallDir = *s;
  }
  auto names = node.Get("enabled_names").StringList();
  if (!names) return names.error();
  out.EnabledNames = *names;
  return {};
}

namespace {

extensionmanager::Factory nopFactory() {
  return []() -> base::Result<std::vector<extensionmanager::Extension>> {
    return std::vector<extensionmanager::Extension>{};
  };
}

struct registryFixture {
  Registry reg;
  std::vector<std::string> seen;  // what the binders were given
  registryFixture() {
    EXPECT_OK(Add<packConfig>(
        &reg, {.Kind = "skills", .ID = "skillpack", .New = [this](const packConfig& c, const HostContext* h) {
                 seen.push_back("skillpack dir=" + c.InstallDir +
                                " n=" + std::to_string(c.EnabledNames.size()) + " wd=" + ResolveWorkdir(h));
                 return base::Result<extensionmanager::Factory>(nopFactory());
               }}));
    for (const std::string tool : {"tool-bash", "tool-read"}) {
      EXPECT_OK(
          Add<NoConfig>(&reg, {.Kind = "tools", .ID = tool, .New = [](const NoConfig&, const HostContext*) {
                                 return base::Result<extensionmanager::Factory>(nopFactory());
                               }}));
    }
  }
};

std::vector<std::string> ids(const Loaded& l) {
  std::vector<std::string> out;
  for (const auto& r : l.Refs) out.push_back(r.Kind + "/" + r.ID);
  return out;
}

TEST(ExtLoader, KindsLoadInTheirOrderWhateverTheKeyOrder) {
  registryFixture f;
  HostContext host{.Workdir = "/w"};
  auto l = Load(
      "tools:\n  - id: tool-bash\nskills:\n  - id: skillpack\n    config:\n      install_dir: /x\n      "
      "enabled_names: [a, b]\n",
      &f.reg, &host);
  ASSERT_OK(l);
  EXPECT_EQ(ids(*l), (std::vector<std::string>{"skills/skillpack", "tools/tool-bash"}));
  EXPECT_EQ(l->Factories.size(), 2u);
  EXPECT_EQ(f.seen, (std::vector<std::string>{"skillpack dir=/x n=2 wd=/w"}));
}

TEST(ExtLoader, ADocumentLoadedAgainBindsAfreshWithTheSameConfiguration) {
  // The second load of a text reads what the first decoded: every binder is called again, with
  // the same configuration, another registry's binders for that registry, and a host of its own.
  const std::string yaml =
      "skills:\n  - id: skillpack\n    config:\n      install_dir: /x\n      enabled_names: [a]\n"
      "tools:\n  - id: tool-read\n  - id: tool-bash\n    disabled: true\n";
  registryFixture first, second;
  HostContext one{.Workdir = "/one"}, two{.Workdir = "/two"};
  for (auto [f, host] : {std::pair{&first, &one}, std::pair{&second, &two}, std::pair{&first, &one}}) {
    auto l = Load(yaml, &f->reg, host);
    ASSERT_OK(l);
    EXPECT_EQ(ids(*l), (std::vector<std::string>{"skills/skillpack", "tools/tool-read"}));
  }
  EXPECT_EQ(first.seen, (std::vector<std::string>{"skillpack dir=/x n=1 wd=/one", "skillpack dir=/x n=1 wd=/one"}));
  EXPECT_EQ(second.seen, (std::vector<std::string>{"skillpack dir=/x n=1 wd=/two"}));
  // A configuration that its binder refuses is refused at every load.
  const std::string bad = "skills:\n  - id: skillpack\n    config:\n      bogus: 1\n";
  for (int i = 0; i < 2; ++i) {
    auto l = Load(bad, &first.reg, nullptr);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Text(), R"(extloader: skills "skillpack": field bogus not found in type skills.YAMLConfig)");
  }
}

TEST(ExtLoader, AFileLoadedAgainIsBoundUnderEachLoadsHostAndAFileRefusedIsCheckedAgain) {
  Registry reg;
  auto refusing = [](const NoConfig&, const HostContext* h) -> base::Result<extensionmanager::Factory> {
    if (ResolveWorkdir(h) == "/refused") return std::unexpected(base::New("refused here"));
    return nopFactory();
  };
  const std::string yaml = "tools:\n  - id: tool-a\n  - id: tool-b\n";
  EXPECT_OK(Add<NoConfig>(&reg, {.Kind = "tools", .ID = "tool-a", .New = refusing}));
  EXPECT_EQ(Load(yaml, &reg, nullptr).error().Text(), R"(extloader: unknown id "tool-b")");
  // The id registered since: the file loads.
  EXPECT_OK(Add<NoConfig>(&reg, {.Kind = "tools", .ID = "tool-b", .New = refusing}));
  for (int i = 0; i < 2; ++i) {
    auto l = Load(yaml, &reg, nullptr);
    ASSERT_OK(l);
    EXPECT_EQ(ids(*l), (std::vector<std::string>{"tools/tool-a", "tools/tool-b"}));
  }
  // A binder that refuses a later load's host ends that load; the next load binds again.
  HostContext refused{.Workdir = "/refused"};
  auto l = Load(yaml, &reg, &refused);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), R"(extloader: tools "tool-a": refused here)");
  EXPECT_OK(Load(yaml, &reg, nullptr));
}

TEST(ExtLoader, FileErrors) {
  struct row {
    std::string yaml;
    std::string want;  // the error's text, or its beginning when it ends with "…"
  };
  const std::vector<row> rows = {
      {"plugins:\n  - id: x\n", "extloader: yaml: …"},
      {"tools:\n  - id: tool-bash\n    extra: 1\n", "extloader: yaml: …"},
      {"", "extloader: yaml: EOF"},
      {"skills:\n  - id: tool-bash\n", R"(extloader: id "tool-bash" is tools, not skills)"},
      {"tools:\n  - id: tool-bash\n  - id: tool-bash\n",
       R"(extloader: duplicate id "tool-bash" (already in tools))"},
      {"tools:\n  - id: nope\n", R"(extloader: unknown id "nope")"},
      {"tools:\n  - id: \"\"\n    disabled: true\n", "extloader: tools[0]: empty id"},
      {"tools:\n  - id: tool-bash\n    config:\n      mode: x\n",
       R"(extloader: tools "tool-bash": field mode not found in type extloader.NoConfig)"},
      {"skills:\n  - id: skillpack\n    config:\n      bogus: 1\n",
       R"(extloader: skills "skillpack": field bogus not found in type skills.YAMLConfig)"},
  };
  for (const auto& c : rows) {
    registryFixture f;
    auto l = Load(c.yaml, &f.reg, nullptr);
    ASSERT_FALSE(l) << c.yaml;
    if (c.want.ends_with("…")) {
      EXPECT_TRUE(l.error().Text().starts_with(c.want.substr(0, c.want.size() - std::string("…").size())))
          << l.error().Text();
    } else {
      EXPECT_EQ(l.error().Text(), c.want);
    }
  }
}

TEST(ExtLoader, DisabledRowsAndEmptyConfigurations) {
  registryFixture f;
  auto l = Load(
      "tools:\n  - id: tool-bash\n    config: null\n  - id: tool-read\n    config: {}\n  - id: tool-bash\n"
      "    disabled: true\n  - id: unknown\n    disabled: true\n",
      &f.reg, nullptr);
  ASSERT_OK(l);
  EXPECT_EQ(ids(*l), (std::vector<std::string>{"tools/tool-bash", "tools/tool-read"}));
}

TEST(ExtLoader, SlotsAndPriorities) {
  auto slotted = [](Registry& reg, std::vector<std::pair<std::string, int64_t>> entries) {
    for (const auto& [id, prio] : entries) {
      EXPECT_OK(Add<NoConfig>(&reg, {.Kind = "model",
                                     .ID = id,
                                     .Slot = "chat",
                                     .Priority = prio,
                                     .New = [](const NoConfig&, const HostContext*) {
                                       return base::Result<extensionmanager::Factory>(nopFactory());
                                     }}));
    }
  };
  Registry one;
  slotted(one, {{"low", 1}, {"high", 5}});
  auto all = LoadAll(&one, nullptr);
  ASSERT_OK(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"model/high"}));
  Registry tied;
  slotted(tied, {{"a", 3}, {"b", 3}});
  EXPECT_EQ(LoadAll(&tied, nullptr).error().Text(),
            R"(extloader: slot "chat" has tied priority 3 ("a" and "b"))");
  EXPECT_EQ(Load("model:\n  - id: a\n  - id: b\n", &tied, nullptr).error().Text(),
            R"(extloader: slot "chat" claimed by "a" and "b")");
  Registry empty;
  auto none = LoadAll(&empty, nullptr);
  ASSERT_OK(none);
  EXPECT_TRUE(none->Refs.empty());
}

TEST(ExtLoader, RegistrationErrors) {
  Registry reg;
  auto ok = [](const NoConfig&, const HostContext*) {
    return base::Result<extensionmanager::Factory>(nopFactory());
  };
  EXPECT_OK(Add<NoConfig>(&reg, {.Kind = "tools", .ID = "t", .New = ok}));
  EXPECT_EQ(Add<NoConfig>(&reg, {.Kind = "tools", .ID = "t", .New = ok}).Text(),
            R"(extloader: duplicate register "t")");
  EXPECT_EQ(Add<NoConfig>(&reg, {.Kind = "plugins", .ID = "p", .New = ok}).Text(),
            R"(extloader: invalid kind "plugins")");
  EXPECT_EQ(Add<NoConfig>(&reg, {.Kind = "tools", .ID = "", .New = ok}).Text(), "extloader: empty id");
  EXPECT_EQ(Add<NoConfig>(&reg, {.Kind = "tools", .ID = "n"}).Text(), "extloader: nil New for n");
  EXPECT_EQ(LoadAll(nullptr, nullptr).error().Text(), "extloader: nil registry");
  Registry nilFactory;
  EXPECT_OK(Add<NoConfig>(&nilFactory,
                          {.Kind = "tools", .ID = "z", .New = [](const NoConfig&, const HostContext*) {
                             return base::Result<extensionmanager::Factory>(extensionmanager::Factory{});
                           }}));
  EXPECT_EQ(LoadAll(&nilFactory, nullptr).error().Text(), R"(extloader: tools "z": nil factory)");
}

}  // namespace
}  // namespace adk::extagent::extloader

#include "quillo/internal/cmdline/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/ok.h"

namespace quillo::internal::cmdline {
namespace {

struct parsed {
  base::Error err;
  bool b = false;
  std::string s;
  std::vector<std::string> rest;
  std::string output;
};

parsed parse(const std::vector<std::string>& args) {
  parsed p;
  FlagSet fs("prog", [&p](std::string_view t) { p.output.append(t); });
  fs.BoolVar(&p.b, "b", false, "a boolean");
  fs.StringVar(&p.s, "str", "dflt", "a string");
  p.err = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

constexpr char kProgUsage[] =
    "Usage of prog:\n"
    "  -b\ta boolean\n"
    "  -str string\n"
    "    \ta string (default \"dflt\")\n";

TEST(FlagSet, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    bool b;
    std::string s;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, false, "dflt", {}},
      {{"-b"}, true, "dflt", {}},
      {{"--b"}, true, "dflt", {}},
      {{"-b=true"}, true, "dflt", {}},
      {{"-b=1"}, true, "dflt", {}},
      {{"--b=false"}, false, "dflt", {}},
      {{"-b", "false"}, true, "dflt", {"false"}},  // a boolean never takes the next argument
      {{"-str", "x"}, false, "x", {}},
      {{"--str=x=y"}, false, "x=y", {}},
      {{"-str="}, false, "", {}},
      {{"-str", "-b"}, false, "-b", {}},  // the next argument is the value, whatever it looks like
      {{"-b", "--", "-str", "x"}, true, "dflt", {"-str", "x"}},
      {{"a", "-b"}, false, "dflt", {"a", "-b"}},
      {{"-", "-b"}, false, "dflt", {"-", "-b"}},
  };
  for (const auto& c : cases) {
    parsed p = parse(c.args);
    ASSERT_OK(p.err);
    EXPECT_EQ(p.b, c.b);
    EXPECT_EQ(p.s, c.s);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagSet, ErrorsPrintTheMessageAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-str"}, "flag needs an argument: -str"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
  };
  for (const auto& c : cases) {
    parsed p = parse(c.args);
    EXPECT_EQ(p.err.Text(), c.message);
    EXPECT_EQ(p.output, c.message + "\n" + kProgUsage);
  }
}

TEST(FlagSet, HelpPrintsOnlyTheUsage) {
  for (const char* arg : {"-h", "--h", "-help", "--help"}) {
    parsed p = parse({arg});
    EXPECT_TRUE(p.err == ErrHelp) << arg;
    EXPECT_EQ(p.output, kProgUsage);
  }
}

}  // namespace
}  // namespace quillo::internal::cmdline

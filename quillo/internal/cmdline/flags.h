// A command-line flag set with the usual rules of this system's programs: one or two leading
// dashes, "-name=value" or "-name value", booleans without a value or with "=true"/"=false",
// parsing stops at the first non-flag argument or after "--".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::internal::cmdline {

// ErrHelp is returned by Parse when -h or -help was given and not defined.
extern const base::Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  FlagSet(std::string name, Output output) : name_(std::move(name)), output_(std::move(output)) {}

  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);

  // Parse reads the arguments (without the program name). On an error it has written the message
  // and the usage to the output (the usage alone for a help request) and returns the error.
  base::Error Parse(const std::vector<std::string>& args);
  // Args are the arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // Usage is "Usage of <name>:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  struct flag {
    std::string name;
    std::string usage;
    std::string defValue;
    bool isBool = false;
    bool* boolPtr = nullptr;
    std::string* stringPtr = nullptr;
  };
  base::Error failf(std::string msg);
  const flag* find(std::string_view name) const;

  std::string name_;
  Output output_;
  std::vector<flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace quillo::internal::cmdline

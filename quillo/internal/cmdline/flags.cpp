#include "quillo/internal/cmdline/flags.h"

#include <algorithm>

#include "base/fmt.h"

namespace quillo::internal::cmdline {

const base::Error ErrHelp = base::New("flag: help requested");

namespace {

base::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(base::New("parse error"));
}

}  // namespace

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  flags_.push_back({std::move(name), std::move(usage), value ? "true" : "false", true, p, nullptr});
}

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = value;
  flags_.push_back({std::move(name), std::move(usage), std::move(value), false, nullptr, p});
}

const FlagSet::flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

base::Error FlagSet::failf(std::string msg) {
  if (output_) {
    output_(msg + "\n");
    output_(Usage());
  }
  return base::New(std::move(msg));
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : base::Sprintf("Usage of %s:\n", name_);
  std::vector<const flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const flag* a, const flag* b) { return a->name < b->name; });
  for (const flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->isBool) line += " string";
    // A one-letter boolean fits on the same line as its usage.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage;
    for (char c : f->usage) usage += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    line += usage;
    bool zero = f->isBool ? f->defValue == "false" : f->defValue.empty();
    if (!zero)
      line += f->isBool ? base::Sprintf(" (default %v)", f->defValue)
                        : base::Sprintf(" (default %q)", f->defValue);
    out += line + "\n";
  }
  return out;
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  args_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        if (output_) output_(Usage());
        return ErrHelp;
      }
      return failf("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      if (!hasValue) {
        *f->boolPtr = true;
      } else {
        auto b = parseBool(value);
        if (!b) return failf(base::Sprintf("invalid boolean value %q for -%s: %v", value, name, b.error()));
        *f->boolPtr = *b;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return failf("flag needs an argument: -" + name);
      value = args[i++];
    }
    *f->stringPtr = value;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace quillo::internal::cmdline

// The template language underneath Template: parsing a file into a set of named trees and
// executing one tree. For this package's own sources and tests; callers use template.h.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "adk/extagent/prompt/template.h"
#include "base/error.h"

namespace adk::extagent::prompt::internal {

struct Node;

// Tree is one parsed block (or a file's top-level text).
struct Tree {
  std::string name;
  std::vector<std::unique_ptr<Node>> nodes;
  ~Tree();
};

// Set is a parsed template: the main name, its function table and every block defined so far.
// The trees point into texts: the files parsed and the string literals that needed unescaping.
struct Set {
  std::string name;
  std::shared_ptr<const FuncMap> funcs;
  std::deque<std::string> texts;
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;
  // plainFuncs: funcs is the default table, whose functions answer from their arguments alone, so
  // a block rendered without data always gives the same text; rendered keeps those texts by block.
  bool plainFuncs = false;
  mutable std::mutex renderedMu;
  mutable std::map<std::string, std::string, std::less<>> rendered;
};

// Parse parses one file into the set: its blocks join the set (a later definition replaces an
// earlier one) and its top-level text becomes the body under the set's name; a block or body made
// only of white space and comments replaces nothing. fileName names the file in error texts.
base::Error Parse(Set& set, std::string_view fileName, std::string text);

// Execute runs the tree called name with data and appends its output to out.
base::Error Execute(const Set& set, std::string_view name, const Value& data, std::string& out);

}  // namespace adk::extagent::prompt::internal

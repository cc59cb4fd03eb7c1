// The template language underneath Template: parsing a file into a set of named trees and
// executing one tree. For this package's own sources and tests; callers use template.h.
#pragma once

#include <forward_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/prompt/template.h"
#include "base/error.h"

namespace adk::extagent::prompt::internal {

struct Node;

// Tree is one parsed block (or a file's top-level text).
struct Tree {
  std::vector<std::unique_ptr<Node>> nodes;
  ~Tree();
};

// ParsedFile is what parsing one file gives, whatever set it joins: its blocks in the order the
// file defines them (the top-level text last, under an empty name) and what they point into. A
// file embedded in the program is parsed once for all the sets that include it while one of them
// lives; its trees point into the program's own bytes.
struct ParsedFile {
  struct Block {
    std::string_view name;  // the define's name, a view of the file's text or strings
    bool body = false;      // the file's top-level text, which joins a set under the set's name
    std::shared_ptr<const Tree> tree;
    bool blank = false;  // only white space and comments: it replaces nothing
  };
  std::vector<Block> blocks;
  // The functions the file calls that are not built in: a set without one of them cannot take the
  // file as parsed for another set.
  std::vector<std::string_view> funcs;
  std::string text;                 // the file's text, when it is not the program's own
  std::forward_list<std::string> strings;  // string literals that needed unescaping
};

// Set is a parsed template: the main name, its function table and every block defined so far.
struct Set {
  std::string name;
  std::shared_ptr<const FuncMap> funcs;
  std::vector<std::shared_ptr<const ParsedFile>> files;  // what the trees and their names point into
  // Every block defined so far, sorted by name; the body is under the set's own name.
  std::vector<std::pair<std::string_view, std::shared_ptr<const Tree>>> trees;
  // plainFuncs: funcs is the default table, whose functions answer from their arguments alone, so
  // a block rendered without data always gives the same text; rendered keeps those texts by block.
  bool plainFuncs = false;
  mutable std::mutex renderedMu;
  mutable std::map<std::string, std::string, std::less<>> rendered;
};

// Parse parses one file into the set: its blocks join the set (a later definition replaces an
// earlier one) and its top-level text becomes the body under the set's name; a block or body made
// only of white space and comments replaces nothing. fileName names the file in error texts. A
// text of static bytes (an embedded file) is not copied, and its parse is shared.
base::Error Parse(Set& set, std::string_view fileName, FileText text);

// FindTree is the set's block of that name, or null.
const Tree* FindTree(const Set& set, std::string_view name);

// Execute runs the tree called name with data and appends its output to out.
base::Error Execute(const Set& set, std::string_view name, const Value& data, std::string& out);

}  // namespace adk::extagent::prompt::internal

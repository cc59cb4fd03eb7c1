// Scripts the tests build, run through node: node --check for their syntax, and the harness
// (node/harness.js) that runs them in vm over the call-recording mocks of node/mocks.js.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"

namespace velocli::testing {

// SourcePath is a file of the source tree (rel from its root): the tests' node packages and scripts
// (tests/node), golden files.
std::string SourcePath(std::string_view rel);

// NodeCheck passes when node --check accepts the script; the error holds node's message.
base::Error NodeCheck(const base::Context& ctx, std::string_view script);

struct NodeResult {
  std::string kind;   // typeof the answer
  std::string value;  // the answer as JSON (a string answer is a JSON string); null when undefined
  std::optional<std::string> threw;
  static constexpr std::string_view kRecordName = "NodeResult";
  static constexpr std::string_view kRecordPackage = "testing";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("kind", s.kind);
    v("value", s.value, base::record::Raw);
    v("threw", s.threw);
  }
};

struct NodeCall {
  std::string op;      // "call" or "set"
  std::string path;    // "Application.Documents.Open", "Presentations#1.Saved"
  std::string args;    // call: the arguments as a JSON array (mocks as {"mock": path})
  std::string value;   // set: the value as JSON
  int64_t script = 0;  // which script made it
  static constexpr std::string_view kRecordName = "NodeCall";
  static constexpr std::string_view kRecordPackage = "testing";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("op", s.op);
    v("path", s.path);
    v("args", s.args, base::record::Raw);
    v("value", s.value, base::record::Raw);
    v("script", s.script);
  }
};

struct NodeReport {
  std::vector<NodeResult> results;
  std::vector<NodeCall> calls;
  static constexpr std::string_view kRecordName = "NodeReport";
  static constexpr std::string_view kRecordPackage = "testing";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("results", s.results);
    v("calls", s.calls);
  }

  // Paths lists the paths of the calls (and sets) of one script, or of all when script < 0.
  std::vector<std::string> Paths(int64_t script = -1) const;
  // CallsTo are the calls to path, in order.
  std::vector<NodeCall> CallsTo(std::string_view path) const;
};

// RunInNode runs the scripts one after another over the mocks of mock (a JSON description).
base::Result<NodeReport> RunInNode(const base::Context& ctx, const std::vector<std::string>& scripts,
                                   std::string_view mock = "{}");

// What tests read of answers and calls.
// JSText is the string a JSON string literal holds ("<not a string: …>" otherwise).
std::string JSText(std::string_view literal);
// Answer is what script i answered: a string answer as its text, any other as its JSON, or
// "threw: <message>".
std::string Answer(const NodeReport& r, size_t i);
// JSONAt is the compact JSON of the member at path in a JSON text (keys, or indices of arrays
// written as digits), "<none>" when there is none. TextAt is a string member's text.
std::string JSONAt(std::string_view json, std::initializer_list<std::string_view> path);
std::string TextAt(std::string_view json, std::initializer_list<std::string_view> path);
// Arg is the n-th argument of a recorded call as compact JSON; ArgText a string argument's text.
std::string Arg(const NodeCall& c, size_t n);
std::string ArgText(const NodeCall& c, size_t n);
// SetsOf are the values set on path, in order, as texts of string values (JSON otherwise).
std::vector<std::string> SetsOf(const NodeReport& r, std::string_view path);

}  // namespace velocli::testing

// The personal space's module results as the presentation agent submits them, and the rules a
// submission must keep before the task's collector accepts it: strict decoding of the tool's
// arguments, the shape of a submission, each module's content rules, the memory paths a result
// may cite and the size limits (bytes of UTF-8).
//
//   auto sub = myquillo::DecodeSubmission(argsJSON);          // strict: no undeclared field
//   if (!sub) return sub.error();                             // "myquillo: invalid input: invalid_json ($)"
//   base::Error err = myquillo::ValidateLocalSubmission(evidence, now, *sub);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"

namespace adk::quillo_harness::agents::quilloperch::myquillo {

constexpr std::string_view JSONRecordPackage(const void*) { return "myquillo"; }

// The errors of the package; every validation error unwraps to ErrInvalidInput.
extern const base::Error ErrInvalidInput;              // "myquillo: invalid input"
extern const base::Error ErrIncompleteMemorySnapshot;  // "myquillo: incomplete memory snapshot"

// MaxSubmissionBytes bounds the encoded arguments of one submission and its output.
inline constexpr size_t MaxSubmissionBytes = 262144;
// CoreMemoryPath is the published core memory; RolloutPrefix starts a session summary's path.
inline constexpr std::string_view CoreMemoryPath = "core/核心记忆";
inline constexpr std::string_view RolloutPrefix = "rollout/";

struct Action {
  std::string Label;   // the button's text
  std::string Prompt;  // what pre-fills an ordinary conversation; never run by itself
  friend bool operator==(const Action&, const Action&) = default;
  static constexpr std::string_view kRecordName = "Action";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("label", s.Label);
    v("prompt", s.Prompt);
  }
};

struct InitialUnderstanding {
  std::string Markdown;
  std::vector<std::string> MemoryRefs;
  friend bool operator==(const InitialUnderstanding&, const InitialUnderstanding&) = default;
  static constexpr std::string_view kRecordName = "InitialUnderstanding";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("markdown", s.Markdown);
    v("memory_refs", s.MemoryRefs);
  }
};

struct Understanding {
  std::string Title;
  std::string Description;
  std::vector<std::string> MemoryRefs;
  std::optional<myquillo::Action> Action;
  friend bool operator==(const Understanding&, const Understanding&) = default;
  static constexpr std::string_view kRecordName = "Understanding";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("description", s.Description);
    v("memory_refs", s.MemoryRefs);
    v("action", s.Action, base::record::OmitEmpty);
  }
};

struct Attention {
  std::string ID;
  std::string TopicKey;
  std::string Type;  // "change", "omission" or "risk"
  std::string Title;
  std::string Reason;
  std::vector<std::string> MemoryRefs;
  int64_t Priority = 0;   // ordering only
  int64_t ExpiresAt = 0;  // Unix seconds
  std::optional<myquillo::Action> Action;
  friend bool operator==(const Attention&, const Attention&) = default;
  static constexpr std::string_view kRecordName = "Attention";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("topic_key", s.TopicKey);
    v("type", s.Type);
    v("title", s.Title);
    v("reason", s.Reason);
    v("memory_refs", s.MemoryRefs);
    v("priority", s.Priority);
    v("expires_at", s.ExpiresAt);
    v("action", s.Action, base::record::OmitEmpty);
  }
};

struct Diary {
  std::string ID;
  std::string Type;  // "new" or "correction"
  std::string Title;
  std::string Summary;
  std::vector<std::string> MemoryRefs;
  int64_t CoverageStart = 0;
  int64_t CoverageEnd = 0;
  friend bool operator==(const Diary&, const Diary&) = default;
  static constexpr std::string_view kRecordName = "Diary";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("type", s.Type);
    v("title", s.Title);
    v("summary", s.Summary);
    v("memory_refs", s.MemoryRefs);
    v("coverage_start", s.CoverageStart);
    v("coverage_end", s.CoverageEnd);
  }
};

struct Page {
  std::string ID;
  std::string ParentID;
  std::string Category;  // about, work, methods or people
  std::string Title;
  std::string Summary;
  std::string Markdown;
  std::vector<std::string> MemoryRefs;
  std::string Confidence;  // "supported" or "uncertain" by convention
  std::string Scope;
  int64_t UpdatedAt = 0;
  friend bool operator==(const Page&, const Page&) = default;
  static constexpr std::string_view kRecordName = "Page";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("parent_id", s.ParentID);
    v("category", s.Category);
    v("title", s.Title);
    v("summary", s.Summary);
    v("markdown", s.Markdown);
    v("memory_refs", s.MemoryRefs);
    v("confidence", s.Confidence);
    v("scope", s.Scope);
    v("updated_at", s.UpdatedAt);
  }
};

// Output is one module's result; a list sent empty is present (Present), which an "unchanged"
// submission may not carry.
struct Output {
  std::optional<InitialUnderstanding> Initial;
  std::optional<myquillo::Understanding> Understanding;
  base::record::JSONList<myquillo::Attention> Attention;
  base::record::JSONList<myquillo::Diary> Diary;
  base::record::JSONList<Page> Pages;
  // Empty: no field present, an empty list sent included.
  bool Empty() const;
  friend bool operator==(const Output&, const Output&) = default;
  static constexpr std::string_view kRecordName = "Output";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("initial", s.Initial, base::record::OmitEmpty);
    v("understanding", s.Understanding, base::record::OmitEmpty);
    v("attention", s.Attention, base::record::OmitEmpty);
    v("diary", s.Diary, base::record::OmitEmpty);
    v("pages", s.Pages, base::record::OmitEmpty);
  }
};

struct Submission {
  std::string Module;
  std::string Action;  // "replace" or "unchanged"
  std::string PageID;  // a catalog page submitted on its own
  myquillo::Output Output;
  friend bool operator==(const Submission&, const Submission&) = default;
  static constexpr std::string_view kRecordName = "Submission";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("module", s.Module);
    v("action", s.Action);
    v("page_id", s.PageID, base::record::OmitEmpty);
    v("output", s.Output);
  }
};

// Memory is one piece of evidence a result may cite by its Path.
struct Memory {
  std::string Path;
  std::string Title;
  std::string Summary;
  std::string Content;
  std::vector<std::string> Sources;
  int64_t UpdatedAt = 0;
  // IsRollout: a session summary's path.
  bool IsRollout() const { return Path.starts_with(RolloutPrefix); }
  static constexpr std::string_view kRecordName = "Memory";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("path", s.Path);
    v("title", s.Title);
    v("summary", s.Summary);
    v("content", s.Content);
    v("sources", s.Sources, base::record::OmitEmpty);
    v("updated_at", s.UpdatedAt);
  }
};

// ValidationError says where a submission breaks a rule (Path: "$" for the whole, keys joined
// with ".", list elements as key[i]), which rule (Code) and, for the model, what to change
// (Message). Its text is "myquillo: invalid input: <code> (<path>)".
class ValidationError final : public base::ErrorValue {
 public:
  ValidationError(std::string path, std::string code, std::string message)
      : Path(std::move(path)), Code(std::move(code)), Message(std::move(message)) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override { return {ErrInvalidInput}; }
  std::string TypeName() const override { return "*myquillo.ValidationError"; }
  const std::string Path, Code, Message;
};
base::Error NewValidationError(std::string path, std::string code, std::string message);

// DecodeSubmission decodes the text strictly: exactly one JSON object whose every key is declared,
// each value of its field's type. Failures are validation errors: "extra_json", "invalid_json" or
// "invalid_type" (at the decoder's path of the field, keys joined with ".").
base::Result<Submission> DecodeSubmission(std::string_view text);

// ValidateLocalSubmission checks a submission against the evidence its results may cite and the
// task's now (Unix seconds); the first broken rule is the answer.
base::Error ValidateLocalSubmission(const std::vector<Memory>& evidence, int64_t now, const Submission& s);

// NormalizeOutput: the output encoded and decoded again (absent and empty lists alike), without
// the ids, coverage and update times the model is not asked for, pages sorted by id.
Output NormalizeOutput(const Output& o);
// SameOutput: the two are equal once normalised.
bool SameOutput(const Output& a, const Output& b);

}  // namespace adk::quillo_harness::agents::quilloperch::myquillo

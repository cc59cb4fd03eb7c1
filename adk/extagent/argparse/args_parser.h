// Live previews of tool calls whose arguments are still streaming: each parser takes the argument
// JSON fragment by fragment, reports once when the preview may start (with the small fields known
// then) and, for every fragment, the newly decoded text of the field being previewed.
//
//   FileArgsParser p;
//   for (auto frag : fragments) {
//     auto r = p.Feed(frag);
//     if (r.Start) open(*r.Start);
//     append(r.ContentDelta);
//   }
//
// The parsers never fail and never hold the whole argument text: one pass over the characters, only
// the not-yet-started part of the streamed field is buffered. A parser is owned by one consumer.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace adk::extagent::common {

namespace internal {

// streamHandler decides what a parser keeps of each top-level string value and when it starts.
class streamHandler {
 public:
  virtual ~streamHandler() = default;
  // emitRune takes one decoded character of the value of key: to out, or into a buffer.
  virtual void emitRune(std::string_view key, char32_t r, std::string& out) = 0;
  // flush starts the preview: records the start and moves buffered streamed text to out.
  virtual void flush(std::string& out) = 0;
  virtual bool isStarted() const = 0;
  virtual bool shouldFlushOnStringEnd(std::string_view key) = 0;
  virtual bool shouldFlushOnStringStart(std::string_view key) = 0;
};

// jsonStreamParser scans one JSON object incrementally, tracking only top-level keys; values that
// are not strings are skipped. A fragment may end anywhere, an escape included.
class jsonStreamParser {
 public:
  // feed runs over one fragment and returns the text the handler emitted for it.
  std::string feed(streamHandler& h, std::string_view fragment);

 private:
  void doFlush(streamHandler& h, std::string& out);
  void stringChar(streamHandler& h, char32_t c, std::string& out);

  int state_ = 0;
  std::string keyBuf_;
  std::string curField_;
  bool inEscape_ = false;
  bool inUnicode_ = false;
  uint8_t unicodeHex_[4] = {0, 0, 0, 0};
  int unicodeIdx_ = 0;
  int nestDepth_ = 0;
  bool nestInStr_ = false;
  bool done_ = false;
};

class execCodeHandler final : public streamHandler {
 public:
  void emitRune(std::string_view key, char32_t r, std::string& out) override;
  void flush(std::string& out) override;
  bool isStarted() const override { return started; }
  bool shouldFlushOnStringEnd(std::string_view key) override { return key == "brief"; }
  bool shouldFlushOnStringStart(std::string_view) override { return false; }

  std::string briefBuf, codeBuf;
  bool started = false;
  std::optional<std::string> brief;
  bool codeBeforeBrief = false;
};

}  // namespace internal

struct CreatePlanArgsStartPayload {
  std::string Action;
  std::string Name;
  friend bool operator==(const CreatePlanArgsStartPayload&, const CreatePlanArgsStartPayload&) = default;
};

struct FileArgsStartPayload {
  std::string Path;
  std::string Mode;  // the "action" argument
  std::string Brief;
  friend bool operator==(const FileArgsStartPayload&, const FileArgsStartPayload&) = default;
};

struct WikiMemoryStartPayload {
  std::string Action;
  std::string Path;
  std::string Brief;
  friend bool operator==(const WikiMemoryStartPayload&, const WikiMemoryStartPayload&) = default;
};

struct ArgsParseResult {
  std::optional<std::string> Brief;  // only in the result of the fragment during which it started
  std::string CodeDelta;
  bool CodeBeforeBrief = false;  // code was buffered before the start; false without Brief
};

struct CreatePlanArgsParseResult {
  std::optional<CreatePlanArgsStartPayload> Start;
  std::string ContentDelta;
};

struct FileArgsParseResult {
  std::optional<FileArgsStartPayload> Start;
  std::string ContentDelta;
};

struct WidgetArgsParseResult {
  bool Start = false;
  std::string ContentDelta;
};

struct WikiMemoryParseResult {
  std::optional<WikiMemoryStartPayload> Start;
  std::string ContentDelta;
};

namespace internal {

class fileToolHandler final : public streamHandler {
 public:
  void emitRune(std::string_view key, char32_t r, std::string& out) override;
  void flush(std::string& out) override;
  bool isStarted() const override { return started; }
  bool shouldFlushOnStringEnd(std::string_view key) override;
  bool shouldFlushOnStringStart(std::string_view key) override;

  std::string briefBuf, actionBuf, pathBuf, contentBuf;
  bool actionKnown = false, actionIsWrite = false, contentSeen = false, started = false;
  std::optional<FileArgsStartPayload> pendingStart;
};

class createPlanHandler final : public streamHandler {
 public:
  void emitRune(std::string_view key, char32_t r, std::string& out) override;
  void flush(std::string& out) override;
  bool isStarted() const override { return started; }
  bool shouldFlushOnStringEnd(std::string_view key) override;
  bool shouldFlushOnStringStart(std::string_view key) override;

  std::string actionBuf, nameBuf, planBuf;
  bool actionKnown = false, actionStream = false, planSeen = false, started = false;
  std::optional<CreatePlanArgsStartPayload> pendingStart;

 private:
  bool shouldStart() const;
};

class widgetToolHandler final : public streamHandler {
 public:
  void emitRune(std::string_view key, char32_t r, std::string& out) override;
  void flush(std::string& out) override;
  bool isStarted() const override { return started; }
  bool shouldFlushOnStringEnd(std::string_view) override { return false; }
  bool shouldFlushOnStringStart(std::string_view key) override;

  std::string codeBuf;
  bool codeSeen = false, started = false, pendingStart = false;
};

class wikiMemoryHandler final : public streamHandler {
 public:
  void emitRune(std::string_view key, char32_t r, std::string& out) override;
  void flush(std::string& out) override;
  bool isStarted() const override { return started; }
  bool shouldFlushOnStringEnd(std::string_view key) override;
  bool shouldFlushOnStringStart(std::string_view key) override;

  std::string actionBuf, pathBuf, briefBuf, contentBuf;
  std::string onlyContentField;
  std::string contentField;
  bool started = false;
  std::optional<WikiMemoryStartPayload> start;

 private:
  // lockContent takes the first content key met; false for a key that is not the locked one.
  bool lockContent(std::string_view key);
  bool editing() const;
};

}  // namespace internal

// ExecuteCodeArgsParser previews "code"; it starts when the "brief" string ends (or the object does).
class ExecuteCodeArgsParser {
 public:
  ArgsParseResult Feed(std::string_view fragment);

 private:
  internal::jsonStreamParser parser;
  internal::execCodeHandler h;
};

// FileArgsParser previews "content" of writes and appends; other actions never start.
class FileArgsParser {
 public:
  FileArgsParseResult Feed(std::string_view fragment);

 private:
  internal::jsonStreamParser parser;
  internal::fileToolHandler h;
};

// CreatePlanArgsParser previews "plan" of the actions "submit", "edit" or none, once a name is known.
class CreatePlanArgsParser {
 public:
  CreatePlanArgsParseResult Feed(std::string_view fragment);

 private:
  internal::jsonStreamParser parser;
  internal::createPlanHandler h;
};

// WidgetArgsParser previews "code"; it starts when the "code" string begins.
class WidgetArgsParser {
 public:
  WidgetArgsParseResult Feed(std::string_view fragment);

 private:
  internal::jsonStreamParser parser;
  internal::widgetToolHandler h;
};

// WikiMemoryArgsParser previews "new_content" or "content" (the first met) of "add" and "patch";
// every call reports a start when its object closes, whatever the action.
class WikiMemoryArgsParser {
 public:
  WikiMemoryArgsParser() = default;
  WikiMemoryParseResult Feed(std::string_view fragment);

 private:
  friend WikiMemoryArgsParser NewWikiMemoryArgsParserForField(std::string field);
  internal::jsonStreamParser parser;
  internal::wikiMemoryHandler h;
};

// NewWikiMemoryArgsParserForField makes a parser that previews only the given content key.
WikiMemoryArgsParser NewWikiMemoryArgsParserForField(std::string field);

// NormalizeWikiMemoryArgs gives a copy of the memory tool's decoded arguments (an object; null
// stands for an absent map and gives null) with "new_content" and "old_content" also written under
// their older names "content" and "old_text"; conflicting or non-text values fail.
base::Result<nlohmann::json> NormalizeWikiMemoryArgs(const nlohmann::json& args);

}  // namespace adk::extagent::common

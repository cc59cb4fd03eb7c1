// JSON written the way the system's peers expect: compact; object keys in declared order for
// ordered_json and sorted order for json; <, >, & and U+2028/U+2029 escaped as \u003c ...; invalid
// UTF-8 replaced by U+FFFD; numbers as Go writes them. Raw values stay byte-exact.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base::json {

// SyntaxError is a decoding failure at a byte offset; its text is the message alone, as
// "invalid character 'x' looking for beginning of value" or "unexpected end of JSON input".
class SyntaxError : public ErrorValue {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string Text() const override { return msg_; }
  int64_t Offset() const { return offset_; }
  std::string TypeName() const override { return "base::json::SyntaxError"; }

 private:
  std::string msg_;
  int64_t offset_;
};

// Marshal encodes a document.
std::string Marshal(const nlohmann::json& v);
std::string Marshal(const nlohmann::ordered_json& v);
void AppendMarshal(std::string& out, const nlohmann::json& v);
void AppendMarshal(std::string& out, const nlohmann::ordered_json& v);

// Escaping is how a writer escapes the characters of strings.
enum class Escaping {
  // Peers is the peers' encoder: <, > and & (and U+2028, U+2029) as \u003c …, the control
  // characters but \n, \r and \t as \u00XX, invalid UTF-8 as \ufffd.
  Peers,
  // Minimal writes only the escapes JSON requires: the quotation mark and the reverse solidus,
  // backspace, tab, line feed, form feed and carriage return in their two-character forms, the
  // other characters below U+0020 as \u00xx; everything else as it is (invalid UTF-8 becomes the
  // character U+FFFD).
  Minimal,
};

// WriteOptions are what a writer may change of the peers' form.
struct WriteOptions {
  Escaping Escape = Escaping::Peers;
};

// DefaultMaxDepth is the deepest nesting of arrays and objects a reader takes unless told otherwise.
inline constexpr size_t DefaultMaxDepth = 10000;

// ParseOptions are what a reader may change: MaxDepth is the deepest nesting of arrays and objects
// it accepts (a value holding MaxDepth levels reads, one more fails with "exceeded max depth").
struct ParseOptions {
  size_t MaxDepth = DefaultMaxDepth;
};

// AppendString writes s as a JSON string with quotes. html escapes <, > and & (the default).
void AppendString(std::string& out, std::string_view s, bool html = true);
void AppendString(std::string& out, std::string_view s, Escaping escape);
std::string Quote(std::string_view s);
// AppendFloat writes a finite double as Go's encoder does (shortest form; exponent form below
// 1e-6 and from 1e21 on, "1e-07" written "1e-7").
void AppendFloat(std::string& out, double v, int bits = 64);

// AppendCompact appends raw, one JSON value, without the white space between its tokens, the bytes
// of every token as they were, except that html (the default) escapes <, > and & and U+2028 and
// U+2029 as \u003c ... \u2029, as the peers' encoder writes a raw value it embeds. An invalid value
// leaves out as it was and gives the syntax error.
Error AppendCompact(std::string& out, std::string_view raw, bool html = true);

// Raw embeds already-encoded JSON into a document; Marshal writes it verbatim. The text must be
// one valid JSON value.
nlohmann::ordered_json Raw(std::string_view encoded);
bool IsRaw(const nlohmann::ordered_json& v);
std::string_view RawText(const nlohmann::ordered_json& v);

// Indent appends src (one JSON value) to out with each element on a line of its own, starting
// with prefix and indented by one indent per level, keys followed by ": ", empty objects and arrays
// kept as {} and [], as the peers' indenter writes it; tokens are copied as they are. Text that is
// not one JSON value fails with its syntax error and leaves out as it was.
Error Indent(std::string& out, std::string_view src, std::string_view prefix, std::string_view indent);

// Valid checks that s is exactly one JSON value (white space around it allowed).
Error Valid(std::string_view s, const ParseOptions& opts = {});
// DepthLimited: err is the syntax error of a value nested deeper than the reader takes
// (ParseOptions.MaxDepth, 10,000 levels unless it asked for less): the text may well be valid JSON.
bool DepthLimited(const Error& err);

// Scan finds the first JSON value at the start of s (after white space) and returns its bytes;
// *end receives the offset just past it. Trailing bytes are not examined.
Result<std::string_view> FirstValue(std::string_view s, size_t* end = nullptr);

// Normalize re-encodes one JSON value (white space around it allowed) as the peers' encoder writes
// it once decoded with its numbers kept as their text: compact, object members in key order (a
// repeated key keeps its last value), strings re-escaped as AppendString does, numbers exactly as
// they were written (a 20-digit integer keeps its digits). With an indent, each element goes on a
// line of its own as Indent writes it (without a prefix). Text that is not one value fails with its
// syntax error.
Result<std::string> Normalize(std::string_view raw, std::string_view indent = {});
// NormalizeOptions: the indent (none: compact), how strings are escaped, and the deepest nesting
// read (ParseOptions).
struct NormalizeOptions {
  std::string_view Indent;
  Escaping Escape = Escaping::Peers;
  size_t MaxDepth = DefaultMaxDepth;
};
Result<std::string> Normalize(std::string_view raw, const NormalizeOptions& opts);
// NormalizeFirst is Normalize of the first value of s (FirstValue): the bytes after it are not
// looked at.
Result<std::string> NormalizeFirst(std::string_view s, std::string_view indent = {});

// Members splits one JSON object into its members in order of appearance, each value as its raw
// bytes. Duplicate keys are all reported. Fails when s is not exactly one object.
struct Member {
  std::string key;           // decoded
  std::string_view value;    // raw bytes of the value
};
Result<std::vector<Member>> Members(std::string_view s);

// KindName names the kind of a JSON value as decoding errors do: "object", "array", "string",
// "bool", "null" or "number". For encoded text it looks at the first byte after white space only
// (empty text is "null"); a document is named by its type.
std::string_view KindName(std::string_view raw);
// Document is one of the two document types; taking it as a template parameter keeps a string
// argument from converting to a document.
template <class J>
concept Document = std::same_as<J, nlohmann::json> || std::same_as<J, nlohmann::ordered_json>;
template <Document J>
std::string_view KindName(const J& v);

// MismatchText is the one wording of a value of the wrong kind, for every decoder of the program:
// "decode Invoice.cents: want an integer, got a string". target names what was decoded (a record,
// with the path of the field when there is one; empty: a value on its own), want the type it
// holds ("string", "bool", "object", "array", "int64", "uint8", "float64"; another text is taken
// as it stands) and got what came (a kind as KindName names it, or "number 1.5" for a number that
// does not fit).
std::string MismatchText(std::string_view target, std::string_view want, std::string_view got);

// TextMember is the text of the member key of an object: empty when v is no object, or the member
// is absent or not text. It never throws, whatever a peer sent.
std::string TextMember(const nlohmann::json& v, std::string_view key);
std::string TextMember(const nlohmann::ordered_json& v, std::string_view key);

// Parse decodes s (exactly one value) into a document; errors are SyntaxErrors with Go's texts.
Result<nlohmann::json> Parse(std::string_view s, const ParseOptions& opts = {});
Result<nlohmann::ordered_json> ParseOrdered(std::string_view s, const ParseOptions& opts = {});

// Unquote decodes one JSON string literal (with its quotes).
Result<std::string> Unquote(std::string_view literal);

// StreamedMember follows the text of one JSON object as it streams by, in pieces of any size, and
// keeps only the raw bytes of one of its top-level members, when that is a scalar of at most
// MaxValue bytes: what a reader that cannot hold the text (a line over its cap) learns of it. It
// checks nothing else; a text that is not such an object gives no value, and a member given twice
// gives its last.
class StreamedMember {
 public:
  static constexpr size_t MaxValue = 1024;
  explicit StreamedMember(std::string key) : key_(std::move(key)) {}
  void Feed(std::string_view piece);
  // Value is the member's raw value as it was written (white space around it left out).
  const std::optional<std::string>& Value() const { return found_; }

 private:
  void step(char c);
  void keep(char c);
  void endValue();

  std::string key_;
  int depth_ = 0;
  bool inString_ = false, escaped_ = false;
  bool expectKey_ = false, inKey_ = false, keyMatches_ = false, capturing_ = false;
  std::string keyText_, value_;
  std::optional<std::string> found_;
};

// Writer builds JSON text incrementally, in the order of the calls; strings (and the strings of
// documents) are escaped as its options say, raw values are copied compacted.
class Writer {
 public:
  Writer() = default;
  explicit Writer(const WriteOptions& opts) : escape_(opts.Escape) {}
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // RawValue writes encoded JSON verbatim.
  Writer& RawValue(std::string_view encoded);
  Writer& Value(const nlohmann::ordered_json& v);
  Writer& Value(const nlohmann::json& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
  Escaping escape_ = Escaping::Peers;
};

}  // namespace base::json

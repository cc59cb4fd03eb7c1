#include "velocli/bridge/messages.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "velocli/suitejson/suitejson.h"

namespace velocli::bridge {

namespace {

// fieldReader reads one known field of a reply from its raw value.
struct fieldReader {
  std::string_view key;
  std::function<base::Error(std::string_view raw, std::string_view what)> read;
};

base::Error readInt(std::string_view raw, std::string_view what, int32_t& out) {
  auto v = suitejson::Int32(raw, what);
  if (!v) return v.error();
  out = *v;
  return {};
}

base::Error readText(std::string_view raw, std::string_view what, std::optional<std::string>& out) {
  auto v = suitejson::OptString(raw, what);
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

// readFields reads the members other than "type" through the readers of the variant's fields; a
// member no reader names is skipped, a named one given twice fails.
base::Error readFields(const std::vector<base::json::Member>& members, std::string_view variant,
                       const std::vector<fieldReader>& readers) {
  std::vector<bool> seen(readers.size(), false);
  for (const auto& m : members) {
    if (m.key == "type") continue;
    for (size_t i = 0; i < readers.size(); ++i) {
      if (m.key != readers[i].key) continue;
      const std::string what = base::Sprintf("%s.%s", variant, m.key);
      if (seen[i]) return suitejson::Repeated(what);
      seen[i] = true;
      if (base::Error err = readers[i].read(m.value, what)) return err;
    }
  }
  return {};
}

// pieceLength is how much of s the next piece takes: all of it when it is at most piece bytes, else
// about piece bytes, ending before a byte where no character is cut: one that is not a continuation
// byte (10xxxxxx), or one after three of them, since no character is longer than four bytes.
size_t pieceLength(std::string_view s, size_t piece) {
  if (s.size() <= piece) return s.size();
  const auto continues = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  const auto cutsNone = [&](size_t n) {
    return !continues(n) || (n >= 3 && continues(n - 1) && continues(n - 2) && continues(n - 3));
  };
  for (size_t n = piece; n > 0 && n + 4 > piece; --n) {
    if (cutsNone(n)) return n;
  }
  // A piece shorter than a character reaches past its length.
  for (size_t n = piece + 1; n < s.size(); ++n) {
    if (cutsNone(n)) return n;
  }
  return s.size();
}

}  // namespace

base::Error WriteStringInPieces(std::string_view s, base::json::Escaping escape, size_t piece,
                                const std::function<base::Error(std::string_view)>& write) {
  std::string escaped;
  bool first = true;
  do {
    const size_t n = pieceLength(s, std::max<size_t>(piece, 1));
    escaped.clear();
    base::json::AppendString(escaped, s.substr(0, n), escape);
    s.remove_prefix(n);
    // The pieces are one string: only the first opens it and only the last closes it.
    std::string_view out = escaped;
    if (!first) out.remove_prefix(1);
    if (!s.empty()) out.remove_suffix(1);
    if (base::Error err = write(out)) return err;
    first = false;
  } while (!s.empty());
  return {};
}

InitRequest InitRequest::New(uint32_t seq) {
  InitRequest r;
  r.seq = seq;
  r.config.auth = cliauth::auth_json();
  return r;
}

base::Result<BridgeResponse> ParseResponse(std::string_view text) {
  auto members = base::json::Members(text);
  if (!members) return std::unexpected(base::Errorf("decode bridge response: %w", members.error()));
  const base::json::Member* type = nullptr;
  for (const auto& m : *members) {
    if (m.key != "type") continue;
    if (type) return std::unexpected(suitejson::Repeated("bridge response.type"));
    type = &m;
  }
  if (!type) return std::unexpected(base::New("decode bridge response: the field \"type\" is missing"));
  auto name = suitejson::OptString(type->value, "bridge response.type");
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::unexpected(base::New("decode bridge response.type: want a string, got null"));
  const std::string& t = **name;

  if (t == "response.init") return BridgeResponse(ResponseInit{});
  if (t == "response.error") {
    ResponseError r;
    if (base::Error err = readFields(
            *members, t,
            {{"error_code", [&](auto raw, auto what) { return readInt(raw, what, r.error_code); }},
             {"error_message", [&](auto raw, auto what) { return readText(raw, what, r.error_message); }}}))
      return std::unexpected(err);
    return BridgeResponse(std::move(r));
  }
  if (t == "response.log") {
    ResponseLog r;
    if (base::Error err = readFields(
            *members, t, {{"message", [&](auto raw, auto what) { return readText(raw, what, r.message); }}}))
      return std::unexpected(err);
    return BridgeResponse(std::move(r));
  }
  if (t == "response.run.stream") {
    ResponseRunStream r;
    if (base::Error err =
            readFields(*members, t,
                       {{"data", [&](auto raw, auto what) { return readText(raw, what, r.data); }},
                        {"output", [&](auto raw, auto what) { return readText(raw, what, r.output); }}}))
      return std::unexpected(err);
    return BridgeResponse(std::move(r));
  }
  if (t == "response.run.done") {
    ResponseRunDone r;
    if (base::Error err =
            readFields(*members, t,
                       {{"exit_code", [&](auto raw, auto what) { return readInt(raw, what, r.exit_code); }},
                        {"stdout", [&](auto raw, auto what) { return readText(raw, what, r.stdout_); }},
                        {"output", [&](auto raw, auto what) { return readText(raw, what, r.output); }},
                        {"stderr", [&](auto raw, auto what) { return readText(raw, what, r.stderr_); }}}))
      return std::unexpected(err);
    return BridgeResponse(std::move(r));
  }
  return std::unexpected(base::Errorf("decode bridge response.type: unknown reply type %q", t));
}

base::Result<std::string> Encode(const InitRequest& r) {
  auto text = base::record::Marshal(r);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

base::Result<std::string> Encode(const RunRequest& r) {
  auto text = base::record::Marshal(r);
  if (!text) return text;
  text->push_back('\n');
  return text;
}

}  // namespace velocli::bridge

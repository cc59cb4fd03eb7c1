// URL parsing and writing with the rules of Go's net/url.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

struct URL {
  std::string scheme;
  std::string opaque;
  std::optional<std::string> user;      // user-info user name, decoded
  std::optional<std::string> password;  // set when the user-info had a password
  std::string host;                     // host or host:port
  std::string path;                     // decoded
  std::string raw_path;                 // encoded hint, when not the default encoding
  bool force_query = false;             // a bare "?" was present
  std::string raw_query;                // encoded, without "?"
  std::string fragment;                 // decoded
  std::string raw_fragment;

  // String reassembles the URL in its normal form.
  std::string String() const;
  std::string Hostname() const;
  std::string Port() const;
  std::string EscapedPath() const;
};

// ParseURL parses raw into a URL (absolute or relative). Errors read as Go's: parse "x": reason.
Result<URL> ParseURL(std::string_view raw);
// QueryEscape and PathEscape escape for a query component and a path segment.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// QueryValues are a query's values by key, keys in ascending order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// ParseQuery reads an encoded query; a part that holds ";" or does not decode is left out.
QueryValues ParseQuery(std::string_view rawQuery);
// EncodeQuery writes the values encoded, keys in ascending order, each key's values in their order.
std::string EncodeQuery(const QueryValues& values);

// URLMarks say what a logged address shows where RedactURL took a part out; by default nothing.
struct URLMarks {
  // UserInfo: a user-info reads "user", or "user:password" when it had a password.
  bool UserInfo = false;
  // Query, when set, writes what follows "?" for the encoded query (empty for a bare "?").
  std::string (*Query)(std::string_view rawQuery) = nullptr;
  // Fragment, when not empty, stands for a non-empty fragment, its "#" included.
  std::string_view Fragment;
};

// RedactURL writes an address as a log may show it: without its user-info, query and fragment,
// any of which can carry a credential; marks, when asked for, show that they were there.
std::string RedactURL(URL u, const URLMarks& marks = {});

}  // namespace base

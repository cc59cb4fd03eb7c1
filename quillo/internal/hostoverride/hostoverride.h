// Host overrides: a hosts-format table that pins chosen host names to fixed IP addresses, read
// once at start from a local file or an HTTP(S) URI, and a transport that dials a pinned host at
// its address while the URL, the Host header, the TLS server name and the certificate check stay
// on the host's own name. Requests to a pinned host never go through a proxy.
//
//   auto src = hostoverride::ResolveSource(flag, cwd);            // Result<std::string>
//   auto loaded = hostoverride::Load(ctx, *src);                  // table + report
//   auto t = hostoverride::NewTransport(loaded->Table);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/connect_to.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::internal::hostoverride {

namespace http = ::rer_over::pkg::httpclient;

// MaxSourceBytes is the largest source read.
inline constexpr size_t MaxSourceBytes = 1 << 20;

// NormalizeHostname drops one trailing dot, lower-cases the name and checks it as a DNS name of
// letters, digits and inner hyphens.
base::Result<std::string> NormalizeHostname(std::string_view name);

using Digest = std::array<uint8_t, 32>;

// Map is a parsed table: never empty, never changed after parsing.
class Map {
 public:
  // Lookup normalises name first; a name that does not normalise is not found.
  std::optional<std::string> Lookup(std::string_view name) const;
  size_t Len() const { return entries_.size(); }
  // Digest is SHA-256 over the names in byte order, each followed by a zero byte, its address and
  // a zero byte: the same names and addresses give the same digest in any order.
  const hostoverride::Digest& Digest() const { return digest_; }

 private:
  friend struct mapBuilder;
  std::map<std::string, std::string> entries_;
  hostoverride::Digest digest_{};
};
using MapPtr = std::shared_ptr<const Map>;

// Conflict is a host name that a later line maps to a different address.
struct Conflict {
  std::string Hostname;
  std::string PreviousIP;
  std::string ReplacementIP;
  int Line = 0;
};

// LoadReport describes a loaded source: its sanitised text, every host name on every line
// (repeats counted), the table's size and the conflicts in line order.
struct LoadReport {
  std::string Source;
  int ActiveEntries = 0;
  int UniqueHosts = 0;
  std::vector<Conflict> Conflicts;
};

struct Loaded {
  MapPtr Table;
  LoadReport Report;
};

// Parse parses a whole source (at most MaxSourceBytes; larger is "host override source exceeds 1 MiB").
base::Result<Loaded> Parse(std::string_view data);

// ResolveSource turns a configured source into a usable one: an absolute path cleaned, a relative
// path joined to baseDir, an http or https URI as it is.
base::Result<std::string> ResolveSource(std::string_view source, std::string_view baseDir);

// SanitizeSource is the form of a source that logs and errors show: a URI without its user
// information, query and fragment.
std::string SanitizeSource(std::string_view source);

// LoadOptions are what tests replace.
struct LoadOptions {
  // Client fetches a URI source; null: a client of its own with a 10 s time-out that follows at
  // most 3 redirects.
  http::HTTPClientPtr Client;
};

// Load reads and parses a resolved source (a path or an http(s) URI).
base::Result<Loaded> Load(const base::Context& ctx, std::string_view source, const LoadOptions& opts = {});

// Transport dials the hosts of its table at their addresses; other hosts go the base's way.
class Transport final : public http::Transport {
 public:
  Transport(MapPtr table, http::ClientOptions base);
  base::Result<http::Response> RoundTrip(http::Request& req) override;
  const MapPtr& Table() const { return table_; }
  // CloneWithBase is a transport over the same table with other platform settings.
  std::shared_ptr<Transport> CloneWithBase(const http::ClientOptions& base) const;

 private:
  MapPtr table_;
  http::TransportPtr inner_;
};
using TransportPtr = std::shared_ptr<Transport>;

// NewTransport is a transport over the table with the platform's default settings, the proxy taken
// from the environment for hosts it does not pin.
TransportPtr NewTransport(MapPtr table);
TransportPtr NewTransportWithBase(MapPtr table, const http::ClientOptions& base);

// ConnectToOf is the table as a dial rule for a platform transport of another kind (the guarded
// user-endpoint client).
http::ConnectTo ConnectToOf(MapPtr table);

}  // namespace quillo::internal::hostoverride

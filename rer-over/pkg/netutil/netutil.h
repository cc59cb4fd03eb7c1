// The host's own networks and the private IPv4 ranges, each computed once on first use and kept for
// the life of the process, and the IPv6 switch read when the process starts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rer_over::pkg::netutil {

// IP is an IPv4 or IPv6 address; an IPv4 address is kept in its IPv4-mapped IPv6 form.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP FromBytes(const std::array<uint8_t, 16>& b);
  // Parse reads dotted IPv4 or IPv6 text (no zone).
  static std::optional<IP> Parse(std::string_view s);

  bool Is4() const;
  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  // String is dotted IPv4 or compressed IPv6 text.
  std::string String() const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  // IsGlobalUnicast is true for any unicast address that is not loopback, link-local, unspecified or
  // the IPv4 broadcast address; private ranges count as global here.
  bool IsGlobalUnicast() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// IPNet is a network: its address (host bits cleared) and prefix length.
struct IPNet {
  IP Addr;
  int Prefix = 0;
  bool Contains(const IP& ip) const;
  std::string String() const;
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// AddrLister lists interface addresses as "address/prefix" texts; a scoped IPv6 address carries its
// zone ("fe80::1%eth0/64").
using AddrLister = std::function<base::Result<std::vector<std::string>>()>;

// InterfaceAddrs lists the addresses of all interfaces of the host, in the order the system gives.
base::Result<std::vector<std::string>> InterfaceAddrs();

// ParseCIDR reads "address/prefix" and returns the address as written and its network.
base::Result<std::pair<IP, IPNet>> ParseCIDR(std::string_view s);

// stripZone removes an IPv6 zone: from "%" up to the first "/", or to the end without a "/".
std::string stripZone(std::string_view s);
// parseIPNet reads address/prefix notation; failure: "invalid CIDR notation %q: %w".
base::Result<IPNet> parseIPNet(std::string_view s);
// mustParseIPNet serves fixed lists that always parse; a failure stops the process.
IPNet mustParseIPNet(std::string_view s);
// localIPNets turns every listed address into its network, skipping those that do not parse. A
// failure to list is returned with no list.
base::Result<std::vector<IPNet>> localIPNets(const AddrLister& list = InterfaceAddrs);

// OnceIPNets computes a list on first use; later callers get the same list, and concurrent first
// callers wait for the one computation.
class OnceIPNets {
 public:
  explicit OnceIPNets(std::function<std::vector<IPNet>()> compute) : compute_(std::move(compute)) {}
  const std::vector<IPNet>& Get();

 private:
  std::function<std::vector<IPNet>()> compute_;
  std::once_flag once_;
  std::vector<IPNet> nets_;
};

// LocalNetsFrom is the once-computed local list over a lister: empty when listing fails, and not
// computed again even then.
std::function<std::vector<IPNet>()> LocalNetsFrom(AddrLister list);

// PrivateIPNets is 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, in this order.
const std::vector<IPNet>& PrivateIPNets();
// LocalIPNets is the networks of the host's interface addresses, found on first use.
const std::vector<IPNet>& LocalIPNets();
// UseIPv6 is true when USE_IPV6 was set to a non-empty value when the process started.
bool UseIPv6();
// useIPv6From is the switch's rule: any non-empty value turns it on.
bool useIPv6From(const char* value);

}  // namespace rer_over::pkg::netutil

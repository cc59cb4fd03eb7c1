#include "rer-over/pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fmt.h"

namespace rer_over::pkg::netutil {

namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The switch is read once, when the process starts.
const bool useIPv6AtStart = useIPv6From(std::getenv("USE_IPV6"));

int prefixOf(const sockaddr* mask) {
  if (!mask) return -1;
  int bits = 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  for (size_t i = 0; i < n; ++i) bits += std::popcount(p[i]);
  return bits;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.b_.begin());
  ip.b_[12] = a;
  ip.b_[13] = b;
  ip.b_[14] = c;
  ip.b_[15] = d;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  const std::string text(s);
  IP ip;
  in_addr v4{};
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(&v4);
    return V4(p[0], p[1], p[2], p[3]);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(ip.b_.data(), &v6, 16);
  return ip;
}

IP IP::FromBytes(const std::array<uint8_t, 16>& b) {
  IP ip;
  ip.b_ = b;
  return ip;
}

bool IP::Is4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), b_.begin()); }

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b_[12], b_[13], b_[14], b_[15]);
    return buf;
  }
  in6_addr v6{};
  std::memcpy(&v6, b_.data(), 16);
  inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return buf;
}

bool IP::IsUnspecified() const {
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  return *this == IP();
}

bool IP::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  IP one;
  one.b_[15] = 1;
  return *this == one;
}

bool IP::IsMulticast() const {
  if (Is4()) return (b_[12] & 0xf0) == 0xe0;
  return b_[0] == 0xff;
}

bool IP::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IP::IsGlobalUnicast() const {
  if (*this == V4(255, 255, 255, 255)) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

bool IPNet::Contains(const IP& ip) const {
  if (ip.Is4() != Addr.Is4()) return false;
  const int offset = Addr.Is4() ? 96 : 0;
  const auto& a = Addr.Bytes();
  const auto& b = ip.Bytes();
  for (int bit = 0; bit < Prefix; ++bit) {
    const int i = (offset + bit) / 8;
    const uint8_t m = static_cast<uint8_t>(0x80 >> ((offset + bit) % 8));
    if ((a[i] & m) != (b[i] & m)) return false;
  }
  return true;
}

std::string IPNet::String() const { return Addr.String() + "/" + std::to_string(Prefix); }

base::Result<std::vector<std::string>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(base::Errorf("route ip+net: %w", base::Errno(errno)));
  std::vector<std::string> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const int prefix = prefixOf(a->ifa_netmask);
    if (prefix < 0) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    std::string text;
    if (family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
      text = buf;
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
      text = buf;
      if (sin6->sin6_scope_id != 0 && a->ifa_name) text += std::string("%") + a->ifa_name;
    }
    out.push_back(text + "/" + std::to_string(prefix));
  }
  freeifaddrs(list);
  return out;
}

base::Result<std::pair<IP, IPNet>> ParseCIDR(std::string_view s) {
  const auto bad = [&] { return std::unexpected(base::New("invalid CIDR address: " + std::string(s))); };
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  const std::string_view addr = s.substr(0, slash);
  const std::string_view bits = s.substr(slash + 1);
  auto ip = IP::Parse(addr);
  if (!ip || bits.empty() || bits.size() > 3) return bad();
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return bad();
    prefix = prefix * 10 + (c - '0');
  }
  const bool v4Text = addr.find(':') == std::string_view::npos;
  if (prefix > (v4Text ? 32 : 128)) return bad();
  // Prefix counted over the 128 bits of the mapped form.
  const int total = v4Text ? 96 + prefix : prefix;
  auto bytes = ip->Bytes();
  for (int bit = total; bit < 128; ++bit) bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  IPNet net{IP::FromBytes(bytes), total};
  // An IPv4 network counts its prefix over the 32 bits of IPv4.
  if (net.Addr.Is4() && total >= 96) net.Prefix = total - 96;
  return std::make_pair(*ip, net);
}

std::string stripZone(std::string_view s) {
  const size_t pct = s.find('%');
  if (pct == std::string_view::npos) return std::string(s);
  const size_t slash = s.find('/', pct);
  if (slash == std::string_view::npos) return std::string(s.substr(0, pct));
  return std::string(s.substr(0, pct)) + std::string(s.substr(slash));
}

base::Result<IPNet> parseIPNet(std::string_view s) {
  auto parsed = ParseCIDR(s);
  if (!parsed) return std::unexpected(base::Errorf("invalid CIDR notation %q: %w", s, parsed.error()));
  return parsed->second;
}

IPNet mustParseIPNet(std::string_view s) {
  auto net = parseIPNet(s);
  if (!net) {
    std::fprintf(stderr, "%s\n", net.error().Text().c_str());
    std::abort();
  }
  return *net;
}

base::Result<std::vector<IPNet>> localIPNets(const AddrLister& list) {
  auto addrs = list();
  if (!addrs) return std::unexpected(addrs.error());
  std::vector<IPNet> out;
  for (const auto& a : *addrs) {
    if (auto net = parseIPNet(stripZone(a))) out.push_back(*net);
  }
  return out;
}

const std::vector<IPNet>& OnceIPNets::Get() {
  std::call_once(once_, [this] { nets_ = compute_(); });
  return nets_;
}

std::function<std::vector<IPNet>()> LocalNetsFrom(AddrLister list) {
  return [list = std::move(list)] { return localIPNets(list).value_or(std::vector<IPNet>{}); };
}

const std::vector<IPNet>& PrivateIPNets() {
  static OnceIPNets* nets = new OnceIPNets([] {
    return std::vector<IPNet>{mustParseIPNet("10.0.0.0/8"), mustParseIPNet("172.16.0.0/12"),
                              mustParseIPNet("192.168.0.0/16")};
  });
  return nets->Get();
}

const std::vector<IPNet>& LocalIPNets() {
  static OnceIPNets* nets = new OnceIPNets(LocalNetsFrom(InterfaceAddrs));
  return nets->Get();
}

bool UseIPv6() { return useIPv6AtStart; }

bool useIPv6From(const char* value) { return value != nullptr && value[0] != '\0'; }

}  // namespace rer_over::pkg::netutil

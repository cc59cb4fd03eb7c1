#include "rer-over/pkg/netutil/netutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testsupport/ok.h"

namespace rer_over::pkg::netutil {
namespace {

std::vector<std::string> texts(const std::vector<IPNet>& nets) {
  std::vector<std::string> out;
  for (const auto& n : nets) out.push_back(n.String());
  return out;
}

TEST(NetutilTest, StripZone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fe80::1%en0/64", "fe80::1/64"},      {"fe80::1%en0", "fe80::1"}, {"10.0.0.1/8", "10.0.0.1/8"},
      {"fe80::a%eth0.100/10", "fe80::a/10"}, {"x%y%z/3", "x/3"},         {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stripZone(in), want) << in;
}

TEST(NetutilTest, ParseIPNetGivesTheNetwork) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"10.1.2.3/8", "10.0.0.0/8"},           {"172.20.5.6/12", "172.16.0.0/12"},
      {"192.168.1.77/32", "192.168.1.77/32"}, {"0.0.0.0/0", "0.0.0.0/0"},
      {"fe80::1234:5678/64", "fe80::/64"},    {"2001:db8::1/128", "2001:db8::1/128"},
  };
  for (const auto& [in, want] : good) {
    auto net = parseIPNet(in);
    ASSERT_OK(net) << in;
    EXPECT_EQ(net->String(), want);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"10.0.0.1", R"(invalid CIDR notation "10.0.0.1": invalid CIDR address: 10.0.0.1)"},
      {"10.0.0.1/33", R"(invalid CIDR notation "10.0.0.1/33": invalid CIDR address: 10.0.0.1/33)"},
      {"300.0.0.1/8", R"(invalid CIDR notation "300.0.0.1/8": invalid CIDR address: 300.0.0.1/8)"},
      {"fe80::1%en0/64", R"(invalid CIDR notation "fe80::1%en0/64": invalid CIDR address: fe80::1%en0/64)"},
      {"::1/129", R"(invalid CIDR notation "::1/129": invalid CIDR address: ::1/129)"},
      {"10.0.0.0/-1", R"(invalid CIDR notation "10.0.0.0/-1": invalid CIDR address: 10.0.0.0/-1)"},
      {"a\nb/8", "invalid CIDR notation \"a\\nb/8\": invalid CIDR address: a\nb/8"},
  };
  for (const auto& [in, want] : bad) {
    auto net = parseIPNet(in);
    ASSERT_FALSE(net.has_value()) << in;
    EXPECT_EQ(net.error().Text(), want);
    EXPECT_FALSE(net.error().Unwrap().empty());  // the parser's error stays the cause
  }
}

TEST(NetutilTest, PrivateNetworksInOrder) {
  EXPECT_EQ(texts(PrivateIPNets()),
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
  EXPECT_EQ(&PrivateIPNets(), &PrivateIPNets());
  const auto& nets = PrivateIPNets();
  auto inAny = [&](const char* text) {
    auto ip = IP::Parse(text);
    EXPECT_TRUE(ip.has_value()) << text;
    for (const auto& n : nets) {
      if (n.Contains(*ip)) return true;
    }
    return false;
  };
  EXPECT_TRUE(inAny("10.255.0.1"));
  EXPECT_TRUE(inAny("172.31.255.255"));
  EXPECT_FALSE(inAny("172.32.0.0"));
  EXPECT_TRUE(inAny("192.168.4.4"));
  EXPECT_FALSE(inAny("11.0.0.1"));
  EXPECT_FALSE(inAny("fd00::1"));
}

TEST(NetutilTest, LocalNetworksFromInterfaceAddresses) {
  AddrLister list = [] {
    return base::Result<std::vector<std::string>>(std::vector<std::string>{
        "127.0.0.1/8", "fe80::1c2:3ff:fe04:506%en0/64", "not-an-address/8", "10.8.9.10/16"});
  };
  auto nets = localIPNets(list);
  ASSERT_OK(nets);
  EXPECT_EQ(texts(*nets), (std::vector<std::string>{"127.0.0.0/8", "fe80::/64", "10.8.0.0/16"}));

  const base::Error denied = base::New("route ip+net: permission denied");
  AddrLister failing = [&] { return base::Result<std::vector<std::string>>(std::unexpected(denied)); };
  auto failed = localIPNets(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), denied);
  OnceIPNets empty(LocalNetsFrom(failing));
  EXPECT_TRUE(empty.Get().empty());
}

TEST(NetutilTest, LocalNetworksAreComputedOnce) {
  std::atomic<int> calls = 0;
  std::vector<std::string> addrs = {"192.168.1.5/24"};
  OnceIPNets nets(LocalNetsFrom([&] {
    ++calls;
    return base::Result<std::vector<std::string>>(addrs);
  }));
  std::vector<const std::vector<IPNet>*> seen(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &nets.Get(); });
  }
  EXPECT_EQ(calls.load(), 1);
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  // The host gains an interface: the first result stays.
  addrs.push_back("10.0.0.2/8");
  EXPECT_EQ(texts(nets.Get()), (std::vector<std::string>{"192.168.1.0/24"}));
  EXPECT_EQ(calls.load(), 1);
}

TEST(NetutilTest, HostInterfacesParse) {
  auto addrs = InterfaceAddrs();
  ASSERT_OK(addrs);
  for (const auto& a : *addrs) EXPECT_TRUE(parseIPNet(stripZone(a)).has_value()) << a;
  EXPECT_EQ(LocalIPNets().size(), addrs->size());
}

TEST(NetutilTest, IPv6SwitchTakesAnyNonEmptyValue) {
  EXPECT_FALSE(useIPv6From(nullptr));
  EXPECT_FALSE(useIPv6From(""));
  EXPECT_TRUE(useIPv6From("0"));
  EXPECT_TRUE(useIPv6From("false"));
  EXPECT_EQ(UseIPv6(), useIPv6From(std::getenv("USE_IPV6")));
}

TEST(NetutilTest, AddressClasses) {
  struct Case {
    const char* ip;
    bool loopback, linkLocal, global;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, false, false},
      {"10.1.2.3", false, false, true},
      {"169.254.1.1", false, true, false},
      {"224.0.0.1", false, false, false},
      {"255.255.255.255", false, false, false},
      {"0.0.0.0", false, false, false},
      {"::1", true, false, false},
      {"fe80::1", false, true, false},
      {"ff02::1", false, false, false},
      {"2001:db8::5", false, false, true},
      {"fd12::1", false, false, true},
      {"::", false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(ip->String(), c.ip);
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(ip->IsLinkLocalUnicast(), c.linkLocal) << c.ip;
    EXPECT_EQ(ip->IsGlobalUnicast(), c.global) << c.ip;
  }
  EXPECT_FALSE(IP::Parse("01.2.3.4").has_value());
  EXPECT_FALSE(IP::Parse("fe80::1%en0").has_value());
}

}  // namespace
}  // namespace rer_over::pkg::netutil

#include "testsupport/etcd_server.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace testsupport {
namespace {

TEST(EtcdServerTest, ServesPutsAndDeletesAndCleansUpOnDestruction) {
  auto etcd = EtcdServer::Start();
  if (!etcd) {
    if (!EtcdServer::Available()) GTEST_SKIP() << EtcdServer::SkipReason();
    FAIL() << "etcd did not start";
  }
  EXPECT_TRUE(etcd->Endpoint().starts_with("http://127.0.0.1:"));

  ASSERT_TRUE(etcd->Put("/k", "-starts with a dash\nand two lines"));
  bool ok = false;
  EXPECT_EQ(etcd->Etcdctl({"get", "--print-value-only", "/k"}, &ok), "-starts with a dash\nand two lines\n");
  EXPECT_TRUE(ok);

  ASSERT_TRUE(etcd->Delete("/k"));
  EXPECT_EQ(etcd->Etcdctl({"get", "--print-value-only", "/k"}, &ok), "");
  EXPECT_TRUE(ok);

  std::string dir = etcd->Dir();
  ASSERT_TRUE(base::fs::Exists(dir));
  etcd.reset();
  EXPECT_FALSE(base::fs::Exists(dir));
}

TEST(EtcdServerTest, TwoServersRunSideBySide) {
  auto a = EtcdServer::Start();
  auto b = EtcdServer::Start();
  if (!a || !b) {
    if (!EtcdServer::Available()) GTEST_SKIP() << EtcdServer::SkipReason();
    FAIL() << "etcd did not start";
  }
  EXPECT_NE(a->Endpoint(), b->Endpoint());
  ASSERT_TRUE(a->Put("/only-a", "1"));
  EXPECT_EQ(b->Etcdctl({"get", "--print-value-only", "/only-a"}), "");
}

}  // namespace
}  // namespace testsupport

#include "base/unix_address.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace base {
namespace {

TEST(UnixAddress, IsThePathWhereItFitsElseTheNameInItsFoldersDescriptor) {
  testsupport::TempDir dir;
  const std::string deep = dir.Join(std::string(100, 'd'));
  ASSERT_OK(fs::MkdirAll(deep));
  const struct {
    std::string path;
    std::string addr;  // "": refused; "*": through the folder's descriptor
    int err;
  } cases[] = {
      {"/run/x.sock", "/run/x.sock", 0},
      {"/" + std::string(106, 'n'), "/" + std::string(106, 'n'), 0},  // the longest that fits
      {deep + "/s.sock", "*", 0},
      {"relative.sock", "", EINVAL},
      {"", "", EINVAL},
      {deep + "/", "", EINVAL},
      {deep + "/..", "", EINVAL},
      {deep + "/" + std::string(100, 'n'), "", EINVAL},  // the name alone is too long
      {deep + "/missing/s.sock", "", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = UnixAddress::Of(c.path);
    if (c.addr.empty()) {
      ASSERT_FALSE(a);
      const auto* e = As<ErrnoError>(a.error());
      ASSERT_NE(e, nullptr) << a.error().Text();
      EXPECT_EQ(e->Code(), c.err);
      continue;
    }
    ASSERT_OK(a);
    if (c.addr == "*") {
      EXPECT_TRUE(a->Text().starts_with("/proc/self/fd/") && a->Text().ends_with("/s.sock")) << a->Text();
    } else {
      EXPECT_EQ(a->Text(), c.addr);
    }
  }
}

// A socket bound in a folder too deep for an address lies there, and a connect reaches it.
TEST(UnixAddress, ASocketInADeepFolderIsBoundThereAndReached) {
  testsupport::TempDir dir;
  const std::string deep = dir.Join(std::string(80, 'd') + "/" + std::string(80, 'e'));
  ASSERT_OK(fs::MkdirAll(deep));
  const std::string path = deep + "/s.sock";
  auto at = UnixAddress::Of(path);
  ASSERT_OK(at);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, at->Addr(), at->Len()), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto to = UnixAddress::Of(path);
  ASSERT_OK(to);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  EXPECT_EQ(::connect(client, to->Addr(), to->Len()), 0) << std::strerror(errno);
  const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(served, 0);
  for (int fd : {served, client, listener})
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace base

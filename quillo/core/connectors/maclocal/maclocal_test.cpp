#include "quillo/core/connectors/maclocal/maclocal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::connectors::maclocal {
namespace {


// Pipe is a pipe whose ends close with the object.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// inputFile returns a read descriptor over content (a deleted temporary file).
int inputFile(const std::string& content) {
  char path[] = "/tmp/maclocal-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    EXPECT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

struct Served {
  int code;
  std::string out;
};

Served serve(const std::string& input) {
  int in = inputFile(input);
  Pipe out;
  int code = ServeAuthorization(base::Context::Background(), in, out.fd[1]);
  close(in);
  out.CloseWrite();
  return {code, out.ReadAll()};
}

constexpr char kInvalid[] = "{\"error\":\"原生授权请求不合法\",\"version\":1}\n";
constexpr char kAuthorized[] =
    "{\"result\":{\"message\":\"已验证本机访问能力；具体资源以实际系统访问结果为准\",\"status\":\"authorized\"},"
    "\"version\":1}\n";

std::string authorizeRequest(std::string_view name) {
  return std::string(R"({"version":1,"method":"authorize","params":{"connector_name":")") + std::string(name) +
         "\"}}";
}

// homeFixture is a temporary HOME with its own XDG configuration.
struct homeFixture {
  testsupport::TempDir home;
  testsupport::ScopedEnvSet env;
  homeFixture() {
    env.Set("HOME", home.path());
    env.Set("XDG_CONFIG_HOME", home.Join(".config"));
  }
};

TEST(ServeAuthorization, AuthorizesAFolderThatCanBeListedAndWritten) {
  homeFixture f;
  ASSERT_OK(base::fs::MkdirAll(f.home.Join("Desktop")));
  Served s = serve(authorizeRequest("mac_desktop"));
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.out, kAuthorized);
  // The probe leaves nothing behind.
  auto left = base::fs::ReadDir(f.home.Join("Desktop"));
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty());
}

TEST(ServeAuthorization, AMissingFolderNeedsSettings) {
  homeFixture f;
  Served s = serve(authorizeRequest("mac_desktop"));
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.out,
            "{\"result\":{\"message\":\"请在系统设置 → 隐私与安全性 → "
            "文件与文件夹中允许Quillo访问桌面目录，并确认该目录可读写，然后重新连接。\",\"status\":\"needs_"
            "settings\"},\"version\":1}\n");
}

TEST(ServeAuthorization, TheWholeDiskNeedsTheUsersOwnEntry) {
  homeFixture f;
  EXPECT_NE(serve(authorizeRequest("mac_local_files")).out.find("完全磁盘访问权限"), std::string::npos);
  ASSERT_OK(base::fs::MkdirAll(f.home.Join(".quillo/maclocal")));
  ASSERT_OK(base::fs::WriteFile(f.home.Join(".quillo/maclocal/permissions.json"), R"({"full_disk":true})", 0600));
  EXPECT_EQ(serve(authorizeRequest("mac_local_files")).out, kAuthorized);
}

TEST(ServeAuthorization, RefusesBadRequestsWithOneAnswerLine) {
  homeFixture f;
  const std::string cases[] = {
      "",
      "  \n",
      "[1,2]",
      "{\"a\":",
      R"({"version":2,"method":"authorize","params":{"connector_name":"mac_desktop"}})",
      R"({"version":"1","method":"authorize","params":{"connector_name":"mac_desktop"}})",
      R"({"version":1,"method":"Authorize","params":{"connector_name":"mac_desktop"}})",
      R"({"version":1,"method":"authorize","params":{"connector_name":"mac_photos"}})",
      R"({"version":1,"method":"authorize","params":"mac_desktop"})",
      R"({"version":1,"method":"authorize"})",
      "{\"a\":\"" + std::string(MaxAuthorizationRequestBytes, 'x') + "\"}",
  };
  for (const auto& c : cases) {
    Served s = serve(c);
    EXPECT_EQ(s.code, 0);
    EXPECT_EQ(s.out, kInvalid) << c.substr(0, 60);
  }
}

TEST(ServeAuthorization, ARequestOfExactlyTheLimitIsRead) {
  homeFixture f;
  auto padded = [](size_t size) {
    std::string tail = R"(","version":1,"method":"authorize","params":{"connector_name":"mac_desktop"}})";
    std::string head = "{\"pad\":\"";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  ASSERT_EQ(padded(MaxAuthorizationRequestBytes).size(), MaxAuthorizationRequestBytes);
  EXPECT_NE(serve(padded(MaxAuthorizationRequestBytes)).out.find("\"result\""), std::string::npos);
  EXPECT_EQ(serve(padded(MaxAuthorizationRequestBytes + 1)).out, kInvalid);
}

TEST(ServeAuthorization, AnswersWithoutWaitingForTheEndOfInput) {
  homeFixture f;
  ASSERT_OK(base::fs::MkdirAll(f.home.Join("Desktop")));
  Pipe in, out;
  std::string req = authorizeRequest("mac_desktop") + "\n";
  ASSERT_EQ(write(in.fd[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The client's end stays open: the answer must come anyway.
  int code = ServeAuthorization(base::Context::Background(), in.fd[0], out.fd[1]);
  out.CloseWrite();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.ReadAll(), kAuthorized);
}

TEST(ServeAuthorization, StopsWhenTheContextEnds) {
  Pipe in, out;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  int code = ServeAuthorization(ctx, in.fd[0], out.fd[1]);
  canceller.join();
  out.CloseWrite();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.ReadAll(), "");
}

}  // namespace
}  // namespace quillo::core::connectors::maclocal

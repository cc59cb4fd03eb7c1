#include "tests/e2e/child_process.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace tests::e2e {

std::string Ask(ChildProcess& child, const std::string& line, const std::string& id) {
  child.WriteStdin(line + "\n");
  const std::string marker = "\"id\":" + id + ",";
  if (!child.WaitForStdout(marker)) {
    ADD_FAILURE() << "no answer with id " << id << " in:\n" << child.Stdout();
    return "";
  }
  for (const auto& l : Lines(child.Stdout())) {
    if (l.find(marker) != std::string::npos) return l;
  }
  return "";
}

std::string Request(int id, const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
         params + "}";
}

std::string AppServerLog(const std::string& home) {
  const std::string dir = home + "/logs/app-server";
  auto entries = base::fs::ReadDir(dir);
  if (!entries || entries->size() != 1) return "<no single log file in " + dir + ">";
  auto text = base::fs::ReadFile(base::fs::Join({dir, (*entries)[0].name}));
  return text ? *text : "<unreadable>";
}

}  // namespace tests::e2e

// A host for the plan tools' tests: files in a map, scripted failures, ids counted from 1 and a
// stored history. Test code only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adk/extagent/toolpack/plan/create_plan.h"

namespace adk::extagent::toolpack::plan::testing {

class FakeTaskContext final : public TaskContextManager {
 public:
  std::map<std::string, std::string> Files;
  common::EventList History;
  std::string ReadErr;   // the host's failure text of every read
  bool Truncated = false;
  std::string WriteErr;  // the host's failure text of every write
  int Writes = 0;

  std::string ID() override { return std::to_string(++ids_); }
  common::EventList HistoryMessages() override { return History; }
  base::Result<common::ReadFileResult> ReadFile(const base::Context&, const common::ReadFileParams& p) override {
    common::ReadFileResult r;
    if (!ReadErr.empty()) {
      r.Err = ReadErr;
      return r;
    }
    auto it = Files.find(p.Path);
    if (it == Files.end()) {
      r.Err = "File not found: " + p.Path;
      return r;
    }
    r.Path = p.Path;
    r.Content = it->second;
    r.IsTruncated = Truncated;
    return r;
  }
  base::Result<common::WriteFileResult> WriteFile(const base::Context&, const common::WriteFileParams& p) override {
    common::WriteFileResult r;
    if (!WriteErr.empty()) {
      r.Err = WriteErr;
      return r;
    }
    ++Writes;
    Files[p.Path] = p.Content;
    r.Path = p.Path;
    return r;
  }

 private:
  int ids_ = 0;
};

}  // namespace adk::extagent::toolpack::plan::testing

// A host for the plan tools' tests: files in a map served as the files family, scripted failures,
// ids counted from 1 and a stored history. Test code only.
#pragma once

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "adk/extagent/toolpack/plan/create_plan.h"

namespace adk::extagent::toolpack::plan::testing {

class FakeTaskContext final : public TaskContextManager,
                              public common::Implements<FakeTaskContext, common::FileExecutor> {
 public:
  std::map<std::string, std::string> Files;
  common::EventList History;
  std::string ReadErr;   // the host's failure text of every read
  bool Truncated = false;
  std::string WriteErr;  // the host's failure text of every write
  int Writes = 0;

  std::string ID() override { return std::to_string(++ids_); }
  common::EventList HistoryMessages() override { return History; }
  // Do serves reads and writes; any other file operation fails.
  template <class Op>
  base::Result<typename Op::Result> Do(const base::Context&, const typename Op::Request& p) {
    if constexpr (std::is_same_v<Op, common::ReadFileOp>) {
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
    } else if constexpr (std::is_same_v<Op, common::WriteFileOp>) {
      common::WriteFileResult r;
      if (!WriteErr.empty()) {
        r.Err = WriteErr;
        return r;
      }
      ++Writes;
      Files[p.Path] = p.Content;
      r.Path = p.Path;
      return r;
    } else {
      return std::unexpected(base::Errorf("%s not faked", Op::Kind));
    }
  }

 private:
  int ids_ = 0;
};

}  // namespace adk::extagent::toolpack::plan::testing

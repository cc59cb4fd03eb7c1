// CleanupHandle: one unfinished clean-up step, kept to be tried again. The shell's process manager
// hands one out for each process whose end it could not confirm; the account's store binding and
// the runs keep them, with their own steps, under this one interface.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace adk::sandbox::shell {

// CleanupHandle is one unfinished clean-up step (what could not be closed, a process whose end was
// not confirmed): Close tries it again; Key is its identity, under which it is kept once.
class CleanupHandle {
 public:
  virtual ~CleanupHandle() = default;
  virtual base::Error Close() = 0;
  virtual std::string Describe() const = 0;
  virtual std::string Key() const = 0;
};
using CleanupHandlePtr = std::shared_ptr<CleanupHandle>;

}  // namespace adk::sandbox::shell

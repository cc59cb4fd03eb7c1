// Whether the backend has memory enabled for the account: the gate of the memory pipeline.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quillo::memory {

// StatusClient asks the backend whether memory is enabled for an agent.
class StatusClient {
 public:
  virtual ~StatusClient() = default;
  virtual base::Result<bool> MemoryEnabled(const base::Context& ctx, const std::string& agentID) = 0;
};

// MemoryStatusChecker answers whether memory is enabled for the account.
class MemoryStatusChecker {
 public:
  virtual ~MemoryStatusChecker() = default;
  virtual base::Result<bool> MemoryEnabled(const base::Context& ctx) const = 0;
};

class StatusChecker : public MemoryStatusChecker {
 public:
  StatusChecker(std::unique_ptr<StatusClient> client, std::string agentID)
      : client_(std::move(client)), agentID_(std::move(agentID)) {}
  // MemoryEnabled is the client's answer for the checker's agent.
  base::Result<bool> MemoryEnabled(const base::Context& ctx) const override;

 private:
  std::unique_ptr<StatusClient> client_;
  std::string agentID_;
};

}  // namespace quillo::memory

// The service interfaces extensions contribute to an agent (a sandbox, a session store, named
// services) and the AgentContext through which hook handlers and tool factories reach them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "adk/runtime/desktop/identifier.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::extagent::toolpack::bash {
class ASTChecker;
}  // namespace adk::extagent::toolpack::bash

namespace adk::extagent::extensionmanager {

// Service is a value an extension contributes under a name. A user reaches the interface it needs
// through a ServiceKey and Lookup; a service states the interfaces it offers by deriving from
// Provides:
//
//   inline constexpr ServiceKey<SkillPackRuntime> SkillPackRuntimeKey{"skillpack-runtime"};
//   struct runtime : Provides<SkillPackRuntime> { ... };
//   auto rt = Lookup(agent.Services, SkillPackRuntimeKey);   // Result<std::shared_ptr<SkillPackRuntime>>
class Service {
 public:
  virtual ~Service() = default;
  // Exclusive: an agent may hold one instance of the service's name only; installation refuses a
  // second service of the same name when either of the two is exclusive. A service that offers
  // ExclusiveService is exclusive.
  virtual bool Exclusive() const;
  // Offer is the service as the interface of type t, or null when it does not offer it.
  virtual void* Offer(const std::type_info&) { return nullptr; }
};

// ExclusiveService is the marker of a service of which an agent may hold one instance only.
class ExclusiveService {
 public:
  virtual ~ExclusiveService() = default;
};
using ServicePtr = std::shared_ptr<Service>;
using ServiceMap = std::map<std::string, ServicePtr, std::less<>>;

// Provides is a service that offers the given interfaces.
template <class... Interfaces>
class Provides : public Service, public Interfaces... {
 public:
  void* Offer(const std::type_info& t) override {
    void* found = nullptr;
    ((t == typeid(Interfaces) ? (found = static_cast<Interfaces*>(this), true) : false) || ...);
    return found;
  }
};

// ServiceKey names a service and the interface its users need of it.
template <class T>
struct ServiceKey {
  std::string_view Name;
};

// ErrServiceMissing: no service of the name. A service of the name that does not offer the
// interface fails with "service %q does not offer %s".
extern const base::Error ErrServiceMissing;
namespace internal {
base::Error serviceMissing(std::string_view name);
base::Error serviceOfAnotherKind(std::string_view name, const std::type_info& wanted);
}  // namespace internal

// ServiceAs is svc as a T, sharing svc's ownership, or null.
template <class T>
std::shared_ptr<T> ServiceAs(const ServicePtr& svc) {
  if (!svc) return nullptr;
  auto* p = static_cast<T*>(svc->Offer(typeid(T)));
  return p ? std::shared_ptr<T>(svc, p) : nullptr;
}

// Lookup is the service of key's name as its interface, or an error that says which is wrong.
template <class T>
base::Result<std::shared_ptr<T>> Lookup(const ServiceMap& services, const ServiceKey<T>& key) {
  auto it = services.find(key.Name);
  if (it == services.end() || !it->second) return std::unexpected(internal::serviceMissing(key.Name));
  if (auto svc = ServiceAs<T>(it->second)) return svc;
  return std::unexpected(internal::serviceOfAnotherKind(key.Name, typeid(T)));
}

// SkillEnvironmentSetter is offered by a sandbox that runs skill scripts with an environment of
// their own.
class SkillEnvironmentSetter {
 public:
  virtual ~SkillEnvironmentSetter() = default;
  virtual base::Error SetSkillEnv(const std::map<std::string, std::string>& env) = 0;
};

// PythonKernel is offered by a sandbox that keeps a Python interpreter's state between cells;
// skills that need it ask for the capability "python-state".
class PythonKernel {
 public:
  virtual ~PythonKernel() = default;
};

// Identifier hands out a fresh id at each call (the host's session is one).
using Identifier = ::adk::runtime::desktop::Identifier;
using IdentifierPtr = ::adk::runtime::desktop::IdentifierPtr;

// ASTChecker is the shell-command policy (toolpack/bash): it judges a whole script before it runs.
using ASTChecker = toolpack::bash::ASTChecker;

// Session keeps an agent's conversation between runs.
class Session {
 public:
  virtual ~Session() = default;
  virtual base::Result<std::vector<rer_over::ollmagent::llm::Message>> LoadHistory(
      const base::Context& ctx) = 0;
  virtual base::Error PersistRun(const base::Context& ctx,
                                 const std::vector<rer_over::ollmagent::llm::Message>& messages) = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// The records of a sandbox's process and file services.
struct CommandOptions {
  std::string Cwd;
  std::map<std::string, std::string> Envs;
  bool Background = false;
  base::Duration Timeout{};  // 0: none
};
struct CommandResult {
  int64_t PID = 0;
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};
struct ProcessInfo {
  int64_t PID = 0;
  std::string Command;
};
struct EntryInfo {
  std::string Name;
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;
  base::Time ModTime;
};
struct WriteEntry {
  std::string Path;
  std::string Data;
};

// ProcessService runs and manages processes in a sandbox.
class ProcessService {
 public:
  virtual ~ProcessService() = default;
  virtual base::Result<CommandResult> Run(const base::Context& ctx, const std::string& command,
                                          const CommandOptions& opts) = 0;
  virtual base::Result<std::vector<ProcessInfo>> List(const base::Context& ctx) = 0;
  virtual base::Error Kill(const base::Context& ctx, int64_t pid) = 0;
  virtual base::Error SendStdin(const base::Context& ctx, int64_t pid, std::string_view data) = 0;
  virtual base::Error CloseStdin(const base::Context& ctx, int64_t pid) = 0;
};

// FileService reads and writes a sandbox's files.
class FileService {
 public:
  virtual ~FileService() = default;
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<EntryInfo> GetInfo(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<std::vector<EntryInfo>> List(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Error MakeDir(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<std::string> Read(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<std::unique_ptr<base::ReadCloser>> ReadStream(const base::Context& ctx,
                                                                     const std::string& path) = 0;
  virtual base::Result<std::string> ReadText(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Error Remove(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Error Rename(const base::Context& ctx, const std::string& from, const std::string& to) = 0;
  virtual base::Result<EntryInfo> Write(const base::Context& ctx, const std::string& path,
                                        std::string_view data) = 0;
  virtual base::Result<std::vector<EntryInfo>> WriteFiles(const base::Context& ctx,
                                                          const std::vector<WriteEntry>& files) = 0;
};

// Sandbox is an isolated place to run commands and keep files.
class Sandbox {
 public:
  virtual ~Sandbox() = default;
  virtual ProcessService& Commands() = 0;
  virtual FileService& Files() = 0;
  // SkillEnvironment is the sandbox's skill-environment setter, or null when it has none.
  virtual SkillEnvironmentSetter* SkillEnvironment() { return nullptr; }
  // Kernel is the sandbox's Python kernel, or null when it has none.
  virtual PythonKernel* Kernel() { return nullptr; }
};
using SandboxPtr = std::shared_ptr<Sandbox>;

// ToolEnvironment gives the environment variables execution tools hand to the commands they run
// in a sandbox.
class ToolEnvironment {
 public:
  virtual ~ToolEnvironment() = default;
  virtual base::Result<std::map<std::string, std::string>> Environment(const base::Context& ctx,
                                                                       const SandboxPtr& sandbox) = 0;
};
inline constexpr ServiceKey<ToolEnvironment> ToolEnvironmentKey{"tool-environment"};

// AgentContext is what every hook handler and tool factory of an agent is handed: the agent's
// sandbox, session and named services, as installation settled them.
struct AgentContext {
  SandboxPtr Sandbox;
  SessionPtr Session;
  ServiceMap Services;
};

}  // namespace adk::extagent::extensionmanager

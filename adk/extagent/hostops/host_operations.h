// Every family of host operations, for a host that serves them all (the local operator, the
// execution-context adapter, the session's families). A tool includes its own family's header
// instead (files.h, shell.h, ...; family.h says what a family is), so that a new operation of one
// family rebuilds only what runs that family and the hosts.
#pragma once

#include "adk/extagent/hostops/client_requests.h"
#include "adk/extagent/hostops/connectors.h"
#include "adk/extagent/hostops/family.h"
#include "adk/extagent/hostops/files.h"
#include "adk/extagent/hostops/previews.h"
#include "adk/extagent/hostops/python.h"
#include "adk/extagent/hostops/shell.h"
#include "adk/extagent/hostops/skills.h"

namespace adk::extagent::common {

// QUILLO_HOST_OPERATIONS(X) names every operation of every family, X(Op) for each, from the
// families' own lists: HostOperations is made from it, and so is what a host declares of each
// operation it implements (the local operator's typed call and JSON road).
#define QUILLO_HOST_OPERATIONS(X)                                                                    \
  QUILLO_FILE_OPERATIONS(X) QUILLO_SHELL_OPERATIONS(X) QUILLO_PYTHON_OPERATIONS(X)                  \
  QUILLO_PREVIEW_OPERATIONS(X) QUILLO_CLIENT_REQUEST_OPERATIONS(X) QUILLO_CONNECTOR_OPERATIONS(X) \
  QUILLO_SKILLS_OPERATIONS(X) QUILLO_SKILLS_SERVED_AS(X)

// HostOperations are every operation of every family: what a host that serves them all answers
// through NewOperation, by kind (VisitKind).
using HostOperations = QUILLO_OPERATION_LIST(QUILLO_HOST_OPERATIONS);

// FamilyAdapters are an adapter of each family of HostFamilies over one source (Source::Do<Op> for
// every operation of those families): the families a host serves, one object a family.
template <class Source>
class FamilyAdapters {
 public:
  explicit FamilyAdapters(Source& source)
      : files_(source), shell_(source), python_(source), clientRequests_(source), connectors_(source), skills_(source) {}
  FamilyAdapters(const FamilyAdapters&) = delete;
  FamilyAdapters& operator=(const FamilyAdapters&) = delete;

  const HostFamilies& Families() const { return families_; }

 private:
  FamilyAdapter<FileExecutor, Source> files_;
  FamilyAdapter<ShellExecutor, Source> shell_;
  FamilyAdapter<PythonCodeExecutor, Source> python_;
  FamilyAdapter<ClientRequestExecutor, Source> clientRequests_;
  FamilyAdapter<ConnectorExecutor, Source> connectors_;
  FamilyAdapter<SkillsExecutor, Source> skills_;
  HostFamilies families_{.Files = &files_,
                         .Shell = &shell_,
                         .Python = &python_,
                         .ClientRequests = &clientRequests_,
                         .Connectors = &connectors_,
                         .Skills = &skills_};
};

}  // namespace adk::extagent::common

// The names of the methods a client may call and their table. Kept apart from the records
// (methods.h), which leave it out: a new method rebuilds what names methods (the feature packages'
// routes, the processor's table, the metrics' labels, the tests that walk the table), not what
// holds records. The handshake's names, which the connection itself reads, are in
// handshake_methods.h.
#pragma once

#include <array>
#include <string_view>

#include "quillo/protocol/handshake_methods.h"

namespace quillo::protocol {

// ---- Method names
inline constexpr std::string_view MethodConfigRead = "config/read";
inline constexpr std::string_view MethodConfigWrite = "config/write";
inline constexpr std::string_view MethodSessionStart = "session/start";
inline constexpr std::string_view MethodSessionList = "session/list";
inline constexpr std::string_view MethodSessionRead = "session/read";
inline constexpr std::string_view MethodSessionMessages = "session/messages";
inline constexpr std::string_view MethodSessionPin = "session/pin";
inline constexpr std::string_view MethodSessionDelete = "session/delete";
inline constexpr std::string_view MethodSessionSubscribe = "session/subscribe";
inline constexpr std::string_view MethodSessionUnsubscribe = "session/unsubscribe";
inline constexpr std::string_view MethodRunStart = "run/start";
inline constexpr std::string_view MethodRunSteer = "run/steer";
inline constexpr std::string_view MethodRunInterrupt = "run/interrupt";
inline constexpr std::string_view MethodModelList = "model/list";
inline constexpr std::string_view MethodModelRead = "model/read";
inline constexpr std::string_view MethodModelCreate = "model/create";
inline constexpr std::string_view MethodModelUpdate = "model/update";
inline constexpr std::string_view MethodModelDelete = "model/delete";
inline constexpr std::string_view MethodModelTest = "model/test";
inline constexpr std::string_view MethodAccountLoginStart = "account/login/start";
inline constexpr std::string_view MethodAccountLogout = "account/logout";
inline constexpr std::string_view MethodAccountStatus = "account/status";
inline constexpr std::string_view MethodConnectorCheck = "connector/check";
inline constexpr std::string_view MethodIMMemoryCompact = "immemory/compact";
inline constexpr std::string_view MethodMemoryImportComplete = "memory/import/complete";
inline constexpr std::string_view MethodSandboxAccountStatus = "sandbox/account/status";
inline constexpr std::string_view MethodSandboxAccountInstall = "sandbox/account/install";
inline constexpr std::string_view MethodSandboxAccountUninstall = "sandbox/account/uninstall";
inline constexpr std::string_view MethodClientOperationResult = "client/operation/result";
inline constexpr std::string_view MethodProjectVersionPreview = "project/version/preview";

// MethodRow is one row of the table of client methods. Metered says that the method is a `method`
// label of its own in the RPC metrics; the metric schema's labels are a fixed set, and the others
// count as "other".
struct MethodRow {
  std::string_view Name;
  bool Metered = false;
};

// ClientRequestMethodRows are the methods a client may call: the one table of them. The dispatch
// test, the metrics' method labels and the protocol reference (docs/protocol.md, checked by
// scripts/protocol-doc) all read it; its size is its rows'.
inline constexpr auto ClientRequestMethodRows = std::to_array<MethodRow>({
    {.Name = MethodInitialize, .Metered = true},
    {.Name = MethodConfigRead, .Metered = false},
    {.Name = MethodConfigWrite, .Metered = false},
    {.Name = MethodSessionStart, .Metered = true},
    {.Name = MethodSessionList, .Metered = true},
    {.Name = MethodSessionRead, .Metered = true},
    {.Name = MethodSessionMessages, .Metered = true},
    {.Name = MethodSessionPin, .Metered = true},
    {.Name = MethodSessionDelete, .Metered = true},
    {.Name = MethodSessionSubscribe, .Metered = true},
    {.Name = MethodSessionUnsubscribe, .Metered = true},
    {.Name = MethodRunStart, .Metered = true},
    {.Name = MethodRunSteer, .Metered = false},
    {.Name = MethodRunInterrupt, .Metered = true},
    {.Name = MethodModelList, .Metered = true},
    {.Name = MethodModelRead, .Metered = true},
    {.Name = MethodModelCreate, .Metered = true},
    {.Name = MethodModelUpdate, .Metered = true},
    {.Name = MethodModelDelete, .Metered = true},
    {.Name = MethodModelTest, .Metered = true},
    {.Name = MethodAccountLoginStart, .Metered = true},
    {.Name = MethodAccountLogout, .Metered = true},
    {.Name = MethodAccountStatus, .Metered = true},
    {.Name = MethodConnectorCheck, .Metered = true},
    {.Name = MethodIMMemoryCompact, .Metered = true},
    {.Name = MethodMemoryImportComplete, .Metered = false},
    {.Name = MethodSandboxAccountStatus, .Metered = true},
    {.Name = MethodSandboxAccountInstall, .Metered = true},
    {.Name = MethodSandboxAccountUninstall, .Metered = true},
    {.Name = MethodClientOperationResult, .Metered = true},
    {.Name = MethodProjectVersionPreview, .Metered = false},
});

// ClientRequestMethods are the names of the table's rows, in its order.
inline constexpr auto ClientRequestMethods = [] {
  std::array<std::string_view, ClientRequestMethodRows.size()> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = ClientRequestMethodRows[i].Name;
  return out;
}();

}  // namespace quillo::protocol

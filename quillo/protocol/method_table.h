// The names of the methods a client may call, their table, and the notifications a client may
// send. Kept apart from the records (methods.h) so that what only needs the names (the metrics'
// labels) does not compile the codec.
#pragma once

#include <array>
#include <string_view>

namespace quillo::protocol {

// ---- Method names

inline constexpr std::string_view MethodInitialize = "initialize";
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

// ClientRequestMethods are the methods a client may call: the one table of them. The dispatch
// test, the metrics' method labels and the protocol reference (docs/protocol.md, checked by
// scripts/protocol-doc) all read it; its size is its rows'.
inline constexpr auto ClientRequestMethods = std::to_array<std::string_view>({
    MethodInitialize,
    MethodConfigRead,
    MethodConfigWrite,
    MethodSessionStart,
    MethodSessionList,
    MethodSessionRead,
    MethodSessionMessages,
    MethodSessionPin,
    MethodSessionDelete,
    MethodSessionSubscribe,
    MethodSessionUnsubscribe,
    MethodRunStart,
    MethodRunSteer,
    MethodRunInterrupt,
    MethodModelList,
    MethodModelRead,
    MethodModelCreate,
    MethodModelUpdate,
    MethodModelDelete,
    MethodModelTest,
    MethodAccountLoginStart,
    MethodAccountLogout,
    MethodAccountStatus,
    MethodConnectorCheck,
    MethodIMMemoryCompact,
    MethodMemoryImportComplete,
    MethodSandboxAccountStatus,
    MethodSandboxAccountInstall,
    MethodSandboxAccountUninstall,
    MethodClientOperationResult,
    MethodProjectVersionPreview,
});

// Client notifications.
inline constexpr std::string_view MethodInitialized = "initialized";
inline constexpr std::string_view MethodCancel = "cancel";

}  // namespace quillo::protocol

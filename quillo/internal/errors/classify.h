// The steps of RPCErrorSpecFor (declared in errors.h), shared with the package's tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "adk/sandbox/errs/errs.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/errors/errors.h"
#include "rer-over/ollmagent/llm/errors.h"

namespace quillo::internal::errors {

// rpcErrorFor is NewRPCError of RPCErrorSpecFor.
RPCError rpcErrorFor(const base::Error& err);

// classifyNetworkError names the network kind of an error, or none when it is not a network error.
std::optional<ServerError> classifyNetworkError(const base::Error& err);
// classifyLocalFault names a fault of this machine (a store that refused a write, a process out of
// descriptors), or none.
std::optional<ServerError> classifyLocalFault(const base::Error& err);

// classifyDirectLLMError maps a model error code that is not a catalog name onto the catalog.
ServerError classifyDirectLLMError(const rer_over::ollmagent::llm::Error* e);

// refusedModelHint is what the user is told of a key or permission a custom model's endpoint
// refused: which, and the configured model it was for.
std::string refusedModelHint(const rer_over::ollmagent::llm::RefusedError& r);

// passthroughLLMErrorSpec reports a model error with the data of its catalog entry; when the error
// is a refused key or permission (refused, the same error), the hint is refusedModelHint.
RPCErrorSpec passthroughLLMErrorSpec(const rer_over::ollmagent::llm::Error& e,
                                     const rer_over::ollmagent::llm::RefusedError* refused = nullptr);

// remappedCloudErrorSpec maps a backend error onto the local entry of its result.
RPCErrorSpec remappedCloudErrorSpec(const backendapi::Error& e);

// networkErrorSpec reports a network kind with its data.
RPCErrorSpec networkErrorSpec(std::string_view kind);

// aguiIdentityFor names the entry of an agent-kit coded error.
ServerError aguiIdentityFor(const adk::sandbox::errs::Error& e);

// extractExternalModelErrorDetail keeps message, code and type of a user endpoint's error body.
std::string extractExternalModelErrorDetail(std::string_view message);

}  // namespace quillo::internal::errors

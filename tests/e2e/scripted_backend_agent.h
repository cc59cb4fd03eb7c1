// The scripted agent's model run (test program only): a function-calling agent with one tool,
// "echo", over the backend chat model at a local fake backend.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quillo::core::auth {
class AuthManager;
}

namespace tests::e2e {

// BackendURLEnv names the variable that holds the fake backend's chat-completions URL.
inline constexpr const char* BackendURLEnv = "QUILLO_TEST_BACKEND_URL";

// RunBackendAgent runs the agent on text against url, with the session of auth as its identity,
// and hands the model's final answer to answer. The error is the agent's.
base::Error RunBackendAgent(const base::Context& ctx, std::shared_ptr<quillo::core::auth::AuthManager> auth,
                            const std::string& url, const std::string& text,
                            const std::function<void(const std::string& answer)>& answer);

}  // namespace tests::e2e

// The feedback command: the link to the suite's feedback page on standard output, and a
// best-effort report to the service (get_feedback_url) that the command waits for 3 s at most.
#pragma once

#include <string>
#include <vector>

#include "papyra-cli/client/client.h"
#include "papyra-cli/token/tokens.h"

namespace papyra_cli::feedback {

// FeedbackURL is the link: the feedback page with the product, the calling agent and the install.
std::string FeedbackURL(const sys::System& sys);

int Run(client::Client& c, token::Tokens& tokens, const std::vector<std::string>& args,
        const client::Options& o);

}  // namespace papyra_cli::feedback

// The deployment kind of the process: the public service or a private deployment.
#pragma once

#include <string>

namespace rer_over::pkg::deployenv {

inline constexpr const char* Public = "public";
inline constexpr const char* Private = "private";

// Local reads DEPLOY_ENV anew on every call: "public" or "private" exactly (white space around it is
// ignored); empty is "public"; anything else is logged as a warning and read as "public".
std::string Local();

}  // namespace rer_over::pkg::deployenv

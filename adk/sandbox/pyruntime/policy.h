// The site policy module of the Python workers and probes: its stored text (carried inside the
// library), the rendering that puts the digest of that text into it, and the controlled policy
// command with which every policy-checked interpreter start begins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace adk::sandbox::pyruntime {

// pythonPolicyMode: "static" (not confined; the module's checks are all on) or "apply-acl"
// (confined by the sandbox, which decides).
inline constexpr std::string_view PolicyModeStatic = "static";
inline constexpr std::string_view PolicyModeApplyACL = "apply-acl";

inline constexpr std::string_view PolicyOwner = "quillo-app-server";
inline constexpr std::string_view PolicyVersion = "2";
// PolicyMarker is the name of the module's identity record, by which an earlier copy of the module
// is recognised.
inline constexpr std::string_view PolicyMarker = "__QUILLO_APP_SERVER_POLICY__";
inline constexpr std::string_view PolicyModeVariable = "QUILLO_SANDBOX_POLICY_MODE";

struct RenderedSiteCustomize {
  std::string Text;    // the module to install
  std::string Digest;  // 64 lower-case hexadecimal characters
};

// renderedSiteCustomize is the stored module with every "{SOURCE_SHA256}" replaced by the digest of
// the stored text, placeholder included.
const RenderedSiteCustomize& renderedSiteCustomize();
// storedSiteCustomize is the module text as stored.
std::string_view storedSiteCustomize();
// siteCustomizeDigest is the lower-case hexadecimal SHA-256 of the bytes.
std::string siteCustomizeDigest(std::string_view bytes);

// pythonControlledPolicyCommand is one line of Python that sets the policy mode, imports the
// installed module from purelib (and exits 1 unless it is the one there), installs it, processes
// purelib as a site folder, exits 1 when that displaced the module, installs it again and runs code.
std::string pythonControlledPolicyCommand(std::string_view purelib, std::string_view code, std::string_view mode);
// pythonControlledPolicyArgs are the interpreter's arguments around that command: "-I" (isolated: no
// PYTHON* variable, no user site, neither the working folder nor a script's folder on the path),
// "-S", "-c" and the command. Nothing of the folder it starts in is ever imported.
std::vector<std::string> pythonControlledPolicyArgs(std::string_view purelib, std::string_view code,
                                                    std::string_view mode);

}  // namespace adk::sandbox::pyruntime

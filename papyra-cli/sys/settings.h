// The build settings of papyra-cli: fixed strings chosen when a program is built, "non-empty"
// meaning on. Each program defines BuildSettings() in a source the build generates from its own
// values (papyra-cli/CMakeLists.txt): the shipped program and the test program share every other
// line of code.
#pragma once

#include <string>
#include <string_view>

namespace papyra_cli::sys {

struct Settings {
  std::string CLIName = "papyra-cli";
  // Switches.
  std::string UpgradeDisabled;
  std::string AuthLoginDisabled;
  std::string IgnoreEnvToken;
  std::string SidSilentRenew;
  std::string SidSource;  // "env" or "quillo"; empty means "env"
  std::string JSAPICommandsEnabled;
  // The request-source proof: its source name, the service key's id and its public key (DER
  // SubjectPublicKeyInfo, standard Base64), and the OAEP label the service expects.
  std::string RequestSourceProofDisabled;
  std::string RequestSourceProofSource;
  std::string RequestSourceProofKeyID;
  std::string RequestSourceProofPublicKeyDERBase64;
  std::string RequestSourceProofLabel;
  // Addresses of the cloud-documents service.
  std::string ToolEndpoint;         // the tool gateway's base (https)
  std::string SkillDepotAPIBase;    // the token service's base (https)
  std::string CDNBaseURL;           // the release download location (https)
  std::string FeedbackPageURL;      // the feedback page (https, path /feedback/pc)
  std::string ExchangeURLOverride;  // the login exchange's address, when not derived from the base
};

// BuildSettings is the program's own settings (defined by the generated source of each program).
const Settings& BuildSettings();

// On reports whether a switch is on.
inline bool On(const std::string& setting) { return !setting.empty(); }

inline constexpr std::string_view kVersion = "2.7.1";

// OS and Arch name the platform the program was built for, as release archives do ("linux",
// "amd64").
std::string_view OS();
std::string_view Arch();

}  // namespace papyra_cli::sys

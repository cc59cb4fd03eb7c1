// The access grants: velocli asks the office suite to obtain access to one file or folder for
// itself by running the suite's executable once with the grant word and the path (no bridge, no
// authorization switch) and reading the JSON answer it prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "velocli/error/error.h"

namespace velocli::sandboxaccess {

inline constexpr std::string_view GrantFileWord = "grant-file-access";
inline constexpr std::string_view GrantDirWord = "grant-dir-access";

// GrantResponse is the suite's answer on its standard output.
struct GrantResponse {
  std::optional<bool> ok;  // required
  std::optional<std::string> error;

  static constexpr std::string_view kRecordName = "GrantResponse";
  static constexpr std::string_view kRecordPackage = "sandboxaccess";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ok", s.ok);
    v("error", s.error);
  }
};

// run_grant runs the suite with word and path as its only arguments (input empty, both outputs
// read in full) and succeeds when it exits with 0 and answers {"ok": true}. VeloNotFound without a
// suite; Io when it cannot be started; Command for a run that fails, an answer that is not one
// GrantResponse object, and a refusal ("access denied" when the answer gives no reason).
error::Result<void> run_grant(const base::Context& ctx, std::string_view word, const std::string& path);

// tail_chars is what a message quotes of a child's error output: the text trimmed, and when longer
// than 200 characters "..." and its last 200.
std::string tail_chars(std::string_view text);

}  // namespace velocli::sandboxaccess

#include "velocli/runner/pending.h"

#include "base/fmt.h"
#include "base/overloaded.h"

namespace velocli::runner {

namespace {

std::unexpected<error::VeloCliError> notBuilt(std::string_view what) {
  return std::unexpected(error::VeloCliError::Command(base::Sprintf("%s is not available in this build yet", what)));
}

}  // namespace

error::Result<void> run_service(const base::Context&, const cli::Commands& command, bool) {
  using C = cli::Commands;
  return std::visit(base::Overloaded{
                        [](const C::Auth&) { return notBuilt("auth"); },
                        [](const C::List&) { return notBuilt("list"); },
                        [](const C::Install&) { return notBuilt("install"); },
                        [](const C::Uninstall&) { return notBuilt("uninstall"); },
                        [](const C::ExportConfig&) { return notBuilt("export-config"); },
                        [](const C::Info&) { return notBuilt("info"); },
                        [](const auto&) { return notBuilt("this command"); },
                    },
                    command.command);
}

}  // namespace velocli::runner

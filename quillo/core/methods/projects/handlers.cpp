#include "quillo/core/methods/projects/handlers.h"

#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::methods::projects {

base::Error Register(dispatch::Table& table) {
  return table.Handle(protocol::MethodProjectVersionPreview, dispatch::Scope::Unscoped, dispatch::Access::LoggedIn,
                      [](const base::Context&, const dispatch::Request&, dispatch::Responder rsp) {
                        rsp.FailCode(internal::errors::CodeMethodNotFound);
                      });
}

}  // namespace quillo::core::methods::projects

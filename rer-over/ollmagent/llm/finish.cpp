#include "rer-over/ollmagent/llm/finish.h"

#include <string>

#include "rer-over/ollmagent/llm/errors.h"

namespace rer_over::ollmagent::llm {

const base::Error ErrNormalStop = [] {
  FinishError f;
  f.Reason = FinishReason::Stop;
  return NewFinishError(std::move(f));
}();

base::Error NewStreamCutError() {
  Error e;
  e.Code = "GatewayError";
  e.Message = "stream closed before finish_reason";
  return NewError(std::move(e));
}

}  // namespace rer_over::ollmagent::llm

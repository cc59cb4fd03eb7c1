#include "rer-over/ollmagent/llm/finish.h"

#include <string>

#include "rer-over/ollmagent/llm/errors.h"

namespace rer_over::ollmagent::llm {

const base::Error ErrNormalStop = [] {
  FinishError f;
  f.Reason = std::string(FinishReasonStop);
  return NewFinishError(std::move(f));
}();

const base::Error ErrOutputTokenLimit = base::New("output token exceed limit");
const base::Error ErrPromptTokenLimit = base::New("prompt token exceed limit");
const base::Error ErrAuditFailed = base::New("audit failed");

}  // namespace rer_over::ollmagent::llm

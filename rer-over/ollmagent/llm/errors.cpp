#include "rer-over/ollmagent/llm/errors.h"

#include <memory>

#include "base/fmt.h"

namespace rer_over::ollmagent::llm {

std::string Error::Text() const {
  return base::Sprintf("code:%s message:%s taskid:%s requestid:%s", Code, Message, TaskID, RequestID);
}

std::vector<base::Error> Error::Unwrap() const {
  if (!InnerErr) return {};
  return {InnerErr};
}

base::Error NewError(Error e) { return base::Error(std::make_shared<const Error>(std::move(e))); }

}  // namespace rer_over::ollmagent::llm

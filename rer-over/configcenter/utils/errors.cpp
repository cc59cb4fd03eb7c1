#include "rer-over/configcenter/utils/errors.h"

#include "base/fmt.h"

namespace rer_over::configcenter::utils {

std::string InvalidArgumentError::Text() const {
  return base::Sprintf("result: %v, message: %v, caused by: %v ", result_, message_, cause_);
}

std::vector<base::Error> InvalidArgumentError::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

base::Error InvalidArgument(std::string message) {
  return base::Error(std::make_shared<InvalidArgumentError>(std::move(message)));
}

}  // namespace rer_over::configcenter::utils

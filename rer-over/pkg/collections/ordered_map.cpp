#include "rer-over/pkg/collections/ordered_map.h"

namespace rer_over::pkg::collections::detail {

base::Error typeMismatch(std::string value, std::string type) {
  return base::Error(std::make_shared<UnmarshalTypeError>(std::move(value), std::move(type)));
}

}  // namespace rer_over::pkg::collections::detail

#include "qvo/internal/signature/signature.h"

namespace qvo::internal::signature {

const base::Error ErrNotSupportAlgorithm = base::New("not support algorithm");

}  // namespace qvo::internal::signature

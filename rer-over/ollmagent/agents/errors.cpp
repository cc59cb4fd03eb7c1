#include "rer-over/ollmagent/agents/errors.h"

namespace rer_over::ollmagent::agents {

const base::Error ErrMaxGenerationExceed = base::New("max generation exceed");

}  // namespace rer_over::ollmagent::agents

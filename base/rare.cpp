#include "base/rare.h"

#include "base/fmt.h"

namespace base {

void RareText::Format(FmtState& f, char verb) const { f.Print(FmtArg(str()), verb); }

}  // namespace base

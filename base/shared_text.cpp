#include "base/shared_text.h"

#include "base/fmt.h"

namespace base {

void SharedText::Format(FmtState& f, char verb) const { f.Print(FmtArg(str()), verb); }

}  // namespace base

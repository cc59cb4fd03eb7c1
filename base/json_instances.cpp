// The one compile of the JSON document types that base/json_instances.h declares.
#include "base/json_instances.h"

#define QUILLO_JSON_DEFINE(...) template __VA_ARGS__;
QUILLO_JSON_INSTANCES(QUILLO_JSON_DEFINE)
#undef QUILLO_JSON_DEFINE

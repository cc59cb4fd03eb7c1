#include "qvo/internal/schemas/schemas.h"

namespace qvo::internal::schemas {

const base::Error ErrNotStructPointer = base::New("data is not struct pointer type");
const base::Error ErrUnaddressable = base::New("unsupport unaddressable data");
const base::Error ErrHandlerValueNotString = base::New("handler value is not string type");
const base::Error ErrMixHandlerNotFound = base::New("mix/demix handler not found");
const base::Error ErrInvalidServerConfig = base::New("invalid server config");
const base::Error ErrExIdChangeHelperMissing = base::New("ex id change helper missing");
const base::Error ErrCompanyIdMissing = base::New("companyId missing");
const base::Error ErrFormatHelperMissing = base::New("format helper missing");
const base::Error ErrConflictingExIdValue = base::New("conflicting value to set when using exIdChanger");
const base::Error ErrExIdReturnUnaddressable =
    base::New("return value is unaddressable when using exIdChanger");
const base::Error ErrUnsupportExIdDataType = base::New("unsupport exId data type");
const base::Error ErrExIdNotExist = base::New("exId is not exist");
const base::Error ErrExIdHandlerNotFound = base::New("exId handler not found");
const base::Error ErrUnsupportCustomExIdType = base::New("unsupport custom exid type");
const base::Error ErrOpenKitNotInit = base::New("must init openkit when use exId");

}  // namespace qvo::internal::schemas

#include "rer-over/qvoclients/public_api.h"

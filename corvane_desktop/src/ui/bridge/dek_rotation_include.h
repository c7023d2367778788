#pragma once
// The rotation service's header for code that also includes Qt: Qt defines
// `emit` as a macro, and the service has a private member of that name, so
// the macro is set aside while the header is read.
#pragma push_macro("emit")
#undef emit
#include "services/rotation/dek_rotation_service.h"
#pragma pop_macro("emit")

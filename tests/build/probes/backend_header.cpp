// A backend's header: the core must not reach it.
#include "backends/backend.h"

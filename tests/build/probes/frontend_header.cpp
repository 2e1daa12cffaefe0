// A front-end header: neither the core nor the backends may reach it.
#include "frontend/frontend.h"

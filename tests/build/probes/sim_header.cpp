// The simulated drive's header: only the drive itself and its adapter see it.
#include "sim_drive.h"

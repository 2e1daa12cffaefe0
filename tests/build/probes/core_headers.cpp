// What the core may include: its own folders and the platform.
#include "atapi/atapi.h"
#include "console/console.h"
#include "download/download.h"
#include "image/image.h"
#include "platform/platform.h"
#include "run/run.h"

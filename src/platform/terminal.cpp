// The terminal renderer (stub until the ncurses renderer lands).
#include "platform/platform_internal.h"

namespace {
bool g_enabled = false;
}

void renderer_enable(bool on) { g_enabled = on; }
bool renderer_active() { return false; }
void renderer_on_mode_set() {}
void renderer_refresh(bool) {}
void renderer_finish() {}
void renderer_emergency_restore() {}

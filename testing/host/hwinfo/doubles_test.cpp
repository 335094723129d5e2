// Globals of other areas that CPU identification writes (no tests here).
#include "config/options.h"
#include "platform/deps.h"

bool enable_temp_cpu = true;

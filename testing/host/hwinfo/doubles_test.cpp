// Globals of other areas that CPU identification writes (no tests here).
#include "config/options.h"

bool enable_temp_cpu = true;

// Globals of other areas that CPU identification writes (no tests here).
#include "platform/deps.h"

imc_info imc;
bool enable_temp_cpu = true;

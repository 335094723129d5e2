// The error counters and statistics with their start values, and the log
// names of the error types. Data only, like the other areas' shared state:
// every test binary links this file.
#include "errors/error_data.h"

const char *const error_type_name[6] = {"addr", "data", "parity", "uecc", "ecc", nullptr};

error_stats_t error_stats = {0xFFFFFFFFu, 0xFFF, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0};
uint64_t error_count = 0;
uint64_t error_count_cecc = 0;

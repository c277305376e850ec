// Above the cycle, not on it.
#include "refhost/high/high.h"

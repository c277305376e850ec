#pragma once
#include "refhost/high/high.h"

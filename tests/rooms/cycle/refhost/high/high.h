#pragma once
#include "refhost/low/low.h"

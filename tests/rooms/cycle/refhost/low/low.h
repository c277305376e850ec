// A low room that looks up, by way of a third room.
#pragma once
#include "refhost/middle/middle.h"

// The shared control, window, menu, image and command numbers (kept here for older includes).
#pragma once

#include "common/ids.h"

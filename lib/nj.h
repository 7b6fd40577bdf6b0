#pragma once

#include "common.h"

namespace skolvar {
}  // namespace skolvar

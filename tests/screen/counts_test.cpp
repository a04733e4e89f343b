#include "tests/screen/screenfixture.h"

#include "models/record.h"

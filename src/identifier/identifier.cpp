#include "identifier/identifier.h"

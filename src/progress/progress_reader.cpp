#include "progress/progress_reader.h"

#include "blobstore/cancellation.h"

#include "blobstore/errors.h"

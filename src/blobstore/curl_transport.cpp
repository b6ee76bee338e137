#include "blobstore/pipeline.h"

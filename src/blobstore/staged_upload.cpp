#include "blobstore/staged_upload.h"

#include "blobstore/http.h"

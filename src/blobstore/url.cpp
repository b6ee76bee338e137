#include "blobstore/url.h"

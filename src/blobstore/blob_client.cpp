#include "blobstore/blob_client.h"

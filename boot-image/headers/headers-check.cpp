// Compiles every shared header once on its own, so the layout assertions run in each build.
#include "boot-header.h"
#include "boot-params.h"
#include "image-constants.h"
#include "pe-image.h"

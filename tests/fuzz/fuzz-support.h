// Shared by the fuzz targets.
#pragma once

#include <stdio.h>
#include <stdlib.h>

// A property every input must keep: a failure is a finding (abort, with the place and the text).
#define CHECK(x)                                                                                                 \
    do {                                                                                                         \
        if (!(x)) {                                                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #x);                               \
            abort();                                                                                             \
        }                                                                                                        \
    } while (0)

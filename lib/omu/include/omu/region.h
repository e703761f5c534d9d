// Regions: plain, unowned views of a run of bytes or of characters, and
// their byte-wise ordering.
#pragma once

#include <omu/types.h>

// A run of bytes; the region does not own them.
typedef struct omu_region {
    unsigned char *base;  // first byte
    uint32_t length;      // number of bytes
} omu_region_t;

// A run of characters; the region does not own them.
typedef struct omu_textregion {
    char *base;       // first character
    uint32_t length;  // number of characters
} omu_textregion_t;

// Orders two regions as unsigned bytes (memcmp order) over their common
// length; when that part is equal the shorter region is lower.
// Returns -1, 0 or 1.
int omu_region_compare(omu_region_t *r1, omu_region_t *r2);

// Serial-number arithmetic for 32-bit serials (RFC 1982): comparisons of
// zone serials and database versions that survive wrap-around.
#pragma once

#include <omu/types.h>

// Each returns true when the relation holds under serial arithmetic. Two
// serials exactly 2^31 apart are in no order: lt, gt, le and ge are all
// false for them, in either order.
omu_boolean_t omu_serial_lt(uint32_t a, uint32_t b);
omu_boolean_t omu_serial_gt(uint32_t a, uint32_t b);
omu_boolean_t omu_serial_le(uint32_t a, uint32_t b);
omu_boolean_t omu_serial_ge(uint32_t a, uint32_t b);
omu_boolean_t omu_serial_eq(uint32_t a, uint32_t b);
omu_boolean_t omu_serial_ne(uint32_t a, uint32_t b);

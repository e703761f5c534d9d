// Serial-number comparisons of RFC 1982 for 32-bit serials, computed in
// unsigned arithmetic and read as signed differences.
#include <omu/serial.h>

namespace {
// The difference a - b modulo 2^32 read as a signed 32-bit value; the
// conversion is defined in C++20 (two's complement).
constexpr int32_t diff(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}
}  // namespace

omu_boolean_t omu_serial_lt(uint32_t a, uint32_t b) {
    // Serials 2^31 apart give a difference of INT32_MIN, which is negative
    // in one order only; excluding that pair keeps them unordered both ways.
    if (a == (b ^ 0x80000000u)) return OMU_FALSE;
    return diff(a, b) < 0 ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t omu_serial_gt(uint32_t a, uint32_t b) {
    return diff(a, b) > 0 ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t omu_serial_le(uint32_t a, uint32_t b) {
    return (a == b || omu_serial_lt(a, b)) ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t omu_serial_ge(uint32_t a, uint32_t b) {
    return (a == b || omu_serial_gt(a, b)) ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t omu_serial_eq(uint32_t a, uint32_t b) {
    return a == b ? OMU_TRUE : OMU_FALSE;
}

omu_boolean_t omu_serial_ne(uint32_t a, uint32_t b) {
    return a != b ? OMU_TRUE : OMU_FALSE;
}

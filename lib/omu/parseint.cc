// Strict conversion of whole texts to unsigned 32-, 16- and 8-bit integers.
#include <omu/assertions.h>
#include <omu/parseint.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

omu_result_t omu_parse_uint32(uint32_t *uip, const char *string, int base) {
    REQUIRE(uip != nullptr);
    REQUIRE(string != nullptr);
    unsigned char first = static_cast<unsigned char>(string[0]);
    if (!((first >= '0' && first <= '9') || (first >= 'a' && first <= 'z') ||
          (first >= 'A' && first <= 'Z')))
        return OMU_R_BADNUMBER;
    errno = 0;
    // The C library leaves `end` alone for a bad base; starting it at the
    // text makes that case fail the whole-text check below.
    char *end = const_cast<char *>(string);
    unsigned long n = strtoul(string, &end, base);
    if (*end != '\0') return OMU_R_BADNUMBER;
    if (n == ULONG_MAX && errno == ERANGE) return OMU_R_RANGE;
    // unsigned long is wider than 32 bits here, so a value that fits it
    // may still not fit the result.
    if (n > UINT32_MAX) return OMU_R_RANGE;
    *uip = static_cast<uint32_t>(n);
    return OMU_R_SUCCESS;
}

omu_result_t omu_parse_uint16(uint16_t *uip, const char *string, int base) {
    REQUIRE(uip != nullptr);
    uint32_t val;
    omu_result_t result = omu_parse_uint32(&val, string, base);
    if (result != OMU_R_SUCCESS) return result;
    if (val > 0xFFFF) return OMU_R_RANGE;
    *uip = static_cast<uint16_t>(val);
    return OMU_R_SUCCESS;
}

omu_result_t omu_parse_uint8(uint8_t *uip, const char *string, int base) {
    REQUIRE(uip != nullptr);
    uint32_t val;
    omu_result_t result = omu_parse_uint32(&val, string, base);
    if (result != OMU_R_SUCCESS) return result;
    if (val > 0xFF) return OMU_R_RANGE;
    *uip = static_cast<uint8_t>(val);
    return OMU_R_SUCCESS;
}

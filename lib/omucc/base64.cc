// Base64 helpers over command-channel regions, through the base library's
// encoder and decoder.
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omucc/base64.h>

// Converts between regions and base64 text by laying a buffer over the target region and moving
// its rstart past the bytes written. Encoding also marks the whole source as consumed; on failure
// no region pointer moves.
omu_result_t omucc_base64_encode(omucc_region_t *source, int wordlength, const char *wordbreak,
                                 omucc_region_t *target) {
    omu_buffer_t b;
    omu__buffer_init(&b, target->rstart, OMUCC_REGION_SIZE(*target));
    omu_region_t sr;
    sr.base = source->rstart;
    sr.length = OMUCC_REGION_SIZE(*source);
    omu_result_t result = omu_base64_totext(&sr, wordlength, wordbreak, &b);
    if (result != OMU_R_SUCCESS) return result;
    source->rstart = source->rend;
    target->rstart += b.used;
    return OMU_R_SUCCESS;
}

// The target's rend stays put, so what remains after the call is the unused room.
omu_result_t omucc_base64_decode(const char *cstr, omucc_region_t *target) {
    omu_buffer_t b;
    omu__buffer_init(&b, target->rstart, OMUCC_REGION_SIZE(*target));
    omu_result_t result = omu_base64_decodestring(cstr, &b);
    if (result != OMU_R_SUCCESS) return result;
    target->rstart += b.used;
    return OMU_R_SUCCESS;
}

// Fuzz target of the base64 decoders (from a string and from a lexer) and
// of the encoder they must round-trip with.
#include <omu/base64.h>
#include <omu/result.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const codec base64 = {omu_base64_totext, omu_base64_tobuffer,
                                 omu_base64_decodestring, OMU_R_BADBASE64,
                                 INT_MAX, false, {3, 4}};
    fuzz_codec(base64, data, size);
    return 0;
}

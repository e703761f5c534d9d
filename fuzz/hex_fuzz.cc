// Fuzz target of the hexadecimal decoders (from a string and from a lexer)
// and of the encoder they must round-trip with.
#include <omu/hex.h>
#include <omu/result.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const codec hex = {omu_hex_totext, omu_hex_tobuffer, omu_hex_decodestring,
                              OMU_R_BADHEX, INT_MAX, true, {1, 2}};
    fuzz_codec(hex, data, size);
    return 0;
}

// Fuzz target of the base32 and base32hex decoders (from a string, a lexer
// and a region) and of the encoders they must round-trip with. The low bit
// of the first byte picks the alphabet.
#include <omu/base32.h>
#include <omu/buffer.h>
#include <omu/result.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec_fuzz.h"

namespace {

const codec base32 = {omu_base32_totext, omu_base32_tobuffer, omu_base32_decodestring,
                      OMU_R_BADBASE32, -1, true, {5, 8}};
const codec base32hex = {omu_base32hex_totext, omu_base32hex_tobuffer,
                         omu_base32hex_decodestring, OMU_R_BADBASE32, -1, true, {5, 8}};

// A region decodes every byte it holds, white space and NUL included, so it
// agrees with the string decoder exactly on text without either, and on
// success it has consumed the whole region.
void check_region(bool hex, const uint8_t *data, size_t size) {
    auto decoderegion = hex ? omu_base32hex_decoderegion : omu_base32_decoderegion;
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<uint8_t> mem(size + 1);
    omu_buffer_t b;
    omu__buffer_init(&b, mem.data(), static_cast<unsigned int>(size));
    omu_region_t r = fuzz_region(bytes);
    omu_result_t result = decoderegion(&r, &b);
    FUZZ_CHECK(result == OMU_R_SUCCESS || result == OMU_R_BADBASE32);
    FUZZ_CHECK(r.length <= size);
    if (result == OMU_R_SUCCESS) FUZZ_CHECK(r.length == 0);
    std::string text(bytes.begin(), bytes.end());
    if (text.find_first_of(std::string(" \t\r\n\0", 5)) != std::string::npos) return;
    decoded s = fuzz_decodestring(hex ? base32hex : base32, text, size + 1);
    FUZZ_CHECK(s.result == result);
    FUZZ_CHECK(std::vector<uint8_t>(mem.begin(), mem.begin() + b.used) == s.bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bool hex = size > 0 && (data[0] & 1) != 0;
    fuzz_codec(hex ? base32hex : base32, data, size);
    if (size > 0) check_region(hex, data + 1, size - 1);
    return 0;
}

// The key layer's result texts (class 0x20000), registered once per
// process with the layer's message catalogue.
#include <dst/dst.h>
#include <dst/result.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/thread.h>

namespace {

// The index is the result code minus the class base, so the UNUSED entries must stay as
// placeholders: removing one would shift every later text onto the wrong code.
const char *text[DST_R_NRESULTS] = {
    "algorithm is unsupported",              // 0
    "openssl failure",                       // 1
    "built with no crypto support",          // 2
    "illegal operation for a null key",      // 3
    "public key is invalid",                 // 4
    "private key is invalid",                // 5
    "UNUSED6",                               // 6
    "error occurred writing key to disk",    // 7
    "invalid algorithm specific parameter",  // 8
    "UNUSED9",                               // 9
    "UNUSED10",                              // 10
    "sign failure",                          // 11
    "UNUSED12",                              // 12
    "UNUSED13",                              // 13
    "verify failure",                        // 14
    "not a public key",                      // 15
    "not a private key",                     // 16
    "not a key that can compute a secret",   // 17
    "failure computing a shared secret",     // 18
    "no randomness available",               // 19
    "bad key type",                          // 20
    "no engine",                             // 21
};
static_assert(sizeof(text) / sizeof(text[0]) == DST_R_NRESULTS);
// Ties the last code to the last slot, so adding a code without adjusting the count, or the
// reverse, stops the build.
static_assert(DST_R_NOENGINE == OMU_RESULTCLASS_DST + DST_R_NRESULTS - 1);

constexpr int MSGSET_RESULT = 2;

// Filled through the out parameter in open_msgcat and passed by value in initialize, so it has to
// be opened before the texts are registered.
omu_msgcat_t *dst_msgcat = nullptr;
omu_once_t msgcat_once = OMU_ONCE_INIT;
omu_once_t register_once = OMU_ONCE_INIT;

void open_msgcat() {
    omu_msgcat_open("libdst.cat", &dst_msgcat);
}

void initialize() {
    omu_result_t result =
        omu_result_register(OMU_RESULTCLASS_DST, DST_R_NRESULTS, text, dst_msgcat, MSGSET_RESULT);
    if (result != OMU_R_SUCCESS) UNEXPECTED_ERROR("omu_result_register() failed: %u", result);
}

}  // namespace

void dst_lib_initmsgcat(void) {
    RUNTIME_CHECK(omu_once_do(&msgcat_once, open_msgcat) == OMU_R_SUCCESS);
}

// The order matters: the catalogue is opened first because initialize hands it on. Both steps run
// under their own once guard, so repeated calls do nothing more.
void dst_result_register(void) {
    dst_lib_initmsgcat();
    RUNTIME_CHECK(omu_once_do(&register_once, initialize) == OMU_R_SUCCESS);
}

// Registers first, so a caller gets the proper text even if nothing else has set up the key layer.
const char *dst_result_totext(omu_result_t result) {
    dst_result_register();
    return omu_result_totext(result);
}

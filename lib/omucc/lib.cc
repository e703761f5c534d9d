// The command-channel library's message catalogue and result texts,
// each set up once per process.
#include <omu/error.h>
#include <omu/thread.h>
#include <omucc/lib.h>
#include <omucc/result.h>

omu_msgcat_t *omucc_msgcat = nullptr;

namespace {

// Two separate flags, because initialize runs under register_once and itself goes through
// msgcat_once to open the catalogue.
omu_once_t msgcat_once = OMU_ONCE_INIT;
omu_once_t register_once = OMU_ONCE_INIT;

// Indexed by a code's offset in its class, so the order must follow result.h: OMUCC_R_BADAUTH is
// offset 2 and gets "bad auth".
const char *text[OMUCC_R_NRESULTS] = {
    "unknown version", "syntax error", "bad auth", "expired", "clock skew", "duplicate",
};

constexpr int MSGSET_RESULT = 2;

void open_msgcat() {
    omu_msgcat_open("libomucc.cat", &omucc_msgcat);
}

void initialize() {
    // Must come first, since the registration below passes the current value of omucc_msgcat.
    omucc_lib_initmsgcat();
    omu_result_t result = omu_result_register(OMU_RESULTCLASS_OMUCC, OMUCC_R_NRESULTS, text,
                                              omucc_msgcat, MSGSET_RESULT);
    if (result != OMU_R_SUCCESS) UNEXPECTED_ERROR("omu_result_register() failed: %u", result);
}

}  // namespace

void omucc_lib_initmsgcat(void) {
    RUNTIME_CHECK(omu_once_do(&msgcat_once, open_msgcat) == OMU_R_SUCCESS);
}

void omucc_result_register(void) {
    RUNTIME_CHECK(omu_once_do(&register_once, initialize) == OMU_R_SUCCESS);
}

const char *omucc_result_totext(omu_result_t result) {
    // Registering on demand lets callers ask for a text without any earlier setup call.
    omucc_result_register();
    return omu_result_totext(result);
}

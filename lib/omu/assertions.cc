// Assertion failures: report through the settable hook, then abort.
#include <omu/assertions.h>
#include <omu/backtrace.h>
#include <omu/msgcat.h>
#include <omu/result.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Turns a failed check into a report on stderr and then ends the process. omu_assertion_failed
// hands the failure to the hook held in one global pointer and aborts if the hook returns. The
// built-in hook prints the place, kind and condition, then one line per frame if a trace could be
// taken. Setting a hook replaces that shared pointer for the whole program.
void default_callback(const char *file, int line, omu_assertiontype_t type, const char *cond) {
    void *tracebuf[128];
    int nframes = 0;
    omu_result_t result = omu_backtrace_gettrace(tracebuf, 128, &nframes);
    const char *logsuffix = (result == OMU_R_SUCCESS && nframes > 0) ? ", back trace" : ".";

    fprintf(stderr, "%s:%d: %s(%s) %s%s\n", file, line, omu_assertion_typetotext(type), cond,
            omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed"), logsuffix);
    if (result == OMU_R_SUCCESS) {
        for (int i = 0; i < nframes; i++) {
            const char *sym = nullptr;
            unsigned long offset = 0;
            if (omu_backtrace_getsymbol(tracebuf[i], &sym, &offset) == OMU_R_SUCCESS)
                fprintf(stderr, "#%d %p in %s()+0x%lx\n", i, tracebuf[i], sym, offset);
            else
                fprintf(stderr, "#%d %p in ??\n", i, tracebuf[i]);
        }
    }
    // abort need not flush open streams, so the report is pushed out before control returns to
    // omu_assertion_failed.
    fflush(stderr);
}

}  // namespace

omu_assertioncallback_t omu_assertion_failed_cb = default_callback;

void omu_assertion_failed(const char *file, int line, omu_assertiontype_t type, const char *cond) {
    omu_assertion_failed_cb(file, line, type, cond);
    abort();
}

// Null brings the built-in hook back, so this setter never leaves a null pointer for
// omu_assertion_failed to call.
void omu_assertion_setcallback(omu_assertioncallback_t cb) {
    omu_assertion_failed_cb = cb != nullptr ? cb : default_callback;
}

const char *omu_assertion_typetotext(omu_assertiontype_t type) {
    switch (type) {
        case omu_assertiontype_require: return "REQUIRE";
        case omu_assertiontype_ensure: return "ENSURE";
        case omu_assertiontype_insist: return "INSIST";
        case omu_assertiontype_invariant: return "INVARIANT";
    }
    return nullptr;
}

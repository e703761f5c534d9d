// Message catalogues over the platform's catopen/catgets.
#include <omu/assertions.h>
#include <omu/msgcat.h>
#include <omu/result.h>
#include <omu/thread.h>
#include <omu/util.h>

#include <cstdio>
#include <cstdlib>

namespace {
constexpr uint32_t MSGCAT_MAGIC = OMU_MAGIC('M', 'C', 'a', 't');
omu_once_t msgcat_once = OMU_ONCE_INIT;

// Runs at most once, through msgcat_once; a second run would trip the check in omu_msgcat_open
// that the target pointer is still null.
void open_msgcat() { omu_msgcat_open("libomu.cat", &omu_msgcat); }
}  // namespace

// Null until omu_lib_initmsgcat has run. Lookups work even then, because omu_msgcat_get answers a
// null catalogue with the default text.
omu_msgcat_t *omu_msgcat = nullptr;

void omu_lib_initmsgcat(void) {
    if (omu_once_do(&msgcat_once, open_msgcat) != OMU_R_SUCCESS) {
        fprintf(stderr, "%s:%d: %s: omu_once_do() %s.\n", __FILE_NAME__, __LINE__,
                omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FATALERROR, "fatal error"),
                omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed"));
        abort();
    }
}

// Reports no error. If memory runs out *msgcatp stays null, and if catopen fails its (nl_catd)-1
// is stored as it is; in both cases lookups yield their default texts.
void omu_msgcat_open(const char *name, omu_msgcat_t **msgcatp) {
    REQUIRE(name != nullptr);
    REQUIRE(msgcatp != nullptr && *msgcatp == nullptr);
    auto *msgcat = static_cast<omu_msgcat_t *>(malloc(sizeof(omu_msgcat_t)));
    if (msgcat == nullptr) {
        *msgcatp = nullptr;
        return;
    }
    msgcat->catalog = catopen(name, 0);
    msgcat->magic = MSGCAT_MAGIC;
    *msgcatp = msgcat;
}

// Accepts a null catalogue, and nulls the caller's pointer, so closing twice through the same
// pointer does no harm.
void omu_msgcat_close(omu_msgcat_t **msgcatp) {
    REQUIRE(msgcatp != nullptr);
    omu_msgcat_t *msgcat = *msgcatp;
    REQUIRE(msgcat == nullptr || msgcat->magic == MSGCAT_MAGIC);
    if (msgcat != nullptr) {
        // A catalogue that failed to open has no descriptor to close, but its structure must still
        // be freed.
        if (msgcat->catalog != (nl_catd)-1) (void)catclose(msgcat->catalog);
        msgcat->magic = 0;
        free(msgcat);
    }
    *msgcatp = nullptr;
}

const char *omu_msgcat_get(omu_msgcat_t *msgcat, int set, int message, const char *default_text) {
    REQUIRE(msgcat == nullptr || msgcat->magic == MSGCAT_MAGIC);
    REQUIRE(set > 0);
    REQUIRE(message > 0);
    REQUIRE(default_text != nullptr);
    if (msgcat == nullptr) return default_text;
    // catgets returns the default itself for a catalogue that never opened.
    return catgets(msgcat->catalog, set, message, const_cast<char *>(default_text));
}

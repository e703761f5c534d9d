// Message catalogues: translated texts looked up by set and message number,
// with the built-in text as the default.
#pragma once

#include <nl_types.h>

#include <omu/types.h>

struct omu_msgcat {
    uint32_t magic;   // OMU_MAGIC('M','C','a','t') while valid
    nl_catd catalog;  // platform descriptor; (nl_catd)-1 when not opened
};
typedef struct omu_msgcat omu_msgcat_t;

// The base library's own catalogue ("libomu.cat"), null until opened.
extern omu_msgcat_t *omu_msgcat;

// Opens "libomu.cat" once per process into omu_msgcat.
void omu_lib_initmsgcat(void);

// Opens catalogue `name`; *msgcatp must be null. On allocation failure
// *msgcatp stays null; an unopenable catalogue is kept and yields defaults.
void omu_msgcat_open(const char *name, omu_msgcat_t **msgcatp);
// Closes a catalogue (null is allowed) and sets *msgcatp to null.
void omu_msgcat_close(omu_msgcat_t **msgcatp);
// The text of (set, message), or default_text; set and message are > 0.
const char *omu_msgcat_get(omu_msgcat_t *msgcat, int set, int message, const char *default_text);

// Catalogue sets and messages of the base library's common texts.
#define OMU_MSGSET_GENERAL 1
#define OMU_MSG_FAILED 101
#define OMU_MSG_FATALERROR 110
#define OMU_MSGSET_RESULT 2
#define OMU_MSGSET_RESULTUNAVAIL 3
#define OMU_MSG_RESULTUNAVAIL 1

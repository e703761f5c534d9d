// The command-channel library's message catalogue.
#pragma once

#include <omu/msgcat.h>

// "libomucc.cat", null until opened.
extern omu_msgcat_t *omucc_msgcat;

// Opens the catalogue once per process.
void omucc_lib_initmsgcat(void);

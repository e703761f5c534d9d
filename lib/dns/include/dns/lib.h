// The DNS library's process-wide start-up and shutdown (its memory context
// and the name hash, made once and counted) and its message catalogue.
#pragma once

#include <omu/mem.h>
#include <omu/msgcat.h>
#include <omu/result.h>

// The DNS library's message catalogue ("libdns.cat"), null until opened.
extern omu_msgcat_t *dns_msgcat;

// Opens dns_msgcat once per process; a failure of the once-only control
// ends the program.
void dns_lib_initmsgcat(void);

// Runs the start-up once per process, then takes one reference. Results:
// "success", "unexpected error" (the once-only control failed), "failure"
// (the start-up did not complete; every later call gives it too).
[[nodiscard]] omu_result_t dns_lib_init(void);

// Drops one reference; the last frees what the start-up made. The library
// cannot be started again afterwards.
void dns_lib_shutdown(void);

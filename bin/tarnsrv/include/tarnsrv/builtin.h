// The "_builtin" simple-database driver: the CHAOS-class zones
// "version.tarn", "hostname.tarn", "authors.tarn", "id.server" and the
// automatic empty zones ("_builtin empty <server> <contact>").
#pragma once

#include <omu/result.h>

// Registers the driver; a failure is fatal. Once, before the first load.
void ns_builtin_init(void);
// Unregisters it at exit.
void ns_builtin_deinit(void);

// The authors list answered at "authors.tarn", null-terminated.
extern const char *const ns_builtin_authors[];

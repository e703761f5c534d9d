// Back traces: not available in this system. The symbol table a program
// carries (empty unless its build generates one) can still be walked.
#pragma once

#include <omu/types.h>

struct omu_backtrace_symmap {
    void *addr;          // code address of a function
    const char *symbol;  // its name
};

extern const int omu__backtrace_nsymbols;
extern const struct omu_backtrace_symmap omu__backtrace_symtable[];

// "failure" for null addrs or nframes, otherwise "not implemented".
omu_result_t omu_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes);
// Entry `index` of the table; "out of range" outside 0..nsymbols-1.
omu_result_t omu_backtrace_getsymbolfromindex(int index, const void **addrp,
                                              const char **symbolp);
// The function holding addr: its name and addr's offset from it.
omu_result_t omu_backtrace_getsymbol(const void *addr, const char **symbolp,
                                     unsigned long *offsetp);

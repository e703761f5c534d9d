// The reporters and the add hook that record loaders are given: errors and
// warnings go to the DNS library's log or to standard error.
#pragma once

#include <dns/types.h>
#include <omu/result.h>

// A printf-style reporter, called with the callbacks it belongs to first.
typedef void (*dns_rdatacallback_t)(dns_rdatacallbacks_t *callbacks, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

struct dns_rdatacallbacks {
    dns_addrdatasetfunc_t add;  // called (add_private, owner, rdataset) per rdataset loaded
    dns_rdatacallback_t error;  // reports an error
    dns_rdatacallback_t warn;   // reports a warning
    void *add_private;          // the add hook's argument, the caller's
    void *error_private;        // for the error reporter's use
    void *warn_private;         // for the warning reporter's use
};

// No add hook, no private data; errors and warnings go to the DNS library's
// log (category "general", module "dns/master"), nothing when it has none.
void dns_rdatacallbacks_init(dns_rdatacallbacks_t *callbacks);

// The same, with errors and warnings written to standard error, one line
// each.
void dns_rdatacallbacks_init_stdio(dns_rdatacallbacks_t *callbacks);

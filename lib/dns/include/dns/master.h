// Zone-file loading: the load context shared by the text and raw readers,
// the load options, and the entry points that read a zone from a file, a
// stream, a buffer or a caller's lexer, at once or in task quanta. The
// loader stores nothing itself: every rdataset read goes to callbacks->add.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/task.h>
#include <omu/types.h>

#include <cstdio>

// Load options (any combination; other bits are ignored).
#define DNS_MASTER_AGETTL 0x00000001u          // subtract the $DATE age from every TTL
#define DNS_MASTER_MANYERRORS 0x00000002u      // go on after recoverable errors
#define DNS_MASTER_NOINCLUDE 0x00000004u       // $INCLUDE fails the load (DNS_R_REFUSED)
#define DNS_MASTER_ZONE 0x00000008u            // zone checks: out-of-zone, SOA at top, MD/MF
#define DNS_MASTER_HINT 0x00000010u            // hint file: a missing first TTL is 0
#define DNS_MASTER_SLAVE 0x00000020u           // secondary copy: relaxes the zone checks
#define DNS_MASTER_CHECKNS 0x00000040u         // IN: warn when an NS target is an address
#define DNS_MASTER_FATALNS 0x00000080u         // ... and fail (DNS_R_NSISADDRESS)
#define DNS_MASTER_CHECKNAMES 0x00000100u      // check owner names and names in data
#define DNS_MASTER_CHECKNAMESFAIL 0x00000200u  // a check-names failure is an error
#define DNS_MASTER_CHECKWILDCARD 0x00000400u   // warn about non-terminal wildcard owners
#define DNS_MASTER_CHECKMX 0x00000800u         // check whether MX targets are addresses
#define DNS_MASTER_CHECKMXFAIL 0x00001000u     // ... and fail
#define DNS_MASTER_RESIGN 0x00002000u          // mark RRSIG sets for re-signing
#define DNS_MASTER_KEY 0x00004000u             // key zone: no out-of-zone filter

// How deep $INCLUDE may nest below the first file. A deeper $INCLUDE is
// refused with OMU_R_RANGE (a file that includes itself would otherwise
// open files until descriptors run out).
#define DNS_MASTER_MAXINCLUDEDEPTH 16u

// The most records one $GENERATE line may make; a larger range is refused
// with OMU_R_RANGE.
#define DNS_MASTER_MAXGENERATE 16777216u

// The event type of a load quantum (the DNS library's event class plus 26).
#ifndef DNS_EVENT_MASTERQUANTUM
#define DNS_EVENT_MASTERQUANTUM (OMU_EVENTCLASS(4) + 26)
#endif

// Input formats.
typedef enum {
    dns_masterformat_none = 0,
    dns_masterformat_text = 1,  // RFC 1035 master-file text
    dns_masterformat_raw = 2,   // the raw binary form
} dns_masterformat_t;

// A zone-file load in progress (text or raw); reference counted.
typedef struct dns_loadctx dns_loadctx_t;

// Called once, on the load's task, when an incremental load that started
// (DNS_R_CONTINUE) ends for any reason.
typedef void (*dns_loaddonefunc_t)(void *arg, omu_result_t result);

// Every entry point takes `top` (absolute zone top; records outside it are
// ignored under DNS_MASTER_ZONE), `origin` (absolute initial origin),
// `zclass`, `options` (DNS_MASTER_*), `callbacks` (add, error and warn all
// set) and `mctx`.
//
// Synchronous entry points read all of the input and return the load's
// result: success, DNS_R_SEENINCLUDE (success, and an $INCLUDE was read),
// the failure that ended the load, or (DNS_MASTER_MANYERRORS) the first
// recoverable error. They never return DNS_R_CONTINUE. Opening failures
// (OMU_R_FILENOTFOUND, OMU_R_NOPERM ...) and OMU_R_NOMEMORY are returned
// as they are.
//
// Incremental entry points also take `task` and `done` (both required),
// `done_arg` and `lctxp` (an empty slot that receives a reference to the
// load context). They read nothing themselves and return DNS_R_CONTINUE
// once the load is queued; its result arrives as done(done_arg, result).
// A failure to open or to queue is returned at once and done is never
// called.

[[nodiscard]] omu_result_t dns_master_loadfile(const char *master_file, dns_name_t *top,
                                               dns_name_t *origin, dns_rdataclass_t zclass,
                                               unsigned int options,
                                               dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx);

[[nodiscard]] omu_result_t dns_master_loadfile2(const char *master_file, dns_name_t *top,
                                                dns_name_t *origin, dns_rdataclass_t zclass,
                                                unsigned int options,
                                                dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx,
                                                dns_masterformat_t format);

// `resign`: the re-sign interval in seconds used with DNS_MASTER_RESIGN.
[[nodiscard]] omu_result_t dns_master_loadfile3(const char *master_file, dns_name_t *top,
                                                dns_name_t *origin, dns_rdataclass_t zclass,
                                                unsigned int options, omu_uint32_t resign,
                                                dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx,
                                                dns_masterformat_t format);

[[nodiscard]] omu_result_t dns_master_loadfileinc(const char *master_file, dns_name_t *top,
                                                  dns_name_t *origin, dns_rdataclass_t zclass,
                                                  unsigned int options,
                                                  dns_rdatacallbacks_t *callbacks, omu_task_t *task,
                                                  dns_loaddonefunc_t done, void *done_arg,
                                                  dns_loadctx_t **lctxp, omu_mem_t *mctx);

[[nodiscard]] omu_result_t dns_master_loadfileinc2(const char *master_file, dns_name_t *top,
                                                   dns_name_t *origin, dns_rdataclass_t zclass,
                                                   unsigned int options,
                                                   dns_rdatacallbacks_t *callbacks,
                                                   omu_task_t *task, dns_loaddonefunc_t done,
                                                   void *done_arg, dns_loadctx_t **lctxp,
                                                   omu_mem_t *mctx, dns_masterformat_t format);

[[nodiscard]] omu_result_t dns_master_loadfileinc3(const char *master_file, dns_name_t *top,
                                                   dns_name_t *origin, dns_rdataclass_t zclass,
                                                   unsigned int options, omu_uint32_t resign,
                                                   dns_rdatacallbacks_t *callbacks,
                                                   omu_task_t *task, dns_loaddonefunc_t done,
                                                   void *done_arg, dns_loadctx_t **lctxp,
                                                   omu_mem_t *mctx, dns_masterformat_t format);

// An open stream, text format; the stream stays open and the caller's.
[[nodiscard]] omu_result_t dns_master_loadstream(FILE *stream, dns_name_t *top, dns_name_t *origin,
                                                 dns_rdataclass_t zclass, unsigned int options,
                                                 dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx);

[[nodiscard]] omu_result_t dns_master_loadstreaminc(
    FILE *stream, dns_name_t *top, dns_name_t *origin, dns_rdataclass_t zclass,
    unsigned int options, dns_rdatacallbacks_t *callbacks, omu_task_t *task,
    dns_loaddonefunc_t done, void *done_arg, dns_loadctx_t **lctxp, omu_mem_t *mctx);

// The remaining bytes of `buffer`, text format.
[[nodiscard]] omu_result_t dns_master_loadbuffer(omu_buffer_t *buffer, dns_name_t *top,
                                                 dns_name_t *origin, dns_rdataclass_t zclass,
                                                 unsigned int options,
                                                 dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx);

[[nodiscard]] omu_result_t dns_master_loadbufferinc(
    omu_buffer_t *buffer, dns_name_t *top, dns_name_t *origin, dns_rdataclass_t zclass,
    unsigned int options, dns_rdatacallbacks_t *callbacks, omu_task_t *task,
    dns_loaddonefunc_t done, void *done_arg, dns_loadctx_t **lctxp, omu_mem_t *mctx);

// The caller's lexer with the inputs it has open; its settings are used
// unchanged and it stays the caller's.
[[nodiscard]] omu_result_t dns_master_loadlexer(omu_lex_t *lex, dns_name_t *top, dns_name_t *origin,
                                                dns_rdataclass_t zclass, unsigned int options,
                                                dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx);

[[nodiscard]] omu_result_t dns_master_loadlexerinc(
    omu_lex_t *lex, dns_name_t *top, dns_name_t *origin, dns_rdataclass_t zclass,
    unsigned int options, dns_rdatacallbacks_t *callbacks, omu_task_t *task,
    dns_loaddonefunc_t done, void *done_arg, dns_loadctx_t **lctxp, omu_mem_t *mctx);

// Adds a reference; *target must be null.
void dns_loadctx_attach(dns_loadctx_t *source, dns_loadctx_t **target);

// Drops the reference in *lctxp and clears it; the last one frees the
// context.
void dns_loadctx_detach(dns_loadctx_t **lctxp);

// Marks the load cancelled (any thread): an incremental load then ends
// before its next quantum with OMU_R_CANCELED passed to done. A
// synchronous load is not affected.
void dns_loadctx_cancel(dns_loadctx_t *lctx);

// The module shared by the configuration and zone checkers: the zone-check
// settings their options change, the logging set-up that sends every
// library message to one stream, loading one zone file and dumping it, the
// checks of out-of-zone name-server, mail and service targets through the
// system resolver, and the memory that reports each finding once per name.
#pragma once

#include <dns/db.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/zone.h>
#include <netdb.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

#include <cstdio>

// Zone option bits the checkers set (the zone loader interprets them).
inline constexpr unsigned int CHECK_ZONEOPT_MANYERRORS = 0x10;
inline constexpr unsigned int CHECK_ZONEOPT_NOMERGE = 0x40;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKNS = 0x80;
inline constexpr unsigned int CHECK_ZONEOPT_FATALNS = 0x100;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKNAMES = 0x800;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKNAMESFAIL = 0x1000;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKWILDCARD = 0x2000;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKMX = 0x4000;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKMXFAIL = 0x8000;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKINTEGRITY = 0x10000;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKSIBLING = 0x20000;
inline constexpr unsigned int CHECK_ZONEOPT_WARNMXCNAME = 0x80000;
inline constexpr unsigned int CHECK_ZONEOPT_IGNOREMXCNAME = 0x100000;
inline constexpr unsigned int CHECK_ZONEOPT_WARNSRVCNAME = 0x200000;
inline constexpr unsigned int CHECK_ZONEOPT_IGNORESRVCNAME = 0x400000;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKDUPRR = 0x20000000;
inline constexpr unsigned int CHECK_ZONEOPT_CHECKDUPRRFAIL = 0x40000000;

// The version text of the checkers.
extern const char *check_version;

// Process-wide settings, changed by the checkers' options before the first
// load.
extern unsigned int zone_options;  // [0x2b6890]
extern int debug;                  // progress lines on standard error when not 0
extern omu_boolean_t nomerge;      // journals are not applied [true]
extern omu_boolean_t docheckmx, docheckns, dochecksrv;  // resolver checks [true]
extern const char *dbtype[1];                           // database type ["rbt"]

// Makes a logging context whose one channel writes bare messages to
// errout, for every category and module of the base, DNS and
// configuration libraries and of the tools. Stops the program through the
// unexpected-error hook when the context cannot be made.
omu_result_t setup_logging(omu_mem_t *mctx, FILE *errout, omu_log_t **logp);

// Loads one master zone from filename (fileformat 1 text, 2 raw) with the
// zone options above, in class classname, through the zone object (with
// its load-time checks). The zone goes to *zonep when zonep is given (null
// on entry), else it is released. The first failing step's result.
omu_result_t load_zone(omu_mem_t *mctx, const char *zonename, const char *filename,
                       dns_masterformat_t fileformat, const char *classname, dns_zone_t **zonep);

// Writes a loaded zone to filename (null or "-": standard output, which is
// not closed) in fileformat with style. A named file is written to a new
// file in the same directory, synced and renamed over filename, so a failed
// or interrupted dump leaves the previous file intact. The dump's result;
// "failure" when the new file cannot be created.
omu_result_t dump_zone(const char *zonename, dns_zone_t *zone, const char *filename,
                       dns_masterformat_t fileformat, const dns_master_style_t *style);

// The callbacks the zone's integrity checks call for targets outside the
// zone: name is the target, owner the record's owner, a and aaaa the glue
// found in the zone (either may be null or not associated). Each answers
// true when the zone may load; findings go through dns_zone_log.
omu_boolean_t checkns(dns_zone_t *zone, dns_name_t *name, dns_name_t *owner, dns_rdataset_t *a,
                      dns_rdataset_t *aaaa);
omu_boolean_t checkmx(dns_zone_t *zone, dns_name_t *name, dns_name_t *owner);
omu_boolean_t checksrv(dns_zone_t *zone, dns_name_t *name, dns_name_t *owner);

// The same checks with the log function given: `log` writes one finding
// at a level with its argument.
typedef void (*check_logfunc_t)(void *arg, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
omu_boolean_t check_ns_target(check_logfunc_t log, void *arg, const dns_name_t *name,
                              const dns_name_t *owner, dns_rdataset_t *a, dns_rdataset_t *aaaa);
omu_boolean_t check_mx_target(check_logfunc_t log, void *arg, const dns_name_t *name,
                              const dns_name_t *owner);
omu_boolean_t check_srv_target(check_logfunc_t log, void *arg, const dns_name_t *name,
                               const dns_name_t *owner);

// The resolver the target checks ask; getaddrinfo/freeaddrinfo unless a
// test installs its own.
extern int (*check_getaddrinfo)(const char *node, const char *service, const struct addrinfo *hints,
                                struct addrinfo **res);
extern void (*check_freeaddrinfo)(struct addrinfo *res);
// The hosts file whose lines the system resolver may answer from
// ["/etc/hosts"]: a target that a line lists after its first name comes
// back with that first name as its canonical name, which is no alias in
// the zone's sense and is not reported as one.
extern const char *check_hostsfile;

// The report-once memory: kinds 1 NS alias, 2 no addresses, 3 resolver
// failure, 4 extra A glue, 5 extra AAAA glue and missing glue, 6 MX alias,
// 7 SRV alias; keys compared in any case.
void add(const char *key, int value);
omu_boolean_t logged(const char *key, int value);

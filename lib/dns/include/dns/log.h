// The DNS library's log categories and modules, and the logging context its
// code writes to. Other code names a category or module by its position in
// these arrays, so their order is fixed.
#pragma once

#include <omu/log.h>

// Null-name-terminated; ids are assigned when registered with a context.
extern omu_logcategory_t dns_categories[];
extern omu_logmodule_t dns_modules[];

// The context the DNS library writes to; null (nothing written) until set.
extern omu_log_t *dns_lctx;

#define DNS_LOGCATEGORY_NOTIFY (&dns_categories[0])
#define DNS_LOGCATEGORY_DATABASE (&dns_categories[1])
#define DNS_LOGCATEGORY_SECURITY (&dns_categories[2])
// 3 is a placeholder kept so that the later positions do not move.
#define DNS_LOGCATEGORY_DNSSEC (&dns_categories[4])
#define DNS_LOGCATEGORY_RESOLVER (&dns_categories[5])
#define DNS_LOGCATEGORY_XFER_IN (&dns_categories[6])
#define DNS_LOGCATEGORY_XFER_OUT (&dns_categories[7])
#define DNS_LOGCATEGORY_DISPATCH (&dns_categories[8])
#define DNS_LOGCATEGORY_LAME_SERVERS (&dns_categories[9])
#define DNS_LOGCATEGORY_DELEGATION_ONLY (&dns_categories[10])
#define DNS_LOGCATEGORY_EDNS_DISABLED (&dns_categories[11])
// Messages with no category of their own use the base library's "general".
#define DNS_LOGCATEGORY_GENERAL OMU_LOGCATEGORY_GENERAL

#define DNS_LOGMODULE_DB (&dns_modules[0])
#define DNS_LOGMODULE_RBTDB (&dns_modules[1])
#define DNS_LOGMODULE_RBTDB64 (&dns_modules[2])
#define DNS_LOGMODULE_RBT (&dns_modules[3])
#define DNS_LOGMODULE_RDATA (&dns_modules[4])
#define DNS_LOGMODULE_MASTER (&dns_modules[5])
#define DNS_LOGMODULE_MESSAGE (&dns_modules[6])
#define DNS_LOGMODULE_CACHE (&dns_modules[7])
#define DNS_LOGMODULE_CONFIG (&dns_modules[8])
#define DNS_LOGMODULE_RESOLVER (&dns_modules[9])
#define DNS_LOGMODULE_ZONE (&dns_modules[10])
#define DNS_LOGMODULE_JOURNAL (&dns_modules[11])
#define DNS_LOGMODULE_ADB (&dns_modules[12])
#define DNS_LOGMODULE_XFER_IN (&dns_modules[13])
#define DNS_LOGMODULE_XFER_OUT (&dns_modules[14])
#define DNS_LOGMODULE_ACL (&dns_modules[15])
#define DNS_LOGMODULE_VALIDATOR (&dns_modules[16])
#define DNS_LOGMODULE_DISPATCH (&dns_modules[17])
#define DNS_LOGMODULE_REQUEST (&dns_modules[18])
#define DNS_LOGMODULE_MASTERDUMP (&dns_modules[19])
#define DNS_LOGMODULE_TSIG (&dns_modules[20])
#define DNS_LOGMODULE_TKEY (&dns_modules[21])
#define DNS_LOGMODULE_SDB (&dns_modules[22])
#define DNS_LOGMODULE_DIFF (&dns_modules[23])
#define DNS_LOGMODULE_HINTS (&dns_modules[24])
#define DNS_LOGMODULE_ACACHE (&dns_modules[25])
#define DNS_LOGMODULE_DLZ (&dns_modules[26])
#define DNS_LOGMODULE_DNSSEC (&dns_modules[27])

// Registers dns_categories and dns_modules with lctx (non-null).
void dns_log_init(omu_log_t *lctx);

// Sets dns_lctx (null stops the library's logging).
void dns_log_setcontext(omu_log_t *lctx);

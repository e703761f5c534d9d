// The zone table: the zones one view serves, keyed by origin, with exact
// and closest-enclosing finds, walks over every zone, and the whole-table
// load, freeze and thaw. The table holds one reference on each zone.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/mem.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_zt dns_zt_t;
typedef struct dns_zone dns_zone_t;

inline constexpr unsigned int DNS_ZT_MAGIC = OMU_MAGIC('Z', 'T', 'b', 'l');
#define DNS_ZT_VALID(zt) OMU_MAGIC_VALID(zt, DNS_ZT_MAGIC)

// dns_zt_find option: never an exact match, only the deepest enclosing zone.
inline constexpr unsigned int DNS_ZTFIND_NOEXACT = 0x01;

// An empty table with one reference (*ztp null before). Results: success,
// "out of memory", the tree's failure.
[[nodiscard]] omu_result_t dns_zt_create(omu_mem_t *mctx, dns_rdataclass_t rdclass,
                                         dns_zt_t **ztp);
// Adds the zone under its origin and takes a reference on it. Results:
// success, "already exists" (a zone is there; nothing changes), the tree's
// failure.
[[nodiscard]] omu_result_t dns_zt_mount(dns_zt_t *zt, dns_zone_t *zone);
// Removes whatever zone is stored under the zone's origin. Results:
// success, "not found".
[[nodiscard]] omu_result_t dns_zt_unmount(dns_zt_t *zt, dns_zone_t *zone);
// The zone of the name (success) or of its deepest enclosing origin
// ("partial match"), attached to *zonep (null before); foundname (may be
// null) gets its origin. "not found" leaves *zonep alone. With
// DNS_ZTFIND_NOEXACT an exact match is never returned.
[[nodiscard]] omu_result_t dns_zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                                       dns_name_t *foundname, dns_zone_t **zonep);
// Whether no zone table holding the zone holds a zone below its origin:
// then every name at or below the origin is the zone's in each of those
// tables, and dns_zt_find would return the zone for it (with a race
// against a mount or unmount, either answer). One relaxed load.
bool dns_zt_nozonebelow(dns_zone_t *zone);
// Whether the table surely holds no zone at or above the name, from its
// counts of zones per top label alone (false when it cannot tell): then
// dns_zt_find with no options gives "not found" for it (with a race
// against a mount or unmount, either answer). No lock, no search.
bool dns_zt_surelynone(const dns_zt_t *zt, const dns_name_t *name);
// A count the table moves after each mount and unmount that changed it:
// while it stands, a name dns_zt_find found no zone for still has none.
unsigned int dns_zt_changes(const dns_zt_t *zt);
void dns_zt_attach(dns_zt_t *zt, dns_zt_t **ztp);
// Drop a reference; the last one frees the table and releases every zone,
// with flushanddetach after writing every zone out (dns_zone_flush).
void dns_zt_detach(dns_zt_t **ztp);
void dns_zt_flushanddetach(dns_zt_t **ztp);
// dns_zone_load / dns_zone_loadnew on every zone; a load still running or
// a zone that is up to date (and for loadnew a dynamic zone) count as
// success. With stop the first failure ends the walk and is returned;
// without, the walk's own failure only.
[[nodiscard]] omu_result_t dns_zt_load(dns_zt_t *zt, omu_boolean_t stop);
[[nodiscard]] omu_result_t dns_zt_loadnew(dns_zt_t *zt, omu_boolean_t stop);
// Freezes (freeze true) or thaws every master zone, logging each. Results:
// success, the walk's failure, else the first zone's failure ("already
// frozen" for a zone frozen before).
[[nodiscard]] omu_result_t dns_zt_freezezones(dns_zt_t *zt, omu_boolean_t freeze);
// Calls action for every zone in name order. With stop the first failure
// ends the walk and is returned; otherwise the walk goes on and returns
// success (or its own failure), and *sub (may be null) gets the first
// action failure, success if none. Takes no lock of its own.
typedef omu_result_t (*dns_zt_action_t)(dns_zone_t *zone, void *uap);
[[nodiscard]] omu_result_t dns_zt_apply(dns_zt_t *zt, omu_boolean_t stop, dns_zt_action_t action,
                                        void *uap);
[[nodiscard]] omu_result_t dns_zt_apply2(dns_zt_t *zt, omu_boolean_t stop, omu_result_t *sub,
                                         dns_zt_action_t action, void *uap);

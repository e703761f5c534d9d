// The zone's background DNSSEC work, shared between its files: key lists
// and signatures of record sets, incremental re-signing, NSEC and NSEC3
// chain upkeep, signing with a new key, and resuming that work after load.
#pragma once

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/rdatastruct.h>
#include <dst/dst.h>

#include "zone/zone_p.h"

// At most this many keys take part in one pass.
inline constexpr unsigned int DNS_ZONE_MAXKEYS = 10;

// The signature window of one pass, from the zone clock.
struct zone_sigwindow {
    omu_stdtime_t now;
    omu_stdtime_t inception;  // now - 3600
    omu_stdtime_t soaexpire;  // now + the validity interval (the SOA's)
    omu_stdtime_t expire;     // soaexpire less up to an hour of jitter
    omu_stdtime_t stop;       // now + 5: what re-signing still takes
};
void zone_sigwindow_init(dns_zone_t *zone, zone_sigwindow *w);

// ---- Keys and signatures (zone_sign.cc) ----

[[nodiscard]] omu_result_t find_zone_keys(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                                          omu_mem_t *mctx, unsigned int maxkeys, dst_key_t **keys,
                                          unsigned int *nkeys);
// Success when every algorithm of the list can sign the zone's ordinary
// record sets with a private key; otherwise logs the key tags at error
// level and fails, so that a pass never strips signatures it cannot make
// again (unreadable key files, a wrong key directory).
[[nodiscard]] omu_result_t check_signing_keys(dns_zone_t *zone, dst_key_t **keys,
                                              unsigned int nkeys, omu_boolean_t check_ksk,
                                              const char *caller);
void free_zone_keys(dst_key_t **keys, unsigned int *nkeys);
// What every background signing pass starts with: none while updates are
// disabled (OMU_R_FAILURE) or the zone has no database (DNS_R_NOTLOADED);
// else the database attached to *dbp, a new version in *versionp and the
// zone's keys (at most DNS_ZONE_MAXKEYS) in keys and *nkeys. A failure of
// either is logged as "<caller>:dns_db_newversion -> ..." or
// "<caller>:find_zone_keys -> ..." and returned; what was got stays for
// the caller's cleanup in every case.
[[nodiscard]] omu_result_t begin_signing_pass(dns_zone_t *zone, const char *caller, dns_db_t **dbp,
                                              dns_dbversion_t **versionp, dst_key_t **keys,
                                              unsigned int *nkeys);
// The KSK/ZSK rule: key i's algorithm has both a usable KSK and a
// usable non-KSK in the list.
omu_boolean_t ksk_and_zsk(dst_key_t **keys, unsigned int nkeys, unsigned int i,
                          omu_boolean_t check_ksk);
[[nodiscard]] omu_result_t add_sigs(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                                    dns_rdatatype_t type, dns_diff_t *diff, dst_key_t **keys,
                                    unsigned int nkeys, omu_mem_t *mctx, omu_stdtime_t inception,
                                    omu_stdtime_t expire, omu_boolean_t check_ksk,
                                    omu_boolean_t keyset_kskonly);
[[nodiscard]] omu_result_t del_sigs(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                                    dns_name_t *name, dns_rdatatype_t type, dns_diff_t *diff,
                                    dst_key_t **keys, unsigned int nkeys, omu_stdtime_t now);
[[nodiscard]] omu_result_t offline(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                                   dns_name_t *name, dns_ttl_t ttl, dns_rdata_t *rdata);
void set_key_expiry_warning(dns_zone_t *zone, omu_stdtime_t when, omu_stdtime_t now);
omu_boolean_t signed_with_key(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                              dns_rdatatype_t type, dst_key_t *key);
[[nodiscard]] omu_result_t update_sigs(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *version,
                                       dst_key_t **zone_keys, unsigned int nkeys, dns_zone_t *zone,
                                       omu_stdtime_t inception, omu_stdtime_t expire,
                                       omu_stdtime_t now, omu_boolean_t check_ksk,
                                       omu_boolean_t keyset_kskonly, dns_diff_t *sig_diff);
// Re-signs the SOA after raising its serial: the common end of a pass.
[[nodiscard]] omu_result_t resign_soa(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                                      dns_diff_t *sig_diff, dst_key_t **keys, unsigned int nkeys,
                                      const zone_sigwindow *w, omu_boolean_t check_ksk,
                                      omu_boolean_t keyset_kskonly, const char *caller);

// ---- Incremental re-signing (zone_resign.cc) ----

void zone_resigninc(dns_zone_t *zone);

// ---- NSEC and NSEC3 chains (zone_nsec3.cc) ----

void zone_nsec3chain(dns_zone_t *zone);
[[nodiscard]] omu_result_t zone_addnsec3chain(dns_zone_t *zone, dns_rdata_nsec3param_t *nsec3param);
void resume_addnsec3chain(dns_zone_t *zone);
[[nodiscard]] omu_result_t add_nsec(dns_db_t *db, dns_dbversion_t *version, dns_name_t *name,
                                    dns_dbnode_t *node, dns_ttl_t ttl, omu_boolean_t bottom,
                                    dns_diff_t *diff);
[[nodiscard]] omu_result_t delete_nsec(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                       dns_name_t *name, dns_diff_t *diff);
[[nodiscard]] omu_result_t updatesecure(dns_db_t *db, dns_dbversion_t *version, dns_name_t *name,
                                        dns_ttl_t minimum, omu_boolean_t update_only,
                                        dns_diff_t *diff);

// ---- Signing with a key (zone_signkey.cc) ----

void zone_sign(dns_zone_t *zone);
[[nodiscard]] omu_result_t zone_signwithkey(dns_zone_t *zone, dns_secalg_t algorithm,
                                            omu_uint16_t keyid, omu_boolean_t deleteit);
void resume_signingwithkey(dns_zone_t *zone);

// The maintenance timer's signing duties of a master zone: at most one of
// signing with a key, re-signing and NSEC3 chain work (in that order of
// preference), then the key-expiry warning. Called without the zone lock.
void zone_signing_duties(dns_zone_t *zone, const omu_time_t *now);

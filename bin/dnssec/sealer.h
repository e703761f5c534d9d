// The zone signer's shared run state and the operations its phases offer
// each other: the run settings, the zone database and its one open
// version, the key list, the chain parameters and the statistics.
#pragma once

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/dnssec.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <omu/entropy.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/task.h>
#include <omu/types.h>

#include <atomic>
#include <cstdio>
#include <shared_mutex>

#include "dnssectool.h"

// ---- Run settings (the command line) ----

extern omu_mem_t *mctx;
extern omu_stdtime_t starttime, endtime, now;
extern int cycle;
extern int jitter;
extern int ntasks;
extern const char *directory;
extern const char *dsdir;
extern dns_fixedname_t dlv_fixed;
extern dns_name_t *dlv;
extern omu_boolean_t generateds;
extern omu_boolean_t make_keyset;
extern omu_boolean_t smartsign;
extern omu_boolean_t tryverify;
extern omu_boolean_t printstats;
extern omu_boolean_t update_chain;
extern omu_boolean_t disable_zone_check;
extern omu_boolean_t ignore_kskflag;
extern omu_boolean_t keyset_kskonly;
extern omu_boolean_t unknownalg;
extern omu_boolean_t set_keyttl;
extern dns_ttl_t keyttl;
extern dns_rdatatype_t nsec_datatype;
extern unsigned char salt[255];
extern size_t salt_length;
extern unsigned int nsec3iter;
extern unsigned int nsec3flags;
extern dns_masterformat_t inputformat;
extern dns_masterformat_t outputformat;

// ---- Shared run state ----

extern dns_db_t *gdb;
extern dns_dbversion_t *gversion;
extern dns_name_t *gorigin;
extern dns_rdataclass_t gclass;
extern dns_ttl_t zone_soa_min_ttl;
extern dns_ttl_t soa_ttl;
extern dns_dnsseckeylist_t keylist;
// Guards keylist while workers may add keys to it. Readers take it for
// every RRset signed, so it must not be a lock every reader queues on.
extern std::shared_mutex keylist_lock;
extern std::atomic<unsigned int> keycount;
extern unsigned int hash_length;
extern const dns_master_style_t *masterstyle;
extern dns_master_style_t *dsstyle;
extern FILE *fp;
extern omu_entropy_t *ectx;
extern std::atomic<bool> shuttingdown;

// Statistics, counted only with -t. Plain atomic counters: each is
// changed on its own, so they need no common lock.
extern std::atomic<int> nsigned, nretained, ndropped, nverified, nverifyfailed;

// ---- Keys and signing rules ----

void loadzonekeys(omu_boolean_t preserve_keys, omu_boolean_t load_public);
void loadexplicitkeys(char *keyfiles[], int n, omu_boolean_t setksk);
void build_final_keylist(void);
void warnifallksk(dns_db_t *db);
void numberkeys(void);
void clearkeylist(void);
// Signs every RRset of one name in gversion; `wmctx` is the calling
// worker's memory context.
void signname(dns_dbnode_t *node, dns_name_t *name, omu_mem_t *wmctx);
omu_boolean_t delegation(dns_name_t *name, dns_dbnode_t *node, dns_ttl_t *ttlp);
omu_boolean_t secure(dns_name_t *name, dns_dbnode_t *node);

// ---- Chains ----

void set_nsec3params(omu_boolean_t update, omu_boolean_t set_salt, omu_boolean_t set_optout,
                     omu_boolean_t set_iter);
void nsecify(void);
void nsec3ify(unsigned int hashalg, unsigned int iterations, const unsigned char *salt,
              size_t salt_length);
void remove_duplicates(void);

// ---- Set files ----

void writeset(const char *prefix, dns_rdatatype_t type);
void add_ds(dns_name_t *name, dns_dbnode_t *node, dns_ttl_t nsttl);

// ---- Parallel signing ----

void signall(omu_taskmgr_t *taskmgr, int ntasks);
// Releases the workers' memory, once the task manager is gone.
void signall_cleanup(void);

// ---- Post-sign verification ----

// Checks the apex key set and prepares the per-algorithm tables; run after
// the apex is signed and before any other name is.
void verify_prepare(void);
// Checks the signatures of one signed name (any thread).
void verify_name(dns_name_t *name, dns_dbnode_t *node, omu_boolean_t isdelegation,
                 omu_mem_t *wmctx);
// Reports the result: fatal when an algorithm is incomplete.
void verify_finish(void);
// Frees the parsed apex keys.
void verify_cleanup(void);

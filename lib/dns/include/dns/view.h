// The view: one class's zones, cache, resolver, request manager, address
// database, server list and trust anchors for one group of clients. Only
// the members that zones read are declared so far.
#pragma once

#include <dns/acl.h>
#include <dns/name.h>
#include <dns/types.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_adb dns_adb_t;
typedef struct dns_requestmgr dns_requestmgr_t;
typedef struct dns_resolver dns_resolver_t;
typedef struct dns_peerlist dns_peerlist_t;
typedef struct dns_zone dns_zone_t;
typedef struct dns_dlzdb dns_dlzdb_t;
typedef OMU_LIST(dns_view_t) dns_viewlist_t;

struct dns_view {
    unsigned int magic;              // DNS_VIEW_MAGIC while valid
    omu_mem_t *mctx;                 // the view's memory context
    char *name;                      // the view's name ("_default", "_tarn" ...)
    dns_rdataclass_t rdclass;        // the view's class
    omu_mutex_t lock;                // guards weakrefs
    unsigned int weakrefs;           // weak references (zones, validators)
    dns_adb_t *adb;                  // address database; null when configuration failed
    dns_requestmgr_t *requestmgr;    // the view's request manager, or null
    dns_resolver_t *resolver;        // the view's resolver, or null
    dns_peerlist_t *peers;           // the server list, or null
    omu_uint16_t dstport;            // port of the servers the view talks to
    dns_aclenv_t aclenv;             // where the view's lists are matched
    omu_boolean_t requestnsid;       // ask servers for their NSID
    dns_zone_t *managed_keys;        // the managed-keys zone, or null
    dns_dlzdb_t *dlzdatabase;        // the view's dynamically loaded zones, or null
    dns_viewlist_t *viewlist;        // every view this one is listed with, or null
    OMU_LINK(dns_view_t) link;       // place in viewlist
};

inline constexpr unsigned int DNS_VIEW_MAGIC = OMU_MAGIC('V', 'i', 'e', 'w');
#define DNS_VIEW_VALID(v) OMU_MAGIC_VALID(v, DNS_VIEW_MAGIC)

// Weak references: they keep the view's memory valid but do not hold off
// its shutdown. *targetp must be null; weakdetach clears *viewp.
void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp);
void dns_view_weakdetach(dns_view_t **viewp);

// The trust-anchor table of a view: DNSSEC keys trusted without proof,
// filed by owner name in a tree of names, and key-less markers that make a
// name secure although no usable key for it is known.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/refcount.h>
#include <omu/result.h>
#include <omu/rwlock.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_rbt dns_rbt_t;
typedef struct dns_keytable dns_keytable_t;
typedef struct dns_keynode dns_keynode_t;

inline constexpr uint32_t DNS_KEYTABLE_MAGIC = OMU_MAGIC('K', 'T', 'b', 'l');
inline constexpr uint32_t DNS_KEYNODE_MAGIC = OMU_MAGIC('K', 'N', 'o', 'd');
#define VALID_KEYTABLE(kt) OMU_MAGIC_VALID(kt, DNS_KEYTABLE_MAGIC)
#define VALID_KEYNODE(kn) OMU_MAGIC_VALID(kn, DNS_KEYNODE_MAGIC)

// The table. Its fields are visible because the zone subsystem's managed-
// key synchroniser walks `table` itself while holding `rwlock` for writing
// (taking the nodes it keeps with dns_keytable_attachkeynode).
struct dns_keytable {
    uint32_t magic;         // DNS_KEYTABLE_MAGIC while valid, 0 once freed
    omu_mem_t *mctx;        // memory of the table and its nodes (attached)
    omu_mutex_t lock;       // guards active_nodes; references change under it too
    omu_rwlock_t rwlock;    // guards references, the tree and the key chains
    uint32_t active_nodes;  // key nodes handed out to callers, not yet returned
    uint32_t references;    // holders of the table
    dns_rbt_t *table;       // absolute name -> first dns_keynode_t of its chain
};

// One trust anchor, or a secure-domain marker when `key` is null. A marker
// is always alone in its chain.
struct dns_keynode {
    uint32_t magic;           // DNS_KEYNODE_MAGIC while valid, 0 once freed
    omu_refcount_t refcount;  // holders; the chain itself holds one
    dst_key_t *key;           // the anchor (owned, freed with the last reference), or null
                              // for a marker; never changes while the node is shared
    omu_boolean_t managed;    // an automatically updated anchor (always true for a marker)
    dns_keynode_t *next;      // next node of the same name; cleared when the node
                              // leaves the table, so a holder never reaches freed nodes
};

// ---- The table ----

// An empty table with one reference in *keytablep (null on entry).
// Results: success, OMU_R_NOMEMORY, the tree's, mutex's or lock's creation
// failure (nothing stays allocated).
[[nodiscard]] omu_result_t dns_keytable_create(omu_mem_t *mctx, dns_keytable_t **keytablep);
// Adds a reference (*targetp null on entry).
void dns_keytable_attach(dns_keytable_t *source, dns_keytable_t **targetp);
// Drops a reference and clears *keytablep. The table is freed once no
// reference and no handed-out node remains; when nodes are still out, the
// return of the last of them frees it.
void dns_keytable_detach(dns_keytable_t **keytablep);

// Files *keyp under its owner name and clears *keyp: the key is taken over,
// or freed when an equal key is already there (success as well) or on
// failure. A key added to a name that only has a marker replaces the
// marker with a node holding the key and the marker's managed flag (true);
// holders of the marker keep an unchanged marker. Results: success,
// OMU_R_NOMEMORY, the tree's failure.
[[nodiscard]] omu_result_t dns_keytable_add(dns_keytable_t *keytable, omu_boolean_t managed,
                                            dst_key_t **keyp);
// Marks the absolute name secure with no key unless it already has nodes.
// Results: success (in both cases), OMU_R_NOMEMORY, the tree's failure.
[[nodiscard]] omu_result_t dns_keytable_marksecure(dns_keytable_t *keytable,
                                                   const dns_name_t *name);

// Removes the name with all its nodes (nodes held by callers live on).
// Results: success, OMU_R_NOTFOUND (the name has no nodes).
[[nodiscard]] omu_result_t dns_keytable_delete(dns_keytable_t *keytable, const dns_name_t *keyname);
// Removes the node whose key equals dstkey under the key's owner name; the
// whole name goes when its only node is a marker or that key. Results:
// success, DNS_R_PARTIALMATCH (the name is there without that key),
// OMU_R_NOTFOUND (the name has no nodes).
[[nodiscard]] omu_result_t dns_keytable_deletekeynode(dns_keytable_t *keytable, dst_key_t *dstkey);

// ---- Lookups ----
// Every node stored in an out-parameter (null on entry) is counted as
// handed out and must be returned with dns_keytable_detachkeynode. Names
// must be absolute.

// The first node of exactly keyname. Results: success, OMU_R_NOTFOUND.
[[nodiscard]] omu_result_t dns_keytable_find(dns_keytable_t *keytable, const dns_name_t *keyname,
                                             dns_keynode_t **keynodep);
// The node after keynode in its chain. Takes the read lock (so the chain
// cannot change under the walk): must not be called while holding
// `rwlock`. Results: success, OMU_R_NOTFOUND (end of the chain, also for a
// node no longer in the table).
[[nodiscard]] omu_result_t dns_keytable_nextkeynode(dns_keytable_t *keytable,
                                                    dns_keynode_t *keynode,
                                                    dns_keynode_t **nextnodep);
// The first node of exactly name whose key has this algorithm and tag.
// Results: success, DNS_R_PARTIALMATCH (the name exists without such a
// key), OMU_R_NOTFOUND (the name has no nodes), other tree failures.
[[nodiscard]] omu_result_t dns_keytable_findkeynode(dns_keytable_t *keytable,
                                                    const dns_name_t *name, dns_secalg_t algorithm,
                                                    dns_keytag_t tag, dns_keynode_t **keynodep);
// The next node after keynode (which must hold a key) with the same
// algorithm and tag. Takes the read lock as dns_keytable_nextkeynode does.
// Results: success, OMU_R_NOTFOUND.
[[nodiscard]] omu_result_t dns_keytable_findnextkeynode(dns_keytable_t *keytable,
                                                        dns_keynode_t *keynode,
                                                        dns_keynode_t **nextnodep);
// foundname (with its own buffer) becomes the deepest name at or above name
// that has nodes. Results: success, OMU_R_NOTFOUND, other tree failures.
[[nodiscard]] omu_result_t dns_keytable_finddeepestmatch(dns_keytable_t *keytable,
                                                         const dns_name_t *name,
                                                         dns_name_t *foundname);
// Another reference to source, counted as handed out (*target null on
// entry). Takes no rwlock.
void dns_keytable_attachkeynode(dns_keytable_t *keytable, dns_keynode_t *source,
                                dns_keynode_t **target);
// Returns a node obtained from the table and clears *keynodep. Takes no
// rwlock.
void dns_keytable_detachkeynode(dns_keytable_t *keytable, dns_keynode_t **keynodep);
// *wantdnssecp becomes true when name or a name above it has nodes, false
// otherwise. Results: success (both cases), other tree failures.
[[nodiscard]] omu_result_t dns_keytable_issecuredomain(dns_keytable_t *keytable,
                                                       const dns_name_t *name,
                                                       omu_boolean_t *wantdnssecp);

// ---- Key nodes ----

// The node's key; null for a marker.
dst_key_t *dns_keynode_key(dns_keynode_t *keynode);
omu_boolean_t dns_keynode_managed(dns_keynode_t *keynode);
// A node with one reference, no key, managed false, no next (*target null
// on entry). Results: success, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_keynode_create(omu_mem_t *mctx, dns_keynode_t **target);
// Adds a reference (*target null on entry).
void dns_keynode_attach(dns_keynode_t *source, dns_keynode_t **target);
// Drops a reference and clears *keynode; the last one frees the key and
// the node (memory of mctx).
void dns_keynode_detach(omu_mem_t *mctx, dns_keynode_t **keynode);
// Detaches every node of the chain from *keynode on, clearing each node's
// next first; *keynode becomes null.
void dns_keynode_detachall(omu_mem_t *mctx, dns_keynode_t **keynode);

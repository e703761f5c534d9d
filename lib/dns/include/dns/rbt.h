// The red-black tree of names: a tree of trees mapping absolute names to
// caller data, with a hash table of full names for lookups, closest-ancestor
// finds with zone-cut callbacks, and node chains that walk it in DNSSEC
// order.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

#include <atomic>
#include <cstdint>

typedef struct dns_rbt dns_rbt_t;
typedef struct dns_rbtnode dns_rbtnode_t;
typedef struct dns_rbtnodechain dns_rbtnodechain_t;

inline constexpr uint32_t DNS_RBT_MAGIC = OMU_MAGIC('R', 'B', 'T', '+');
inline constexpr uint32_t DNS_RBTNODECHAIN_MAGIC = OMU_MAGIC('0', '-', '0', '-');
#define DNS_RBT_VALID(r) OMU_MAGIC_VALID(r, DNS_RBT_MAGIC)
#define DNS_RBTNODECHAIN_VALID(c) OMU_MAGIC_VALID(c, DNS_RBTNODECHAIN_MAGIC)

// Levels a chain can hold: a name has at most 128 labels and every level
// takes at least one, so 254 is never reached by a well-formed name.
inline constexpr unsigned int DNS_RBT_LEVELBLOCK = 254;

// Values of a node's `nsec` field, kept by the tree database.
inline constexpr unsigned int DNS_RBT_NSEC_PLAIN = 0;     // ordinary main-tree node
inline constexpr unsigned int DNS_RBT_NSEC_HASNSEC = 1;   // also has a node in the NSEC tree
inline constexpr unsigned int DNS_RBT_NSEC_NSECTREE = 2;  // a node of the NSEC tree
inline constexpr unsigned int DNS_RBT_NSEC_NSEC3 = 3;     // a node of the NSEC3 tree

// Options of dns_rbt_findnode and dns_rbt_findname. SKIPEXACT and
// SKIPPREDECESSOR together are forbidden; a find without a chain implies
// SKIPPREDECESSOR.
inline constexpr unsigned int DNS_RBTFIND_ALLOWEMPTY = 0x01;  // nodes without data match
inline constexpr unsigned int DNS_RBTFIND_SKIPEXACT = 0x02;   // the deepest proper ancestor wins
inline constexpr unsigned int DNS_RBTFIND_SKIPPREDECESSOR = 0x04;  // no predecessor on a miss

// The node colours.
inline constexpr unsigned int DNS_RBT_RED = 0;
inline constexpr unsigned int DNS_RBT_BLACK = 1;

// One node: its own labels (the ones its level adds in front of the names
// above it) live in the same allocation, after the structure.
//
// Concurrency: the owner of the tree serialises changes of its shape
// (parent, left, right, down, hashnext, the first bit-field word, hashval)
// with its tree lock; finds only read them. The fields kept by the tree
// database that change while other threads search (data, dirty, wild,
// references) are separate atomics, so that a reader never races a writer
// on a shared word and readers never need a lock to take or test them.
// `references` is 32 bits wide: a narrow count would overflow once a
// million holders share one popular node.
struct dns_rbtnode {
    dns_rbtnode_t *parent;             // parent within the level; for a level root
                                       // the node above the level; null at the top
    dns_rbtnode_t *left;               // smaller names of the level
    dns_rbtnode_t *right;              // greater names of the level
    dns_rbtnode_t *down;               // root of the level of names directly below, or null
    dns_rbtnode_t *hashnext;           // next node of the same hash bucket
    OMU_LINK(dns_rbtnode_t) deadlink;  // the tree database's dead-node lists; unlinked at creation

    unsigned int is_root : 1;        // root of its level
    unsigned int color : 1;          // DNS_RBT_RED or DNS_RBT_BLACK
    unsigned int find_callback : 1;  // dns_rbt_findnode calls the callback here
    unsigned int attributes : 3;     // low name attribute bits (0x1: absolute)
    unsigned int nsec : 2;           // DNS_RBT_NSEC_*
    unsigned int namelen : 8;        // bytes of the own label sequence
    unsigned int offsetlen : 8;      // labels of the own label sequence
    unsigned int oldnamelen : 8;     // bytes of the name area; never changes

    omu_uint32_t hashval;  // case-insensitive hash of the full absolute name

    // The caller's data; null means none. Writers store it under their
    // locks; the tree only tests it.
    std::atomic<void *> data;

    std::atomic<bool> dirty;               // kept by the tree database
    std::atomic<bool> wild;                // kept by the tree database
    omu_uint16_t locknum;                  // kept by the tree database; 0 at creation, below 1024
    std::atomic<omu_uint32_t> references;  // kept by the tree database; 0 to delete

    // The node whose `down` level holds this node (null at the top level);
    // lets a hash probe check in one step that a node sits on the level
    // searched.
    dns_rbtnode_t *uppernode;
};

// Called by dns_rbt_findnode at nodes with `find_callback` set, with the
// node's full name; DNS_R_CONTINUE lets the search go below the node, any
// other result stops it there.
typedef omu_result_t (*dns_rbtfindcallback_t)(dns_rbtnode_t *node, dns_name_t *name,
                                              void *callback_arg);

// Called with a node's data whenever the tree drops it.
typedef void (*dns_rbtdeleter_t)(void *data, void *deleter_arg);

// A position in a tree: the current node and the nodes above its level.
struct dns_rbtnodechain {
    unsigned int magic;                         // DNS_RBTNODECHAIN_MAGIC; 0 when invalidated
    omu_mem_t *mctx;                            // given at init; the chain allocates nothing
    dns_rbtnode_t *end;                         // current node, or null
    dns_rbtnode_t *levels[DNS_RBT_LEVELBLOCK];  // levels[0] the top-level node above end ...
    unsigned int level_count;                   // used entries of levels
    unsigned int level_matches;                 // after a find: levels above the deepest match
};

// ---- The tree ----

// An empty tree with 64 hash buckets. deleter may be null (then deleter_arg
// must be too). "success", "out of memory".
[[nodiscard]] omu_result_t dns_rbt_create(omu_mem_t *mctx, dns_rbtdeleter_t deleter,
                                          void *deleter_arg, dns_rbt_t **rbtp);
// Frees every node (calling the deleter for each data) and the tree; *rbtp
// becomes null.
void dns_rbt_destroy(dns_rbt_t **rbtp);
// As dns_rbt_destroy, but frees at most quantum nodes (0: no limit) per
// call: "quota reached" while nodes remain (call again), "success" when the
// tree is gone and *rbtp null. Never recurses.
[[nodiscard]] omu_result_t dns_rbt_destroy2(dns_rbt_t **rbtp, unsigned int quantum);
unsigned int dns_rbt_nodecount(dns_rbt_t *rbt);

// Adds the absolute name. "success" (*nodep the new node), "already exists"
// (*nodep the existing node), "out of memory", "ran out of space" (more
// than 254 levels).
[[nodiscard]] omu_result_t dns_rbt_addnode(dns_rbt_t *rbt, const dns_name_t *name,
                                           dns_rbtnode_t **nodep);
// Adds the name with data (non-null). "success" also when the node existed
// without data; "already exists" when it has data (kept); addnode's failures.
[[nodiscard]] omu_result_t dns_rbt_addname(dns_rbt_t *rbt, const dns_name_t *name, void *data);

// Finds the absolute name: "success" (exact match, *node the node),
// "partial match" (*node the deepest ancestor with data, or any with
// ALLOWEMPTY), "not found", or a failure building foundname. foundname
// (optional, with a buffer) gets the full name of the node returned. chain
// (optional) is reset and filled: on success it ends at the node, on a miss
// (unless SKIPPREDECESSOR) at the greatest name ordering before `name`.
// callback, when given, runs at nodes with `find_callback` on the way down.
[[nodiscard]] omu_result_t dns_rbt_findnode(dns_rbt_t *rbt, const dns_name_t *name,
                                            dns_name_t *foundname, dns_rbtnode_t **node,
                                            dns_rbtnodechain_t *chain, unsigned int options,
                                            dns_rbtfindcallback_t callback, void *callback_arg);
// findnode without chain or callback; *data gets the found node's data.
// Results as findnode, "not found" when the node found has no data (and
// ALLOWEMPTY is clear).
[[nodiscard]] omu_result_t dns_rbt_findname(dns_rbt_t *rbt, const dns_name_t *name,
                                            unsigned int options, dns_name_t *foundname,
                                            void **data);

// Deletes the node of the name when it exists and has data. "success",
// "not found", findnode's failures.
[[nodiscard]] omu_result_t dns_rbt_deletename(dns_rbt_t *rbt, const dns_name_t *name,
                                              omu_boolean_t recurse);
// Deletes node: with names below it and recurse false only its data goes;
// with recurse its whole subtree goes too. Every node freed must have no
// references. Always "success".
omu_result_t dns_rbt_deletenode(dns_rbt_t *rbt, dns_rbtnode_t *node, omu_boolean_t recurse);

// ---- Names of nodes ----

// name (initialised, without an offsets table of its own) refers to the
// node's own labels; it is read-only.
void dns_rbt_namefromnode(dns_rbtnode_t *node, dns_name_t *name);
// The full absolute name into name's buffer. "success" or the failure of
// the concatenation ("ran out of space").
[[nodiscard]] omu_result_t dns_rbt_fullnamefromnode(dns_rbtnode_t *node, dns_name_t *name);
// The text of the full name in printname[size]; returns printname.
char *dns_rbt_formatnodename(dns_rbtnode_t *node, char *printname, unsigned int size);

// Prints the whole tree to standard output for debugging.
void dns_rbt_printall(dns_rbt_t *rbt);

// ---- Node chains ----

void dns_rbtnodechain_init(dns_rbtnodechain_t *chain, omu_mem_t *mctx);
void dns_rbtnodechain_reset(dns_rbtnodechain_t *chain);
void dns_rbtnodechain_invalidate(dns_rbtnodechain_t *chain);

// The current position: node (optional) gets the current node, name
// (optional) its own labels (relative to the root at the top level), origin
// (optional, with a buffer) the name above its level. "success", "not
// found" (no position), or a failure building origin.
[[nodiscard]] omu_result_t dns_rbtnodechain_current(dns_rbtnodechain_t *chain, dns_name_t *name,
                                                    dns_name_t *origin, dns_rbtnode_t **node);
// To the first / last name of the tree: "new origin", "not found" for an
// empty tree, or a failure building a name.
[[nodiscard]] omu_result_t dns_rbtnodechain_first(dns_rbtnodechain_t *chain, dns_rbt_t *rbt,
                                                  dns_name_t *name, dns_name_t *origin);
[[nodiscard]] omu_result_t dns_rbtnodechain_last(dns_rbtnodechain_t *chain, dns_rbt_t *rbt,
                                                 dns_name_t *name, dns_name_t *origin);
// Moves in DNSSEC order: "success", "new origin" (the origin changed;
// origin, when given, holds it), "no more", or a failure building a name.
[[nodiscard]] omu_result_t dns_rbtnodechain_next(dns_rbtnodechain_t *chain, dns_name_t *name,
                                                 dns_name_t *origin);
[[nodiscard]] omu_result_t dns_rbtnodechain_prev(dns_rbtnodechain_t *chain, dns_name_t *name,
                                                 dns_name_t *origin);
// Into the current node's down tree: "success", "new origin", "no more".
[[nodiscard]] omu_result_t dns_rbtnodechain_down(dns_rbtnodechain_t *chain, dns_name_t *name,
                                                 dns_name_t *origin);
// To the next node of the current level only: "success", "no more".
[[nodiscard]] omu_result_t dns_rbtnodechain_nextflat(dns_rbtnodechain_t *chain, dns_name_t *name);

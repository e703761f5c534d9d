// Radix (Patricia) tree of IPv4 and IPv6 address prefixes. Entries carry
// the order in which they were added, and a search returns the earliest
// added entry that contains the address: first match, not longest match.
#pragma once

#include <netinet/in.h>
#include <omu/mem.h>
#include <omu/refcount.h>
#include <omu/result.h>
#include <sys/socket.h>

// The longest prefix a tree may hold.
#define OMU_RADIX_MAXBITS 128

// An address prefix. A caller that builds one for a single call zeroes it
// whole (so that refcount.refs is 0 and unused address bytes are 0) and
// fills family, bitlen and add.
typedef struct omu_prefix {
    unsigned int family;      // AF_INET, AF_INET6 or AF_UNSPEC (every address, bitlen 0)
    unsigned int bitlen;      // prefix length: <= 32 (AF_INET), <= 128 (AF_INET6), 0 (AF_UNSPEC)
    omu_refcount_t refcount;  // holders; 0: owned by its builder, trees copy it
    union {
        struct in_addr sin;    // IPv4 address, network order
        struct in6_addr sin6;  // IPv6 address, network order
    } add;                     // only the first bitlen bits are compared
    omu_mem_t *mctx;           // context a tree allocated it from (attached); null otherwise
} omu_prefix_t;

// A tree node. A glue node has no prefix, null data and numbers -1.
typedef struct omu_radix_node {
    uint32_t bit;                   // prefix length, or a glue node's separating bit
    omu_prefix_t *prefix;           // the node's prefix, null for a glue node
    struct omu_radix_node *l, *r;   // children for bit number `bit` 0 (l) and 1 (r)
    struct omu_radix_node *parent;  // null for the head
    void *data[2];                  // caller's data: slot 0 IPv4/AF_UNSPEC, slot 1 IPv6
    int node_num[2];                // order of addition per slot; -1: no entry
} omu_radix_node_t;

typedef struct omu_radix_tree {
    unsigned int magic;      // 'RdxT' (0x52647854)
    omu_mem_t *mctx;         // context of nodes and copied prefixes (attached)
    omu_radix_node_t *head;  // root, null for an empty tree
    uint32_t maxbits;        // longest prefix allowed, <= 128
    int num_active_node;     // nodes in the tree, glue nodes included
    int num_added_node;      // last node number handed out; the first entry gets 1
} omu_radix_tree_t;

// Releases the data of a node that holds a prefix (a pointer to its data[2]).
typedef void (*omu_radix_destroyfunc_t)(void **data);
// Visits a node that holds a prefix.
typedef void (*omu_radix_processfunc_t)(omu_prefix_t *prefix, void **data);

// The data slot of an address family: 1 for AF_INET6, 0 for the others.
constexpr int omu_radix_slot(unsigned int family) {
    return family == AF_INET6 ? 1 : 0;
}

// Creates an empty tree into *target (which must be null); maxbits above
// 128 is fatal. "success" or "out of memory".
[[nodiscard]] omu_result_t omu_radix_create(omu_mem_t *mctx, omu_radix_tree_t **target,
                                            int maxbits);
// Frees every node and releases every prefix; func (may be null) is called
// with the data slots of each node that holds a prefix and has data. The
// tree is freed.
void omu_radix_destroy(omu_radix_tree_t *radix, omu_radix_destroyfunc_t func);
// Calls func with the prefix and data slots of every node that holds a
// prefix, in pre-order.
void omu_radix_process(omu_radix_tree_t *radix, omu_radix_processfunc_t func);

// Adds an entry for prefix (or, when prefix is null, for source's prefix)
// and stores its node in *target (which must be null). With source null the
// entry's family slot gets the next node number unless it has one already
// (an earlier addition keeps its precedence); the caller fills the node's
// data. With source (a node of another tree being merged), each slot that
// is set in source and -1 here gets num_added_node + source's number and
// source's data; the caller then raises num_added_node by the highest
// number merged. A prefix longer than maxbits is fatal. "success" or "out
// of memory" (the tree unchanged).
[[nodiscard]] omu_result_t omu_radix_insert(omu_radix_tree_t *radix, omu_radix_node_t **target,
                                            omu_radix_node_t *source, omu_prefix_t *prefix);
// Finds, among the entries of prefix's family whose prefix contains the
// searched address, the one with the lowest node number, into *target
// (which must be null). "success" or "not found". A prefix longer than
// maxbits is fatal.
[[nodiscard]] omu_result_t omu_radix_search(omu_radix_tree_t *radix, omu_radix_node_t **target,
                                            omu_prefix_t *prefix);
// Removes node's entry (both slots); its data is not touched and numbers
// are never reused.
void omu_radix_remove(omu_radix_tree_t *radix, omu_radix_node_t *node);

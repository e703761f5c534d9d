// IP prefix tables: the address entries of an access list (IPv4 and IPv6
// prefixes, and the zero-length "any"/"none" entry), each with a verdict and
// the order in which it was added, over the runtime's first-match radix tree.
#pragma once

#include <omu/assertions.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/radix.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

#include <atomic>

typedef struct dns_iptable dns_iptable_t;

inline constexpr uint32_t DNS_IPTABLE_MAGIC = OMU_MAGIC('T', 'a', 'b', 'l');
#define DNS_IPTABLE_VALID(t) OMU_MAGIC_VALID(t, DNS_IPTABLE_MAGIC)

// A table is filled by one thread while it is built and is read-only
// afterwards: searches from any number of threads need no lock, and the
// reference count is atomic so that sharing it writes nothing else.
struct dns_iptable {
    uint32_t magic;                      // DNS_IPTABLE_MAGIC while valid, 0 once freed
    omu_mem_t *mctx;                     // memory of the table and its tree (attached)
    std::atomic<unsigned int> refcount;  // holders; the last detach frees the table
    omu_radix_tree_t *radix;             // owned tree, at most 128-bit prefixes; its
                                         // num_added_node is the node-number counter
};

// The two verdicts a node's family slot can point to (data[slot]); an
// empty slot holds null and node number -1.
extern const omu_boolean_t dns_iptable_pos;  // true: allow
extern const omu_boolean_t dns_iptable_neg;  // false: deny

// The verdict of one family slot of a node: 1 allow, -1 deny, 0 empty.
// Inline: every access-list test reads it, "any" included.
inline int dns_iptable_slotverdict(const omu_radix_node_t *node, int slot) {
    REQUIRE(node != nullptr && (slot == 0 || slot == 1));
    const void *d = node->data[slot];
    if (d == nullptr) return 0;
    return *static_cast<const omu_boolean_t *>(d) ? 1 : -1;
}

// An empty table with one reference in *target (null on entry).
// Results: success, OMU_R_NOMEMORY (nothing stays allocated).
[[nodiscard]] omu_result_t dns_iptable_create(omu_mem_t *mctx, dns_iptable_t **target);

// Adds one address entry: addr's first bitlen bits with verdict pos, or,
// with addr null (bitlen must then be 0), the entry that holds every address
// of both families. An entry already present keeps its verdict and number:
// the earlier of two equal entries wins. Results: success, OMU_R_NOMEMORY
// (the table unchanged).
[[nodiscard]] omu_result_t dns_iptable_addprefix(dns_iptable_t *tab, const omu_netaddr_t *addr,
                                                 uint16_t bitlen, omu_boolean_t pos);

// Copies every entry of source into tab, numbered after tab's own entries
// and in source's order; with pos false every allowing entry of source
// denies in tab (an entry tab already had included). Results: success,
// OMU_R_NOMEMORY (tab partly merged: the caller discards it).
[[nodiscard]] omu_result_t dns_iptable_merge(dns_iptable_t *tab, dns_iptable_t *source,
                                             omu_boolean_t pos);

// Adds a reference (*target null on entry).
void dns_iptable_attach(dns_iptable_t *source, dns_iptable_t **target);
// Drops a reference and clears *tabp; the last one frees the table.
void dns_iptable_detach(dns_iptable_t **tabp);

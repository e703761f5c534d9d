// Access lists: an ordered list of address prefixes (kept in an IP prefix
// table), TSIG key names, nested lists and the host's localhost/localnets
// lists, matched first-entry-wins; and the environment they are matched in.
#pragma once

#include <dns/iptable.h>
#include <dns/name.h>
#include <dns/types.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

#include <atomic>

typedef struct dns_acl dns_acl_t;
typedef struct dns_aclelement dns_aclelement_t;
typedef struct dns_aclenv dns_aclenv_t;

inline constexpr uint32_t DNS_ACL_MAGIC = OMU_MAGIC('D', 'a', 'c', 'l');
#define DNS_ACL_VALID(a) OMU_MAGIC_VALID(a, DNS_ACL_MAGIC)

// Kinds of list entries. Elements only ever carry keyname, nestedacl,
// localhost and localnets: prefixes, "any" and "none" live in the table.
typedef enum {
    dns_aclelementtype_ipprefix = 0,
    dns_aclelementtype_keyname = 1,
    dns_aclelementtype_nestedacl = 2,
    dns_aclelementtype_localhost = 3,
    dns_aclelementtype_localnets = 4,
    dns_aclelementtype_any = 5
} dns_aclelemettype_t;

// One non-address entry.
struct dns_aclelement {
    dns_aclelemettype_t type;  // kind of entry
    omu_boolean_t negative;    // the entry denies ("!" in the configuration)
    dns_name_t keyname;        // keyname: the key's name, owned (ACL's context)
    dns_acl_t *nestedacl;      // nestedacl: one reference to the inner list; else null
    int node_num;              // place in the evaluation order (shared with the table)
};

// An access list. Built by one thread, never changed afterwards and then
// matched from every thread without a lock; the reference count is atomic.
struct dns_acl {
    uint32_t magic;                      // DNS_ACL_MAGIC while valid, 0 once freed
    omu_mem_t *mctx;                     // memory of the list and all it owns (attached)
    std::atomic<unsigned int> refcount;  // holders; the last detach frees the list
    dns_iptable_t *iptable;              // owned address entries; its tree's
                                         // num_added_node is the list's node counter
    dns_aclelement_t *elements;          // non-address entries, increasing node_num
    omu_boolean_t has_negatives;         // set by the configuration builder: the written
                                         // list holds a negation or "none"; never matched on
    unsigned int alloc;                  // capacity of elements
    unsigned int length;                 // elements in use
    char *name;                          // a named list's name (owned), or null
    OMU_LINK(dns_acl_t) nextincache;     // the configuration builder's named-list cache
};

// Where a list is matched: the host's own addresses and networks and
// whether IPv4-mapped IPv6 addresses count as their IPv4 address.
struct dns_aclenv {
    dns_acl_t *localhost;        // the host's interface addresses (one reference)
    dns_acl_t *localnets;        // the networks of its interfaces (one reference)
    omu_boolean_t match_mapped;  // ::ffff:a.b.c.d is matched as a.b.c.d
};

// An empty list with room for n elements (at least 1) and one reference in
// *target (null on entry). Results: success, OMU_R_NOMEMORY (nothing stays
// allocated).
[[nodiscard]] omu_result_t dns_acl_create(omu_mem_t *mctx, int n, dns_acl_t **target);
// The list "any" (allows both families) / "none" (denies both). Results:
// success, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_acl_any(omu_mem_t *mctx, dns_acl_t **target);
[[nodiscard]] omu_result_t dns_acl_none(omu_mem_t *mctx, dns_acl_t **target);
// Whether the list is exactly one zero-length address entry with the same
// verdict in both family slots, and that verdict is allow (want true) or
// deny. Read from the list's current contents each call, never remembered:
// a list's table can be changed in place (the interface scan refills
// localhost and localnets). Inline because every recursive request asks it
// of several lists; the verdict's own constant is compared before the slot
// is read through, which gives the same answer as reading it.
inline bool dns__acl_isexactly(const dns_acl_t *acl, bool want) {
    if (acl == nullptr || acl->length != 0 || acl->iptable == nullptr) return false;
    const omu_radix_tree_t *radix = acl->iptable->radix;
    if (radix == nullptr || radix->num_added_node != 1) return false;
    const omu_radix_node_t *head = radix->head;
    if (head == nullptr || head->prefix == nullptr || head->prefix->bitlen != 0) return false;
    const omu_boolean_t *expect = want ? &dns_iptable_pos : &dns_iptable_neg;
    for (const void *d : head->data) {
        if (d == expect) continue;
        if (d == nullptr || (*static_cast<const omu_boolean_t *>(d) != 0) != want) return false;
    }
    return true;
}

// True when acl is exactly "any" / exactly "none" (and nothing else).
inline omu_boolean_t dns_acl_isany(const dns_acl_t *acl) {
    return dns__acl_isexactly(acl, true) ? OMU_TRUE : OMU_FALSE;
}
inline omu_boolean_t dns_acl_isnone(const dns_acl_t *acl) {
    return dns__acl_isexactly(acl, false) ? OMU_TRUE : OMU_FALSE;
}

// Matches reqaddr, signed by reqsigner (or unsigned when null), against acl
// in env (may be null: localhost and localnets then never match). *match
// becomes the deciding entry's node number, positive when it allows,
// negative when it denies, 0 when none matched; only a positive answer is a
// hit. When matchelt is given (*matchelt null on entry) it receives the
// deciding element, or stays null when an address entry or nothing decided.
// Allocates nothing and takes no lock. Always success.
omu_result_t dns_acl_match(const omu_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                           const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                           const dns_aclelement_t **matchelt);
// Whether one element matches (its sign is not applied: the caller does
// that). For nested, localhost and localnets elements only a positive inner
// answer matches.
omu_boolean_t dns_aclelement_match(const omu_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                                   const dns_aclelement_t *e, const dns_aclenv_t *env,
                                   const dns_aclelement_t **matchelt);

// Appends source's entries after dest's, in source's order; with pos false
// every merged entry denies. Results: success, OMU_R_NOMEMORY (dest
// unchanged when the element array cannot grow; otherwise dest is partly
// merged and the caller discards it).
[[nodiscard]] omu_result_t dns_acl_merge(dns_acl_t *dest, dns_acl_t *source, omu_boolean_t pos);

// Adds a reference (*target null on entry).
void dns_acl_attach(dns_acl_t *source, dns_acl_t **target);
// Drops a reference and clears *aclp; the last one frees the list.
void dns_acl_detach(dns_acl_t **aclp);

// True when the list could admit a peer other than this host (an allowing
// address entry other than 127.0.0.1/32 and ::1/128, localnets, or a nested
// list that is insecure). Safe to call from several threads at once.
omu_boolean_t dns_acl_isinsecure(const dns_acl_t *acl);

// Empty localhost and localnets lists, match_mapped false. Results:
// success, OMU_R_NOMEMORY (nothing stays allocated).
[[nodiscard]] omu_result_t dns_aclenv_init(omu_mem_t *mctx, dns_aclenv_t *env);
// t drops its lists and shares s's; match_mapped is copied.
void dns_aclenv_copy(dns_aclenv_t *t, const dns_aclenv_t *s);
// Detaches both lists.
void dns_aclenv_destroy(dns_aclenv_t *env);

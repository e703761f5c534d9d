// IP prefix tables over the first-match radix tree: adding address entries
// with their verdicts, merging one table into another after its entries,
// and reference counting.
#include <dns/iptable.h>
#include <omu/assertions.h>

#include "transport/holders_p.h"

#include <cstring>
#include <new>

// The tree stores verdicts as the addresses of these two constants, so a slot has three states:
// null while no verdict is set, or a pointer to true or to false. Their storage is static, so
// freeing a table never has to free a verdict.
const omu_boolean_t dns_iptable_pos = OMU_TRUE;
const omu_boolean_t dns_iptable_neg = OMU_FALSE;

namespace {

void *verdict(omu_boolean_t pos) {
    // The slots hold untyped pointers; the constants are never written.
    return const_cast<omu_boolean_t *>(pos ? &dns_iptable_pos : &dns_iptable_neg);
}

// Runs when the last holder detaches. The tree may still be null here, because dns_iptable_create
// also comes this way when building the tree fails.
void destroy(dns_iptable_t *tab) {
    if (tab->radix != nullptr) omu_radix_destroy(tab->radix, nullptr);
    tab->radix = nullptr;
    tab->magic = 0;
    // The table was built by placement new in memory from omu_mem_get, so the atomic is ended by
    // hand before the raw memory is returned.
    tab->refcount.~atomic();
    omu_mem_putanddetach(&tab->mctx, tab, sizeof(*tab));
}

}  // namespace

omu_result_t dns_iptable_create(omu_mem_t *mctx, dns_iptable_t **target) {
    REQUIRE(mctx != nullptr);
    REQUIRE(target != nullptr && *target == nullptr);

    void *mem = omu_mem_get(mctx, sizeof(dns_iptable_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    dns_iptable_t *tab = new (mem) dns_iptable_t{};
    tab->mctx = nullptr;
    omu_mem_attach(mctx, &tab->mctx);
    tab->refcount.store(1, std::memory_order_relaxed);
    tab->radix = nullptr;
    // Count and magic are set before the tree is built, since the failure path below goes through
    // dns_iptable_detach, which insists on a valid magic and a count above zero.
    tab->magic = DNS_IPTABLE_MAGIC;

    omu_result_t result = omu_radix_create(mctx, &tab->radix, OMU_RADIX_MAXBITS);
    if (result != OMU_R_SUCCESS) {
        dns_iptable_detach(&tab);
        return result;
    }
    *target = tab;
    return OMU_R_SUCCESS;
}

// A null address stands for any address of either family and needs a bitlen of 0. Adding a prefix
// that already has a verdict still returns success, but changes nothing.
omu_result_t dns_iptable_addprefix(dns_iptable_t *tab, const omu_netaddr_t *addr, uint16_t bitlen,
                                   omu_boolean_t pos) {
    REQUIRE(DNS_IPTABLE_VALID(tab));
    REQUIRE(tab->radix != nullptr);

    omu_prefix_t pfx;
    std::memset(&pfx, 0, sizeof(pfx));
    if (addr != nullptr) {
        REQUIRE(addr->family == AF_INET || addr->family == AF_INET6);
        REQUIRE(bitlen <= (addr->family == AF_INET ? 32 : 128));
        pfx.family = addr->family;
        pfx.bitlen = bitlen;
        // Only the bytes that the prefix covers are copied; the rest stay 0.
        const size_t n = (bitlen + 7u) / 8u;
        // For an IPv4 /20, n is (20 + 7) / 8 = 3, so the fourth address byte stays 0. For a /0, n
        // is 0 and nothing is copied.
        if (addr->family == AF_INET)
            std::memcpy(&pfx.add.sin, &addr->type.in, n);
        else
            std::memcpy(&pfx.add.sin6, &addr->type.in6, n);
    } else {
        REQUIRE(bitlen == 0);
        pfx.family = AF_UNSPEC;
        pfx.bitlen = 0;
    }

    omu_radix_node_t *node = nullptr;
    omu_result_t result = omu_radix_insert(tab->radix, &node, nullptr, &pfx);
    if (result != OMU_R_SUCCESS) return result;

    // The first addition of a prefix keeps its verdict: the earlier entry
    // of the written list wins.
    if (pfx.family == AF_UNSPEC) {
        INSIST(pfx.bitlen == 0);
        // An any-address entry speaks for both families, so both slots are tried. If just one is
        // already filled, it keeps its verdict and the other takes the new one.
        for (int slot = 0; slot < 2; slot++)
            if (node->data[slot] == nullptr) node->data[slot] = verdict(pos);
    } else {
        const int slot = omu_radix_slot(pfx.family);
        if (node->data[slot] == nullptr) node->data[slot] = verdict(pos);
    }
    return OMU_R_SUCCESS;
}

// With pos false the source is merged negated. A failed insert returns at once, and the nodes
// merged up to then stay in the target.
omu_result_t dns_iptable_merge(dns_iptable_t *tab, dns_iptable_t *source, omu_boolean_t pos) {
    REQUIRE(DNS_IPTABLE_VALID(tab) && tab->radix != nullptr);
    REQUIRE(DNS_IPTABLE_VALID(source) && source->radix != nullptr);

    // Pre-order walk with an explicit stack: a branch point pushes its
    // right child, so the stack never holds more than one node per level.
    omu_radix_node_t *stack[OMU_RADIX_MAXBITS + 1];
    int depth = 0;
    int max_node = 0;
    omu_radix_node_t *node = source->radix->head;
    while (node != nullptr) {
        if (node->prefix != nullptr) {
            omu_radix_node_t *newnode = nullptr;
            omu_result_t result = omu_radix_insert(tab->radix, &newnode, node, nullptr);
            if (result != OMU_R_SUCCESS) return result;
            // Negation works one way: a true verdict of the source becomes false, while a false
            // one is not turned into true.
            if (!pos) {
                for (int slot = 0; slot < 2; slot++)
                    if (node->data[slot] != nullptr &&
                        *static_cast<const omu_boolean_t *>(node->data[slot]))
                        newnode->data[slot] = verdict(OMU_FALSE);
            }
            // The largest entry number in the source is gathered during the walk and added to the
            // target's counter once, after the last insert.
            for (int slot = 0; slot < 2; slot++)
                if (node->node_num[slot] > max_node) max_node = node->node_num[slot];
        }
        omu_radix_node_t *l = node->l, *r = node->r;
        if (l != nullptr) {
            if (r != nullptr) {
                INSIST(depth <= OMU_RADIX_MAXBITS);
                stack[depth++] = r;
            }
            node = l;
        } else if (r != nullptr) {
            node = r;
        } else {
            // At a leaf the walk resumes at the right child pushed last, and an empty stack ends
            // it.
            node = depth > 0 ? stack[--depth] : nullptr;
        }
    }
    tab->radix->num_added_node += max_node;
    return OMU_R_SUCCESS;
}

void dns_iptable_attach(dns_iptable_t *source, dns_iptable_t **target) {
    REQUIRE(DNS_IPTABLE_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    dns__holders_add(source->refcount);
    *target = source;
}

void dns_iptable_detach(dns_iptable_t **tabp) {
    REQUIRE(tabp != nullptr && DNS_IPTABLE_VALID(*tabp));
    dns_iptable_t *tab = *tabp;
    *tabp = nullptr;
    if (dns__holders_drop(tab->refcount)) destroy(tab);
}

// Access lists: construction, first-entry-wins matching over the prefix
// table and the element array, flattening one list into another, the
// insecure test, and the matching environment ("any" and "none" are told
// inline in the header).
#include <dns/acl.h>
#include <omu/assertions.h>

#include "transport/holders_p.h"

#include <cstring>
#include <new>

namespace {

void destroy(dns_acl_t *acl) {
    for (unsigned int i = 0; i < acl->length; i++) {
        dns_aclelement_t *e = &acl->elements[i];
        if (e->type == dns_aclelementtype_keyname) {
            dns_name_free(&e->keyname, acl->mctx);
        } else if (e->type == dns_aclelementtype_nestedacl) {
            if (e->nestedacl != nullptr) dns_acl_detach(&e->nestedacl);
        }
    }
    if (acl->elements != nullptr)
        omu_mem_put(acl->mctx, acl->elements, acl->alloc * sizeof(dns_aclelement_t));
    acl->elements = nullptr;
    if (acl->name != nullptr) omu_mem_free(acl->mctx, acl->name);
    acl->name = nullptr;
    if (acl->iptable != nullptr) dns_iptable_detach(&acl->iptable);
    acl->magic = 0;
    acl->refcount.~atomic();
    omu_mem_putanddetach(&acl->mctx, acl, sizeof(*acl));
}

void clear_elements(dns_aclelement_t *e, unsigned int n) {
    for (unsigned int i = 0; i < n; i++) {
        std::memset(&e[i], 0, sizeof(e[i]));
        e[i].nestedacl = nullptr;
        e[i].node_num = 0;
    }
}

omu_result_t anyornone(omu_mem_t *mctx, omu_boolean_t neg, dns_acl_t **target) {
    dns_acl_t *acl = nullptr;
    omu_result_t result = dns_acl_create(mctx, 0, &acl);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_iptable_addprefix(acl->iptable, nullptr, 0, !neg);
    if (result != OMU_R_SUCCESS) {
        dns_acl_detach(&acl);
        return result;
    }
    *target = acl;
    return OMU_R_SUCCESS;
}

// An allowing entry in one family slot admits only this host when it is
// exactly 127.0.0.1/32 (slot 0) or ::1/128 (slot 1). Both slots are
// looked at: an IPv6 entry can share a node with an IPv4 one of the same
// bits and length, and its verdict lives only in slot 1.
bool slot_insecure(const omu_radix_node_t *node, int slot) {
    if (dns_iptable_slotverdict(node, slot) != 1) return false;
    const omu_prefix_t *p = node->prefix;
    if (slot == 0) {
        static const unsigned char lo4[4] = {127, 0, 0, 1};
        return !(p->family == AF_INET && p->bitlen == 32 && std::memcmp(&p->add.sin, lo4, 4) == 0);
    }
    return !(p->bitlen == 128 && std::memcmp(&p->add.sin6, &in6addr_loopback, 16) == 0);
}

// The walk carries its own answer, so concurrent calls never share state.
bool table_insecure(const dns_iptable_t *tab) {
    if (tab == nullptr || tab->radix == nullptr) return false;
    const omu_radix_node_t *stack[OMU_RADIX_MAXBITS + 1];
    int depth = 0;
    const omu_radix_node_t *node = tab->radix->head;
    while (node != nullptr) {
        if (node->prefix != nullptr && (slot_insecure(node, 0) || slot_insecure(node, 1)))
            return true;
        const omu_radix_node_t *l = node->l, *r = node->r;
        if (l != nullptr) {
            if (r != nullptr) {
                INSIST(depth <= OMU_RADIX_MAXBITS);
                stack[depth++] = r;
            }
            node = l;
        } else if (r != nullptr) {
            node = r;
        } else {
            node = depth > 0 ? stack[--depth] : nullptr;
        }
    }
    return false;
}

}  // namespace

omu_result_t dns_acl_create(omu_mem_t *mctx, int n, dns_acl_t **target) {
    REQUIRE(mctx != nullptr);
    REQUIRE(target != nullptr && *target == nullptr);
    REQUIRE(n >= 0);
    if (n == 0) n = 1;

    void *mem = omu_mem_get(mctx, sizeof(dns_acl_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    dns_acl_t *acl = new (mem) dns_acl_t{};
    acl->mctx = nullptr;
    omu_mem_attach(mctx, &acl->mctx);
    acl->refcount.store(1, std::memory_order_relaxed);
    acl->iptable = nullptr;
    acl->elements = nullptr;
    acl->has_negatives = OMU_FALSE;
    acl->alloc = 0;
    acl->length = 0;
    acl->name = nullptr;
    OMU_LINK_INIT(acl, nextincache);
    acl->magic = DNS_ACL_MAGIC;

    omu_result_t result = dns_iptable_create(mctx, &acl->iptable);
    if (result != OMU_R_SUCCESS) {
        dns_acl_detach(&acl);
        return result;
    }
    acl->elements =
        static_cast<dns_aclelement_t *>(omu_mem_get(mctx, n * sizeof(dns_aclelement_t)));
    if (acl->elements == nullptr) {
        dns_acl_detach(&acl);
        return OMU_R_NOMEMORY;
    }
    acl->alloc = n;
    clear_elements(acl->elements, n);
    *target = acl;
    return OMU_R_SUCCESS;
}

omu_result_t dns_acl_any(omu_mem_t *mctx, dns_acl_t **target) {
    return anyornone(mctx, OMU_FALSE, target);
}

omu_result_t dns_acl_none(omu_mem_t *mctx, dns_acl_t **target) {
    return anyornone(mctx, OMU_TRUE, target);
}

omu_result_t dns_acl_match(const omu_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                           const dns_acl_t *acl, const dns_aclenv_t *env, int *match,
                           const dns_aclelement_t **matchelt) {
    REQUIRE(reqaddr != nullptr);
    REQUIRE(DNS_ACL_VALID(acl));
    REQUIRE(match != nullptr);
    REQUIRE(matchelt == nullptr || *matchelt == nullptr);

    // The lookup address: an IPv4-mapped IPv6 address counts as its IPv4
    // address when the environment says so. The IPv6 zone is not matched.
    const omu_netaddr_t *addr = reqaddr;
    omu_netaddr_t v4;
    if (env != nullptr && env->match_mapped && reqaddr->family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reqaddr->type.in6)) {
        omu_netaddr_fromv4mapped(&v4, reqaddr);
        addr = &v4;
    }

    int result = 0;
    int match_num = -1;
    if (addr->family == AF_INET || addr->family == AF_INET6) {
        const int slot = omu_radix_slot(addr->family);
        const omu_radix_node_t *head = acl->iptable->radix->head;
        const omu_radix_node_t *node = nullptr;
        if (head != nullptr && head->prefix != nullptr && head->prefix->bitlen == 0 &&
            head->l == nullptr && head->r == nullptr) {
            // A table of one zero-length entry ("any", "none"): it covers
            // every address of the slots it holds, with no search. Such
            // lists are asked several times by every recursive request.
            if (head->node_num[slot] != -1) node = head;
        } else {
            omu_prefix_t pfx;
            std::memset(&pfx, 0, sizeof(pfx));
            pfx.family = addr->family;
            if (addr->family == AF_INET) {
                pfx.bitlen = 32;
                pfx.add.sin = addr->type.in;
            } else {
                pfx.bitlen = 128;
                pfx.add.sin6 = addr->type.in6;
            }
            omu_radix_node_t *found = nullptr;
            if (omu_radix_search(acl->iptable->radix, &found, &pfx) == OMU_R_SUCCESS) node = found;
        }
        if (node != nullptr) {
            match_num = node->node_num[slot];
            result = dns_iptable_slotverdict(node, slot) > 0 ? match_num : -match_num;
        }
    }

    for (unsigned int i = 0; i < acl->length; i++) {
        const dns_aclelement_t *e = &acl->elements[i];
        // Elements are in number order: once one comes after the address
        // entry that matched, none can come before it.
        if (match_num != -1 && match_num < e->node_num) break;
        if (dns_aclelement_match(reqaddr, reqsigner, e, env, matchelt)) {
            if (match_num == -1 || e->node_num < match_num)
                result = e->negative ? -e->node_num : e->node_num;
            break;
        }
    }
    *match = result;
    return OMU_R_SUCCESS;
}

omu_boolean_t dns_aclelement_match(const omu_netaddr_t *reqaddr, const dns_name_t *reqsigner,
                                   const dns_aclelement_t *e, const dns_aclenv_t *env,
                                   const dns_aclelement_t **matchelt) {
    REQUIRE(reqaddr != nullptr && e != nullptr);
    const dns_acl_t *inner = nullptr;
    switch (e->type) {
        case dns_aclelementtype_keyname:
            if (reqsigner != nullptr && dns_name_equal(reqsigner, &e->keyname)) {
                if (matchelt != nullptr) *matchelt = e;
                return OMU_TRUE;
            }
            return OMU_FALSE;
        case dns_aclelementtype_nestedacl:
            inner = e->nestedacl;
            break;
        case dns_aclelementtype_localhost:
            if (env == nullptr || env->localhost == nullptr) return OMU_FALSE;
            inner = env->localhost;
            break;
        case dns_aclelementtype_localnets:
            if (env == nullptr || env->localnets == nullptr) return OMU_FALSE;
            inner = env->localnets;
            break;
        default:
            INSIST(0 && "unknown access-list element type");
    }

    int indirect = 0;
    (void)dns_acl_match(reqaddr, reqsigner, inner, env, &indirect, matchelt);
    // Only a positive inner answer matches: a deny inside a nested list is
    // "no match" for the outer entry, never a double negation.
    if (indirect > 0) {
        if (matchelt != nullptr) *matchelt = e;
        return OMU_TRUE;
    }
    if (matchelt != nullptr) *matchelt = nullptr;
    return OMU_FALSE;
}

omu_result_t dns_acl_merge(dns_acl_t *dest, dns_acl_t *source, omu_boolean_t pos) {
    REQUIRE(DNS_ACL_VALID(dest));
    REQUIRE(DNS_ACL_VALID(source));

    const unsigned int newlen = dest->length + source->length;
    if (dest->alloc < newlen) {
        unsigned int newalloc = dest->alloc + source->alloc;
        if (newalloc < 4) newalloc = 4;
        if (newalloc < newlen) newalloc = newlen;
        auto *newmem = static_cast<dns_aclelement_t *>(
            omu_mem_get(dest->mctx, newalloc * sizeof(dns_aclelement_t)));
        if (newmem == nullptr) return OMU_R_NOMEMORY;
        clear_elements(newmem, newalloc);
        // Elements are plain data, and an embedded name owns nothing that
        // points back into the element, so a byte copy moves them.
        if (dest->length > 0)
            std::memcpy(newmem, dest->elements, dest->length * sizeof(dns_aclelement_t));
        omu_mem_put(dest->mctx, dest->elements, dest->alloc * sizeof(dns_aclelement_t));
        dest->elements = newmem;
        dest->alloc = newalloc;
    }

    const int offset = dest->iptable->radix->num_added_node;
    int max_node = 0;
    for (unsigned int i = 0; i < source->length; i++) {
        const dns_aclelement_t *s = &source->elements[i];
        dns_aclelement_t *d = &dest->elements[dest->length];
        d->type = s->type;
        d->node_num = s->node_num + offset;
        d->negative = s->negative || !pos;
        d->nestedacl = nullptr;
        if (s->type == dns_aclelementtype_nestedacl && s->nestedacl != nullptr)
            dns_acl_attach(s->nestedacl, &d->nestedacl);
        if (s->type == dns_aclelementtype_keyname) {
            dns_name_init(&d->keyname, nullptr);
            omu_result_t result = dns_name_dup(&s->keyname, dest->mctx, &d->keyname);
            if (result != OMU_R_SUCCESS) {
                // Not counted: the slot owns nothing.
                clear_elements(d, 1);
                return result;
            }
        }
        // Counted only once the slot owns what it holds, so that a failure
        // part-way leaves a list that destroys cleanly.
        dest->length++;
        if (s->node_num > max_node) max_node = s->node_num;
    }

    omu_result_t result = dns_iptable_merge(dest->iptable, source->iptable, pos);
    if (result != OMU_R_SUCCESS) return result;

    if (dest->iptable->radix->num_added_node < offset + max_node)
        dest->iptable->radix->num_added_node = offset + max_node;
    return OMU_R_SUCCESS;
}

void dns_acl_attach(dns_acl_t *source, dns_acl_t **target) {
    REQUIRE(DNS_ACL_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    dns__holders_add(source->refcount);
    *target = source;
}

void dns_acl_detach(dns_acl_t **aclp) {
    REQUIRE(aclp != nullptr && DNS_ACL_VALID(*aclp));
    dns_acl_t *acl = *aclp;
    *aclp = nullptr;
    if (dns__holders_drop(acl->refcount)) destroy(acl);
}

omu_boolean_t dns_acl_isinsecure(const dns_acl_t *a) {
    REQUIRE(DNS_ACL_VALID(a));
    if (table_insecure(a->iptable)) return OMU_TRUE;
    for (unsigned int i = 0; i < a->length; i++) {
        const dns_aclelement_t *e = &a->elements[i];
        if (e->negative) continue;
        switch (e->type) {
            case dns_aclelementtype_keyname:
            case dns_aclelementtype_localhost:
                continue;
            case dns_aclelementtype_nestedacl:
                if (dns_acl_isinsecure(e->nestedacl)) return OMU_TRUE;
                continue;
            case dns_aclelementtype_localnets:
                return OMU_TRUE;
            default:
                INSIST(0 && "unknown access-list element type");
        }
    }
    return OMU_FALSE;
}

omu_result_t dns_aclenv_init(omu_mem_t *mctx, dns_aclenv_t *env) {
    REQUIRE(env != nullptr);
    env->localhost = nullptr;
    env->localnets = nullptr;
    env->match_mapped = OMU_FALSE;
    omu_result_t result = dns_acl_create(mctx, 0, &env->localhost);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_acl_create(mctx, 0, &env->localnets);
    if (result != OMU_R_SUCCESS) {
        dns_acl_detach(&env->localhost);
        return result;
    }
    return OMU_R_SUCCESS;
}

void dns_aclenv_copy(dns_aclenv_t *t, const dns_aclenv_t *s) {
    REQUIRE(t != nullptr && s != nullptr);
    // Take the new references first: t and s may share a list.
    dns_acl_t *lh = nullptr, *ln = nullptr;
    if (s->localhost != nullptr) dns_acl_attach(s->localhost, &lh);
    if (s->localnets != nullptr) dns_acl_attach(s->localnets, &ln);
    if (t->localhost != nullptr) dns_acl_detach(&t->localhost);
    if (t->localnets != nullptr) dns_acl_detach(&t->localnets);
    t->localhost = lh;
    t->localnets = ln;
    t->match_mapped = s->match_mapped;
}

void dns_aclenv_destroy(dns_aclenv_t *env) {
    REQUIRE(env != nullptr);
    if (env->localhost != nullptr) dns_acl_detach(&env->localhost);
    if (env->localnets != nullptr) dns_acl_detach(&env->localnets);
}

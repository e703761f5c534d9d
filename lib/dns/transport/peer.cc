// Peer lists and per-server settings: ordered insertion by prefix length,
// lookup by address, and the optional settings with their given-bits.
#include <dns/peer.h>
#include <omu/assertions.h>
#include <omu/buffer.h>

#include <cstring>
#include <initializer_list>

namespace {

// Runs when the last reference goes. The context pointer is copied out first, because it is needed
// to free the peer that holds it.
void peer_free(dns_peer_t *peer) {
    omu_mem_t *mem = peer->mem;
    peer->magic = 0;
    if (peer->key != nullptr) {
        // The key takes two steps: first the data that the name owns, then the name structure
        // itself.
        dns_name_free(peer->key, mem);
        omu_mem_put(mem, peer->key, sizeof(dns_name_t));
    }
    for (omu_sockaddr_t **s : {&peer->transfer_source, &peer->notify_source, &peer->query_source})
        if (*s != nullptr) omu_mem_put(mem, *s, sizeof(omu_sockaddr_t));
    omu_mem_put(mem, peer, sizeof(*peer));
}

void peerlist_free(dns_peerlist_t *list) {
    dns_peer_t *p;
    // Each peer is unlinked before the list's reference is dropped, as that may free it along with
    // its link. A peer that someone else still holds lives on outside the list.
    while ((p = OMU_LIST_HEAD(list->elements)) != nullptr) {
        OMU_LIST_UNLINK(list->elements, p, next);
        dns_peer_detach(&p);
    }
    list->magic = 0;
    omu_mem_put(list->mem, list, sizeof(*list));
}

// The bit in bitflags records that a setting was given, so a stored false or 0 can be told from
// one never set.
template <typename T>
omu_result_t setscalar(dns_peer_t *peer, T dns_peer_t::*field, uint32_t bit, T value) {
    REQUIRE(DNS_PEER_VALID(peer));
    // The bit must be read before it is set below. OMU_R_EXISTS is no failure: the new value has
    // replaced the old one. Setting transfers to 5 and then to 10 returns success, then
    // OMU_R_EXISTS, and leaves 10.
    const bool existed = (peer->bitflags & bit) != 0;
    peer->*field = value;
    peer->bitflags |= bit;
    return existed ? OMU_R_EXISTS : OMU_R_SUCCESS;
}

template <typename T>
omu_result_t getscalar(dns_peer_t *peer, T dns_peer_t::*field, uint32_t bit, T *retval) {
    REQUIRE(DNS_PEER_VALID(peer));
    REQUIRE(retval != nullptr);
    // Without the bit the field holds no given value, so the caller's variable is left untouched
    // and can keep a default.
    if ((peer->bitflags & bit) == 0) return OMU_R_NOTFOUND;
    *retval = peer->*field;
    return OMU_R_SUCCESS;
}

// Source addresses have no given-bit: a null pointer means not set. Passing a null value clears
// the setting, and unlike setscalar, replacing an address returns plain success.
omu_result_t setsource(dns_peer_t *peer, omu_sockaddr_t *dns_peer_t::*field,
                       const omu_sockaddr_t *value) {
    REQUIRE(DNS_PEER_VALID(peer));
    // The old address goes before the new one is allocated, so after OMU_R_NOMEMORY the setting is
    // empty rather than unchanged.
    if (peer->*field != nullptr) {
        omu_mem_put(peer->mem, peer->*field, sizeof(omu_sockaddr_t));
        peer->*field = nullptr;
    }
    if (value == nullptr) return OMU_R_SUCCESS;
    auto *copy = static_cast<omu_sockaddr_t *>(omu_mem_get(peer->mem, sizeof(omu_sockaddr_t)));
    if (copy == nullptr) return OMU_R_NOMEMORY;
    std::memcpy(copy, value, sizeof(*copy));
    // The byte copy also took over the caller's list link, which has no meaning for this copy, so
    // it is reset.
    OMU_LINK_INIT(copy, link);
    peer->*field = copy;
    return OMU_R_SUCCESS;
}

omu_result_t getsource(dns_peer_t *peer, omu_sockaddr_t *dns_peer_t::*field,
                       omu_sockaddr_t *retval) {
    REQUIRE(DNS_PEER_VALID(peer));
    REQUIRE(retval != nullptr);
    if (peer->*field == nullptr) return OMU_R_NOTFOUND;
    // The caller gets a copy, which stays good after the peer is changed or freed.
    std::memcpy(retval, peer->*field, sizeof(*retval));
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_peerlist_new(omu_mem_t *mem, dns_peerlist_t **list) {
    REQUIRE(mem != nullptr);
    REQUIRE(list != nullptr && *list == nullptr);
    auto *l = static_cast<dns_peerlist_t *>(omu_mem_get(mem, sizeof(dns_peerlist_t)));
    if (l == nullptr) return OMU_R_NOMEMORY;
    OMU_LIST_INIT(l->elements);
    // The pointer is stored without attaching to the context, so the context must outlive the
    // list. The same holds for peers made by dns_peer_newprefix.
    l->mem = mem;
    l->refs = 1;
    l->magic = DNS_PEERLIST_MAGIC;
    *list = l;
    return OMU_R_SUCCESS;
}

void dns_peerlist_attach(dns_peerlist_t *source, dns_peerlist_t **target) {
    REQUIRE(DNS_PEERLIST_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    // The limit keeps the count from wrapping to 0, which would make a later detach free a list
    // still in use.
    REQUIRE(source->refs < UINT32_MAX - 1);
    source->refs++;
    *target = source;
}

void dns_peerlist_detach(dns_peerlist_t **list) {
    REQUIRE(list != nullptr && DNS_PEERLIST_VALID(*list));
    dns_peerlist_t *l = *list;
    *list = nullptr;
    REQUIRE(l->refs > 0);
    if (--l->refs == 0) peerlist_free(l);
}

// Keeps the list sorted by falling prefix length, which dns_peerlist_peerbyaddr relies on. The
// list takes its own reference, so the caller still has to detach the one it holds.
void dns_peerlist_addpeer(dns_peerlist_t *peers, dns_peer_t *peer) {
    REQUIRE(DNS_PEERLIST_VALID(peers));
    REQUIRE(DNS_PEER_VALID(peer));
    dns_peer_t *ref = nullptr;
    dns_peer_attach(peer, &ref);
    // Passing over equal lengths puts a new peer behind those added earlier. With lengths 32, 24
    // and 8 in the list, a new 24 stops at the 8 and goes in before it, giving 32, 24, 24, 8.
    dns_peer_t *p = OMU_LIST_HEAD(peers->elements);
    while (p != nullptr && p->prefixlen >= peer->prefixlen) p = OMU_LIST_NEXT(p, next);
    if (p != nullptr)
        OMU_LIST_INSERTBEFORE(peers->elements, p, ref, next);
    else
        OMU_LIST_APPEND(peers->elements, ref, next);
}

omu_result_t dns_peerlist_peerbyaddr(dns_peerlist_t *servers, const omu_netaddr_t *addr,
                                     dns_peer_t **retval) {
    REQUIRE(DNS_PEERLIST_VALID(servers));
    REQUIRE(addr != nullptr);
    REQUIRE(retval != nullptr);
    for (dns_peer_t *p = OMU_LIST_HEAD(servers->elements); p != nullptr;
         p = OMU_LIST_NEXT(p, next)) {
        // The families are compared first, since a prefix length means something only between
        // addresses of one family.
        if (p->address.family == addr->family &&
            omu_netaddr_eqprefix(addr, &p->address, p->prefixlen)) {
            *retval = p;
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

// Gives the tail of the list, which is the peer with the shortest prefix and, among equals, the
// one added last. The list must not be empty. Unlike dns_peerlist_peerbyaddr, it attaches, so the
// caller must detach.
omu_result_t dns_peerlist_currpeer(dns_peerlist_t *peers, dns_peer_t **retval) {
    REQUIRE(DNS_PEERLIST_VALID(peers));
    REQUIRE(retval != nullptr && *retval == nullptr);
    dns_peer_t *p = OMU_LIST_TAIL(peers->elements);
    REQUIRE(p != nullptr);
    dns_peer_attach(p, retval);
    return OMU_R_SUCCESS;
}

// A single server is a prefix of full length, 32 bits for IPv4 or 128 for IPv6, so it sorts ahead
// of the shorter prefixes of its family.
omu_result_t dns_peer_new(omu_mem_t *mem, const omu_netaddr_t *addr, dns_peer_t **peerptr) {
    REQUIRE(addr != nullptr);
    REQUIRE(addr->family == AF_INET || addr->family == AF_INET6);
    return dns_peer_newprefix(mem, addr, addr->family == AF_INET ? 32 : 128, peerptr);
}

omu_result_t dns_peer_newprefix(omu_mem_t *mem, const omu_netaddr_t *addr, unsigned int prefixlen,
                                dns_peer_t **peerptr) {
    REQUIRE(mem != nullptr && addr != nullptr);
    REQUIRE(peerptr != nullptr && *peerptr == nullptr);
    auto *p = static_cast<dns_peer_t *>(omu_mem_get(mem, sizeof(dns_peer_t)));
    if (p == nullptr) return OMU_R_NOMEMORY;
    // Clearing the peer leaves every setting not given and every pointer null, so the getters
    // report OMU_R_NOTFOUND until a setter runs.
    std::memset(p, 0, sizeof(*p));
    p->mem = mem;
    p->address = *addr;
    p->prefixlen = prefixlen;
    // This one reference belongs to the caller. Adding the peer to a list takes another, so the
    // peer is freed only after both are dropped.
    p->refs = 1;
    p->bitflags = 0;
    p->key = nullptr;
    p->transfer_source = p->notify_source = p->query_source = nullptr;
    OMU_LINK_INIT(p, next);
    p->magic = DNS_PEER_MAGIC;
    *peerptr = p;
    return OMU_R_SUCCESS;
}

void dns_peer_attach(dns_peer_t *source, dns_peer_t **target) {
    REQUIRE(DNS_PEER_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    REQUIRE(source->refs < UINT32_MAX - 1);
    source->refs++;
    *target = source;
}

void dns_peer_detach(dns_peer_t **peer) {
    REQUIRE(peer != nullptr && DNS_PEER_VALID(*peer));
    dns_peer_t *p = *peer;
    *peer = nullptr;
    // The caller's pointer is cleared even when others still hold the peer, so it can't be used or
    // detached twice by mistake.
    REQUIRE(p->refs > 0);
    if (--p->refs == 0) peer_free(p);
}

// The setters from here to dns_peer_setrequestnsid share setscalar, and their getters share
// getscalar. Field and bit must be the same pair in both, or a getter would report a value that
// was never set.
omu_result_t dns_peer_setbogus(dns_peer_t *peer, omu_boolean_t v) {
    return setscalar(peer, &dns_peer_t::bogus, DNS_PEER_BOGUS_BIT, v);
}
omu_result_t dns_peer_getbogus(dns_peer_t *peer, omu_boolean_t *r) {
    return getscalar(peer, &dns_peer_t::bogus, DNS_PEER_BOGUS_BIT, r);
}
omu_result_t dns_peer_settransferformat(dns_peer_t *peer, dns_transfer_format_t v) {
    return setscalar(peer, &dns_peer_t::transfer_format, DNS_PEER_TRANSFER_FORMAT_BIT, v);
}
omu_result_t dns_peer_gettransferformat(dns_peer_t *peer, dns_transfer_format_t *r) {
    return getscalar(peer, &dns_peer_t::transfer_format, DNS_PEER_TRANSFER_FORMAT_BIT, r);
}
omu_result_t dns_peer_settransfers(dns_peer_t *peer, uint32_t v) {
    return setscalar(peer, &dns_peer_t::transfers, DNS_PEER_TRANSFERS_BIT, v);
}
omu_result_t dns_peer_gettransfers(dns_peer_t *peer, uint32_t *r) {
    return getscalar(peer, &dns_peer_t::transfers, DNS_PEER_TRANSFERS_BIT, r);
}
omu_result_t dns_peer_setprovideixfr(dns_peer_t *peer, omu_boolean_t v) {
    return setscalar(peer, &dns_peer_t::provide_ixfr, DNS_PEER_PROVIDE_IXFR_BIT, v);
}
omu_result_t dns_peer_getprovideixfr(dns_peer_t *peer, omu_boolean_t *r) {
    return getscalar(peer, &dns_peer_t::provide_ixfr, DNS_PEER_PROVIDE_IXFR_BIT, r);
}
omu_result_t dns_peer_setrequestixfr(dns_peer_t *peer, omu_boolean_t v) {
    return setscalar(peer, &dns_peer_t::request_ixfr, DNS_PEER_REQUEST_IXFR_BIT, v);
}
omu_result_t dns_peer_getrequestixfr(dns_peer_t *peer, omu_boolean_t *r) {
    return getscalar(peer, &dns_peer_t::request_ixfr, DNS_PEER_REQUEST_IXFR_BIT, r);
}
omu_result_t dns_peer_setsupportedns(dns_peer_t *peer, omu_boolean_t v) {
    return setscalar(peer, &dns_peer_t::support_edns, DNS_PEER_SUPPORT_EDNS_BIT, v);
}
omu_result_t dns_peer_getsupportedns(dns_peer_t *peer, omu_boolean_t *r) {
    return getscalar(peer, &dns_peer_t::support_edns, DNS_PEER_SUPPORT_EDNS_BIT, r);
}
omu_result_t dns_peer_setudpsize(dns_peer_t *peer, uint16_t v) {
    return setscalar(peer, &dns_peer_t::udpsize, DNS_PEER_UDPSIZE_BIT, v);
}
omu_result_t dns_peer_getudpsize(dns_peer_t *peer, uint16_t *r) {
    return getscalar(peer, &dns_peer_t::udpsize, DNS_PEER_UDPSIZE_BIT, r);
}
omu_result_t dns_peer_setmaxudp(dns_peer_t *peer, uint16_t v) {
    return setscalar(peer, &dns_peer_t::maxudp, DNS_PEER_MAXUDP_BIT, v);
}
omu_result_t dns_peer_getmaxudp(dns_peer_t *peer, uint16_t *r) {
    return getscalar(peer, &dns_peer_t::maxudp, DNS_PEER_MAXUDP_BIT, r);
}
omu_result_t dns_peer_setrequestnsid(dns_peer_t *peer, omu_boolean_t v) {
    return setscalar(peer, &dns_peer_t::request_nsid, DNS_PEER_REQUEST_NSID_BIT, v);
}
omu_result_t dns_peer_getrequestnsid(dns_peer_t *peer, omu_boolean_t *r) {
    return getscalar(peer, &dns_peer_t::request_nsid, DNS_PEER_REQUEST_NSID_BIT, r);
}

// Takes over the name and clears the caller's pointer. Both the structure and its data must come
// from the peer's memory context, because they are later freed to it. As with the scalar settings,
// OMU_R_EXISTS means that an earlier key was replaced.
omu_result_t dns_peer_setkey(dns_peer_t *peer, dns_name_t **keyval) {
    REQUIRE(DNS_PEER_VALID(peer));
    REQUIRE(keyval != nullptr && *keyval != nullptr);
    const bool existed = peer->key != nullptr;
    if (existed) {
        dns_name_free(peer->key, peer->mem);
        omu_mem_put(peer->mem, peer->key, sizeof(dns_name_t));
    }
    peer->key = *keyval;
    *keyval = nullptr;
    return existed ? OMU_R_EXISTS : OMU_R_SUCCESS;
}

// Parses the text, copies the name to the heap and hands it to dns_peer_setkey as the last step,
// so a failure on the way leaves the earlier key in place. On success it may also return
// OMU_R_EXISTS.
omu_result_t dns_peer_setkeybycharp(dns_peer_t *peer, const char *keyval) {
    REQUIRE(DNS_PEER_VALID(peer));
    REQUIRE(keyval != nullptr);
    dns_fixedname_t fixed;
    dns_name_t *parsed = dns_fixedname_initname(&fixed);
    omu_buffer_t b;
    const unsigned int len = static_cast<unsigned int>(std::strlen(keyval));
    omu_buffer_init(&b, const_cast<char *>(keyval), len);
    // The text is already in the buffer, so its length is marked as used. Without this the parser
    // would find an empty buffer.
    omu_buffer_add(&b, len);
    // With the root as origin, a key name written without a final dot becomes absolute: "key1" is
    // read as "key1.".
    omu_result_t result = dns_name_fromtext(parsed, &b, dns_rootname, 0, nullptr);
    if (result != OMU_R_SUCCESS) return result;

    auto *name = static_cast<dns_name_t *>(omu_mem_get(peer->mem, sizeof(dns_name_t)));
    if (name == nullptr) return OMU_R_NOMEMORY;
    dns_name_init(name, nullptr);
    // The parsed name lives in a local of this function, so the peer needs a copy with its own
    // storage.
    result = dns_name_dup(parsed, peer->mem, name);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(peer->mem, name, sizeof(dns_name_t));
        return result;
    }
    return dns_peer_setkey(peer, &name);
}

// Hands out the peer's own name, not a copy. The caller must not free it, and it is gone once the
// key is replaced or the peer is freed.
omu_result_t dns_peer_getkey(dns_peer_t *peer, dns_name_t **retval) {
    REQUIRE(DNS_PEER_VALID(peer));
    REQUIRE(retval != nullptr);
    if (peer->key == nullptr) return OMU_R_NOTFOUND;
    *retval = peer->key;
    return OMU_R_SUCCESS;
}

// The three source addresses are independent of each other. Each setter copies the address given,
// so the caller's may be a temporary.
omu_result_t dns_peer_settransfersource(dns_peer_t *peer, const omu_sockaddr_t *s) {
    return setsource(peer, &dns_peer_t::transfer_source, s);
}
omu_result_t dns_peer_gettransfersource(dns_peer_t *peer, omu_sockaddr_t *s) {
    return getsource(peer, &dns_peer_t::transfer_source, s);
}
omu_result_t dns_peer_setnotifysource(dns_peer_t *peer, const omu_sockaddr_t *s) {
    return setsource(peer, &dns_peer_t::notify_source, s);
}
omu_result_t dns_peer_getnotifysource(dns_peer_t *peer, omu_sockaddr_t *s) {
    return getsource(peer, &dns_peer_t::notify_source, s);
}
omu_result_t dns_peer_setquerysource(dns_peer_t *peer, const omu_sockaddr_t *s) {
    return setsource(peer, &dns_peer_t::query_source, s);
}
omu_result_t dns_peer_getquerysource(dns_peer_t *peer, omu_sockaddr_t *s) {
    return getsource(peer, &dns_peer_t::query_source, s);
}

// Per-server settings: a peer holds what the configuration says about one
// remote server or one prefix of servers (each setting optional, "not
// found" when never given), and a view's peer list finds the peer of an
// address, longest prefix first.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_peer dns_peer_t;
typedef struct dns_peerlist dns_peerlist_t;

inline constexpr uint32_t DNS_PEERLIST_MAGIC = OMU_MAGIC('s', 'e', 'R', 'L');
inline constexpr uint32_t DNS_PEER_MAGIC = OMU_MAGIC('S', 'E', 'r', 'v');
#define DNS_PEERLIST_VALID(p) OMU_MAGIC_VALID(p, DNS_PEERLIST_MAGIC)
#define DNS_PEER_VALID(p) OMU_MAGIC_VALID(p, DNS_PEER_MAGIC)

// Outgoing zone-transfer message format.
typedef enum {
    dns_one_answer = 0,    // one record per message
    dns_many_answers = 1,  // as many records as fit
} dns_transfer_format_t;

// The bits of bitflags: which scalar settings have been given.
inline constexpr uint32_t DNS_PEER_BOGUS_BIT = 0x1;
inline constexpr uint32_t DNS_PEER_TRANSFER_FORMAT_BIT = 0x2;
inline constexpr uint32_t DNS_PEER_TRANSFERS_BIT = 0x4;
inline constexpr uint32_t DNS_PEER_PROVIDE_IXFR_BIT = 0x8;
inline constexpr uint32_t DNS_PEER_REQUEST_IXFR_BIT = 0x10;
inline constexpr uint32_t DNS_PEER_SUPPORT_EDNS_BIT = 0x20;
inline constexpr uint32_t DNS_PEER_UDPSIZE_BIT = 0x40;
inline constexpr uint32_t DNS_PEER_MAXUDP_BIT = 0x80;
inline constexpr uint32_t DNS_PEER_REQUEST_NSID_BIT = 0x100;

// Lists and peers are built by the one thread that reads the configuration
// and are read-only afterwards; their counts are plain counters, taken
// and dropped only under the configuration's and the view's serialisation.
struct dns_peerlist {
    uint32_t magic;  // DNS_PEERLIST_MAGIC while valid, 0 once freed
    uint32_t refs;   // holders
    omu_mem_t *mem;  // memory of the list (not attached)
    OMU_LIST(dns_peer_t)
    elements;  // longest prefix first, then in order of addition;
               // one reference on each
};

struct dns_peer {
    uint32_t magic;                         // DNS_PEER_MAGIC while valid, 0 once freed
    uint32_t refs;                          // holders
    omu_mem_t *mem;                         // memory of the peer and what it owns (not attached)
    omu_netaddr_t address;                  // the server, or the prefix's base address
    unsigned int prefixlen;                 // leading bits an address must share with it
    omu_boolean_t bogus;                    // "bogus"
    dns_transfer_format_t transfer_format;  // "transfer-format"
    uint32_t transfers;                     // "transfers": concurrent inbound transfers
    omu_boolean_t provide_ixfr;             // "provide-ixfr"
    omu_boolean_t request_ixfr;             // "request-ixfr"
    omu_boolean_t support_edns;             // "edns"
    dns_name_t *key;                        // "keys": TSIG key name (owned), or null
    omu_sockaddr_t *transfer_source;        // owned copy, or null
    omu_sockaddr_t *notify_source;          // owned copy, or null
    omu_sockaddr_t *query_source;           // owned copy, or null
    uint16_t udpsize;                       // "edns-udp-size"
    uint16_t maxudp;                        // "max-udp-size"
    omu_boolean_t request_nsid;             // "request-nsid"
    uint32_t bitflags;                      // DNS_PEER_*_BIT of the scalars given
    OMU_LINK(dns_peer_t) next;              // place in the list
};

// ---- Lists ----

// An empty list with one reference in *list (null on entry). Results:
// success, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_peerlist_new(omu_mem_t *mem, dns_peerlist_t **list);
void dns_peerlist_attach(dns_peerlist_t *source, dns_peerlist_t **target);
// Drops a reference and clears *list; the last one detaches every peer.
void dns_peerlist_detach(dns_peerlist_t **list);
// Takes a reference on peer and files it after every peer whose prefix is
// as long or longer.
void dns_peerlist_addpeer(dns_peerlist_t *peers, dns_peer_t *peer);
// The first peer (longest prefix, then earliest added) holding addr, into
// *retval without a reference. Results: success, OMU_R_NOTFOUND (retval
// untouched). Families never mix.
[[nodiscard]] omu_result_t dns_peerlist_peerbyaddr(dns_peerlist_t *servers,
                                                   const omu_netaddr_t *addr, dns_peer_t **retval);
// A reference to the last peer of a non-empty list. Always success.
[[nodiscard]] omu_result_t dns_peerlist_currpeer(dns_peerlist_t *peers, dns_peer_t **retval);

// ---- Peers ----

// A peer for one IPv4 (/32) or IPv6 (/128) address. Results: success,
// OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_peer_new(omu_mem_t *mem, const omu_netaddr_t *addr,
                                        dns_peer_t **peerptr);
// A peer for a prefix, with no setting given. Results: success,
// OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_peer_newprefix(omu_mem_t *mem, const omu_netaddr_t *addr,
                                              unsigned int prefixlen, dns_peer_t **peerptr);
void dns_peer_attach(dns_peer_t *source, dns_peer_t **target);
// Drops a reference and clears *peer; the last one frees it and all it owns.
void dns_peer_detach(dns_peer_t **peer);

// Scalar settings. A setter stores the value and answers OMU_R_EXISTS when
// the setting had been given before (the new value replaces the old), else
// success. A getter answers OMU_R_NOTFOUND for a setting never given.
[[nodiscard]] omu_result_t dns_peer_setbogus(dns_peer_t *peer, omu_boolean_t newval);
[[nodiscard]] omu_result_t dns_peer_getbogus(dns_peer_t *peer, omu_boolean_t *retval);
[[nodiscard]] omu_result_t dns_peer_settransferformat(dns_peer_t *peer,
                                                      dns_transfer_format_t newval);
[[nodiscard]] omu_result_t dns_peer_gettransferformat(dns_peer_t *peer,
                                                      dns_transfer_format_t *retval);
[[nodiscard]] omu_result_t dns_peer_settransfers(dns_peer_t *peer, uint32_t newval);
[[nodiscard]] omu_result_t dns_peer_gettransfers(dns_peer_t *peer, uint32_t *retval);
[[nodiscard]] omu_result_t dns_peer_setprovideixfr(dns_peer_t *peer, omu_boolean_t newval);
[[nodiscard]] omu_result_t dns_peer_getprovideixfr(dns_peer_t *peer, omu_boolean_t *retval);
[[nodiscard]] omu_result_t dns_peer_setrequestixfr(dns_peer_t *peer, omu_boolean_t newval);
[[nodiscard]] omu_result_t dns_peer_getrequestixfr(dns_peer_t *peer, omu_boolean_t *retval);
[[nodiscard]] omu_result_t dns_peer_setsupportedns(dns_peer_t *peer, omu_boolean_t newval);
[[nodiscard]] omu_result_t dns_peer_getsupportedns(dns_peer_t *peer, omu_boolean_t *retval);
[[nodiscard]] omu_result_t dns_peer_setudpsize(dns_peer_t *peer, uint16_t newval);
[[nodiscard]] omu_result_t dns_peer_getudpsize(dns_peer_t *peer, uint16_t *retval);
[[nodiscard]] omu_result_t dns_peer_setmaxudp(dns_peer_t *peer, uint16_t newval);
[[nodiscard]] omu_result_t dns_peer_getmaxudp(dns_peer_t *peer, uint16_t *retval);
[[nodiscard]] omu_result_t dns_peer_setrequestnsid(dns_peer_t *peer, omu_boolean_t newval);
[[nodiscard]] omu_result_t dns_peer_getrequestnsid(dns_peer_t *peer, omu_boolean_t *retval);

// The TSIG key name. setkey takes over *keyval (a name allocated from the
// peer's context with storage of its own) and clears it; a name held
// before is freed and the answer is OMU_R_EXISTS, else success.
[[nodiscard]] omu_result_t dns_peer_setkey(dns_peer_t *peer, dns_name_t **keyval);
// The same from text, taken as absolute (relative to the root). Results:
// the parse failure, OMU_R_NOMEMORY, or setkey's answer.
[[nodiscard]] omu_result_t dns_peer_setkeybycharp(dns_peer_t *peer, const char *keyval);
// The name held (the peer keeps it). Results: success, OMU_R_NOTFOUND.
[[nodiscard]] omu_result_t dns_peer_getkey(dns_peer_t *peer, dns_name_t **retval);

// Source addresses: a setter replaces the copy held (null: the setting is
// no longer given) and never answers OMU_R_EXISTS. Results: success,
// OMU_R_NOMEMORY (the setting then no longer given). A getter copies the
// address out, or answers OMU_R_NOTFOUND.
[[nodiscard]] omu_result_t dns_peer_settransfersource(dns_peer_t *peer,
                                                      const omu_sockaddr_t *transfer_source);
[[nodiscard]] omu_result_t dns_peer_gettransfersource(dns_peer_t *peer,
                                                      omu_sockaddr_t *transfer_source);
[[nodiscard]] omu_result_t dns_peer_setnotifysource(dns_peer_t *peer,
                                                    const omu_sockaddr_t *notify_source);
[[nodiscard]] omu_result_t dns_peer_getnotifysource(dns_peer_t *peer,
                                                    omu_sockaddr_t *notify_source);
[[nodiscard]] omu_result_t dns_peer_setquerysource(dns_peer_t *peer,
                                                   const omu_sockaddr_t *query_source);
[[nodiscard]] omu_result_t dns_peer_getquerysource(dns_peer_t *peer, omu_sockaddr_t *query_source);

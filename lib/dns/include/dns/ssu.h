// The update-policy table of a zone: an ordered list of grant and deny
// rules that decides whether a dynamic update's signer (or, over TCP, the
// client's address) may change a given owner name and record type.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_ssutable dns_ssutable_t;
typedef struct dns_ssurule dns_ssurule_t;

inline constexpr uint32_t DNS_SSUTABLE_MAGIC = OMU_MAGIC('S', 'S', 'U', 'T');
inline constexpr uint32_t DNS_SSURULE_MAGIC = OMU_MAGIC('S', 'S', 'U', 'R');

// How a rule's identity and name are matched. "zonesub" in a policy is
// DNS_SSUMATCHTYPE_SUBDOMAIN with the zone's origin as the rule's name.
inline constexpr unsigned int DNS_SSUMATCHTYPE_NAME = 0;           // "name"
inline constexpr unsigned int DNS_SSUMATCHTYPE_SUBDOMAIN = 1;      // "subdomain"
inline constexpr unsigned int DNS_SSUMATCHTYPE_WILDCARD = 2;       // "wildcard"
inline constexpr unsigned int DNS_SSUMATCHTYPE_SELF = 3;           // "self"
inline constexpr unsigned int DNS_SSUMATCHTYPE_SELFSUB = 4;        // "selfsub"
inline constexpr unsigned int DNS_SSUMATCHTYPE_SELFWILD = 5;       // "selfwild"
inline constexpr unsigned int DNS_SSUMATCHTYPE_SELFKRB5 = 6;       // "krb5-self"
inline constexpr unsigned int DNS_SSUMATCHTYPE_SELFMS = 7;         // "ms-self"
inline constexpr unsigned int DNS_SSUMATCHTYPE_SUBDOMAINMS = 8;    // "ms-subdomain"
inline constexpr unsigned int DNS_SSUMATCHTYPE_SUBDOMAINKRB5 = 9;  // "krb5-subdomain"
inline constexpr unsigned int DNS_SSUMATCHTYPE_TCPSELF = 10;       // "tcp-self"
inline constexpr unsigned int DNS_SSUMATCHTYPE_6TO4SELF = 11;      // "6to4-self"
inline constexpr unsigned int DNS_SSUMATCHTYPE_MAX = 11;

// The match type of a policy keyword ("name" ... "6to4-self"; "zonesub"
// gives DNS_SSUMATCHTYPE_SUBDOMAIN). Results: success, OMU_R_NOTFOUND.
[[nodiscard]] omu_result_t dns_ssu_mtypefromstring(const char *text, unsigned int *mtypep);

// ---- Tables ----

// An empty table with one reference in *tablep (null on entry). Results:
// success, OMU_R_NOMEMORY, the mutex's failure.
[[nodiscard]] omu_result_t dns_ssutable_create(omu_mem_t *mctx, dns_ssutable_t **tablep);
// Adds a reference (*targetp null on entry).
void dns_ssutable_attach(dns_ssutable_t *source, dns_ssutable_t **targetp);
// Drops a reference and clears *tablep; the last one frees every rule.
void dns_ssutable_detach(dns_ssutable_t **tablep);

// Appends a rule, copying both names and the type list. Preconditions
// (fatal): identity and name absolute, matchtype at most
// DNS_SSUMATCHTYPE_MAX, name a wildcard for DNS_SSUMATCHTYPE_WILDCARD,
// types given when ntypes > 0. A table is filled before it is shared and
// is not changed afterwards (rules are read without locks). Results:
// success, OMU_R_NOMEMORY (nothing added).
[[nodiscard]] omu_result_t dns_ssutable_addrule(dns_ssutable_t *table, omu_boolean_t grant,
                                                const dns_name_t *identity, unsigned int matchtype,
                                                const dns_name_t *name, unsigned int ntypes,
                                                const dns_rdatatype_t *types);

// Whether the first matching rule grants changing records of `type` at the
// absolute owner `name`, for a request signed by `signer` (absolute, or
// null when unsigned) that came over TCP from `tcpaddr` (null for UDP).
// False when no rule matches, and always without signer and address.
omu_boolean_t dns_ssutable_checkrules(dns_ssutable_t *table, const dns_name_t *signer,
                                      const dns_name_t *name, const omu_netaddr_t *tcpaddr,
                                      dns_rdatatype_t type);

// ---- Rules ----

omu_boolean_t dns_ssurule_isgrant(const dns_ssurule_t *rule);
dns_name_t *dns_ssurule_identity(const dns_ssurule_t *rule);
unsigned int dns_ssurule_matchtype(const dns_ssurule_t *rule);
dns_name_t *dns_ssurule_name(const dns_ssurule_t *rule);
// Stores the rule's type array (null when it has none) and returns its
// length.
unsigned int dns_ssurule_types(const dns_ssurule_t *rule, dns_rdatatype_t **types);

// The first rule of the table / the rule after `rule` (*out null on
// entry). Results: success, OMU_R_NOMORE (nothing stored).
[[nodiscard]] omu_result_t dns_ssutable_firstrule(dns_ssutable_t *table, dns_ssurule_t **rule);
[[nodiscard]] omu_result_t dns_ssutable_nextrule(dns_ssurule_t *rule, dns_ssurule_t **nextrule);

// The rrset-order table of a view: rules of owner name (or wildcard),
// type and class that say in which order an rrset's records are given out,
// looked up first rule first.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/refcount.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_order dns_order_t;
typedef struct dns_order_ent dns_order_ent_t;

inline constexpr uint32_t DNS_ORDER_MAGIC = OMU_MAGIC('O', 'r', 'd', 'r');
#define DNS_ORDER_VALID(o) OMU_MAGIC_VALID(o, DNS_ORDER_MAGIC)

// The ordering modes, as rrset attribute bits; cyclic is 0.
inline constexpr unsigned int DNS_ORDER_FIXED = 0x400;
inline constexpr unsigned int DNS_ORDER_RANDOM = 0x800;
inline constexpr unsigned int DNS_ORDER_CYCLIC = 0;

// One rule.
struct dns_order_ent {
    dns_fixedname_t name;            // owner name, or "*.<name>" for the names below it
    dns_rdataclass_t rdclass;        // 255 fits every class
    dns_rdatatype_t rdtype;          // 255 fits every type
    unsigned int mode;               // DNS_ORDER_FIXED, DNS_ORDER_RANDOM or DNS_ORDER_CYCLIC
    OMU_LINK(dns_order_ent_t) link;  // place in the table's rules
    // The name's kind, decided when the rule is added: the root (fits the
    // root alone), "*." (every name but the root), or any other, which
    // needs a comparison.
    unsigned char namekind;
};

// Filled by the thread that reads the configuration, then read without a
// lock from any thread; only the reference count is locked.
struct dns_order {
    uint32_t magic;                  // DNS_ORDER_MAGIC while valid, 0 once freed
    omu_refcount_t references;       // holders
    OMU_LIST(dns_order_ent_t) ents;  // rules in the order of addition
    omu_mem_t *mctx;                 // memory of the table and its rules (attached)
    // True while every rule is for "." or "*." (as the server's defaults
    // are): the mode of an absolute name below the root is then decided by
    // its type and class alone, and for class IN and types below 256 it is
    // read from `inmodes`, kept up to date by every addition, instead of
    // found by a walk of the rules.
    bool generic;
    uint16_t inmodes[256];  // by type: the mode of such a name in class IN
};

// An empty table with one reference in *orderp (null on entry). Results:
// success, OMU_R_NOMEMORY, the reference count's set-up failure.
[[nodiscard]] omu_result_t dns_order_create(omu_mem_t *mctx, dns_order_t **orderp);
// Appends a rule; mode must be one of the three. Results: success,
// OMU_R_NOMEMORY (the table unchanged).
[[nodiscard]] omu_result_t dns_order_add(dns_order_t *order, const dns_name_t *name,
                                         dns_rdatatype_t rdtype, dns_rdataclass_t rdclass,
                                         unsigned int mode);
// The mode of the first rule that fits, 0 when none does.
unsigned int dns_order_find(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                            dns_rdataclass_t rdclass);
void dns_order_attach(dns_order_t *source, dns_order_t **target);
// Drops a reference and clears *orderp; the last one frees the table.
void dns_order_detach(dns_order_t **orderp);

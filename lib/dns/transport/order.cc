// The rrset-order table: appending rules and finding the mode of the first
// rule that fits an rrset's owner name, type and class.
#include <dns/order.h>
#include <omu/assertions.h>

#include <new>

namespace {

// In DNS, 255 is the "any" value for both type and class, used here in rules that fit every type
// or class, and class 1 is IN.
constexpr dns_rdatatype_t kAnyType = 255;
constexpr dns_rdataclass_t kAnyClass = 255;
constexpr dns_rdataclass_t kClassIn = 1;

// Kinds of a rule's name.
constexpr unsigned char kOtherName = 0, kRootName = 1, kBelowRoot = 2;

// Names that are not absolute, and rules of other kinds, take the slow path below: a wildcard rule
// is matched as a wildcard, and another rule needs an equal name.
bool fits(const dns_order_ent_t *ent, const dns_name_t *name) {
    // The default rules' names, "." and "*.", are decided by the label
    // count of an absolute name alone: every set of every answer meets
    // them.
    if (ent->namekind != kOtherName && (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0)
        return ent->namekind == kRootName ? name->labels == 1 : name->labels > 1;
    const dns_name_t *rule = dns_fixedname_name(const_cast<dns_fixedname_t *>(&ent->name));
    if (dns_name_iswildcard(rule)) return dns_name_matcheswildcard(name, rule);
    return dns_name_equal(name, rule);
}

// The first rule of `order` fitting type and class for an absolute name
// below the root, when every rule is "." or "*.": only "*." fits such names.
unsigned int generic_mode(const dns_order_t *order, dns_rdatatype_t rdtype,
                          dns_rdataclass_t rdclass) {
    for (const dns_order_ent_t *ent = OMU_LIST_HEAD(order->ents); ent != nullptr;
         ent = OMU_LIST_NEXT(ent, link)) {
        // Rules for the root are skipped, since an absolute name with more than one label never
        // fits them.
        if (ent->namekind != kBelowRoot) continue;
        if (ent->rdtype != rdtype && ent->rdtype != kAnyType) continue;
        if (ent->rdclass != rdclass && ent->rdclass != kAnyClass) continue;
        return ent->mode;
    }
    // The result is 0 when no rule fits, the same as dns_order_find gives.
    return 0;
}

// Precomputes the answer for class IN and each type from 0 to 255. It walks the rule list, so the
// list must be initialized first, and on an empty list every entry becomes 0.
void fill_inmodes(dns_order_t *order) {
    for (unsigned int t = 0; t < 256; t++)
        order->inmodes[t] = uint16_t(generic_mode(order, dns_rdatatype_t(t), kClassIn));
}

}  // namespace

omu_result_t dns_order_create(omu_mem_t *mctx, dns_order_t **orderp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(orderp != nullptr && *orderp == nullptr);
    auto *order = static_cast<dns_order_t *>(omu_mem_get(mctx, sizeof(dns_order_t)));
    if (order == nullptr) return OMU_R_NOMEMORY;
    omu_result_t result = omu_refcount_init(&order->references, 1);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, order, sizeof(*order));
        return result;
    }
    OMU_LIST_INIT(order->ents);
    // An order without rules counts as generic, so lookups can use the table from the start.
    order->generic = true;
    fill_inmodes(order);
    order->mctx = nullptr;
    omu_mem_attach(mctx, &order->mctx);
    order->magic = DNS_ORDER_MAGIC;
    *orderp = order;
    return OMU_R_SUCCESS;
}

// Rules are kept in the order of the calls, and the first fit wins: after "*." with type any, a
// later "*." rule for one type has no effect. The name is copied, so the caller keeps its own.
omu_result_t dns_order_add(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                           dns_rdataclass_t rdclass, unsigned int mode) {
    REQUIRE(DNS_ORDER_VALID(order));
    REQUIRE(name != nullptr);
    REQUIRE(mode == DNS_ORDER_FIXED || mode == DNS_ORDER_RANDOM || mode == DNS_ORDER_CYCLIC);
    void *mem = omu_mem_get(order->mctx, sizeof(dns_order_ent_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *ent = new (mem) dns_order_ent_t;
    dns_name_t *copy = dns_fixedname_initname(&ent->name);
    // The rule's storage holds any name: a failed copy is a caller's fault.
    omu_result_t result = dns_name_copy(name, copy, nullptr);
    REQUIRE(result == OMU_R_SUCCESS);
    ent->rdtype = rdtype;
    ent->rdclass = rdclass;
    ent->mode = mode;
    ent->namekind = kOtherName;
    // "." has one label and "*." has two, the asterisk and the root. "*.example." has three, so it
    // stays of the other kind and is matched in full.
    if (dns_name_isabsolute(copy)) {
        if (copy->labels == 1)
            ent->namekind = kRootName;
        else if (copy->labels == 2 && dns_name_iswildcard(copy))
            ent->namekind = kBelowRoot;
    }
    OMU_LINK_INIT(ent, link);
    OMU_LIST_APPEND(order->ents, ent, link);
    // One rule of another kind turns the table off for good, as the mode then depends on the name
    // itself. Until then each new rule refreshes the table, or lookups would miss it.
    if (ent->namekind == kOtherName)
        order->generic = false;
    else if (order->generic)
        fill_inmodes(order);
    return OMU_R_SUCCESS;
}

unsigned int dns_order_find(dns_order_t *order, const dns_name_t *name, dns_rdatatype_t rdtype,
                            dns_rdataclass_t rdclass) {
    REQUIRE(DNS_ORDER_VALID(order));
    REQUIRE(name != nullptr);
    // The table covers class IN, types below 256 and absolute names below the root. Everything
    // else, such as the root name or type 257, walks the list.
    if (order->generic && rdclass == kClassIn && rdtype < 256 &&
        (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0 && name->labels > 1)
        return order->inmodes[rdtype];
    for (const dns_order_ent_t *ent = OMU_LIST_HEAD(order->ents); ent != nullptr;
         ent = OMU_LIST_NEXT(ent, link)) {
        // Type and class are compared before the name, because they are the cheaper tests.
        if (ent->rdtype != rdtype && ent->rdtype != kAnyType) continue;
        if (ent->rdclass != rdclass && ent->rdclass != kAnyClass) continue;
        if (fits(ent, name)) return ent->mode;
    }
    return 0;
}

void dns_order_attach(dns_order_t *source, dns_order_t **target) {
    REQUIRE(DNS_ORDER_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    omu_refcount_increment(&source->references, nullptr);
    *target = source;
}

void dns_order_detach(dns_order_t **orderp) {
    REQUIRE(orderp != nullptr && DNS_ORDER_VALID(*orderp));
    dns_order_t *order = *orderp;
    *orderp = nullptr;
    unsigned int refs;
    // The count after the decrement decides: whoever brings it to 0 frees the rules and then the
    // order. The memory context goes last, since freeing the rules needs it.
    omu_refcount_decrement(&order->references, &refs);
    if (refs != 0) return;
    dns_order_ent_t *ent;
    while ((ent = OMU_LIST_HEAD(order->ents)) != nullptr) {
        OMU_LIST_UNLINK(order->ents, ent, link);
        omu_mem_put(order->mctx, ent, sizeof(*ent));
    }
    order->magic = 0;
    omu_refcount_destroy(&order->references);
    omu_mem_putanddetach(&order->mctx, order, sizeof(*order));
}

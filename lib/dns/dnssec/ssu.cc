// The update-policy table: rules kept in the order they were added, and
// the first-match check of an update's signer or TCP client address
// against them, with the reverse-mapping names the address rules use.
#include <dns/ssu.h>
#include <dst/gssapi.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

// Decides whether a dynamic update may change a name and type, by walking an ordered list of grant
// and deny rules. A table is created with one reference, filled with rules, then shared by attach
// and detach; the last detach frees every rule. Each check compares a rule's requester, target
// name and record type in turn, and the first rule to pass all three gives the answer. Address
// rules turn the TCP client address into a reverse-mapping name first. The lock covers the
// reference count alone, so rules have to be added before other threads use the table.
struct dns_ssurule {
    uint32_t magic;                // DNS_SSURULE_MAGIC while valid
    omu_boolean_t grant;           // grant (true) or deny (false)
    unsigned int matchtype;        // DNS_SSUMATCHTYPE_*
    dns_name_t *identity;          // owned absolute copy; may be a wildcard
    dns_name_t *name;              // owned absolute copy
    unsigned int ntypes;           // entries of types
    dns_rdatatype_t *types;        // owned, or null when ntypes is 0
    OMU_LINK(dns_ssurule_t) link;  // order of addition
};

// Shared by reference count: attach adds a holder, and the detach that brings the count to 0 frees
// the rules, the lock and the table itself. The attached memory context keeps the allocator alive
// until that last free.
struct dns_ssutable {
    uint32_t magic;                 // DNS_SSUTABLE_MAGIC while valid
    omu_mem_t *mctx;                // memory of the table and its rules (attached)
    unsigned int references;        // holders
    omu_mutex_t lock;               // guards references
    OMU_LIST(dns_ssurule_t) rules;  // in the order they were added
};

#define VALID_SSUTABLE(t) OMU_MAGIC_VALID(t, DNS_SSUTABLE_MAGIC)
#define VALID_SSURULE(r) OMU_MAGIC_VALID(r, DNS_SSURULE_MAGIC)

namespace {

constexpr dns_rdatatype_t type_ns = 2;
constexpr dns_rdatatype_t type_soa = 6;
constexpr dns_rdatatype_t type_rrsig = 46;
// In a rule's type list this entry covers every record type, including the NS, SOA and RRSIG types
// that a rule without a list leaves out.
constexpr dns_rdatatype_t type_any = 255;

// The policy keywords, indexed by match type.
constexpr const char *mtype_names[DNS_SSUMATCHTYPE_MAX + 1] = {
    "name",      "subdomain", "wildcard",     "self",           "selfsub",  "selfwild",
    "krb5-self", "ms-self",   "ms-subdomain", "krb5-subdomain", "tcp-self", "6to4-self",
};

// Accepts a null name, which is what lets freerule clean up a rule that was only partly built. The
// name's data is freed before the structure that points to it.
void freename(omu_mem_t *mctx, dns_name_t **namep) {
    if (*namep == nullptr) return;
    if (dns_name_dynamic(*namep)) dns_name_free(*namep, mctx);
    omu_mem_put(mctx, *namep, sizeof(dns_name_t));
    *namep = nullptr;
}

// Also the cleanup path for a failed dns_ssutable_addrule, so each owned pointer may still be
// null. The rule must not be on a table's list when it gets here, since nothing is unlinked. The
// size given back for the types comes from ntypes, which must therefore match the allocation.
void freerule(omu_mem_t *mctx, dns_ssurule_t *rule) {
    freename(mctx, &rule->identity);
    freename(mctx, &rule->name);
    if (rule->types != nullptr)
        omu_mem_put(mctx, rule->types, rule->ntypes * sizeof(dns_rdatatype_t));
    rule->magic = 0;
    omu_mem_put(mctx, rule, sizeof(*rule));
}

// Sets *targetp only on success. On failure the structure is given back and the target keeps its
// earlier value, so a caller that set it to null can pass it to freename either way.
omu_result_t dupname(omu_mem_t *mctx, const dns_name_t *source, dns_name_t **targetp) {
    auto *name = static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(dns_name_t)));
    if (name == nullptr) return OMU_R_NOMEMORY;
    dns_name_init(name, nullptr);
    omu_result_t result = dns_name_dup(source, mctx, name);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, name, sizeof(dns_name_t));
        return result;
    }
    *targetp = name;
    return OMU_R_SUCCESS;
}

// The types a rule without a type list covers: everything but the records
// that make up the zone's apex and its signatures.
bool isusertype(dns_rdatatype_t type) {
    return type != type_ns && type != type_soa && type != type_rrsig;
}

// A wildcard identity matches the names strictly below it; any other
// identity only itself.
bool identitymatches(const dns_name_t *who, const dns_name_t *identity) {
    if (dns_name_iswildcard(identity)) return dns_name_matcheswildcard(who, identity);
    return dns_name_equal(who, identity);
}

// The text must be a well-formed absolute name with its final dot, as both callers build it; a
// failed conversion counts as a programming error and stops the program instead of being returned.
void totextname(const char *text, dns_name_t *name) {
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text), unsigned(strlen(text)));
    // Marks the text as the used part of the buffer; without this the parser would find nothing to
    // read.
    omu_buffer_add(&b, unsigned(strlen(text)));
    RUNTIME_CHECK(dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) == OMU_R_SUCCESS);
}

// The reverse-mapping name of the client address: d.c.b.a.IN-ADDR.ARPA.
// or the 32 nibbles of an IPv6 address under IP6.ARPA.
void reverse_from_address(dns_name_t *tcpself, const omu_netaddr_t *tcpaddr) {
    char buf[16 * 4 + sizeof("IP6.ARPA.")];  // the longest text and its terminator
    int n = 0;
    switch (tcpaddr->family) {
        case AF_INET: {
            const auto *a = reinterpret_cast<const unsigned char *>(&tcpaddr->type.in.s_addr);
            // The address is held in network byte order, so a[0] is the first octet on any host.
            // Printing from a[3] down to a[0] gives the reversed order that reverse mapping needs.
            n = snprintf(buf, sizeof(buf), "%lu.%lu.%lu.%lu.IN-ADDR.ARPA.", (unsigned long)a[3],
                         (unsigned long)a[2], (unsigned long)a[1], (unsigned long)a[0]);
            break;
        }
        case AF_INET6: {
            const unsigned char *a = tcpaddr->type.in6.s6_addr;
            char *cp = buf;
            for (int i = 15; i >= 0; i--) {
                // The low nibble goes first because the whole name runs backwards: a byte 0xab
                // becomes "b.a.".
                n = snprintf(cp, sizeof(buf) - size_t(cp - buf), "%x.%x.", a[i] & 0xf,
                             (a[i] >> 4) & 0xf);
                // Two hex digits and two dots make exactly 4 characters. Sixteen bytes thus fill
                // 64, leaving room for the 9-character suffix and its terminator.
                RUNTIME_CHECK(n == 4);
                cp += n;
            }
            n = snprintf(cp, sizeof(buf) - size_t(cp - buf), "IP6.ARPA.");
            break;
        }
        default:
            INSIST(0);  // only IPv4 and IPv6 clients come over TCP
    }
    // For IPv6, n holds only the suffix length here, as the nibbles before it were checked one
    // pair at a time in the loop.
    RUNTIME_CHECK(n > 0 && size_t(n) < sizeof(buf));
    totextname(buf, tcpself);
}

// The name of the /48 reverse zone of the client's 6to4 prefix
// (2002:AABB:CCDD::/48 for the IPv4 address AA.BB.CC.DD). An IPv6 client
// outside 2002::/16 has no such prefix: false, and the rule cannot match,
// so that an ordinary IPv6 address whose first bytes happen to look like
// a prefix never gains rights over some 6to4 zone.
bool stf_from_address(dns_name_t *stfself, const omu_netaddr_t *tcpaddr) {
    // Six bytes are the 48 bits of the prefix: 16 fixed bits followed by the 32 bits of the IPv4
    // address. An IPv4 client and an IPv6 client inside that client's own 6to4 prefix therefore
    // get the same name.
    unsigned char prefix[6];
    switch (tcpaddr->family) {
        case AF_INET:
            prefix[0] = 0x20;
            prefix[1] = 0x02;
            memcpy(prefix + 2, &tcpaddr->type.in.s_addr, 4);
            break;
        case AF_INET6:
            if (tcpaddr->type.in6.s6_addr[0] != 0x20 || tcpaddr->type.in6.s6_addr[1] != 0x02)
                return false;
            memcpy(prefix, tcpaddr->type.in6.s6_addr, 6);
            break;
        default:
            INSIST(0);  // only IPv4 and IPv6 clients come over TCP
    }
    char buf[6 * 4 + sizeof("IP6.ARPA.")];  // the longest text and its terminator
    char *cp = buf;
    // Runs from the last prefix byte to the first, so the fixed bytes 0x20 0x02 come out last and
    // every name ends in "2.0.0.2.IP6.ARPA.".
    for (int i = 5; i >= 0; i--) {
        int n = snprintf(cp, sizeof(buf) - size_t(cp - buf), "%x.%x.", prefix[i] & 0xf,
                         (prefix[i] >> 4) & 0xf);
        RUNTIME_CHECK(n == 4);
        cp += n;
    }
    int n = snprintf(cp, sizeof(buf) - size_t(cp - buf), "IP6.ARPA.");
    RUNTIME_CHECK(n > 0 && size_t(n) < sizeof(buf) - size_t(cp - buf));
    totextname(buf, stfself);
    return true;
}

}  // namespace

// Compares without regard to case and leaves *mtypep untouched when the keyword is unknown.
omu_result_t dns_ssu_mtypefromstring(const char *text, unsigned int *mtypep) {
    REQUIRE(text != nullptr);
    REQUIRE(mtypep != nullptr);
    // This keyword has no match type of its own and so is absent from the name table; it yields
    // the subdomain type, and a caller cannot tell the two apart from the result.
    if (strcasecmp(text, "zonesub") == 0) {
        *mtypep = DNS_SSUMATCHTYPE_SUBDOMAIN;
        return OMU_R_SUCCESS;
    }
    // The bound is inclusive because DNS_SSUMATCHTYPE_MAX is itself a valid match type, the last
    // index of the name array.
    for (unsigned int i = 0; i <= DNS_SSUMATCHTYPE_MAX; i++) {
        if (strcasecmp(text, mtype_names[i]) == 0) {
            *mtypep = i;
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

// ---- Tables ----

omu_result_t dns_ssutable_create(omu_mem_t *mctx, dns_ssutable_t **tablep) {
    REQUIRE(mctx != nullptr);
    REQUIRE(tablep != nullptr && *tablep == nullptr);

    auto *table = static_cast<dns_ssutable_t *>(omu_mem_get(mctx, sizeof(dns_ssutable_t)));
    if (table == nullptr) return OMU_R_NOMEMORY;
    // The lock comes before the memory context is attached, so a failure here has only the raw
    // allocation to undo.
    omu_result_t result = omu_mutex_init(&table->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, table, sizeof(*table));
        return result;
    }
    table->mctx = nullptr;
    omu_mem_attach(mctx, &table->mctx);
    table->references = 1;
    OMU_LIST_INIT(table->rules);
    // Set once all other fields are ready, since the magic number is what the other functions
    // accept as proof of a usable table.
    table->magic = DNS_SSUTABLE_MAGIC;
    *tablep = table;
    return OMU_R_SUCCESS;
}

// The caller must already hold a reference, which keeps the table alive while the count is raised.
// The new pointer needs its own detach.
void dns_ssutable_attach(dns_ssutable_t *source, dns_ssutable_t **targetp) {
    REQUIRE(VALID_SSUTABLE(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    LOCK(&source->lock);
    INSIST(source->references > 0);
    source->references++;
    // Catches the count wrapping round to 0, which would let a later detach free a table still in
    // use.
    INSIST(source->references != 0);
    UNLOCK(&source->lock);
    *targetp = source;
}

// Clears the caller's pointer whether or not this was the last reference.
void dns_ssutable_detach(dns_ssutable_t **tablep) {
    REQUIRE(tablep != nullptr && VALID_SSUTABLE(*tablep));
    dns_ssutable_t *table = *tablep;
    *tablep = nullptr;

    LOCK(&table->lock);
    INSIST(table->references > 0);
    // The outcome is saved while the lock is held. After the unlock another holder may free the
    // table, so it must not be read again unless this call dropped the last reference.
    bool last = --table->references == 0;
    UNLOCK(&table->lock);
    if (!last) return;

    // No lock is needed from here on, because no other holder is left.
    while (!OMU_LIST_EMPTY(table->rules)) {
        dns_ssurule_t *rule = OMU_LIST_HEAD(table->rules);
        OMU_LIST_UNLINK(table->rules, rule, link);
        freerule(table->mctx, rule);
    }
    DESTROYLOCK(&table->lock);
    table->magic = 0;
    omu_mem_putanddetach(&table->mctx, table, sizeof(*table));
}

// Appends a rule with its own copies of both names and the type list, so the caller keeps its
// arguments. Position matters: an earlier rule wins over a later one. On failure the table is
// unchanged.
omu_result_t dns_ssutable_addrule(dns_ssutable_t *table, omu_boolean_t grant,
                                  const dns_name_t *identity, unsigned int matchtype,
                                  const dns_name_t *name, unsigned int ntypes,
                                  const dns_rdatatype_t *types) {
    REQUIRE(VALID_SSUTABLE(table));
    REQUIRE(DNS_NAME_VALID(identity) && dns_name_isabsolute(identity));
    REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
    REQUIRE(matchtype <= DNS_SSUMATCHTYPE_MAX);
    // The check later matches the updated name against this name as a wildcard, so a rule of this
    // type needs one that starts with the "*" label.
    REQUIRE(matchtype != DNS_SSUMATCHTYPE_WILDCARD || dns_name_iswildcard(name));
    REQUIRE(ntypes == 0 || types != nullptr);

    omu_mem_t *mctx = table->mctx;
    auto *rule = static_cast<dns_ssurule_t *>(omu_mem_get(mctx, sizeof(dns_ssurule_t)));
    if (rule == nullptr) return OMU_R_NOMEMORY;
    rule->magic = DNS_SSURULE_MAGIC;
    rule->grant = grant;
    rule->matchtype = matchtype;
    // The owned pointers start as null so that freerule can run after a failure at any step below.
    rule->identity = nullptr;
    rule->name = nullptr;
    rule->ntypes = 0;
    rule->types = nullptr;
    OMU_LINK_INIT(rule, link);

    omu_result_t result = dupname(mctx, identity, &rule->identity);
    if (result == OMU_R_SUCCESS) result = dupname(mctx, name, &rule->name);
    if (result == OMU_R_SUCCESS && ntypes > 0) {
        rule->types =
            static_cast<dns_rdatatype_t *>(omu_mem_get(mctx, ntypes * sizeof(dns_rdatatype_t)));
        if (rule->types == nullptr) {
            result = OMU_R_NOMEMORY;
        } else {
            memcpy(rule->types, types, ntypes * sizeof(dns_rdatatype_t));
            // Set only once the array exists, which keeps the count and the allocation in step for
            // freerule.
            rule->ntypes = ntypes;
        }
    }
    if (result != OMU_R_SUCCESS) {
        freerule(mctx, rule);
        return result;
    }
    OMU_LIST_APPEND(table->rules, rule, link);
    return OMU_R_SUCCESS;
}

// Returns the grant flag of the first rule that matches in full, and refuses when none does. A
// matching deny rule ends the search too: with a deny for name a.example. ahead of a grant for
// subdomain example., an update of a.example. is refused while b.example. is granted. Inside the
// switches, "continue" moves on to the next rule and "break" only accepts the current test.
omu_boolean_t dns_ssutable_checkrules(dns_ssutable_t *table, const dns_name_t *signer,
                                      const dns_name_t *name, const omu_netaddr_t *tcpaddr,
                                      dns_rdatatype_t type) {
    REQUIRE(VALID_SSUTABLE(table));
    REQUIRE(signer == nullptr || (DNS_NAME_VALID(signer) && dns_name_isabsolute(signer)));
    REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));

    // Every match type needs a signer or an address, so with neither no rule could match.
    if (signer == nullptr && tcpaddr == nullptr) return OMU_FALSE;

    for (dns_ssurule_t *rule = OMU_LIST_HEAD(table->rules); rule != nullptr;
         rule = OMU_LIST_NEXT(rule, link)) {
        // Who is asking.
        switch (rule->matchtype) {
            case DNS_SSUMATCHTYPE_NAME:
            case DNS_SSUMATCHTYPE_SUBDOMAIN:
            case DNS_SSUMATCHTYPE_WILDCARD:
            case DNS_SSUMATCHTYPE_SELF:
            case DNS_SSUMATCHTYPE_SELFSUB:
            case DNS_SSUMATCHTYPE_SELFWILD:
                if (signer == nullptr || !identitymatches(signer, rule->identity)) continue;
                break;
            // For these types the rule's identity is a realm, not a signer name. It is compared in
            // the second switch, so here it is enough that a signer exists.
            case DNS_SSUMATCHTYPE_SELFKRB5:
            case DNS_SSUMATCHTYPE_SELFMS:
            case DNS_SSUMATCHTYPE_SUBDOMAINMS:
            case DNS_SSUMATCHTYPE_SUBDOMAINKRB5:
                if (signer == nullptr) continue;
                break;
            case DNS_SSUMATCHTYPE_TCPSELF:
            case DNS_SSUMATCHTYPE_6TO4SELF:
                if (tcpaddr == nullptr) continue;
                break;
        }

        // Which name it may change.
        switch (rule->matchtype) {
            case DNS_SSUMATCHTYPE_NAME:
                if (!dns_name_equal(name, rule->name)) continue;
                break;
            case DNS_SSUMATCHTYPE_SUBDOMAIN:
                if (!dns_name_issubdomain(name, rule->name)) continue;
                break;
            case DNS_SSUMATCHTYPE_WILDCARD:
                if (!dns_name_matcheswildcard(name, rule->name)) continue;
                break;
            case DNS_SSUMATCHTYPE_SELF:
                if (!dns_name_equal(signer, name)) continue;
                break;
            case DNS_SSUMATCHTYPE_SELFSUB:
                // The signer's name is the top of the permitted tree, and the rule's own name
                // plays no part.
                if (!dns_name_issubdomain(name, signer)) continue;
                break;
            case DNS_SSUMATCHTYPE_SELFWILD: {
                dns_fixedname_t fixed;
                dns_name_t *wildcard = dns_fixedname_initname(&fixed);
                // A signer of 254 bytes leaves no room for the "*" label.
                if (dns_name_concatenate(dns_wildcardname, signer, wildcard, nullptr) !=
                    OMU_R_SUCCESS)
                    continue;
                // The wildcard is built from the signer, so names below the signer match but the
                // signer's own name does not.
                if (!dns_name_matcheswildcard(name, wildcard)) continue;
                break;
            }
            case DNS_SSUMATCHTYPE_SELFKRB5:
                if (!dst_gssapi_identitymatchesrealmkrb5(signer, name, rule->identity)) continue;
                break;
            case DNS_SSUMATCHTYPE_SELFMS:
                if (!dst_gssapi_identitymatchesrealmms(signer, name, rule->identity)) continue;
                break;
            case DNS_SSUMATCHTYPE_SUBDOMAINKRB5:
                if (!dns_name_issubdomain(name, rule->name)) continue;
                // The name has just been tested against the rule's name, so the realm check is
                // given none and judges the signer alone.
                if (!dst_gssapi_identitymatchesrealmkrb5(signer, nullptr, rule->identity)) continue;
                break;
            case DNS_SSUMATCHTYPE_SUBDOMAINMS:
                if (!dns_name_issubdomain(name, rule->name)) continue;
                if (!dst_gssapi_identitymatchesrealmms(signer, nullptr, rule->identity)) continue;
                break;
            case DNS_SSUMATCHTYPE_TCPSELF: {
                // By design this trusts the TCP source address: it holds
                // because a TCP peer has completed the handshake from that
                // address, not because anything was signed. Whoever can
                // route packets from an address may change its reverse name.
                dns_fixedname_t fixed;
                dns_name_t *tcpself = dns_fixedname_initname(&fixed);
                reverse_from_address(tcpself, tcpaddr);
                // The identity is matched against the reverse name built from the address, not
                // against a signer, so a wildcard identity can limit the rule to one reverse zone.
                if (!identitymatches(tcpself, rule->identity)) continue;
                if (!dns_name_equal(tcpself, name)) continue;
                break;
            }
            case DNS_SSUMATCHTYPE_6TO4SELF: {
                dns_fixedname_t fixed;
                dns_name_t *stfself = dns_fixedname_initname(&fixed);
                if (!stf_from_address(stfself, tcpaddr)) continue;
                if (!identitymatches(stfself, rule->identity)) continue;
                // Equality limits the client to the name of the /48 zone itself; names below it do
                // not match this rule.
                if (!dns_name_equal(stfself, name)) continue;
                break;
            }
        }

        // Which record types.
        if (rule->ntypes == 0) {
            // A rule without a list that meets an NS, SOA or RRSIG update is skipped, not refused,
            // so a later rule that lists the type can still decide.
            if (!isusertype(type)) continue;
        } else {
            bool covered = false;
            for (unsigned int i = 0; i < rule->ntypes && !covered; i++)
                covered = rule->types[i] == type_any || rule->types[i] == type;
            if (!covered) continue;
        }

        return rule->grant;
    }
    return OMU_FALSE;
}

// ---- Rules ----

omu_boolean_t dns_ssurule_isgrant(const dns_ssurule_t *rule) {
    REQUIRE(VALID_SSURULE(rule));
    return rule->grant;
}

// The name returned still belongs to the rule and lasts only as long as the table, so the caller
// must not free it.
dns_name_t *dns_ssurule_identity(const dns_ssurule_t *rule) {
    REQUIRE(VALID_SSURULE(rule));
    return rule->identity;
}

unsigned int dns_ssurule_matchtype(const dns_ssurule_t *rule) {
    REQUIRE(VALID_SSURULE(rule));
    return rule->matchtype;
}

dns_name_t *dns_ssurule_name(const dns_ssurule_t *rule) {
    REQUIRE(VALID_SSURULE(rule));
    return rule->name;
}

// Hands out the rule's own array, not a copy. *types is null when the result is 0, which means the
// default set of types, not an empty one.
unsigned int dns_ssurule_types(const dns_ssurule_t *rule, dns_rdatatype_t **types) {
    REQUIRE(VALID_SSURULE(rule));
    REQUIRE(types != nullptr);
    *types = rule->types;
    return rule->ntypes;
}

// Starts a walk in matching order. No reference is taken for the rule, so the caller must hold the
// table throughout the walk. An empty table gives OMU_R_NOMORE and leaves *rule null.
omu_result_t dns_ssutable_firstrule(dns_ssutable_t *table, dns_ssurule_t **rule) {
    REQUIRE(VALID_SSUTABLE(table));
    REQUIRE(rule != nullptr && *rule == nullptr);
    if (OMU_LIST_EMPTY(table->rules)) return OMU_R_NOMORE;
    *rule = OMU_LIST_HEAD(table->rules);
    return OMU_R_SUCCESS;
}

// The target must be null on entry, so a loop that reuses one variable has to clear it before each
// step. It stays null at the end of the list.
omu_result_t dns_ssutable_nextrule(dns_ssurule_t *rule, dns_ssurule_t **nextrule) {
    REQUIRE(VALID_SSURULE(rule));
    REQUIRE(nextrule != nullptr && *nextrule == nullptr);
    dns_ssurule_t *next = OMU_LIST_NEXT(rule, link);
    if (next == nullptr) return OMU_R_NOMORE;
    *nextrule = next;
    return OMU_R_SUCCESS;
}

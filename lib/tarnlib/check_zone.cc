// The checks of one zone statement: type and class, name and uniqueness in
// the view, the options its type may carry, its ACLs, masters lists,
// dynamic-update settings, dialup mode, forwarding and zone file.
#include <dns/rcode.h>
#include <dns/rdatatype.h>
#include <omu/util.h>
#include <omucfg/aclconf.h>
#include <omucfg/grammar.h>
#include <strings.h>

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "check_p.h"

namespace tarnlib_check {
namespace {

// Each zone type is one bit, so a set of types is an OR of them and membership is one AND.
// CHECKACL takes the next free bit, 64, so it never matches a test against ztype. A new zone type
// needs a bit of its own that is not 64.
constexpr unsigned int MASTERZONE = 1, SLAVEZONE = 2, STUBZONE = 4, HINTZONE = 8, FORWARDZONE = 16,
                       DELEGATIONZONE = 32, CHECKACL = 64;

// One row pairs a clause name with its mask. For example "allow-query" holds 1 | 2 | 4 | 64 = 71;
// for a hint zone 71 & 8 is 0, so the option is refused there, while for a stub zone 71 & 4 is 4,
// so it is accepted and its ACL is built.
struct OptionRow {
    const char *name;
    unsigned int allowed;
};

// Which zone types may carry each option; CHECKACL marks lists that are
// built (and so checked). "check-integrity" is the clause the grammar
// knows, so slave and stub zones that set it are told.
constexpr OptionRow options_table[] = {
    {"allow-query", MASTERZONE | SLAVEZONE | STUBZONE | CHECKACL},
    {"allow-notify", SLAVEZONE | CHECKACL},
    {"allow-transfer", MASTERZONE | SLAVEZONE | CHECKACL},
    {"notify", MASTERZONE | SLAVEZONE},
    {"also-notify", MASTERZONE | SLAVEZONE},
    {"dialup", MASTERZONE | SLAVEZONE | STUBZONE},
    {"delegation-only", HINTZONE | STUBZONE | DELEGATIONZONE},
    {"forward", MASTERZONE | SLAVEZONE | STUBZONE | FORWARDZONE},
    {"forwarders", MASTERZONE | SLAVEZONE | STUBZONE | FORWARDZONE},
    {"maintain-ixfr-base", MASTERZONE | SLAVEZONE},
    {"max-ixfr-log-size", MASTERZONE | SLAVEZONE},
    {"notify-source", MASTERZONE | SLAVEZONE},
    {"notify-source-v6", MASTERZONE | SLAVEZONE},
    {"transfer-source", SLAVEZONE | STUBZONE},
    {"transfer-source-v6", SLAVEZONE | STUBZONE},
    {"max-transfer-time-in", SLAVEZONE | STUBZONE},
    {"max-transfer-time-out", MASTERZONE | SLAVEZONE},
    {"max-transfer-idle-in", SLAVEZONE | STUBZONE},
    {"max-transfer-idle-out", MASTERZONE | SLAVEZONE},
    {"max-retry-time", SLAVEZONE | STUBZONE},
    {"min-retry-time", SLAVEZONE | STUBZONE},
    {"max-refresh-time", SLAVEZONE | STUBZONE},
    {"min-refresh-time", SLAVEZONE | STUBZONE},
    {"dnssec-secure-to-insecure", MASTERZONE},
    {"sig-validity-interval", MASTERZONE},
    {"sig-signing-nodes", MASTERZONE},
    {"sig-signing-type", MASTERZONE},
    {"sig-signing-signatures", MASTERZONE},
    {"zone-statistics", MASTERZONE | SLAVEZONE | STUBZONE},
    {"allow-update", MASTERZONE | CHECKACL},
    {"allow-update-forwarding", SLAVEZONE | CHECKACL},
    {"file", MASTERZONE | SLAVEZONE | STUBZONE | HINTZONE},
    {"journal", MASTERZONE | SLAVEZONE},
    {"ixfr-base", MASTERZONE | SLAVEZONE},
    {"ixfr-tmp-file", MASTERZONE | SLAVEZONE},
    {"masters", SLAVEZONE | STUBZONE},
    {"pubkey", MASTERZONE | SLAVEZONE | STUBZONE},
    {"update-policy", MASTERZONE},
    {"database", MASTERZONE | SLAVEZONE | STUBZONE},
    {"key-directory", MASTERZONE},
    {"check-wildcard", MASTERZONE},
    {"check-mx", MASTERZONE},
    {"check-dup-records", MASTERZONE},
    {"check-integrity", MASTERZONE},
    {"check-mx-cname", MASTERZONE},
    {"check-srv-cname", MASTERZONE},
    {"masterfile-format", MASTERZONE | SLAVEZONE | STUBZONE | HINTZONE},
    {"update-check-ksk", MASTERZONE},
    {"dnssec-dnskey-kskonly", MASTERZONE},
    {"auto-dnssec", MASTERZONE},
    {"try-tcp-refresh", SLAVEZONE},
};

struct DialupRow {
    const char *name;
    unsigned int allowed;
};
// The keyword forms of "dialup" with the zone types that may use each. Masks are tested as in the
// options table: "passive" is 2 | 4 = 6, and 6 & 1 is 0, so a master zone may not use it.
constexpr DialupRow dialups[] = {
    {"notify", MASTERZONE | SLAVEZONE},
    {"notify-passive", SLAVEZONE},
    {"refresh", SLAVEZONE | STUBZONE},
    {"passive", SLAVEZONE | STUBZONE},
};

// Row of each option of the table, so that a zone's clauses are matched to
// the table in one walk over them rather than a lookup per row.
const std::unordered_map<std::string_view, size_t> &row_index() {
    // Built on the first call and shared by every later one. The string_view keys point at the
    // literals named in options_table, which live as long as the program, so nothing is copied.
    // Lookup by these keys is case-sensitive.
    static const std::unordered_map<std::string_view, size_t> index = [] {
        std::unordered_map<std::string_view, size_t> m;
        for (size_t i = 0; i < std::size(options_table); i++) m.emplace(options_table[i].name, i);
        return m;
    }();
    return index;
}

// Folds "no such map" and "option not set" into one null result. Callers depend on the null map
// test: a configuration without global options gives a null goptions, which is later passed back
// in here.
const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *obj = nullptr;
    if (map == nullptr) return nullptr;
    if (cfg_map_get(map, name, &obj) != OMU_R_SUCCESS) return nullptr;
    return obj;
}

}  // namespace

// Walks a zone's masters, following named masters lists; each list is
// expanded once per zone, so lists that name each other neither loop nor
// count twice. The count of addresses reached is always set.
omu_result_t validate_masters(const cfg_obj_t *obj, const cfg_obj_t *config, omu_uint32_t *countp,
                              omu_log_t *logctx, ViewCtx &vctx) {
    omu_result_t result = OMU_R_SUCCESS;
    omu_uint32_t count = 0;
    std::unordered_set<std::string> seen;
    // The index belongs to the view context, so it outlives this call and serves the next zone. It
    // stores pointers into the configuration tree, so that tree must stay alive, and the same
    // config must be passed, for as long as the context is used.
    std::unordered_map<std::string, const cfg_obj_t *> &statements = vctx.masters;
    // A flag is used rather than testing for an empty map, because a configuration with no masters
    // statements would otherwise be scanned again for each zone.
    if (!vctx.masters_indexed) {
        const cfg_obj_t *masterslist = get(config, "masters");
        for (const cfg_listelt_t *e = cfg_list_first(masterslist); e != nullptr;
             e = cfg_list_next(e)) {
            const cfg_obj_t *m = cfg_listelt_value(e);
            // emplace keeps the entry already there, so when two statements share a name, compared
            // without case, the first one is used.
            statements.emplace(lower(cfg_obj_asstring(cfg_tuple_get(m, "name"))), m);
        }
        vctx.masters_indexed = true;
    }
    // Holds the places to return to after a named list has been walked. An explicit stack keeps
    // the nesting depth of the lists off the call stack.
    std::vector<const cfg_listelt_t *> stack;
    const cfg_listelt_t *element = cfg_list_first(cfg_tuple_get(obj, "addresses"));
    for (;;) {
        // End of the current list: resume the enclosing one, or finish when there is none. The
        // resumed position may itself be null, if the named list was the last element, so control
        // goes back to this test instead of using it.
        if (element == nullptr) {
            if (stack.empty()) break;
            element = stack.back();
            stack.pop_back();
            continue;
        }
        const cfg_obj_t *addr = cfg_tuple_get(cfg_listelt_value(element), "masterselement");
        const cfg_obj_t *key = cfg_tuple_get(cfg_listelt_value(element), "key");
        const cfg_listelt_t *next = cfg_list_next(element);
        if (cfg_obj_issockaddr(addr)) {
            count++;
            element = next;
            continue;
        }
        // A key is accepted only beside an address. The error is recorded, but the named list is
        // still expanded, so problems inside it are reported in the same run.
        if (!cfg_obj_isvoid(key)) {
            cfg_obj_log(key, logctx, OMU_LOG_ERROR, "unexpected token '%s'", cfg_obj_asstring(key));
            if (result == OMU_R_SUCCESS) result = OMU_R_FAILURE;
        }
        const char *listname = cfg_obj_asstring(addr);
        // The name is marked before it is looked up, so an undefined list named several times is
        // reported once per zone. Only list names are deduplicated; an address written twice
        // counts twice.
        if (!seen.insert(lower(listname)).second) {
            element = next;
            continue;
        }
        auto it = statements.find(lower(listname));
        if (it == statements.end()) {
            cfg_obj_log(addr, logctx, OMU_LOG_ERROR, "unable to find masters list '%s'", listname);
            // The first failure decides the returned code; later ones are only logged.
            if (result == OMU_R_SUCCESS) result = OMU_R_NOTFOUND;
            element = next;
            continue;
        }
        stack.push_back(next);
        element = cfg_list_first(cfg_tuple_get(it->second, "addresses"));
    }
    *countp = count;
    return result;
}

namespace {

// Checks each rule of an update policy and carries on after an error, so one run logs them all.
// The code returned is that of the last failure; the caller only tests it against success. The
// single word "local" stands in place of a rule list and has nothing to check.
omu_result_t check_update_policy(const cfg_obj_t *policy, omu_log_t *logctx) {
    if (cfg_obj_isstring(policy) && strcmp("local", cfg_obj_asstring(policy)) == 0)
        return OMU_R_SUCCESS;
    omu_result_t result = OMU_R_SUCCESS;
    for (const cfg_listelt_t *e = cfg_list_first(policy); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *stmt = cfg_listelt_value(e);
        const cfg_obj_t *identity = cfg_tuple_get(stmt, "identity");
        const cfg_obj_t *matchtype = cfg_tuple_get(stmt, "matchtype");
        const cfg_obj_t *dname = cfg_tuple_get(stmt, "name");
        const cfg_obj_t *typelist = cfg_tuple_get(stmt, "types");
        const char *str = cfg_obj_asstring(identity);
        dns_fixedname_t fident, fname;
        dns_name_t *name = nullptr;
        // Only the validity of the identity matters here, so no name is asked for.
        omu_result_t tresult = parse_name(str, &fident, 0, nullptr);
        if (tresult != OMU_R_SUCCESS) {
            cfg_obj_log(identity, logctx, OMU_LOG_ERROR, "'%s' is not a valid name", str);
            result = tresult;
        }
        // For "zonesub" the name field is not examined, nor is it when it is not a string or the
        // identity already failed. In those cases name stays null, which also switches off the
        // wildcard test below.
        if (tresult == OMU_R_SUCCESS && strcasecmp(cfg_obj_asstring(matchtype), "zonesub") != 0 &&
            cfg_obj_isstring(dname)) {
            str = cfg_obj_asstring(dname);
            tresult = parse_name(str, &fname, 0, &name);
            if (tresult != OMU_R_SUCCESS) {
                cfg_obj_log(dname, logctx, OMU_LOG_ERROR, "'%s' is not a valid name", str);
                result = tresult;
            }
        }
        if (tresult == OMU_R_SUCCESS && name != nullptr &&
            strcasecmp(cfg_obj_asstring(matchtype), "wildcard") == 0 &&
            !dns_name_iswildcard(name)) {
            cfg_obj_log(identity, logctx, OMU_LOG_ERROR, "'%s' is not a wildcard", str);
            result = OMU_R_FAILURE;
        }
        // The types are checked even if the identity or name was bad. tresult is reused from here
        // on, which is possible because the earlier failures are already stored in result.
        for (const cfg_listelt_t *t = cfg_list_first(typelist); t != nullptr;
             t = cfg_list_next(t)) {
            const cfg_obj_t *typeobj = cfg_listelt_value(t);
            omu_textregion_t r;
            // The text region has a non-const base pointer, hence the cast, and it carries an
            // explicit length without the terminating zero: "AAAA" gives 4.
            r.base = const_cast<char *>(cfg_obj_asstring(typeobj));
            r.length = static_cast<unsigned int>(strlen(r.base));
            dns_rdatatype_t type;
            tresult = dns_rdatatype_fromtext(&type, &r);
            if (tresult != OMU_R_SUCCESS) {
                cfg_obj_log(typeobj, logctx, OMU_LOG_ERROR, "'%s' is not a valid type", r.base);
                result = tresult;
            }
        }
    }
    return result;
}

}  // namespace

// Returns early only when the type or class is unusable, since the later steps depend on them.
// After that each step logs its errors and lets the next one run, so a single pass shows all of a
// zone's problems. A caller should test for success rather than for a particular code, because
// later failures may replace earlier ones.
omu_result_t check_zoneconf(const cfg_obj_t *zconfig, const cfg_obj_t *voptions,
                            const cfg_obj_t *config, Table &zones, unsigned int vclass,
                            ViewCtx &vctx, omu_log_t *logctx, omu_mem_t *mctx) {
    omu_result_t result = OMU_R_SUCCESS;
    const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
    const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
    const cfg_obj_t *goptions = get(config, "options");

    const cfg_obj_t *typeobj = get(zoptions, "type");
    if (typeobj == nullptr) {
        cfg_obj_log(zconfig, logctx, OMU_LOG_ERROR, "zone '%s': type not present", zname);
        return OMU_R_FAILURE;
    }
    const char *typestr = cfg_obj_asstring(typeobj);
    unsigned int ztype;
    if (strcasecmp(typestr, "master") == 0)
        ztype = MASTERZONE;
    else if (strcasecmp(typestr, "slave") == 0)
        ztype = SLAVEZONE;
    else if (strcasecmp(typestr, "stub") == 0)
        ztype = STUBZONE;
    else if (strcasecmp(typestr, "forward") == 0)
        ztype = FORWARDZONE;
    else if (strcasecmp(typestr, "hint") == 0)
        ztype = HINTZONE;
    else if (strcasecmp(typestr, "delegation-only") == 0)
        ztype = DELEGATIONZONE;
    else {
        cfg_obj_log(typeobj, logctx, OMU_LOG_ERROR, "zone '%s': invalid type %s", zname, typestr);
        return OMU_R_FAILURE;
    }

    const cfg_obj_t *classobj = cfg_tuple_get(zconfig, "class");
    // The class is optional in a zone statement; when it is left out there is nothing to compare
    // with vclass.
    if (cfg_obj_isstring(classobj)) {
        omu_textregion_t r;
        r.base = const_cast<char *>(cfg_obj_asstring(classobj));
        r.length = static_cast<unsigned int>(strlen(r.base));
        dns_rdataclass_t zclass;
        if (dns_rdataclass_fromtext(&zclass, &r) != OMU_R_SUCCESS) {
            cfg_obj_log(classobj, logctx, OMU_LOG_ERROR, "zone '%s': invalid class %s", zname,
                        r.base);
            return OMU_R_FAILURE;
        }
        if (zclass != vclass) {
            cfg_obj_log(classobj, logctx, OMU_LOG_ERROR,
                        "zone '%s': class '%s' does not match view/default class", zname, r.base);
            return OMU_R_FAILURE;
        }
    }

    // Stays false when the name does not parse, so the forwarders lookup near the end is then
    // skipped.
    bool root = false;
    {
        dns_fixedname_t fn;
        dns_name_t *zonename = nullptr;
        // Downcasing here, together with the canonical text used as key, makes "Example.COM." and
        // "example.com" the same zone for the duplicate test.
        if (parse_name(zname, &fn, DNS_NAME_DOWNCASE, &zonename) != OMU_R_SUCCESS) {
            cfg_obj_log(zconfig, logctx, OMU_LOG_ERROR, "zone '%s': is not a valid name", zname);
            result = OMU_R_FAILURE;
        } else {
            std::string canon = canonical(zonename);
            root = dns_name_equal(zonename, dns_rootname);
            // Hint zones are entered under type 1 and all others under type 2. A hint zone for "."
            // can therefore stand beside another zone for ".", while a master and a slave of the
            // same name clash.
            omu_result_t tresult =
                nameexist(zconfig, canon.c_str(), ztype == HINTZONE ? 1 : 2, zones,
                          "zone '%s': already exists previous definition: %s:%u", logctx);
            if (tresult != OMU_R_SUCCESS) result = tresult;
        }
    }

    // One slot per row of options_table, null where the zone does not set the option. Clauses
    // without a row are passed over.
    const cfg_obj_t *present[std::size(options_table)] = {};
    for (const cfg_mapentry_t *me = zoptions->value.map.entries; me != nullptr; me = me->next) {
        auto it = row_index().find(me->clause->name);
        if (it != row_index().end()) present[it->second] = me->obj;
    }
    for (size_t i = 0; i < std::size(options_table); i++) {
        const OptionRow &row = options_table[i];
        const cfg_obj_t *obj = present[i];
        if ((row.allowed & ztype) == 0 && obj != nullptr) {
            // A slave zone that carries "allow-update" gets a warning and still loads; every other
            // misplaced option is an error.
            if (strcmp(row.name, "allow-update") != 0 || ztype != SLAVEZONE) {
                cfg_obj_log(obj, logctx, OMU_LOG_ERROR,
                            "option '%s' is not allowed in '%s' zone '%s'", row.name, typestr,
                            zname);
                result = OMU_R_FAILURE;
            } else {
                cfg_obj_log(obj, logctx, OMU_LOG_WARNING,
                            "option '%s' is not allowed in '%s' zone '%s'", row.name, typestr,
                            zname);
            }
        }
        // Runs even when obj is null, because a zone without its own list inherits one from the
        // view or the global options and that list must convert too. Lists on a zone type that may
        // not carry them are not built.
        if ((row.allowed & ztype) != 0 && (row.allowed & CHECKACL) != 0) {
            if (checkacl_value(row.name, obj, vctx, voptions, config, logctx, mctx) !=
                OMU_R_SUCCESS)
                result = OMU_R_FAILURE;
        }
    }

    if (ztype == SLAVEZONE || ztype == STUBZONE) {
        const cfg_obj_t *obj = get(zoptions, "masters");
        if (obj == nullptr) {
            cfg_obj_log(zoptions, logctx, OMU_LOG_ERROR, "zone '%s': missing 'masters' entry",
                        zname);
            result = OMU_R_FAILURE;
        } else {
            omu_uint32_t count = 0;
            omu_result_t tresult = validate_masters(obj, config, &count, logctx, vctx);
            // Keeps an earlier failure code, such as the one for a duplicate zone, in preference
            // to the one from the masters walk.
            if (tresult != OMU_R_SUCCESS && result == OMU_R_SUCCESS) result = tresult;
            // An empty result is reported only after a clean walk; otherwise an undefined list
            // would be logged a second time as an empty entry.
            if (tresult == OMU_R_SUCCESS && count == 0) {
                cfg_obj_log(zoptions, logctx, OMU_LOG_ERROR, "zone '%s': empty 'masters' entry",
                            zname);
                result = OMU_R_FAILURE;
            }
        }
    }

    if (ztype == MASTERZONE) {
        bool ddns = false;
        const cfg_obj_t *au = get(zoptions, "allow-update");
        const cfg_obj_t *up = get(zoptions, "update-policy");
        if (au != nullptr && up != nullptr) {
            // The update policy governs; the list is only ignored, which
            // is worth a warning but not a refused configuration.
            cfg_obj_log(up, logctx, OMU_LOG_WARNING,
                        "zone '%s': 'allow-update' is ignored when 'update-policy' is present",
                        zname);
            if (check_update_policy(up, logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
        } else if (up != nullptr) {
            if (check_update_policy(up, logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
        }
        // Only statements in the zone itself count as dynamic update here; an inherited
        // "allow-update" does not.
        ddns = au != nullptr || up != nullptr;
        const cfg_obj_t *obj = get(zoptions, "auto-dnssec");
        // A missing option reads as "off", which matches neither error below, so obj is non-null
        // wherever it is logged.
        const char *arg = obj != nullptr ? cfg_obj_asstring(obj) : "off";
        if (!ddns && strcasecmp(arg, "off") != 0) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR,
                        "'auto-dnssec %s;' requires dynamic DNS to be configured in the zone", arg);
            result = OMU_R_FAILURE;
        }
        // Independent of the previous test: "create" in a zone without dynamic update logs both
        // errors.
        if (strcasecmp(arg, "create") == 0) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "'auto-dnssec create;' is not yet implemented");
            result = OMU_R_FAILURE;
        }
        obj = get(zoptions, "sig-signing-type");
        if (obj != nullptr) {
            omu_uint32_t type = cfg_obj_asuint32(obj);
            // Both ends are allowed: 65280 and 65535 pass, 65279 and 65536 do not.
            if (type < 0xff00U || type > 0xffffU) {
                cfg_obj_log(obj, logctx, OMU_LOG_ERROR,
                            "sig-signing-type: %u out of range [%u..%u]", type, 0xff00U, 0xffffU);
                result = OMU_R_FAILURE;
            }
        }
    }

    if (ztype == MASTERZONE || ztype == SLAVEZONE || ztype == STUBZONE) {
        const cfg_obj_t *dialup = get(zoptions, "dialup");
        // A value that is not a string is not one of the keywords, so it is left alone here.
        if (dialup != nullptr && cfg_obj_isstring(dialup)) {
            const char *mode = cfg_obj_asstring(dialup);
            const DialupRow *found = nullptr;
            for (const DialupRow &d : dialups)
                if (strcasecmp(d.name, mode) == 0) found = &d;
            if (found == nullptr) {
                cfg_obj_log(dialup, logctx, OMU_LOG_ERROR, "invalid dialup type '%s' in zone '%s'",
                            mode, zname);
                result = OMU_R_FAILURE;
            } else if ((found->allowed & ztype) == 0) {
                cfg_obj_log(dialup, logctx, OMU_LOG_ERROR,
                            "dialup type '%s' is not allowed in '%s' zone '%s'", mode, typestr,
                            zname);
                result = OMU_R_FAILURE;
            }
        }
    }

    const cfg_obj_t *fwd = nullptr;
    // Only the root zone is checked against the view's forwarders or, failing those, the global
    // ones. For any other zone check_forward receives null.
    if (root) {
        fwd = get(voptions, "forwarders");
        if (fwd == nullptr) fwd = get(goptions, "forwarders");
    }
    if (check_forward(zoptions, fwd, logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;

    if (check_options(zoptions, logctx, mctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;

    const cfg_obj_t *db = get(zoptions, "database");
    // No "database" option is treated like "rbt" or "rbt64": such a master or hint zone has to
    // name a file to load from. Another database may get its data elsewhere, and slave and stub
    // zones obtain theirs from their masters, so none of these need one.
    if ((db == nullptr || strcmp("rbt", cfg_obj_asstring(db)) == 0 ||
         strcmp("rbt64", cfg_obj_asstring(db)) == 0) &&
        (ztype == MASTERZONE || ztype == HINTZONE) && get(zoptions, "file") == nullptr) {
        cfg_obj_log(zconfig, logctx, OMU_LOG_ERROR, "zone '%s': missing 'file' entry", zname);
        result = OMU_R_NOTFOUND;
    }
    return result;
}

}  // namespace tarnlib_check

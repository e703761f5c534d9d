// The configuration checks of a whole daemon configuration: the driver,
// the per-view checks, the option checks shared by the options block,
// views and zones, and the checks of keys, servers, trust anchors, logging
// and controls.
#include <dns/rcode.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/netaddr.h>
#include <omu/parseint.h>
#include <omu/sockaddr.h>
#include <omu/util.h>
#include <omucfg/aclconf.h>
#include <omucfg/grammar.h>
#include <strings.h>
#include <tarnlib/check.h>

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "check_p.h"

namespace tarnlib_check {

// Parses text as a domain name relative to the root, so "example" and "example." give the same
// name. The result is stored inside fixed, and *namep merely points into it: fixed has to outlive
// each use of that pointer. On failure *namep is left as the caller set it. Callers that only want
// to know whether the text is valid pass a null namep.
omu_result_t parse_name(const char *text, dns_fixedname_t *fixed, unsigned int options,
                        dns_name_t **namep) {
    omu_buffer_t b;
    const unsigned int len = static_cast<unsigned int>(strlen(text));
    // The buffer borrows the caller's string instead of copying it. The const_cast only satisfies
    // the buffer interface; the text is used as input to the parse.
    omu_buffer_init(&b, const_cast<char *>(text), len);
    omu_buffer_add(&b, len);
    dns_name_t *name = dns_fixedname_initname(fixed);
    omu_result_t result = dns_name_fromtext(name, &b, dns_rootname, options, nullptr);
    if (result == OMU_R_SUCCESS && namep != nullptr) *namep = name;
    return result;
}

// Gives a name one text form for use as a table key. Names that differ only in letter case, or in
// whether the final dot was written, come out equal: "Key.Example." and "key.example", both parsed
// by parse_name, yield the same string.
std::string canonical(const dns_name_t *name) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, buf, sizeof(buf));
    return lower(buf);
}

// Folds only the ASCII letters A to Z and leaves other bytes alone. The result therefore doesn't
// depend on the process locale, and bytes above 127 are never handed to a ctype function as
// negative values.
std::string lower(const char *s) {
    std::string r(s);
    for (char &c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// Records a definition in table, or reports that key and type were already taken. The table keeps
// the object pointer, not a copy, so the configuration tree must outlive it. The first definition
// stays in the table, so a third duplicate is reported against the first one, not the second. fmt
// is a printf format that must take, in this order, the key (%s), the file of the earlier
// definition (%s) and its line (%u).
omu_result_t nameexist(const cfg_obj_t *obj, const char *key, int type, Table &table,
                       const char *fmt, omu_log_t *logctx) {
    std::string k;
    k.reserve(strlen(key) + 2);
    k = key;
    // Only the copy is folded; the message further down still prints key as the user wrote it.
    if (!table.case_sensitive)
        for (char &c : k)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The table key is the name, a NUL, then the low 16 bits of type, low byte first: "a" with
    // type 3 becomes 'a' 00 03 00. A C string can't contain a NUL, so no name can run into the
    // type bytes, and the same name may appear once for each type.
    k += '\0';
    k += static_cast<char>(type & 0xff);
    k += static_cast<char>((type >> 8) & 0xff);
    // emplace doesn't overwrite, so on a clash "it" refers to the earlier definition, whose file
    // and line the report needs.
    auto [it, inserted] = table.map.emplace(k, obj);
    if (inserted) return OMU_R_SUCCESS;
    const char *file = cfg_obj_file(it->second);
    if (file == nullptr) file = "<unknown file>";
    cfg_obj_log(obj, logctx, OMU_LOG_ERROR, fmt, key, file, cfg_obj_line(it->second));
    return OMU_R_EXISTS;
}

namespace {

// Looks up a clause and turns both "no map" and "no such clause" into null. Callers depend on this
// to chain lookups, as in get(get(config, "options"), name), and to pass a null voptions when
// there is no view. The returned object still belongs to the configuration tree.
const cfg_obj_t *get(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *obj = nullptr;
    if (map == nullptr) return nullptr;
    if (cfg_map_get(map, name, &obj) != OMU_R_SUCCESS) return nullptr;
    return obj;
}

// Accepts null, so a clause that is absent and a value of another kind are both skipped by the
// same test.
bool is_string(const cfg_obj_t *obj) {
    return obj != nullptr && cfg_obj_isstring(obj);
}

// Wraps a C string as the counted region that the class parser takes. *rdclass should be used only
// after a success result, unless the caller gave it a value beforehand.
omu_result_t class_fromtext(const char *text, dns_rdataclass_t *rdclass) {
    omu_textregion_t r;
    r.base = const_cast<char *>(text);
    r.length = static_cast<unsigned int>(strlen(text));
    return dns_rdataclass_fromtext(rdclass, &r);
}

// Options that share a single upper limit and are checked by one loop in check_options. A name
// added here must also be added to the set in has_checked_option.
constexpr const char *intervals[] = {
    "cleaning-interval",     "heartbeat-interval",    "interface-interval",
    "max-transfer-idle-in",  "max-transfer-idle-out", "max-transfer-time-in",
    "max-transfer-time-out", "statistics-interval",
};

// Class numbers used for the builtin view test. kClassIN is also the class given to a
// configuration without views and to a view that names no class.
constexpr dns_rdataclass_t kClassIN = 1, kClassCH = 3;

// Names that an acl statement may not define. They are compared without regard to case.
constexpr const char *builtin_acls[] = {"localhost", "localnets", "any", "none"};

}  // namespace

// ---------------------------------------------------------------------------
// Option checks.

// Whether a map holds any clause that check_options reads: most zones hold
// none, and one walk over their few clauses is cheaper than the lookups.
static bool has_checked_option(const cfg_obj_t *options) {
    // This set must hold the name of every option check_options looks at. If one is left out, a
    // map whose only checked clause is that option makes check_options return success early,
    // without running its check. The views point at string literals, so they stay valid for the
    // life of the static set.
    static const std::unordered_set<std::string_view> names = {
        "cleaning-interval",     "heartbeat-interval",    "interface-interval",
        "max-transfer-idle-in",  "max-transfer-idle-out", "max-transfer-time-in",
        "max-transfer-time-out", "statistics-interval",   "sig-validity-interval",
        "preferred-glue",        "root-delegation-only",  "disable-algorithms",
        "dnssec-lookaside",      "dnssec-must-be-secure", "empty-server",
        "empty-contact",         "disable-empty-zone",    "server-id"};
    // Reads the entry list of the map directly, so options must be a non-null map object; the
    // callers in this file test for null first.
    for (const cfg_mapentry_t *me = options->value.map.entries; me != nullptr; me = me->next)
        if (names.count(me->clause->name) != 0) return true;
    return false;
}

// Runs each option check even after one has failed, so that one run reports as many problems as
// possible. result starts as success and is only ever overwritten with a failure code. When
// several checks fail, the code returned comes from one of them, so callers should rely only on
// its being different from success.
omu_result_t check_options(const cfg_obj_t *options, omu_log_t *logctx, omu_mem_t *mctx) {
    OMU_UNUSED(mctx);
    omu_result_t result = OMU_R_SUCCESS;
    const cfg_obj_t *obj;
    if (!has_checked_option(options)) return OMU_R_SUCCESS;

    for (const char *name : intervals) {
        obj = get(options, name);
        // Absent options and values that aren't plain numbers are passed over without a report.
        if (obj == nullptr || !cfg_obj_isuint32(obj)) continue;
        omu_uint32_t val = cfg_obj_asuint32(obj);
        // The limit itself is accepted: 40320 passes and 40321 is reported.
        if (val > 40320) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "%s '%u' is out of range (0..%u)", name, val,
                        40320u);
            result = OMU_R_RANGE;
        }
    }

    obj = get(options, "sig-validity-interval");
    if (obj != nullptr) {
        omu_uint32_t validity = cfg_obj_asuint32(cfg_tuple_get(obj, "validity"));
        // re-sign is optional within the tuple. The parser leaves a void object when it was not
        // given, hence the isvoid test before it is read as a number.
        const cfg_obj_t *resignobj = cfg_tuple_get(obj, "re-sign");
        if (validity == 0 || validity > 3660) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "%s '%u' is out of range (1..3660)",
                        "sig-validity-interval", validity);
            result = OMU_R_RANGE;
        }
        if (!cfg_obj_isvoid(resignobj)) {
            omu_uint32_t resign = cfg_obj_asuint32(resignobj);
            // Two tests share this chain, so a re-sign value that is out of range is not also
            // compared with the validity. The unit of re-sign depends on the validity: days when
            // validity is above 7, hours otherwise. With validity 30, re-sign 31 fails because 30
            // < 31. With validity 7, re-sign 168 passes because 7 * 24 = 168 is not less than 168,
            // while 169 fails.
            if (resign == 0 || resign > 3660) {
                cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "%s '%u' is out of range (1..3660)",
                            "sig-validity-interval (re-sign)", resign);
                result = OMU_R_RANGE;
            } else if ((validity > 7 && validity < resign) ||
                       (validity <= 7 && static_cast<unsigned long>(validity) * 24 < resign)) {
                // A validity of 0 gets here as well, since 0 * 24 is less than any valid re-sign
                // value, so such a line is reported twice.
                cfg_obj_log(obj, logctx, OMU_LOG_ERROR,
                            "validity interval (%u days) less than re-signing interval (%u %s)",
                            validity, resign, validity > 7 ? "days" : "hours");
                result = OMU_R_RANGE;
            }
        }
    }

    obj = get(options, "preferred-glue");
    if (is_string(obj)) {
        const char *s = cfg_obj_asstring(obj);
        // The check passes whatever the word, so the report is a warning.
        if (strcasecmp(s, "a") != 0 && strcasecmp(s, "aaaa") != 0 && strcasecmp(s, "none") != 0)
            cfg_obj_log(obj, logctx, OMU_LOG_WARNING, "preferred-glue unexpected value '%s'", s);
    }

    obj = get(options, "root-delegation-only");
    // The option is checked only when it carries a list; its elements are the names to validate.
    if (obj != nullptr && cfg_obj_islist(obj)) {
        for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *v = cfg_listelt_value(e);
            dns_fixedname_t fn;
            omu_result_t tresult = parse_name(cfg_obj_asstring(v), &fn, 0, nullptr);
            if (tresult != OMU_R_SUCCESS) {
                cfg_obj_log(v, logctx, OMU_LOG_ERROR, "bad domain name '%s'", cfg_obj_asstring(v));
                result = tresult;
            }
        }
    }

    // A bad name doesn't end the work on its entry: the algorithms of the same entry are still
    // checked, so both kinds of mistake are reported in one run.
    obj = get(options, "disable-algorithms");
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *da = cfg_listelt_value(e);
        const cfg_obj_t *nameobj = cfg_tuple_get(da, "name");
        dns_fixedname_t fn;
        omu_result_t tresult = parse_name(cfg_obj_asstring(nameobj), &fn, 0, nullptr);
        if (tresult != OMU_R_SUCCESS) {
            cfg_obj_log(nameobj, logctx, OMU_LOG_ERROR, "bad domain name '%s'",
                        cfg_obj_asstring(nameobj));
            result = tresult;
        }
        const cfg_obj_t *algs = cfg_tuple_get(da, "algorithms");
        for (const cfg_listelt_t *a = cfg_list_first(algs); a != nullptr; a = cfg_list_next(a)) {
            const cfg_obj_t *alg = cfg_listelt_value(a);
            // The algorithm parser takes a counted region, not a C string. r.base still points at
            // the terminated configuration string, which is why it can be printed with %s below.
            omu_textregion_t r;
            r.base = const_cast<char *>(cfg_obj_asstring(alg));
            r.length = static_cast<unsigned int>(strlen(r.base));
            dns_secalg_t secalg;
            tresult = dns_secalg_fromtext(&secalg, &r);
            if (tresult != OMU_R_SUCCESS) {
                cfg_obj_log(alg, logctx, OMU_LOG_ERROR, "invalid algorithm '%s'", r.base);
                result = tresult;
            }
        }
    }

    obj = get(options, "dnssec-lookaside");
    if (obj != nullptr) {
        // Lives for this one option only, so the type number 1 given to nameexist merely has to be
        // the same for each entry.
        Table seen;
        for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *la = cfg_listelt_value(e);
            const cfg_obj_t *anchor = cfg_tuple_get(la, "trust-anchor");
            const cfg_obj_t *domobj = cfg_tuple_get(la, "domain");
            const char *dlv = cfg_obj_asstring(domobj);
            // The form without a trust anchor has nothing further to validate. It must be caught
            // before parse_name, which would otherwise treat "auto" as an ordinary domain name and
            // lead to the non-root error.
            if (strcmp(dlv, "auto") == 0 && cfg_obj_isvoid(anchor)) continue;
            dns_fixedname_t fn;
            dns_name_t *name = nullptr;
            omu_result_t tresult = parse_name(dlv, &fn, 0, &name);
            if (tresult != OMU_R_SUCCESS) {
                cfg_obj_log(domobj, logctx, OMU_LOG_ERROR, "bad domain name '%s'", dlv);
                result = tresult;
                // Without a parsed name the comparison with the root below would use a null
                // pointer, so the entry is dropped here.
                continue;
            }
            tresult = nameexist(domobj, dlv, 1, seen,
                                "dnssec-lookaside '%s': already exists previous definition: %s:%u",
                                logctx);
            // From here on the first failure code is kept and later ones are only logged. The
            // entry goes on through the remaining tests, so a single entry can produce several
            // reports.
            if (tresult != OMU_R_SUCCESS && result == OMU_R_SUCCESS) result = tresult;
            // Only the root is accepted as the domain, so "." passes this test and "example." is
            // reported.
            if (!dns_name_equal(dns_rootname, name)) {
                cfg_obj_log(domobj, logctx, OMU_LOG_ERROR,
                            "dnssec-lookaside '%s': non-root not yet supported", dlv);
                if (result == OMU_R_SUCCESS) result = OMU_R_FAILURE;
            }
            if (cfg_obj_isvoid(anchor)) {
                cfg_obj_log(domobj, logctx, OMU_LOG_ERROR,
                            "dnssec-lookaside requires either 'auto' or a domain and trust "
                            "anchor");
                if (result == OMU_R_SUCCESS) result = OMU_R_FAILURE;
            } else {
                const char *ta = cfg_obj_asstring(anchor);
                dns_fixedname_t tfn;
                // Only the validity of the anchor name matters here, so no pointer to the parsed
                // name is asked for.
                tresult = parse_name(ta, &tfn, DNS_NAME_DOWNCASE, nullptr);
                if (tresult != OMU_R_SUCCESS) {
                    cfg_obj_log(anchor, logctx, OMU_LOG_ERROR, "bad domain name '%s'", ta);
                    if (result == OMU_R_SUCCESS) result = tresult;
                }
            }
        }
    }

    obj = get(options, "dnssec-must-be-secure");
    if (obj != nullptr) {
        Table seen;
        for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *mbs = cfg_listelt_value(e);
            const cfg_obj_t *nameobj = cfg_tuple_get(mbs, "name");
            const char *text = cfg_obj_asstring(nameobj);
            dns_fixedname_t fn;
            dns_name_t *name = nullptr;
            omu_result_t tresult = parse_name(text, &fn, 0, &name);
            if (tresult != OMU_R_SUCCESS) {
                cfg_obj_log(nameobj, logctx, OMU_LOG_ERROR, "bad domain name '%s'", text);
                result = tresult;
                continue;
            }
            // The canonical text is the key, so "Example.com" and "example.com." count as the same
            // entry. The report therefore shows the canonical form instead of the user's spelling.
            std::string canon = canonical(name);
            tresult = nameexist(
                nameobj, canon.c_str(), 1, seen,
                "dnssec-must-be-secure '%s': already exists previous definition: %s:%u", logctx);
            if (tresult != OMU_R_SUCCESS) result = tresult;
        }
    }

    // Both options hold a single domain name and fail in the same way. The loop variable doubles
    // as the prefix of the message.
    for (const char *what : {"empty-server", "empty-contact"}) {
        obj = get(options, what);
        if (!is_string(obj)) continue;
        dns_fixedname_t fn;
        if (parse_name(cfg_obj_asstring(obj), &fn, 0, nullptr) != OMU_R_SUCCESS) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "%s: invalid name '%s'", what,
                        cfg_obj_asstring(obj));
            result = OMU_R_FAILURE;
        }
    }
    // Only the syntax of the listed names is checked; whether a name matches an existing empty
    // zone is not looked at.
    obj = get(options, "disable-empty-zone");
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *v = cfg_listelt_value(e);
        dns_fixedname_t fn;
        if (parse_name(cfg_obj_asstring(v), &fn, 0, nullptr) != OMU_R_SUCCESS) {
            cfg_obj_log(v, logctx, OMU_LOG_ERROR, "disable-empty-zone: invalid name '%s'",
                        cfg_obj_asstring(v));
            result = OMU_R_FAILURE;
        }
    }

    obj = get(options, "server-id");
    // The length is counted in bytes without the terminator: 1024 bytes pass and 1025 fail. A
    // server-id that is not a string is left alone.
    if (obj != nullptr && cfg_obj_isstring(obj) && strlen(cfg_obj_asstring(obj)) > 1024) {
        cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "'server-id' too big (>1024 bytes)");
        result = OMU_R_FAILURE;
    }
    return result;
}

// Checks that forwarding is declared in one place and is complete. global is a competing
// declaration found elsewhere, or null when there is none to compare with; its file and line go
// into the report. A conflict with global returns at once, so the "no matching" test runs only
// when there is no such conflict.
omu_result_t check_forward(const cfg_obj_t *options, const cfg_obj_t *global, omu_log_t *logctx) {
    const cfg_obj_t *forward = get(options, "forward");
    const cfg_obj_t *forwarders = get(options, "forwarders");
    if (forwarders != nullptr && global != nullptr) {
        const char *file = cfg_obj_file(global);
        cfg_obj_log(forwarders, logctx, OMU_LOG_ERROR,
                    "forwarders declared in root zone and in general configuration: %s:%u",
                    file != nullptr ? file : "<unknown file>", cfg_obj_line(global));
        return OMU_R_FAILURE;
    }
    // The test is for the presence of a forwarders clause, not for its contents, so an empty
    // forwarders list still satisfies a forward statement. forwarders without forward is accepted.
    if (forward != nullptr && forwarders == nullptr) {
        cfg_obj_log(forward, logctx, OMU_LOG_ERROR, "no matching 'forwarders' statement");
        return OMU_R_FAILURE;
    }
    return OMU_R_SUCCESS;
}

namespace {

// Validates the common port and then each address entry, gathering failures instead of stopping at
// the first. A missing clause is a success.
omu_result_t check_dual_stack(const cfg_obj_t *options, omu_log_t *logctx) {
    const cfg_obj_t *alternates = get(options, "dual-stack-servers");
    if (alternates == nullptr) return OMU_R_SUCCESS;
    omu_result_t result = OMU_R_SUCCESS;
    const cfg_obj_t *obj = cfg_tuple_get(alternates, "port");
    // The port is optional. A value that is not a number means none was given, so it must be ruled
    // out before cfg_obj_asuint32 is called.
    if (cfg_obj_isuint32(obj) && cfg_obj_asuint32(obj) > 65535) {
        cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "port '%u' out of range", cfg_obj_asuint32(obj));
        result = OMU_R_FAILURE;
    }
    const cfg_obj_t *addrs = cfg_tuple_get(alternates, "addresses");
    for (const cfg_listelt_t *e = cfg_list_first(addrs); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *value = cfg_listelt_value(e);
        // An entry is either a socket address, which needs no further check here, or a tuple of
        // name and port. The tuple lookups below are valid only for the second kind.
        if (cfg_obj_issockaddr(value)) continue;
        const cfg_obj_t *nameobj = cfg_tuple_get(value, "name");
        const char *str = cfg_obj_asstring(nameobj);
        dns_fixedname_t fn;
        if (parse_name(str, &fn, 0, nullptr) != OMU_R_SUCCESS) {
            cfg_obj_log(nameobj, logctx, OMU_LOG_ERROR, "bad name '%s'", str);
            result = OMU_R_FAILURE;
        }
        obj = cfg_tuple_get(value, "port");
        if (cfg_obj_isuint32(obj) && cfg_obj_asuint32(obj) > 65535) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "port '%u' out of range",
                        cfg_obj_asuint32(obj));
            result = OMU_R_FAILURE;
        }
    }
    return result;
}

// Checks one ordering rule. Class, type and name are optional and are validated only when they
// hold a string; the keyword and the ordering are required. Each part is checked whatever the
// others gave, so one rule can cause several reports.
omu_result_t check_orderent(const cfg_obj_t *ent, omu_log_t *logctx) {
    omu_result_t result = OMU_R_SUCCESS;
    const cfg_obj_t *obj = cfg_tuple_get(ent, "class");
    if (is_string(obj)) {
        dns_rdataclass_t rdclass;
        // Only the success of the parse counts; the class value itself is thrown away.
        if (class_fromtext(cfg_obj_asstring(obj), &rdclass) != OMU_R_SUCCESS) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "rrset-order: invalid class '%s'",
                        cfg_obj_asstring(obj));
            result = OMU_R_FAILURE;
        }
    }
    obj = cfg_tuple_get(ent, "type");
    if (is_string(obj)) {
        omu_textregion_t r;
        r.base = const_cast<char *>(cfg_obj_asstring(obj));
        r.length = static_cast<unsigned int>(strlen(r.base));
        dns_rdatatype_t rdtype;
        if (dns_rdatatype_fromtext(&rdtype, &r) != OMU_R_SUCCESS) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "rrset-order: invalid type '%s'", r.base);
            result = OMU_R_FAILURE;
        }
    }
    obj = cfg_tuple_get(ent, "name");
    if (is_string(obj)) {
        dns_fixedname_t fn;
        if (parse_name(cfg_obj_asstring(obj), &fn, 0, nullptr) != OMU_R_SUCCESS) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "rrset-order: invalid name '%s'",
                        cfg_obj_asstring(obj));
            result = OMU_R_FAILURE;
        }
    }
    obj = cfg_tuple_get(ent, "order");
    // The literal word "order" in the statement is stored as an ordinary field, so its presence
    // has to be verified here.
    if (!is_string(obj) || strcasecmp("order", cfg_obj_asstring(obj)) != 0) {
        cfg_obj_log(ent, logctx, OMU_LOG_ERROR, "rrset-order: keyword 'order' missing");
        result = OMU_R_FAILURE;
    }
    obj = cfg_tuple_get(ent, "ordering");
    // The missing value must be ruled out first, because the comparisons in the next branch read
    // the string. Those comparisons ignore case, so "Cyclic" is accepted.
    if (!is_string(obj)) {
        cfg_obj_log(ent, logctx, OMU_LOG_ERROR, "rrset-order: missing ordering");
        result = OMU_R_FAILURE;
    } else if (strcasecmp(cfg_obj_asstring(obj), "fixed") != 0 &&
               strcasecmp(cfg_obj_asstring(obj), "random") != 0 &&
               strcasecmp(cfg_obj_asstring(obj), "cyclic") != 0) {
        cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "rrset-order: invalid order '%s'",
                    cfg_obj_asstring(obj));
        result = OMU_R_FAILURE;
    }
    return result;
}

// Folds the results of all rules into a plain success or failure. Each rule is visited even after
// a bad one.
omu_result_t check_order(const cfg_obj_t *options, omu_log_t *logctx) {
    omu_result_t result = OMU_R_SUCCESS;
    const cfg_obj_t *obj = get(options, "rrset-order");
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e))
        if (check_orderent(cfg_listelt_value(e), logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
    return result;
}

// ---------------------------------------------------------------------------
// Keys.

struct Algorithm {
    // name is matched without regard to case, as a prefix of the configured text. size is the
    // largest digest-bits value allowed after "-"; 0 means that no such suffix is accepted for
    // this spelling.
    const char *name;
    unsigned int size;
};
constexpr Algorithm algorithms[] = {
    {"hmac-md5", 128},
    {"hmac-md5.sig-alg.reg.int", 0},
    {"hmac-md5.sig-alg.reg.int.", 0},
    {"hmac-sha1", 160},
    {"hmac-sha224", 224},
    {"hmac-sha256", 256},
    {"hmac-sha384", 384},
    {"hmac-sha512", 512},
};

}  // namespace
}  // namespace tarnlib_check

using namespace tarnlib_check;

// Validates a single key clause: both parts present, a secret that decodes, a known algorithm and
// a sensible digest length. Unlike the option checks it stops at the first error. Nothing is kept
// from the key; callers learn only the result. A digest length that is merely too small is a
// warning and still succeeds.
omu_result_t tarnlib_check_key(const cfg_obj_t *key, omu_log_t *logctx) {
    const cfg_obj_t *algobj = get(key, "algorithm");
    const cfg_obj_t *secretobj = get(key, "secret");
    // Fetched before any check because the reports below identify the key by this name.
    const char *keyname = cfg_obj_asstring(cfg_map_getname(key));
    if (algobj == nullptr || secretobj == nullptr) {
        cfg_obj_log(key, logctx, OMU_LOG_ERROR,
                    "key '%s' must have both 'secret' and 'algorithm' defined", keyname);
        return OMU_R_FAILURE;
    }
    unsigned char secretbuf[1024];
    omu_buffer_t buf;
    // The decoded secret has to fit in this buffer. The decode serves only to validate the text,
    // and the bytes are not used afterwards.
    omu_buffer_init(&buf, secretbuf, sizeof(secretbuf));
    omu_result_t result = omu_base64_decodestring(cfg_obj_asstring(secretobj), &buf);
    if (result != OMU_R_SUCCESS) {
        // The decoder's complaint, never the secret: the report may be read
        // by people who must not learn the key.
        cfg_obj_log(secretobj, logctx, OMU_LOG_ERROR, "bad secret '%s'", omu_result_totext(result));
        return result;
    }
    const char *algorithm = cfg_obj_asstring(algobj);
    const Algorithm *found = nullptr;
    size_t len = 0;
    for (const Algorithm &a : algorithms) {
        len = strlen(a.name);
        // A prefix match counts only if the text ends there, or goes on with "-" for an entry that
        // allows digest bits. For "hmac-md5.sig-alg.reg.int" the entry "hmac-md5" matches as a
        // prefix, but the next character is ".", so the search moves on to the full spelling.
        // algorithm[len] is within the string, because len characters have just been matched and
        // the terminator follows at the latest.
        if (strncasecmp(algorithm, a.name, len) == 0 &&
            (algorithm[len] == '\0' || (a.size != 0 && algorithm[len] == '-'))) {
            found = &a;
            break;
        }
    }
    // len is meaningful only after a match, where it is the length of the matching entry. When
    // nothing matched it belongs to the last table entry and must not be used to index the text,
    // so this return has to come first.
    if (found == nullptr) {
        cfg_obj_log(algobj, logctx, OMU_LOG_ERROR, "unknown algorithm '%s'", algorithm);
        return OMU_R_NOTFOUND;
    }
    // Parses what follows the dash as decimal digest bits. For "hmac-sha256-128" len is 11, the
    // text parsed is "128", and 128 is within the limit of 256, a multiple of 8 and not below 256
    // / 2, so the key passes without a report.
    if (algorithm[len] == '-') {
        uint16_t digestbits;
        result = omu_parse_uint16(&digestbits, algorithm + len + 1, 10);
        // A range error means a number that doesn't fit in 16 bits. It is treated as "too large"
        // and not as unparsable, and it must be tested before digestbits is read.
        if (result == OMU_R_SUCCESS || result == OMU_R_RANGE) {
            if (result == OMU_R_RANGE || digestbits > found->size) {
                cfg_obj_log(algobj, logctx, OMU_LOG_ERROR,
                            "key '%s' digest-bits too large [%u..%u]", keyname, found->size / 2,
                            found->size);
                return OMU_R_RANGE;
            }
            if ((digestbits % 8) != 0) {
                cfg_obj_log(algobj, logctx, OMU_LOG_ERROR, "key '%s' digest-bits not multiple of 8",
                            keyname);
                return OMU_R_RANGE;
            }
            // Short digests only cause a warning. "hmac-sha256-120" is reported because 120 < 128,
            // yet the key is accepted. The fixed floor of 80 matters for hmac-md5, whose half size
            // is just 64.
            if (digestbits < found->size / 2 || digestbits < 80)
                cfg_obj_log(algobj, logctx, OMU_LOG_WARNING, "key '%s' digest-bits too small [<%u]",
                            keyname, found->size / 2);
        } else {
            cfg_obj_log(algobj, logctx, OMU_LOG_ERROR, "key '%s': unable to parse digest-bits",
                        keyname);
            return result;
        }
    }
    return OMU_R_SUCCESS;
}

namespace tarnlib_check {
namespace {

// Checks the keys of one list and enters their names in symtab. check_viewconf passes the same
// table for the global keys and then for the view's own keys, so a view key that repeats a global
// one is found, and check_servers later looks names up in it. The return code matters:
// OMU_R_EXISTS lets the caller go on, while other failures make it give up on the view.
omu_result_t check_keylist(const cfg_obj_t *keys, Table &symtab, omu_log_t *logctx) {
    omu_result_t result = OMU_R_SUCCESS;
    for (const cfg_listelt_t *e = cfg_list_first(keys); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *key = cfg_listelt_value(e);
        const char *keyname = cfg_obj_asstring(cfg_map_getname(key));
        dns_fixedname_t fn;
        dns_name_t *name = nullptr;
        omu_result_t tresult = parse_name(keyname, &fn, 0, &name);
        if (tresult != OMU_R_SUCCESS) {
            cfg_obj_log(key, logctx, OMU_LOG_ERROR, "key '%s': bad key name", keyname);
            result = tresult;
            // The key has no usable name to enter in the table, so its contents are not checked
            // either.
            continue;
        }
        tresult = tarnlib_check_key(key, logctx);
        // A bad key body ends the whole list, so later keys are neither checked nor entered in
        // symtab. The caller must not use the table for lookups after such a return.
        if (tresult != OMU_R_SUCCESS) return tresult;
        std::string canon = canonical(name);
        // The key format is the canonical name, a NUL and the character '1'. check_servers builds
        // the same string for its lookup, so the two must change together. It is not the format
        // nameexist writes, which ends in two raw type bytes, so nameexist can't be used on this
        // table.
        auto [it, inserted] = symtab.map.emplace(canon + '\0' + "1", key);
        if (!inserted) {
            const char *file = cfg_obj_file(it->second);
            cfg_obj_log(key, logctx, OMU_LOG_ERROR,
                        "key '%s': already exists previous definition: %s:%u", keyname,
                        file != nullptr ? file : "<unknown file>", cfg_obj_line(it->second));
            result = OMU_R_EXISTS;
        }
    }
    return result;
}

// Pairs the IPv4 and IPv6 spellings of one source address option, so that check_servers can pick
// the one that doesn't fit a server's address family.
struct SourceOpt {
    const char *v4;
    const char *v6;
};
constexpr SourceOpt sources[] = {{"transfer-source", "transfer-source-v6"},
                                 {"notify-source", "notify-source-v6"},
                                 {"query-source", "query-source-v6"}};

// Validates the server clauses that apply to a view. keys must already hold the global and view
// keys, as filled by check_keylist, because the key named by a server is looked up there.
omu_result_t check_servers(const cfg_obj_t *config, const cfg_obj_t *voptions, Table &keys,
                           omu_log_t *logctx) {
    omu_result_t result = OMU_R_SUCCESS;
    const cfg_obj_t *servers = get(voptions, "server");
    // The view's server list replaces the global one; the two are not merged. With a null voptions
    // the first lookup gives null, so the global list is used.
    if (servers == nullptr) servers = get(config, "server");
    for (const cfg_listelt_t *e1 = cfg_list_first(servers); e1 != nullptr; e1 = cfg_list_next(e1)) {
        const cfg_obj_t *v1 = cfg_listelt_value(e1);
        omu_netaddr_t n1;
        unsigned int p1;
        cfg_obj_asnetprefix(cfg_map_getname(v1), &n1, &p1);
        char buf[OMU_NETADDR_TEXTSIZE];
        omu_netaddr_format(&n1, buf, sizeof(buf));
        if (omu_netaddr_prefixok(&n1, p1) != OMU_R_SUCCESS) {
            cfg_obj_log(v1, logctx, OMU_LOG_ERROR,
                        "server '%s/%u': invalid prefix (extra bits specified)", buf, p1);
            result = OMU_R_FAILURE;
        }
        for (const SourceOpt &s : sources) {
            // Selects the option of the other family: an IPv4 server can't have an IPv6 source
            // address, and the reverse. Merely finding that option in the clause is an error.
            const char *xfr = n1.family == AF_INET ? s.v6 : s.v4;
            const cfg_obj_t *opt = get(v1, xfr);
            if (opt != nullptr) {
                cfg_obj_log(opt, logctx, OMU_LOG_ERROR, "server '%s/%u': %s not legal", buf, p1,
                            xfr);
                result = OMU_R_FAILURE;
            }
        }
        // Compares each server only with those after it, so each pair is looked at once and the
        // report falls on the later clause. Three identical clauses give three reports. The work
        // grows with the square of the list length.
        for (const cfg_listelt_t *e2 = cfg_list_next(e1); e2 != nullptr; e2 = cfg_list_next(e2)) {
            const cfg_obj_t *v2 = cfg_listelt_value(e2);
            omu_netaddr_t n2;
            unsigned int p2;
            cfg_obj_asnetprefix(cfg_map_getname(v2), &n2, &p2);
            if (p1 == p2 && omu_netaddr_equal(&n1, &n2)) {
                const char *file = cfg_obj_file(v1);
                cfg_obj_log(v2, logctx, OMU_LOG_ERROR,
                            "server '%s/%u': already exists previous definition: %s:%u", buf, p1,
                            file != nullptr ? file : "<unknown file>", cfg_obj_line(v1));
                result = OMU_R_FAILURE;
            }
        }
        const cfg_obj_t *keyobj = get(v1, "keys");
        if (keyobj != nullptr && cfg_obj_isstring(keyobj)) {
            const char *keyval = cfg_obj_asstring(keyobj);
            dns_fixedname_t fn;
            dns_name_t *keyname = nullptr;
            if (parse_name(keyval, &fn, 0, &keyname) != OMU_R_SUCCESS) {
                cfg_obj_log(keyobj, logctx, OMU_LOG_ERROR, "bad key name '%s'", keyval);
                result = OMU_R_FAILURE;
                continue;
            }
            // Must build exactly the string that check_keylist stored. Because both sides use the
            // canonical name, a server may spell the key with other letter case or with a final
            // dot.
            if (keys.map.count(canonical(keyname) + '\0' + "1") == 0) {
                cfg_obj_log(keyobj, logctx, OMU_LOG_ERROR, "unknown key '%s'", keyval);
                result = OMU_R_FAILURE;
            }
        }
    }
    return result;
}

// Checks one trust anchor and reports each problem it finds before returning. managed selects the
// extra test of the initialization method and the wording of the weak exponent warning.
omu_result_t check_trusted_key(const cfg_obj_t *key, bool managed, omu_log_t *logctx) {
    omu_result_t result = OMU_R_SUCCESS;
    const char *keyname = cfg_obj_asstring(cfg_tuple_get(key, "name"));
    omu_uint32_t flags = cfg_obj_asuint32(cfg_tuple_get(key, "flags"));
    omu_uint32_t proto = cfg_obj_asuint32(cfg_tuple_get(key, "protocol"));
    omu_uint32_t alg = cfg_obj_asuint32(cfg_tuple_get(key, "algorithm"));
    // These fail the check, so they are reported as errors.
    if (flags > 0xffff) {
        cfg_obj_log(key, logctx, OMU_LOG_ERROR, "flags too big: %u\n", flags);
        result = OMU_R_FAILURE;
    }
    // The parser delivers 32-bit numbers, so values too wide for the field have to be caught here:
    // a protocol or algorithm of 255 passes and 256 fails.
    if (proto > 0xff) {
        cfg_obj_log(key, logctx, OMU_LOG_ERROR, "protocol too big: %u\n", proto);
        result = OMU_R_FAILURE;
    }
    if (alg > 0xff) {
        cfg_obj_log(key, logctx, OMU_LOG_ERROR, "algorithm too big: %u\n", alg);
        result = OMU_R_FAILURE;
    }
    if (managed) {
        // Only managed keys are asked for this field; the tuple of a trusted key is never queried
        // for it.
        const char *initmethod = cfg_obj_asstring(cfg_tuple_get(key, "init"));
        if (strcasecmp(initmethod, "initial-key") != 0) {
            cfg_obj_log(key, logctx, OMU_LOG_ERROR,
                        "managed key '%s': invalid initialization method '%s'", keyname,
                        initmethod);
            result = OMU_R_FAILURE;
        }
    }
    unsigned char keydata[4096];
    omu_buffer_t buf;
    // The decoded key has to fit in this buffer. It is used only for the exponent test below and
    // is not kept.
    omu_buffer_init(&buf, keydata, sizeof(keydata));
    omu_result_t tresult =
        omu_base64_decodestring(cfg_obj_asstring(cfg_tuple_get(key, "key")), &buf);
    // The order of the conditions matters: the key bytes are read only after the decode succeeded
    // and at least two bytes are known to have been written. Otherwise keydata would be read
    // uninitialised. A weak exponent is a warning and leaves result unchanged.
    if (tresult != OMU_R_SUCCESS) {
        cfg_obj_log(key, logctx, OMU_LOG_ERROR, "%s", omu_result_totext(tresult));
        result = OMU_R_FAILURE;
    } else if ((alg == 1 || alg == 5) && omu_buffer_usedlength(&buf) > 1 && keydata[0] == 1 &&
               keydata[1] == 3) {
        cfg_obj_log(key, logctx, OMU_LOG_WARNING, "%s key '%s' has a weak exponent",
                    managed ? "managed" : "trusted", keyname);
    }
    return result;
}

// Builds the two recursion lists to prove that they are valid, and warns when one would have no
// effect because recursion is off. It calls cfg_acl_fromconfig directly instead of checkacl,
// because it needs the built list itself and not just the result.
omu_result_t check_recursionacls(ViewCtx &vctx, const cfg_obj_t *voptions, const char *viewname,
                                 const cfg_obj_t *config, omu_log_t *logctx, omu_mem_t *mctx) {
    const cfg_obj_t *options = get(config, "options");
    omu_result_t result = OMU_R_SUCCESS;
    bool recursion = true;
    // The view's setting wins over the one in options, and recursion counts as on when neither
    // gives it. The lists below are looked up in the same order.
    const cfg_obj_t *obj = get(voptions, "recursion");
    if (obj == nullptr) obj = get(options, "recursion");
    if (obj != nullptr) recursion = cfg_obj_asboolean(obj);
    for (const char *aclname : {"allow-recursion", "allow-recursion-on"}) {
        const cfg_obj_t *aclobj = get(voptions, aclname);
        if (aclobj == nullptr) aclobj = get(options, aclname);
        if (aclobj == nullptr) continue;
        dns_acl_t *acl = nullptr;
        omu_result_t tresult =
            cfg_acl_fromconfig(aclobj, config, logctx, &vctx.actx, mctx, 0, &acl);
        if (tresult != OMU_R_SUCCESS) {
            result = tresult;
            continue;
        }
        // An allow list equal to "none" agrees with "recursion no", so it doesn't draw the
        // warning.
        if (!recursion && !dns_acl_isnone(acl))
            cfg_obj_log(aclobj, logctx, OMU_LOG_WARNING,
                        "both \"recursion no;\" and \"%s\" active%s%s", aclname,
                        viewname != nullptr ? " for view " : "",
                        viewname != nullptr ? viewname : "");
        // Each round builds its own list, so the reference must be dropped before the next one;
        // otherwise the list would stay allocated.
        dns_acl_detach(&acl);
    }
    return result;
}

// Lists that are checked for validity only, once per view. The recursion lists are left out
// because check_recursionacls handles them.
constexpr const char *view_acls[] = {"allow-query",          "allow-query-on", "allow-query-cache",
                                     "allow-query-cache-on", "blackhole",      "match-clients",
                                     "match-destinations",   "sortlist"};

// Checks one view, or the whole configuration when there are no views; a null voptions stands for
// the second case and makes the top-level clauses the source. Most failures are collected so that
// checking can go on. The exception is a failure other than a duplicate from check_keylist, which
// returns immediately and skips the steps after it.
omu_result_t check_viewconf(const cfg_obj_t *config, const cfg_obj_t *voptions,
                            const char *viewname, dns_rdataclass_t vclass, omu_log_t *logctx,
                            omu_mem_t *mctx) {
    omu_result_t result = OMU_R_SUCCESS;
    const cfg_obj_t *options = get(config, "options");
    // Shared by all zones and lists of this view. It caches which inherited lists apply and
    // whether they could be built, so it must not be reused for another view with other options.
    ViewCtx vctx;
    {
        // The table is shared by the zones of this view, so a repeated zone can be noticed within
        // the view, while the same zone in another view starts from an empty table. The inner
        // block frees it before the remaining checks.
        Table zones;
        const cfg_obj_t *zonelist =
            voptions != nullptr ? get(voptions, "zone") : get(config, "zone");
        for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e))
            if (check_zoneconf(cfg_listelt_value(e), voptions, config, zones, vclass, vctx, logctx,
                               mctx) != OMU_R_SUCCESS)
                result = OMU_R_FAILURE;
    }
    // Without views the options block is checked here, except for its rrset-order, which
    // tarnlib_check_tarnsrvconf has already done. Checking that here as well would report each
    // problem twice.
    if (voptions != nullptr) {
        if (check_forward(voptions, nullptr, logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
        if (check_dual_stack(voptions, logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
        if (check_order(voptions, logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
    } else if (options != nullptr) {
        if (check_forward(options, nullptr, logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
        if (check_dual_stack(options, logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
    }

    {
        // Filled in two steps, global keys first and view keys second, and then read by
        // check_servers; this order has to be kept. The global keys are checked again for each
        // view because each view starts with an empty table.
        Table keys;
        omu_result_t tresult = check_keylist(get(config, "key"), keys, logctx);
        // A duplicate still leaves a usable table holding the first definition, so the check
        // continues. After other failures the table may be incomplete and check_servers would
        // report keys as unknown that do exist, so the function returns.
        if (tresult == OMU_R_EXISTS)
            result = OMU_R_FAILURE;
        else if (tresult != OMU_R_SUCCESS)
            return tresult;
        if (voptions != nullptr) {
            tresult = check_keylist(get(voptions, "key"), keys, logctx);
            if (tresult == OMU_R_EXISTS)
                result = OMU_R_FAILURE;
            else if (tresult != OMU_R_SUCCESS)
                return tresult;
        }
        if (check_servers(config, voptions, keys, logctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
    }

    bool enablednssec = true, enablevalidation = false;
    const cfg_obj_t *obj = get(voptions, "dnssec-enable");
    if (obj == nullptr) obj = get(options, "dnssec-enable");
    if (obj != nullptr) enablednssec = cfg_obj_asboolean(obj);
    obj = get(voptions, "dnssec-validation");
    if (obj == nullptr) obj = get(options, "dnssec-validation");
    if (obj != nullptr) enablevalidation = cfg_obj_asboolean(obj);
    // obj can't be null here: enablevalidation starts as false and becomes true only by reading
    // obj, so the warning has a location to point at.
    if (enablevalidation && !enablednssec)
        cfg_obj_log(obj, logctx, OMU_LOG_WARNING,
                    "'dnssec-validation yes;' and 'dnssec-enable no;'");

    // Keeps the failure code of the later checks. It takes precedence over result at the end, so a
    // specific code from this half is preferred to the general OMU_R_FAILURE of the first half.
    omu_result_t last = OMU_R_SUCCESS;
    // Round 0 handles trusted-keys and round 1 managed-keys. For each clause the view's own
    // statements replace the global ones.
    for (int managed = 0; managed <= 1; managed++) {
        const char *clause = managed ? "managed-keys" : "trusted-keys";
        const cfg_obj_t *anchors = get(voptions, clause);
        if (anchors == nullptr) anchors = get(config, clause);
        // The structure is a list of lists: the clause may be given several times, and each
        // occurrence has its own list of keys.
        for (const cfg_listelt_t *e = cfg_list_first(anchors); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *keylist = cfg_listelt_value(e);
            for (const cfg_listelt_t *k = cfg_list_first(keylist); k != nullptr;
                 k = cfg_list_next(k)) {
                omu_result_t tresult = check_trusted_key(cfg_listelt_value(k), managed, logctx);
                if (tresult != OMU_R_SUCCESS) last = tresult;
            }
        }
    }
    // The options block itself is checked once by tarnlib_check_tarnsrvconf, so only a view's own
    // options are checked here.
    if (voptions != nullptr) {
        omu_result_t tresult = check_options(voptions, logctx, mctx);
        if (tresult != OMU_R_SUCCESS) last = tresult;
    }
    for (const char *aclname : view_acls) {
        // There is no zone at this level, so the null zconfig makes checkacl go straight to the
        // value inherited from the view or from options.
        omu_result_t tresult = checkacl(aclname, vctx, nullptr, voptions, config, logctx, mctx);
        if (tresult != OMU_R_SUCCESS) last = tresult;
    }
    omu_result_t tresult = check_recursionacls(vctx, voptions, viewname, config, logctx, mctx);
    if (tresult != OMU_R_SUCCESS) last = tresult;

    if (last != OMU_R_SUCCESS) return last;
    return result;
}

}  // namespace

// Finds the zone's own list, if there is a zone and it has one, and leaves the rest to
// checkacl_value. A caller that already holds the zone's clause can call checkacl_value directly
// and save the lookup.
omu_result_t checkacl(const char *aclname, ViewCtx &vctx, const cfg_obj_t *zconfig,
                      const cfg_obj_t *voptions, const cfg_obj_t *config, omu_log_t *logctx,
                      omu_mem_t *mctx) {
    return checkacl_value(aclname, get(zconfig, aclname), vctx, voptions, config, logctx, mctx);
}

// Decides which list is in force, in the order own, view, options, and checks that it can be
// built. Both the lookup and the outcome are cached in vctx, so for many zones that inherit a list
// the costly steps run once. vctx must therefore always be passed with the same voptions and
// config.
omu_result_t checkacl_value(const char *aclname, const cfg_obj_t *own, ViewCtx &vctx,
                            const cfg_obj_t *voptions, const cfg_obj_t *config, omu_log_t *logctx,
                            omu_mem_t *mctx) {
    const cfg_obj_t *aclobj = own;
    if (aclobj == nullptr) {
        // The null is entered before the lookup and stays there if neither the view nor options
        // has the clause. A missing list is thereby remembered too, and later zones don't search
        // for it again.
        auto [it, inserted] = vctx.inherited.emplace(aclname, nullptr);
        if (inserted) {
            it->second = get(voptions, aclname);
            if (it->second == nullptr) it->second = get(get(config, "options"), aclname);
        }
        aclobj = it->second;
    }
    if (aclobj == nullptr) return OMU_R_SUCCESS;
    // An inherited list is the same object for every zone: build it once
    // per view, and report its problems once.
    auto it = vctx.converted.find(aclobj);
    // A remembered failure is returned as well, so each zone that uses a broken list still fails
    // its check although the problem is logged only the first time.
    if (it != vctx.converted.end()) return it->second;
    dns_acl_t *acl = nullptr;
    omu_result_t result = cfg_acl_fromconfig(aclobj, config, logctx, &vctx.actx, mctx, 0, &acl);
    // Only the result code is of interest, so the list is released as soon as it has been built.
    if (acl != nullptr) dns_acl_detach(&acl);
    // Keyed by the address of the configuration object, which works because the tree stays in
    // place during the check.
    vctx.converted.emplace(aclobj, result);
    return result;
}

}  // namespace tarnlib_check

// ---------------------------------------------------------------------------
// Logging and controls.

omu_result_t tarnlib_check_logging(const cfg_obj_t *config, omu_log_t *logctx, omu_mem_t *mctx) {
    OMU_UNUSED(mctx);
    REQUIRE(logctx != nullptr);
    const cfg_obj_t *logobj = get(config, "logging");
    // Without a logging clause there are no user channels or categories to check, so this is a
    // success.
    if (logobj == nullptr) return OMU_R_SUCCESS;
    omu_result_t result = OMU_R_SUCCESS;
    // Serves as a set of the channel names that categories may use; the bool is never read. Names
    // are stored in lower case, and a lookup must fold its name in the same way.
    std::unordered_map<std::string, bool> channels;
    try {
        // The predefined channels go in first, so a category may refer to them without any channel
        // statement.
        for (const char *name : {"default_syslog", "default_stderr", "default_debug", "null"})
            channels[name] = true;
        const cfg_obj_t *chlist = get(logobj, "channel");
        for (const cfg_listelt_t *e = cfg_list_first(chlist); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *channel = cfg_listelt_value(e);
            const char *name = cfg_obj_asstring(cfg_map_getname(channel));
            int n = 0;
            // Counts the kinds of destination present. Both none and more than one are errors: a
            // channel with file and syslog gives n = 2 and is reported.
            for (const char *d : {"file", "syslog", "null", "stderr"})
                if (get(channel, d) != nullptr) n++;
            if (n != 1) {
                cfg_obj_log(channel, logctx, OMU_LOG_ERROR,
                            "channel '%s': exactly one of file, syslog, null, and stderr must be "
                            "present",
                            name);
                result = OMU_R_FAILURE;
            }
            // Entered even when the channel was found faulty, so that categories using it don't
            // cause a second, misleading "undefined channel" report. All channels are collected
            // before the categories are read, which allows a category to stand above its channel
            // in the file.
            channels[lower(name)] = true;
        }
        const cfg_obj_t *catlist = get(logobj, "category");
        for (const cfg_listelt_t *e = cfg_list_first(catlist); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *category = cfg_listelt_value(e);
            const char *catname = cfg_obj_asstring(cfg_tuple_get(category, "name"));
            // Categories are looked up in the log context and not in the configuration, so the
            // caller must pass a context where the valid categories are already registered.
            if (omu_log_categorybyname(logctx, catname) == nullptr) {
                cfg_obj_log(category, logctx, OMU_LOG_ERROR, "undefined category: '%s'", catname);
                result = OMU_R_FAILURE;
            }
            const cfg_obj_t *dests = cfg_tuple_get(category, "destinations");
            for (const cfg_listelt_t *d = cfg_list_first(dests); d != nullptr;
                 d = cfg_list_next(d)) {
                const cfg_obj_t *channel = cfg_listelt_value(d);
                const char *chname = cfg_obj_asstring(channel);
                if (channels.count(lower(chname)) == 0) {
                    cfg_obj_log(channel, logctx, OMU_LOG_ERROR, "undefined channel: '%s'", chname);
                    result = OMU_R_NOTFOUND;
                }
            }
        }
    } catch (const std::bad_alloc &) {
        // The string and map operations above can throw. The function reports errors by result
        // code, so running out of memory is turned into one here.
        return OMU_R_NOMEMORY;
    }
    return result;
}

// Checks that each key named by a control channel is defined in keylist. It returns at the first
// unknown key, so further ones in the same control are not reported. A control without a keys
// clause is accepted.
omu_result_t tarnlib_check_controlskeys(const cfg_obj_t *control, const cfg_obj_t *keylist,
                                        omu_log_t *logctx) {
    const cfg_obj_t *control_keylist = cfg_tuple_get(control, "keys");
    if (cfg_obj_isvoid(control_keylist)) return OMU_R_SUCCESS;
    for (const cfg_listelt_t *e = cfg_list_first(control_keylist); e != nullptr;
         e = cfg_list_next(e)) {
        const cfg_obj_t *obj = cfg_listelt_value(e);
        const char *keyval = cfg_obj_asstring(obj);
        bool found = false;
        // Setting found also ends this loop. The names are compared as text without regard to
        // case, not parsed as domain names, so here "key" and "key." are different.
        for (const cfg_listelt_t *k = cfg_list_first(keylist); k != nullptr && !found;
             k = cfg_list_next(k)) {
            const cfg_obj_t *key = cfg_listelt_value(k);
            if (strcasecmp(cfg_obj_asstring(cfg_map_getname(key)), keyval) == 0) found = true;
        }
        if (!found) {
            cfg_obj_log(obj, logctx, OMU_LOG_ERROR, "unknown key '%s'", keyval);
            return OMU_R_NOTFOUND;
        }
    }
    return OMU_R_SUCCESS;
}

omu_result_t tarnlib_check_controls(const cfg_obj_t *config, omu_log_t *logctx, omu_mem_t *mctx) {
    const cfg_obj_t *controlslist = get(config, "controls");
    if (controlslist == nullptr) return OMU_R_SUCCESS;
    const cfg_obj_t *keylist = get(config, "key");
    omu_result_t result = OMU_R_SUCCESS;
    // One context serves all control channels, so the named lists they refer to are built in a
    // shared place. No exception is caught in this function.
    ViewCtx vctx;
    for (const cfg_listelt_t *e = cfg_list_first(controlslist); e != nullptr;
         e = cfg_list_next(e)) {
        const cfg_obj_t *controls = cfg_listelt_value(e);
        const cfg_obj_t *inetcontrols = get(controls, "inet");
        for (const cfg_listelt_t *c = cfg_list_first(inetcontrols); c != nullptr;
             c = cfg_list_next(c)) {
            const cfg_obj_t *control = cfg_listelt_value(c);
            const cfg_obj_t *allow = cfg_tuple_get(control, "allow");
            dns_acl_t *acl = nullptr;
            // The allow list is built only to see whether it is valid and is released at once. The
            // key check runs whatever the outcome, so one control can have both problems reported.
            omu_result_t tresult =
                cfg_acl_fromconfig(allow, config, logctx, &vctx.actx, mctx, 0, &acl);
            if (acl != nullptr) dns_acl_detach(&acl);
            if (tresult != OMU_R_SUCCESS) result = tresult;
            tresult = tarnlib_check_controlskeys(control, keylist, logctx);
            if (tresult != OMU_R_SUCCESS) result = tresult;
        }
        const cfg_obj_t *unixcontrols = get(controls, "unix");
        for (const cfg_listelt_t *c = cfg_list_first(unixcontrols); c != nullptr;
             c = cfg_list_next(c)) {
            const cfg_obj_t *control = cfg_listelt_value(c);
            const char *path = cfg_obj_asstring(cfg_tuple_get(control, "path"));
            omu_sockaddr_t addr;
            // The conversion serves as the length test: the path has to fit in a unix socket
            // address. addr is not used afterwards.
            if (omu_sockaddr_frompath(&addr, path) != OMU_R_SUCCESS) {
                cfg_obj_log(control, logctx, OMU_LOG_ERROR, "unix control '%s': path too long",
                            path);
                result = OMU_R_NOSPACE;
            }
            // Connecting to a unix socket needs write permission on it, so
            // the write bits say who can drive the daemon.
            omu_uint32_t perm = cfg_obj_asuint32(cfg_tuple_get(control, "perm"));
            // The "everyone" test comes first, so at most one warning is given. 0666 has the bit
            // for others and warns of access by everyone; 0444 has no write bit and warns that
            // nobody gets in; 0600 has the owner's write bit and passes silently. Neither warning
            // changes the result.
            if ((perm & 0002) != 0)
                cfg_obj_log(control, logctx, OMU_LOG_WARNING,
                            "unix control '%s' allows access to everyone", path);
            else if ((perm & 0222) == 0)
                cfg_obj_log(control, logctx, OMU_LOG_WARNING,
                            "unix control '%s' allows access to nobody", path);
            omu_result_t tresult = tarnlib_check_controlskeys(control, keylist, logctx);
            if (tresult != OMU_R_SUCCESS) result = tresult;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// The whole configuration.

omu_result_t tarnlib_check_tarnsrvconf(const cfg_obj_t *config, omu_log_t *logctx,
                                       omu_mem_t *mctx) {
    // Drives all the checks in a fixed order: global options, logging, controls, then the views or
    // the bare configuration, and finally the acl names. Failures are noted and the work
    // continues, so one run shows as much as possible. The three arguments are required and a null
    // one is a programming error.
    REQUIRE(config != nullptr && logctx != nullptr && mctx != nullptr);
    try {
        omu_result_t result = OMU_R_SUCCESS;
        const cfg_obj_t *options = get(config, "options");
        if (options != nullptr && check_options(options, logctx, mctx) != OMU_R_SUCCESS)
            result = OMU_R_FAILURE;
        if (tarnlib_check_logging(config, logctx, mctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
        if (tarnlib_check_controls(config, logctx, mctx) != OMU_R_SUCCESS) result = OMU_R_FAILURE;
        // Done here for both cases, because check_viewconf looks at rrset-order only in a view's
        // own options.
        if (options != nullptr && check_order(options, logctx) != OMU_R_SUCCESS)
            result = OMU_R_FAILURE;

        const cfg_obj_t *views = get(config, "view");
        // Without views, check_viewconf does this check on the options block itself. The test on
        // views keeps the same problem from being reported twice.
        if (views != nullptr && options != nullptr &&
            check_dual_stack(options, logctx) != OMU_R_SUCCESS)
            result = OMU_R_FAILURE;

        if (views == nullptr) {
            // The null voptions and view name tell check_viewconf to take zones, keys and options
            // from the top level.
            if (check_viewconf(config, nullptr, nullptr, kClassIN, logctx, mctx) != OMU_R_SUCCESS)
                result = OMU_R_FAILURE;
        } else {
            // Once there are views, a zone outside them belongs to none, so the mere presence of a
            // top-level zone clause is an error. Those zones are not checked further.
            const cfg_obj_t *zones = get(config, "zone");
            if (zones != nullptr) {
                cfg_obj_log(zones, logctx, OMU_LOG_ERROR,
                            "when using 'view' statements, all zones must be in views");
                result = OMU_R_FAILURE;
            }
        }

        Table viewtab;
        // View names keep their case, so "Inside" and "inside" are two different views. The class
        // is passed to nameexist as the type, so one name may be used once in each class.
        viewtab.case_sensitive = true;
        for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *view = cfg_listelt_value(e);
            const cfg_obj_t *voptions = cfg_tuple_get(view, "options");
            const cfg_obj_t *vclassobj = cfg_tuple_get(view, "class");
            const char *vname = cfg_obj_asstring(cfg_tuple_get(view, "name"));
            dns_rdataclass_t vclass = kClassIN;
            omu_result_t tresult = OMU_R_SUCCESS;
            // A view without a class keeps kClassIN. With an invalid class vclass can't be relied
            // on, so neither the duplicate test nor the checks of the view's contents are run.
            if (is_string(vclassobj)) {
                tresult = class_fromtext(cfg_obj_asstring(vclassobj), &vclass);
                if (tresult != OMU_R_SUCCESS)
                    cfg_obj_log(vclassobj, logctx, OMU_LOG_ERROR, "view '%s': invalid class %s",
                                vname, cfg_obj_asstring(vclassobj));
            }
            if (tresult == OMU_R_SUCCESS) {
                tresult = nameexist(view, vname, vclass, viewtab,
                                    "view '%s': already exists previous definition: %s:%u", logctx);
                // This test ignores case, unlike the duplicate test. A name is reserved only in
                // its own class: "_default" in class CH passes. tresult stays a success, so the
                // contents of such a view are still checked, while result already records the
                // failure.
                if (tresult == OMU_R_SUCCESS &&
                    ((strcasecmp(vname, "_tarn") == 0 && vclass == kClassCH) ||
                     (strcasecmp(vname, "_default") == 0 && vclass == kClassIN))) {
                    cfg_obj_log(view, logctx, OMU_LOG_ERROR,
                                "attempt to redefine builtin view '%s'", vname);
                    result = OMU_R_EXISTS;
                }
                // A duplicate view is not examined any further, because tresult then holds
                // OMU_R_EXISTS.
                if (tresult == OMU_R_SUCCESS)
                    tresult = check_viewconf(config, voptions, vname, vclass, logctx, mctx);
            }
            if (tresult != OMU_R_SUCCESS) result = OMU_R_FAILURE;
        }

        if (views != nullptr && options != nullptr) {
            // The option is refused at the global level only when there are views; without them
            // this block is skipped.
            const cfg_obj_t *obj = get(options, "cache-file");
            if (obj != nullptr) {
                cfg_obj_log(obj, logctx, OMU_LOG_ERROR,
                            "'cache-file' cannot be a global option if views are present");
                result = OMU_R_FAILURE;
            }
        }

        // Each statement is compared with the later ones of its name, as
        // a pairwise walk would, but the pairs are found by hashing.
        const cfg_obj_t *acls = get(config, "acl");
        // The first pass groups the statements by lower-case name, in the order of the file. The
        // second pass relies on that order to know which members of a group come later.
        std::unordered_map<std::string, std::vector<const cfg_obj_t *>> byname;
        for (const cfg_listelt_t *e = cfg_list_first(acls); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *acl = cfg_listelt_value(e);
            byname[lower(cfg_obj_asstring(cfg_tuple_get(acl, "name")))].push_back(acl);
        }
        std::unordered_map<std::string, size_t> seen;
        for (const cfg_listelt_t *e = cfg_list_first(acls); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *acl = cfg_listelt_value(e);
            const char *aclname = cfg_obj_asstring(cfg_tuple_get(acl, "name"));
            for (const char *b : builtin_acls) {
                if (strcasecmp(aclname, b) == 0) {
                    cfg_obj_log(acl, logctx, OMU_LOG_ERROR, "attempt to redefine builtin acl '%s'",
                                aclname);
                    result = OMU_R_FAILURE;
                    break;
                }
            }
            const std::string key = lower(aclname);
            // The first pass created an entry for each name, so this lookup finds one and never
            // inserts. The reference therefore stays valid while the group is read.
            const std::vector<const cfg_obj_t *> &group = byname[key];
            // Gives the position of this statement within its group and counts it for the next
            // one: the first gets 0, the second 1. The loop below starts just after it.
            size_t at = seen[key]++;
            const char *file = cfg_obj_file(acl);
            // Reports each later statement of the same name against this one. Three acls with one
            // name give three reports: the first against the second and the third, and the second
            // against the third. A name used once does nothing here.
            for (size_t j = at + 1; j < group.size(); j++) {
                cfg_obj_log(group[j], logctx, OMU_LOG_ERROR,
                            "attempt to redefine acl '%s' previous definition: %s:%u", aclname,
                            file != nullptr ? file : "<unknown file>", cfg_obj_line(acl));
                result = OMU_R_FAILURE;
            }
        }
        return result;
    } catch (const std::bad_alloc &) {
        // Catches memory failures from the containers of all the checks called above, so that no
        // exception leaves this function. The tables are freed as the stack unwinds.
        return OMU_R_NOMEMORY;
    }
}

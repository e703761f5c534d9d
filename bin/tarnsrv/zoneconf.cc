// Zone statement settings: each option of a "zone" statement, looked up
// through the zone, view, options and built-in maps, handed to the zone
// object; the zone's access lists (shared through the view when
// inherited); the update policy; and the reuse test across reloads.
#include <dns/acl.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/stats.h>
#include <strings.h>
#include <tarnsrv/client.h>
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/stats.h>
#include <tarnsrv/zoneconf.h>

#include "cfgget_p.h"

#include <cstring>

namespace {

// The values index the option name table in configure_zone_acl, so a new kind has to be added at
// the same position in both places, along with a case in the switch that picks the view's slot.
enum acl_type_t {
    allow_notify = 0,
    allow_query = 1,
    allow_transfer = 2,
    allow_update = 3,
    allow_update_forwarding = 4,
};

using nsserver::mapget;
// A chain lookup of an option the built-in defaults hold: it cannot fail.
using nsserver::mustget;

// Sets one access list on the zone, or clears it. The zone's own option wins; otherwise the list
// the view already holds for this kind is used; otherwise the view options, the global options and
// the built-in defaults are searched in that order. The setter and clearer passed in must belong
// to the same kind as acltype, since nothing here checks that they match.
omu_result_t configure_zone_acl(const cfg_obj_t *zconfig, const cfg_obj_t *vconfig,
                                const cfg_obj_t *config, acl_type_t acltype,
                                cfg_aclconfctx_t *actx, dns_zone_t *zone,
                                void (*setzacl)(dns_zone_t *, dns_acl_t *),
                                void (*clearzacl)(dns_zone_t *)) {
    static constexpr const char *names[] = {"allow-notify", "allow-query", "allow-transfer",
                                            "allow-update", "allow-update-forwarding"};
    const char *aclname = names[acltype];
    // The zone has to be placed in its view before this runs. Without a view there is no slot to
    // share through, so an inherited list is then built again for each zone.
    dns_view_t *view = dns_zone_getview(zone);
    dns_acl_t **aclp = nullptr;
    if (view != nullptr) {
        switch (acltype) {
        case allow_notify: aclp = &view->notifyacl; break;
        case allow_query: aclp = &view->queryacl; break;
        case allow_transfer: aclp = &view->transferacl; break;
        case allow_update: aclp = &view->updateacl; break;
        case allow_update_forwarding: aclp = &view->upfwdacl; break;
        }
    }

    const cfg_obj_t *aclobj = mapget(zconfig, aclname);
    const bool own = aclobj != nullptr;
    if (!own) {
        // An inherited list does not depend on the zone, so the one an earlier zone left in the
        // view is used without parsing again. A zone with its own option never gets here, and its
        // list is never stored in the view either.
        if (aclp != nullptr && *aclp != nullptr) {
            (*setzacl)(zone, *aclp);
            return OMU_R_SUCCESS;
        }
        // Four slots cover the longest case: view options, global options, the defaults added
        // further down, and the closing null.
        const cfg_obj_t *maps[4];
        int i = 0;
        if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
        const cfg_obj_t *options = mapget(config, "options");
        if (options != nullptr) maps[i++] = options;
        maps[i] = nullptr;
        // The defaults are left out of the first search on purpose: only a second search that
        // succeeds after a failed first one shows that the value is built in, which the transfer
        // warning below depends on.
        bool builtin = false;
        if (ns_config_get(maps, aclname, &aclobj) != OMU_R_SUCCESS) {
            maps[i++] = ns_g_defaults;
            maps[i] = nullptr;
            // Nothing is set at any level, so the zone's list is cleared instead of left alone; a
            // zone object kept across a reload would otherwise hold on to its former list. The
            // view's slot stays null, and the next zone repeats the search.
            if (ns_config_get(maps, aclname, &aclobj) != OMU_R_SUCCESS) {
                (*clearzacl)(zone);
                return OMU_R_SUCCESS;
            }
            builtin = true;
        }
        // The built-in "allow-transfer { any; }" stays, as existing
        // setups rely on it, but an operator should know that every zone
        // of the view can be copied by anyone. The list is built once per
        // view, so this is said once per view.
        if (builtin && acltype == allow_transfer &&
            (view == nullptr || strcmp(view->name, "_tarn") != 0))
            omu_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER,
                          OMU_LOG_WARNING,
                          "view '%s': zones without allow-transfer allow transfers to any host",
                          view != nullptr ? view->name : "_default");
    }

    dns_acl_t *acl = nullptr;
    omu_result_t result = cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx,
                                             dns_zone_getmctx(zone), 0, &acl);
    // On failure the zone and the view are both left as they were, and there is no list to
    // release.
    if (result != OMU_R_SUCCESS) return result;
    (*setzacl)(zone, acl);
    // Later zones of the view share a list that did not come from the zone.
    if (!own && aclp != nullptr) dns_acl_attach(acl, aclp);
    // Drops the reference taken at creation. From here the list lives through the zone and, if it
    // was inherited, through the view's slot, which was null until the attach because a filled
    // slot returns early above.
    dns_acl_detach(&acl);
    return OMU_R_SUCCESS;
}

// Reads the type from a zone's own options. The type is mandatory, so a missing one trips the
// assertion instead of being reported; the configuration must have been checked before this is
// called.
dns_zonetype_t zonetype_fromconfig(const cfg_obj_t *map) {
    const cfg_obj_t *obj = nullptr;
    omu_result_t result = cfg_map_get(map, "type", &obj);
    INSIST(result == OMU_R_SUCCESS);
    return ns_config_getzonetype(obj);
}

// Splits `s` into words at runs of blanks and tabs, in place.
omu_result_t strtoargv(omu_mem_t *mctx, char *s, unsigned int *argcp, char ***argvp) {
    // The first pass only counts, so that the array can be allocated at its exact size. For "rbt
    // 64" it counts two words; for an empty or blank text it counts none.
    unsigned int n = 0;
    for (char *p = s;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (*p == '\0') break;
        n++;
        while (*p != '\0' && *p != ' ' && *p != '\t') p++;
    }
    char **argv = nullptr;
    // With no words nothing is allocated and the caller gets a null array and a count of zero.
    // Otherwise the caller frees the array with the same count, as omu_mem_put needs the original
    // size.
    if (n > 0) {
        argv = static_cast<char **>(omu_mem_get(mctx, n * sizeof(char *)));
        if (argv == nullptr) return OMU_R_NOMEMORY;
    }
    unsigned int i = 0;
    // The second pass stores pointers into the text itself, so the text must outlive the array.
    // "rbt  64" becomes "rbt" and "64" in the same buffer.
    for (char *p = s; i < n;) {
        while (*p == ' ' || *p == '\t') p++;
        argv[i++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') p++;
        // Ends the word and steps past the terminator just written; without the step the next
        // round would take it for the end of the text. After the last word there may be no blank,
        // and the pointer then stays on the final terminator.
        if (*p != '\0') *p++ = '\0';
    }
    *argcp = n;
    *argvp = argv;
    return OMU_R_SUCCESS;
}

// Finds the name check mode for the zone's role. Whatever is not a master is looked up as "slave".
// The lookup ends in the built-in defaults, so failing to find a value is treated as a programming
// error.
const cfg_obj_t *checknames(dns_zonetype_t ztype, const cfg_obj_t **maps) {
    const char *which = ztype == dns_zone_master ? "master" : "slave";
    const cfg_obj_t *obj = nullptr;
    omu_result_t result = ns_checknames_get(maps, which, &obj);
    INSIST(result == OMU_R_SUCCESS);
    return obj;
}

// "warn" sets `check` and clears `fail`; "fail" sets both; "ignore" clears
// both.
void setcheckmode(dns_zone_t *zone, const char *mode, unsigned int check, unsigned int fail) {
    // Each accepted word writes both flags, so a mode left from an earlier configuration cannot
    // mix with the new one: going from "fail" to "warn" has to turn the fail flag off explicitly.
    if (strcasecmp(mode, "warn") == 0) {
        dns_zone_setoption(zone, check, true);
        dns_zone_setoption(zone, fail, false);
    } else if (strcasecmp(mode, "fail") == 0) {
        dns_zone_setoption(zone, check | fail, true);
    } else if (strcasecmp(mode, "ignore") == 0) {
        dns_zone_setoption(zone, check | fail, false);
    } else {
        INSIST(0 && "check mode outside the grammar");
    }
}

// "check-mx-cname"/"check-srv-cname": "warn" sets `warn` and clears
// `ignore`; "fail" clears both; "ignore" sets both.
void setcnamemode(dns_zone_t *zone, const char *mode, unsigned int warn, unsigned int ignore) {
    // The second flag has the opposite sense to the one in setcheckmode: here it silences the
    // check, and a failure is what remains when both flags are off. The two helpers are therefore
    // not interchangeable.
    if (strcasecmp(mode, "warn") == 0) {
        dns_zone_setoption(zone, warn, true);
        dns_zone_setoption(zone, ignore, false);
    } else if (strcasecmp(mode, "fail") == 0) {
        dns_zone_setoption(zone, warn | ignore, false);
    } else if (strcasecmp(mode, "ignore") == 0) {
        dns_zone_setoption(zone, warn | ignore, true);
    } else {
        INSIST(0 && "check mode outside the grammar");
    }
}

// Parses a domain name relative to the root, so "host.example" and "host.example." give the same
// name. The result points into the caller's fixed storage and is valid only as long as that is.
omu_result_t parse_name(const char *text, dns_fixedname_t *fixed, dns_name_t **namep) {
    omu_buffer_t b;
    const unsigned int len = static_cast<unsigned int>(strlen(text));
    omu_buffer_init(&b, const_cast<char *>(text), len);
    // A freshly initialised buffer counts as empty; adding the length marks the text as present,
    // and without it the parser would find nothing to read.
    omu_buffer_add(&b, len);
    *namep = dns_fixedname_initname(fixed);
    return dns_name_fromtext(*namep, &b, dns_rootname, 0, nullptr);
}

}  // namespace

// Builds the zone's update policy from "update-policy", which is read from the zone alone and not
// inherited. The rules go into a new table that reaches the zone only when every one of them was
// accepted, so after an error the zone still has the table it had before.
omu_result_t configure_zone_ssutable(const cfg_obj_t *zconfig, dns_zone_t *zone,
                                     const char *zname) {
    const cfg_obj_t *updatepolicy = mapget(zconfig, "update-policy");
    if (updatepolicy == nullptr) {
        // Having no policy is a setting too: the table is removed, so that a reused zone does not
        // keep rules that were deleted from its configuration.
        dns_zone_setssutable(zone, nullptr);
        return OMU_R_SUCCESS;
    }
    const bool autoddns =
        cfg_obj_isstring(updatepolicy) && strcasecmp(cfg_obj_asstring(updatepolicy), "local") == 0;
    // The word "local" is a plain string and not a list of rules, so it must not reach the list
    // walk below. Its single rule is added after the loop instead.
    if (autoddns) updatepolicy = nullptr;

    omu_mem_t *mctx = dns_zone_getmctx(zone);
    dns_ssutable_t *table = nullptr;
    omu_result_t result = dns_ssutable_create(mctx, &table);
    if (result != OMU_R_SUCCESS) return result;

    // The numbers go to dns_ssutable_addrule unchanged. "zonesub" shares 1 with "subdomain",
    // because it is the same match with the zone's origin as the name; that is why the word is
    // compared once more below to choose where the name comes from.
    static constexpr struct {
        const char *word;
        unsigned int matchtype;
    } matchtypes[] = {{"name", 0},      {"subdomain", 1},      {"wildcard", 2},
                      {"self", 3},      {"selfsub", 4},        {"selfwild", 5},
                      {"krb5-self", 6}, {"ms-self", 7},        {"ms-subdomain", 8},
                      {"krb5-subdomain", 9}, {"tcp-self", 10}, {"6to4-self", 11},
                      {"zonesub", 1}};

    for (const cfg_listelt_t *e = cfg_list_first(updatepolicy);
         e != nullptr && result == OMU_R_SUCCESS; e = cfg_list_next(e)) {
        const cfg_obj_t *stmt = cfg_listelt_value(e);
        const char *mode = cfg_obj_asstring(cfg_tuple_get(stmt, "mode"));
        const cfg_obj_t *identity = cfg_tuple_get(stmt, "identity");
        const char *matchword = cfg_obj_asstring(cfg_tuple_get(stmt, "matchtype"));
        const cfg_obj_t *dname = cfg_tuple_get(stmt, "name");
        const cfg_obj_t *typelist = cfg_tuple_get(stmt, "types");

        // Any mode other than grant or deny is an internal error here, so the test that follows
        // can read "not grant" as deny.
        INSIST(strcasecmp(mode, "grant") == 0 || strcasecmp(mode, "deny") == 0);
        const bool grant = strcasecmp(mode, "grant") == 0;
        // All bits set stands for "no match yet", a value that no table entry uses, so an unknown
        // word is caught by the assertion instead of becoming a rule of type 0.
        unsigned int mtype = ~0u;
        for (const auto &m : matchtypes)
            if (strcasecmp(matchword, m.word) == 0) mtype = m.matchtype;
        INSIST(mtype != ~0u);
        const bool zonesub = strcasecmp(matchword, "zonesub") == 0;

        dns_fixedname_t fident, fname;
        dns_name_t *ident = nullptr, *name = nullptr;
        result = parse_name(cfg_obj_asstring(identity), &fident, &ident);
        if (result != OMU_R_SUCCESS) {
            cfg_obj_log(identity, ns_g_lctx, OMU_LOG_ERROR, "'%s' is not a valid name",
                        cfg_obj_asstring(identity));
            break;
        }
        // For "zonesub" the statement's name field is ignored and the origin is copied, so the
        // rule covers the zone from its apex down. The origin must therefore be set on the zone
        // before this runs.
        if (zonesub) {
            name = dns_fixedname_initname(&fname);
            result = dns_name_copy(dns_zone_getorigin(zone), name, nullptr);
            if (result != OMU_R_SUCCESS) {
                cfg_obj_log(identity, ns_g_lctx, OMU_LOG_ERROR, "error copying origin: %s",
                            omu_result_totext(result));
                break;
            }
        } else {
            result = parse_name(cfg_obj_asstring(dname), &fname, &name);
            if (result != OMU_R_SUCCESS) {
                cfg_obj_log(identity, ns_g_lctx, OMU_LOG_ERROR, "'%s' is not a valid name",
                            cfg_obj_asstring(dname));
                break;
            }
        }

        // An empty type list is valid: nothing is allocated, and the rule is added with a count of
        // zero and a null array.
        const unsigned int ntypes = static_cast<unsigned int>(ns_config_listcount(typelist));
        dns_rdatatype_t *types = nullptr;
        if (ntypes > 0) {
            types = static_cast<dns_rdatatype_t *>(
                omu_mem_get(mctx, ntypes * sizeof(dns_rdatatype_t)));
            if (types == nullptr) {
                result = OMU_R_NOMEMORY;
                // The break leaves with the error in result, and the table is released at the
                // common exit below.
                break;
            }
        }
        unsigned int i = 0;
        // The index cannot run past the array, since the same list was counted to size it.
        for (const cfg_listelt_t *t = cfg_list_first(typelist); t != nullptr;
             t = cfg_list_next(t), i++) {
            const char *str = cfg_obj_asstring(cfg_listelt_value(t));
            omu_textregion_t r;
            r.base = const_cast<char *>(str);
            r.length = static_cast<unsigned int>(strlen(str));
            result = dns_rdatatype_fromtext(&types[i], &r);
            if (result != OMU_R_SUCCESS) {
                cfg_obj_log(identity, ns_g_lctx, OMU_LOG_ERROR, "'%s' is not a valid type",
                            str);
                // Leaves only the inner loop. The stored error then skips adding the rule, the
                // type array is still freed, and the outer loop's own condition ends the walk.
                break;
            }
        }
        if (result == OMU_R_SUCCESS)
            result = dns_ssutable_addrule(table, grant, ident, mtype, name, ntypes, types);
        // Freed on success and failure alike, with the same size it was allocated with.
        if (types != nullptr) omu_mem_put(mctx, types, ntypes * sizeof(dns_rdatatype_t));
    }

    if (result == OMU_R_SUCCESS && autoddns) {
        // The "local" policy grants updates to holders of the server's session key, so without a
        // server object or a key name it cannot be built. That is an error, not an empty policy,
        // and the configuration of the zone stops.
        if (ns_g_server == nullptr || ns_g_server->session_keyname == nullptr) {
            omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, OMU_LOG_ERROR,
                          "failed to enable auto DDNS policy for zone %s: session key not found",
                          zname);
            result = OMU_R_NOTFOUND;
        } else {
            const dns_rdatatype_t any = dns_rdatatype_any;
            // One grant for the session key: match type 1, the table's "subdomain", at the zone's
            // origin, for type ANY. In effect the key may update records throughout the zone.
            result = dns_ssutable_addrule(table, true, ns_g_server->session_keyname, 1,
                                          dns_zone_getorigin(zone), 1, &any);
        }
    }

    if (result == OMU_R_SUCCESS) dns_zone_setssutable(zone, table);
    // Drops the local reference on both paths. After success the zone holds the table; after a
    // failure this is the last reference and the half-built table goes away.
    dns_ssutable_detach(&table);
    return result;
}

// Applies a whole zone statement to the zone object. Settings take effect one by one and the first
// error returns at once, so after a failure the zone has a mix of new and earlier settings. The
// zone must already have its origin and, where one applies, its view, because the access lists and
// the update policy read them.
omu_result_t ns_zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                               const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac, dns_zone_t *zone) {
    const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
    const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
    const cfg_obj_t *options = mapget(config, "options");
    omu_mem_t *mctx = dns_zone_getmctx(zone);

    // The search order for inherited options: zone, view, global, built-in, so the most specific
    // value wins. Five slots hold the four maps and the closing null. Options read from zoptions
    // directly instead of through this array are not inherited.
    const cfg_obj_t *maps[5];
    int i = 0;
    maps[i++] = zoptions;
    if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
    if (options != nullptr) maps[i++] = options;
    maps[i++] = ns_g_defaults;
    maps[i] = nullptr;
    const cfg_obj_t *obj;

    // 1-3: class and type.
    dns_rdataclass_t vclass = 1;  // IN
    if (vconfig != nullptr) {
        omu_result_t result = ns_config_getclass(cfg_tuple_get(vconfig, "class"), 1, &vclass);
        if (result != OMU_R_SUCCESS) return result;
    }
    dns_rdataclass_t zclass;
    // A zone that names no class takes the view's class, and a view that names none takes IN.
    omu_result_t result = ns_config_getclass(cfg_tuple_get(zconfig, "class"), vclass, &zclass);
    if (result != OMU_R_SUCCESS) return result;
    dns_zone_setclass(zone, zclass);
    // The type decides which of the later blocks apply, so it is determined before them. Options
    // in a block that is skipped are not read here at all.
    const dns_zonetype_t ztype = zonetype_fromconfig(zoptions);
    dns_zone_settype(zone, ztype);

    // 4: the database and its arguments.
    obj = mapget(zoptions, "database");
    const char *dbtype = obj != nullptr ? cfg_obj_asstring(obj) : "rbt";
    // strtoargv writes terminators into the text, so it works on a copy and the configuration's
    // string stays intact.
    char *cpval = omu_mem_strdup(mctx, dbtype);
    if (cpval == nullptr) return OMU_R_NOMEMORY;
    unsigned int dbargc = 0;
    char **dbargv = nullptr;
    result = strtoargv(mctx, cpval, &dbargc, &dbargv);
    if (result != OMU_R_SUCCESS) {
        omu_mem_free(mctx, cpval);
        return result;
    }
    // Only a configured blank text can lead here, as the fallback "rbt" gives one word; obj is
    // therefore not null when it is used for the log position.
    if (dbargc == 0) {
        // The zone needs at least one database word: refuse a blank text
        // at its place in the file instead of failing an assertion.
        cfg_obj_log(obj, ns_g_lctx, OMU_LOG_ERROR, "zone '%s': database has no type", zname);
        result = DNS_R_SYNTAX;
    } else {
        result = dns_zone_setdbtype(zone, dbargc, const_cast<const char *const *>(dbargv));
    }
    // The array goes first and the copy it points into second, and both only after the zone has
    // received the arguments. They are released before the result is tested, so an error does not
    // leak them.
    if (dbargv != nullptr) omu_mem_put(mctx, dbargv, dbargc * sizeof(char *));
    omu_mem_free(mctx, cpval);
    if (result != OMU_R_SUCCESS) return result;

    // 5-6: file, format, journal.
    obj = mapget(zoptions, "file");
    const char *filename = obj != nullptr ? cfg_obj_asstring(obj) : nullptr;
    dns_masterformat_t masterformat = dns_masterformat_text;
    obj = nullptr;
    if (ns_config_get(maps, "masterfile-format", &obj) == OMU_R_SUCCESS &&
        strcasecmp(cfg_obj_asstring(obj), "raw") == 0)
        masterformat = dns_masterformat_raw;
    result = dns_zone_setfile2(zone, filename, masterformat);
    if (result != OMU_R_SUCCESS) return result;
    obj = mapget(zoptions, "journal");
    if (obj != nullptr) {
        result = dns_zone_setjournal(zone, cfg_obj_asstring(obj));
        if (result != OMU_R_SUCCESS) return result;
    }

    // 7: notify and query access.
    if (ztype == dns_zone_slave) {
        result = configure_zone_acl(zoptions, vconfig, config, allow_notify, ac, zone,
                                    dns_zone_setnotifyacl, dns_zone_clearnotifyacl);
        if (result != OMU_R_SUCCESS) return result;
    }
    result = configure_zone_acl(zoptions, vconfig, config, allow_query, ac, zone,
                                dns_zone_setqueryacl, dns_zone_clearqueryacl);
    if (result != OMU_R_SUCCESS) return result;

    // 8: dial-up.
    obj = mustget(maps, "dialup");
    dns_dialuptype_t dialup = dns_dialuptype_no;
    // Here and for "notify" the option may be a boolean or a word, so the kind is tested before
    // the value is read.
    if (cfg_obj_isboolean(obj)) {
        dialup = cfg_obj_asboolean(obj) ? dns_dialuptype_yes : dns_dialuptype_no;
    } else {
        const char *d = cfg_obj_asstring(obj);
        if (strcasecmp(d, "notify") == 0)
            dialup = dns_dialuptype_notify;
        else if (strcasecmp(d, "notify-passive") == 0)
            dialup = dns_dialuptype_notifypassive;
        else if (strcasecmp(d, "refresh") == 0)
            dialup = dns_dialuptype_refresh;
        else if (strcasecmp(d, "passive") == 0)
            dialup = dns_dialuptype_passive;
        else
            INSIST(0 && "dialup outside the grammar");
    }
    dns_zone_setdialup(zone, dialup);

    // 9: per-zone request counters.
    obj = mustget(maps, "zone-statistics");
    if (cfg_obj_asboolean(obj)) {
        omu_stats_t *zstats = nullptr;
        result = omu_stats_create(mctx, &zstats, dns_nsstatscounter_max);
        if (result != OMU_R_SUCCESS) return result;
        dns_zone_setrequeststats(zone, zstats);
        // Drops the creator's reference, which leaves the counters to the zone. In the other
        // branch a null takes away counters left from an earlier configuration.
        omu_stats_detach(&zstats);
    } else {
        dns_zone_setrequeststats(zone, nullptr);
    }

    // 10: everything but stub zones.
    if (ztype != dns_zone_stub) {
        obj = mustget(maps, "notify");
        dns_notifytype_t notifytype = dns_notifytype_yes;
        if (cfg_obj_isboolean(obj)) {
            notifytype = cfg_obj_asboolean(obj) ? dns_notifytype_yes : dns_notifytype_no;
        } else {
            const char *n = cfg_obj_asstring(obj);
            if (strcasecmp(n, "explicit") == 0)
                notifytype = dns_notifytype_explicit;
            else if (strcasecmp(n, "master-only") == 0)
                notifytype = dns_notifytype_masteronly;
            else
                INSIST(0 && "notify outside the grammar");
        }
        dns_zone_setnotifytype(zone, notifytype);

        obj = nullptr;
        if (ns_config_get(maps, "also-notify", &obj) == OMU_R_SUCCESS) {
            omu_sockaddr_t *addrs = nullptr;
            omu_uint32_t count = 0;
            result = ns_config_getiplist(config, obj, 0, mctx, &addrs, &count);
            if (result != OMU_R_SUCCESS) return result;
            result = dns_zone_setalsonotify(zone, addrs, count);
            // The addresses are released before the result is tested, so that both outcomes free
            // them. The pointer stays null for an empty list, hence the guard.
            if (addrs != nullptr) ns_config_putiplist(mctx, &addrs, count);
            if (result != OMU_R_SUCCESS) return result;
        } else {
            // No "also-notify" at any level clears the targets, so that a reused zone stops
            // notifying hosts that were removed from the configuration.
            result = dns_zone_setalsonotify(zone, nullptr, 0);
            if (result != OMU_R_SUCCESS) return result;
        }

        obj = mustget(maps, "notify-source");
        result = dns_zone_setnotifysrc4(zone, cfg_obj_assockaddr(obj));
        if (result != OMU_R_SUCCESS) return result;
        // The server object may be absent, in which case the address is set on the zone and no
        // dispatch is reserved.
        if (ns_g_server != nullptr) ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
        obj = mustget(maps, "notify-source-v6");
        result = dns_zone_setnotifysrc6(zone, cfg_obj_assockaddr(obj));
        if (result != OMU_R_SUCCESS) return result;
        if (ns_g_server != nullptr) ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));

        obj = mustget(maps, "notify-to-soa");
        dns_zone_setoption(zone, DNS_ZONEOPT_NOTIFYTOSOA, cfg_obj_asboolean(obj));

        dns_zone_setisself(zone, ns_client_isself, nullptr);

        result = configure_zone_acl(zoptions, vconfig, config, allow_transfer, ac, zone,
                                    dns_zone_setxfracl, dns_zone_clearxfracl);
        if (result != OMU_R_SUCCESS) return result;

        obj = mustget(maps, "max-transfer-time-out");
        // The option is given in minutes and the zone takes seconds: 120 becomes 7200. The idle
        // limit and the two inbound limits further down are converted in the same way.
        dns_zone_setmaxxfrout(zone, cfg_obj_asuint32(obj) * 60);
        obj = mustget(maps, "max-transfer-idle-out");
        dns_zone_setidleout(zone, cfg_obj_asuint32(obj) * 60);

        obj = mustget(maps, "max-journal-size");
        dns_zone_setjournalsize(zone, -1);
        omu_int32_t journal_size;
        if (cfg_obj_isstring(obj)) {
            INSIST(strcasecmp(cfg_obj_asstring(obj), "unlimited") == 0);
            // "unlimited" is stored as the largest signed 32-bit value, the same number that is
            // the highest accepted explicit size. 2147483647 passes the range test below, while
            // 2147483648 is logged and refused.
            journal_size = 2147483647;
        } else {
            const omu_uint64_t value = cfg_obj_asuint64(obj);
            if (value > 2147483647ull) {
                cfg_obj_log(obj, ns_g_lctx, OMU_LOG_ERROR, "'max-journal-size %lld' is too large",
                            static_cast<long long>(value));
                return OMU_R_RANGE;
            }
            // The cast cannot lose anything, because larger values have already returned.
            journal_size = static_cast<omu_int32_t>(value);
        }
        dns_zone_setjournalsize(zone, journal_size);

        obj = mustget(maps, "ixfr-from-differences");
        bool ixfrdiff;
        // Besides yes and no the option can name a role, which turns it on only for zones of that
        // role. An inherited "master" thus enables it for master zones and switches it off for
        // slaves under the same options.
        if (cfg_obj_isboolean(obj))
            ixfrdiff = cfg_obj_asboolean(obj);
        else if (strcasecmp(cfg_obj_asstring(obj), "master") == 0)
            ixfrdiff = ztype == dns_zone_master;
        else if (strcasecmp(cfg_obj_asstring(obj), "slave") == 0)
            ixfrdiff = ztype == dns_zone_slave;
        else
            ixfrdiff = false;
        dns_zone_setoption(zone, DNS_ZONEOPT_IXFRFROMDIFFS, ixfrdiff);

        setcheckmode(zone, cfg_obj_asstring(checknames(ztype, maps)), DNS_ZONEOPT_CHECKNAMES,
                     DNS_ZONEOPT_CHECKNAMESFAIL);

        obj = mustget(maps, "notify-delay");
        dns_zone_setnotifydelay(zone, cfg_obj_asuint32(obj));

        obj = mustget(maps, "check-sibling");
        dns_zone_setoption(zone, DNS_ZONEOPT_CHECKSIBLING, cfg_obj_asboolean(obj));
        obj = mustget(maps, "zero-no-soa-ttl");
        dns_zone_setzeronosoattl(zone, cfg_obj_asboolean(obj));
        obj = mustget(maps, "nsec3-test-zone");
        dns_zone_setoption(zone, DNS_ZONEOPT_NSEC3TESTZONE, cfg_obj_asboolean(obj));
    }

    // 11: master zones.
    if (ztype == dns_zone_master) {
        result = configure_zone_acl(zoptions, vconfig, config, allow_update, ac, zone,
                                    dns_zone_setupdateacl, dns_zone_clearupdateacl);
        if (result != OMU_R_SUCCESS) return result;
        // Reads the list back from the zone, so the warning covers one inherited from the view or
        // the options as well as the zone's own. It is only a warning; the list stays in force.
        dns_acl_t *updateacl = dns_zone_getupdateacl(zone);
        if (updateacl != nullptr && dns_acl_isinsecure(updateacl))
            omu_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER,
                          OMU_LOG_WARNING, "zone '%s' allows updates by IP address, which is insecure",
                          zname);

        result = configure_zone_ssutable(zoptions, zone, zname);
        if (result != OMU_R_SUCCESS) return result;

        obj = mustget(maps, "sig-validity-interval");
        // The validity is given in days: 30 gives 2592000 seconds.
        const omu_uint32_t seconds = cfg_obj_asuint32(cfg_tuple_get(obj, "validity")) * 86400;
        dns_zone_setsigvalidityinterval(zone, seconds);
        const cfg_obj_t *resign = cfg_tuple_get(obj, "re-sign");
        omu_uint32_t resigning;
        // Without a second number the re-sign interval is a quarter of the validity: 30 days give
        // 648000 seconds, or 7.5 days. With one, its unit depends on the validity: days above
        // seven days, hours otherwise. "30 5" gives 432000 seconds, while "7 5" gives 18000, since
        // exactly seven days still counts as short.
        if (!cfg_obj_isuint32(resign))
            resigning = seconds / 4;
        else if (seconds > 7 * 86400)
            resigning = cfg_obj_asuint32(resign) * 86400;
        else
            resigning = cfg_obj_asuint32(resign) * 3600;
        dns_zone_setsigresigninginterval(zone, resigning);

        obj = nullptr;
        if (ns_config_get(maps, "key-directory", &obj) == OMU_R_SUCCESS) {
            result = dns_zone_setkeydirectory(zone, cfg_obj_asstring(obj));
            if (result != OMU_R_SUCCESS) return result;
        }

        obj = mustget(maps, "sig-signing-signatures");
        dns_zone_setsignatures(zone, cfg_obj_asuint32(obj));
        obj = mustget(maps, "sig-signing-nodes");
        dns_zone_setnodes(zone, cfg_obj_asuint32(obj));
        obj = mustget(maps, "sig-signing-type");
        dns_zone_setprivatetype(zone, static_cast<dns_rdatatype_t>(cfg_obj_asuint32(obj)));

        obj = mustget(maps, "update-check-ksk");
        dns_zone_setoption(zone, DNS_ZONEOPT_UPDATECHECKKSK, cfg_obj_asboolean(obj));
        obj = mustget(maps, "dnssec-dnskey-kskonly");
        dns_zone_setoption(zone, DNS_ZONEOPT_DNSKEYKSKONLY, cfg_obj_asboolean(obj));
    } else if (ztype == dns_zone_slave) {
        // 12.
        result = configure_zone_acl(zoptions, vconfig, config, allow_update_forwarding, ac, zone,
                                    dns_zone_setforwardacl, dns_zone_clearforwardacl);
        if (result != OMU_R_SUCCESS) return result;
    }

    // 13: integrity checks of master zones.
    if (ztype == dns_zone_master) {
        obj = nullptr;
        // Unlike the options fetched with mustget, this one may be missing everywhere, and the
        // check is then off.
        const bool wildcard =
            ns_config_get(maps, "check-wildcard", &obj) == OMU_R_SUCCESS && cfg_obj_asboolean(obj);
        dns_zone_setoption(zone, DNS_ZONEOPT_CHECKWILDCARD, wildcard);
        setcheckmode(zone, cfg_obj_asstring(mustget(maps, "check-dup-records")),
                     DNS_ZONEOPT_CHECKDUPRR, DNS_ZONEOPT_CHECKDUPRRFAIL);
        setcheckmode(zone, cfg_obj_asstring(mustget(maps, "check-mx")), DNS_ZONEOPT_CHECKMX,
                     DNS_ZONEOPT_CHECKMXFAIL);
        obj = mustget(maps, "check-integrity");
        dns_zone_setoption(zone, DNS_ZONEOPT_CHECKINTEGRITY, cfg_obj_asboolean(obj));
        setcnamemode(zone, cfg_obj_asstring(mustget(maps, "check-mx-cname")),
                     DNS_ZONEOPT_WARNMXCNAME, DNS_ZONEOPT_IGNOREMXCNAME);
        setcnamemode(zone, cfg_obj_asstring(mustget(maps, "check-srv-cname")),
                     DNS_ZONEOPT_WARNSRVCNAME, DNS_ZONEOPT_IGNORESRVCNAME);
        obj = mustget(maps, "dnssec-secure-to-insecure");
        dns_zone_setoption(zone, DNS_ZONEOPT_SECURETOINSECURE, cfg_obj_asboolean(obj));

        obj = mapget(zoptions, "auto-dnssec");
        if (obj != nullptr) {
            const char *arg = cfg_obj_asstring(obj);
            const unsigned int all = DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN | DNS_ZONEKEY_CREATE;
            unsigned int on = 0;
            if (strcasecmp(arg, "allow") == 0)
                on = DNS_ZONEKEY_ALLOW;
            else if (strcasecmp(arg, "maintain") == 0)
                on = DNS_ZONEKEY_ALLOW | DNS_ZONEKEY_MAINTAIN;
            else if (strcasecmp(arg, "create") == 0)
                on = all;
            // The flags that are not wanted are cleared and the wanted ones set, so stepping down
            // from "create" to "allow" removes the two stronger flags. A word that matches none of
            // the three leaves nothing to set and clears them all.
            dns_zone_setkeyopt(zone, all & ~on, false);
            if (on != 0) dns_zone_setkeyopt(zone, on, true);
        }
    }

    // 14: slave and stub zones.
    if (ztype == dns_zone_slave || ztype == dns_zone_stub) {
        // Stays zero when there is no "masters" option; the multi-master decision below relies on
        // that.
        omu_uint32_t count = 0;
        obj = mapget(zoptions, "masters");
        if (obj != nullptr) {
            omu_sockaddr_t *addrs = nullptr;
            dns_name_t **keynames = nullptr;
            result = ns_config_getipandkeylist(config, obj, mctx, &addrs, &keynames, &count);
            if (result != OMU_R_SUCCESS) return result;
            result = dns_zone_setmasterswithkeys(zone, addrs, keynames, count);
            // The addresses and key names are released together, before the result is tested. A
            // count of zero means there is nothing to give back.
            if (count > 0) ns_config_putipandkeylist(mctx, &addrs, &keynames, count);
        } else {
            result = dns_zone_setmasters(zone, nullptr, 0);
        }
        if (result != OMU_R_SUCCESS) return result;

        bool multi = false;
        // The option matters only with at least two masters. With one or none the flag is forced
        // off, whatever the configuration says.
        if (count > 1) multi = cfg_obj_asboolean(mustget(maps, "multi-master"));
        dns_zone_setoption(zone, DNS_ZONEOPT_MULTIMASTER, multi);

        dns_zone_setmaxxfrin(zone, cfg_obj_asuint32(mustget(maps, "max-transfer-time-in")) * 60);
        dns_zone_setidlein(zone, cfg_obj_asuint32(mustget(maps, "max-transfer-idle-in")) * 60);
        dns_zone_setmaxrefreshtime(zone, cfg_obj_asuint32(mustget(maps, "max-refresh-time")));
        dns_zone_setminrefreshtime(zone, cfg_obj_asuint32(mustget(maps, "min-refresh-time")));
        dns_zone_setmaxretrytime(zone, cfg_obj_asuint32(mustget(maps, "max-retry-time")));
        dns_zone_setminretrytime(zone, cfg_obj_asuint32(mustget(maps, "min-retry-time")));

        obj = mustget(maps, "transfer-source");
        result = dns_zone_setxfrsource4(zone, cfg_obj_assockaddr(obj));
        if (result != OMU_R_SUCCESS) return result;
        if (ns_g_server != nullptr) ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
        obj = mustget(maps, "transfer-source-v6");
        result = dns_zone_setxfrsource6(zone, cfg_obj_assockaddr(obj));
        if (result != OMU_R_SUCCESS) return result;
        if (ns_g_server != nullptr) ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
        obj = mustget(maps, "alt-transfer-source");
        result = dns_zone_setaltxfrsource4(zone, cfg_obj_assockaddr(obj));
        if (result != OMU_R_SUCCESS) return result;
        obj = mustget(maps, "alt-transfer-source-v6");
        result = dns_zone_setaltxfrsource6(zone, cfg_obj_assockaddr(obj));
        if (result != OMU_R_SUCCESS) return result;

        obj = nullptr;
        bool usealt;
        // An explicit value at any level wins. Without one the choice follows the view's name: on
        // in "_default", off in a named view or when the zone has no view.
        if (ns_config_get(maps, "use-alt-transfer-source", &obj) == OMU_R_SUCCESS) {
            usealt = cfg_obj_asboolean(obj);
        } else {
            // On only where no views are configured.
            dns_view_t *view = dns_zone_getview(zone);
            usealt = view != nullptr && strcmp(view->name, "_default") == 0;
        }
        dns_zone_setoption(zone, DNS_ZONEOPT_USEALTXFRSRC, usealt);

        obj = mustget(maps, "try-tcp-refresh");
        dns_zone_setoption(zone, DNS_ZONEOPT_TRYTCPREFRESH, cfg_obj_asboolean(obj));
    }
    return OMU_R_SUCCESS;
}

// Decides whether the existing zone object can serve the new statement. Only the type and the file
// name are compared; a change in other options does not prevent reuse, and those values come from
// running ns_zone_configure on the kept object.
omu_boolean_t ns_zone_reusable(dns_zone_t *zone, const cfg_obj_t *zconfig) {
    const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
    if (zonetype_fromconfig(zoptions) != dns_zone_gettype(zone)) return false;
    const cfg_obj_t *obj = mapget(zoptions, "file");
    const char *cfilename = obj != nullptr ? cfg_obj_asstring(obj) : nullptr;
    const char *zfilename = dns_zone_getfile(zone);
    // Two missing names count as equal, so a slave without a file can be reused. Gaining or losing
    // a file makes the zone different, and testing this first keeps null out of strcmp.
    if (cfilename == nullptr && zfilename == nullptr) return true;
    if (cfilename == nullptr || zfilename == nullptr) return false;
    // The comparison is by exact text: "db.example" and "./db.example" count as different files
    // even where they name the same one.
    return strcmp(cfilename, zfilename) == 0;
}

// View configuration: one view's zones, cache (new, carried over from its
// previous incarnation, or shared), resolver and limits, forwarders, hints,
// keys, peers, ordering, access lists, answer filters, DNSSEC settings and
// trust anchors, and its automatic empty zones.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/net.h>
#include <omu/parseint.h>
#include <omu/stats.h>
#include <omu/string.h>
#include <omu/util.h>

#include <dns/acache.h>
#include <dns/adb.h>
#include <dns/cache.h>
#include <dns/forward.h>
#include <dns/order.h>
#include <dns/peer.h>
#include <dns/rbt.h>
#include <dns/rcode.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/stats.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/tsigconf.h>

#include <strings.h>

#include "cfgget_p.h"
#include "server_p.h"

// Turns the parsed options of one view into a configured dns_view_t. configure_view works in a
// fixed order because later steps read what earlier ones stored: the cache choice compares
// settings already on the view, and the empty zones look at its configured zones, forwarding table
// and access lists. The smaller functions translate single clauses or answer single questions for
// it. Views of one load share caches through the ns_cachelist_t, while the server's present view
// list supplies the previous incarnation, whose cache, statistics and empty zones may be carried
// over. The table here names the empty zones and ends with a null pointer.
const char *const ns_server_emptyzones[] = {
    "0.IN-ADDR.ARPA",
    "127.IN-ADDR.ARPA",
    "254.169.IN-ADDR.ARPA",
    "2.0.192.IN-ADDR.ARPA",
    "100.51.198.IN-ADDR.ARPA",
    "113.0.203.IN-ADDR.ARPA",
    "255.255.255.255.IN-ADDR.ARPA",
    "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.IP6.ARPA",
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.IP6.ARPA",
    "D.F.IP6.ARPA",
    "8.E.F.IP6.ARPA",
    "9.E.F.IP6.ARPA",
    "A.E.F.IP6.ARPA",
    "B.E.F.IP6.ARPA",
    "8.B.D.0.1.0.0.2.IP6.ARPA",
    "0.1.1.0.0.2.IP6.ARPA",
    nullptr,
};

namespace nsserver {

namespace {

// Folds every lookup failure into a null pointer, so callers test the pointer and treat null as
// "not set".
const cfg_obj_t *optget(const cfg_obj_t **maps, const char *name) {
    const cfg_obj_t *obj = nullptr;
    if (ns_config_get(maps, name, &obj) != OMU_R_SUCCESS) return nullptr;
    return obj;
}

// The view body and the configuration's options, for the lookups that do
// not reach the built-in defaults.
void twomaps(const cfg_obj_t *vconfig, const cfg_obj_t *config, const cfg_obj_t **maps) {
    // A missing set of options is left out, not stored as null, because null ends the array. At
    // most two maps and the terminator are written, which is why callers provide three slots.
    int i = 0;
    if (vconfig != nullptr) {
        const cfg_obj_t *voptions = cfg_tuple_get(vconfig, "options");
        if (voptions != nullptr) maps[i++] = voptions;
    }
    if (config != nullptr) {
        const cfg_obj_t *options = mapget(config, "options");
        if (options != nullptr) maps[i++] = options;
    }
    maps[i] = nullptr;
}

// "unlimited", or a size in bytes that must fit 32 bits.
omu_result_t size_fromconfig(const cfg_obj_t *obj, const char *what, omu_uint32_t *sizep) {
    // "unlimited" becomes the largest 32-bit value, not zero, so the later arithmetic on sizes
    // treats it as a very large cache.
    if (cfg_obj_isstring(obj)) {
        // The grammar admits no other word here.
        INSIST(strcasecmp(cfg_obj_asstring(obj), "unlimited") == 0);
        *sizep = UINT32_MAX;
        return OMU_R_SUCCESS;
    }
    omu_uint64_t value = cfg_obj_asuint64(obj);
    // 4294967295 still passes and 4294967296 is refused. The test is made on the 64-bit value,
    // before the narrowing below could wrap it.
    if (value > UINT32_MAX) {
        cfg_obj_log(obj, ns_g_lctx, OMU_LOG_ERROR, "'%s %llu' is too large", what,
                    (unsigned long long)value);
        return OMU_R_RANGE;
    }
    *sizep = (omu_uint32_t)value;
    return OMU_R_SUCCESS;
}

// Brings a size into 512 to 4096: 100 becomes 512, 1232 stays and 9000 becomes 4096. Clamping
// before the cast means the 16-bit result cannot wrap.
omu_uint16_t clamp_udpsize(omu_uint32_t v) {
    if (v < 512) v = 512;
    if (v > 4096) v = 4096;
    return (omu_uint16_t)v;
}

}  // namespace

// Parses relative to the root, so "example" and "example." give the same name. The result lives
// inside `fixed`, which the caller must keep for as long as it uses the name.
omu_result_t name_fromstring(const char *text, dns_fixedname_t *fixed, unsigned int options) {
    omu_buffer_t b;
    size_t len = strlen(text);
    omu_buffer_init(&b, const_cast<char *>(text), (unsigned int)len);
    // Marks the whole text as used; a freshly initialised buffer counts as empty and would give
    // the parser nothing to read.
    omu_buffer_add(&b, len);
    dns_fixedname_init(fixed);
    return dns_name_fromtext(dns_fixedname_name(fixed), &b, dns_rootname, options, nullptr);
}

// ---- View settings ----

omu_result_t configure_view_acl(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                const char *aclname, const char *acltuplename,
                                cfg_aclconfctx_t *actx, omu_mem_t *mctx, dns_acl_t **aclp) {
    const cfg_obj_t *maps[3];
    const cfg_obj_t *aclobj = nullptr;

    // The former list is dropped first, so an option that is not set yields success with a null
    // list. configure_view depends on that null to choose its fallbacks.
    if (*aclp != nullptr) dns_acl_detach(aclp);
    twomaps(vconfig, config, maps);
    if (ns_config_get(maps, aclname, &aclobj) != OMU_R_SUCCESS) return OMU_R_SUCCESS;
    // Some options are tuples with the list as one part, as with the "acl" part of
    // "deny-answer-addresses".
    if (acltuplename != nullptr) aclobj = cfg_tuple_get(aclobj, acltuplename);
    return cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, mctx, 0, aclp);
}

// As in configure_view_acl, success with a null list means the option is not set. The difference
// lies in the nesting argument passed at the end.
omu_result_t configure_view_sortlist(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                     cfg_aclconfctx_t *actx, omu_mem_t *mctx, dns_acl_t **aclp) {
    const cfg_obj_t *maps[3];
    const cfg_obj_t *aclobj = nullptr;

    if (*aclp != nullptr) dns_acl_detach(aclp);
    twomaps(vconfig, config, maps);
    if (ns_config_get(maps, "sortlist", &aclobj) != OMU_R_SUCCESS) return OMU_R_SUCCESS;
    // Each top-level element stays a nested list of its own.
    return cfg_acl_fromconfig(aclobj, config, ns_g_lctx, actx, mctx, 3, aclp);
}

// Builds a tree of names from a list option. The tree stays null when the option is not set or its
// tuple part is void; otherwise it exists, even if the list is empty. A name that cannot be parsed
// or added fails the whole call.
omu_result_t configure_view_nametable(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                      const char *confname, const char *conftuplename,
                                      omu_mem_t *mctx, dns_rbt_t **rbtp) {
    const cfg_obj_t *maps[3];
    const cfg_obj_t *obj = nullptr;

    if (*rbtp != nullptr) dns_rbt_destroy(rbtp);
    twomaps(vconfig, config, maps);
    if (ns_config_get(maps, confname, &obj) != OMU_R_SUCCESS) return OMU_R_SUCCESS;
    if (conftuplename != nullptr) {
        obj = cfg_tuple_get(obj, conftuplename);
        if (cfg_obj_isvoid(obj)) return OMU_R_SUCCESS;
    }

    // No deleter is passed, because the data stored with each name is the address of one static
    // int, which must outlive this call and must not be freed.
    omu_result_t result = dns_rbt_create(mctx, nullptr, nullptr, rbtp);
    if (result != OMU_R_SUCCESS) return result;

    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *nameobj = cfg_listelt_value(e);
        const char *str = cfg_obj_asstring(nameobj);
        dns_fixedname_t fixed;
        result = name_fromstring(str, &fixed);
        if (result == OMU_R_SUCCESS) {
            // Only presence matters.
            static int present = 1;
            result = dns_rbt_addname(*rbtp, dns_fixedname_name(&fixed), &present);
            if (result != OMU_R_SUCCESS)
                cfg_obj_log(nameobj, ns_g_lctx, OMU_LOG_ERROR, "failed to add %s for %s: %s",
                            str, confname, omu_result_totext(result));
        }
        // The partial tree is destroyed, so the caller never holds a filter that covers just some
        // of the configured names.
        if (result != OMU_R_SUCCESS) {
            dns_rbt_destroy(rbtp);
            return result;
        }
    }
    return OMU_R_SUCCESS;
}

// Entries are applied one at a time, so a failure leaves the earlier ones set in the resolver.
// configure_view clears the resolver's former entries before calling this.
omu_result_t mustbesecure(const cfg_obj_t *mbs, dns_resolver_t *resolver) {
    for (const cfg_listelt_t *e = cfg_list_first(mbs); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *obj = cfg_listelt_value(e);
        dns_fixedname_t fixed;
        omu_result_t result =
            name_fromstring(cfg_obj_asstring(cfg_tuple_get(obj, "name")), &fixed);
        if (result != OMU_R_SUCCESS) return result;
        omu_boolean_t value = cfg_obj_asboolean(cfg_tuple_get(obj, "value"));
        result = dns_resolver_setmustbesecure(resolver, dns_fixedname_name(&fixed), value);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Success does not promise a dispatch: `*dispatchp` stays untouched when the address family is
// unavailable, or when the wildcard address could not be used. The caller starts with null
// pointers and checks that at least one family gave a dispatch.
omu_result_t get_view_querysource_dispatch(const cfg_obj_t **maps, int af,
                                           dns_dispatch_t **dispatchp,
                                           omu_boolean_t is_firstview) {
    const cfg_obj_t *obj = nullptr;
    omu_result_t result;

    switch (af) {
    case AF_INET:
        result = ns_config_get(maps, "query-source", &obj);
        // The lookup must succeed, so `maps` has to include the built-in defaults and not just
        // what the user wrote.
        INSIST(result == OMU_R_SUCCESS);
        break;
    case AF_INET6:
        result = ns_config_get(maps, "query-source-v6", &obj);
        INSIST(result == OMU_R_SUCCESS);
        break;
    default:
        INSIST(0);
    }

    omu_sockaddr_t sa = *cfg_obj_assockaddr(obj);
    // An address of the wrong family under either option trips this assertion; from here on `af`
    // describes `sa`.
    INSIST(omu_sockaddr_pf(&sa) == af);

    if ((af == AF_INET ? omu_net_probeipv4() : omu_net_probeipv6()) != OMU_R_SUCCESS)
        return OMU_R_SUCCESS;

    unsigned int attrs = DNS_DISPATTR_UDP | (af == AF_INET ? DNS_DISPATTR_IPV4 : DNS_DISPATTR_IPV6);
    unsigned int maxdispatchbuffers;
    // A fixed port gets an ordinary dispatch with 1000 buffers. Port zero asks for an exclusive
    // dispatch with 4096. The message is tied to the first view so that it is not repeated for
    // each further one.
    if (omu_sockaddr_getport(&sa) != 0) {
        if (is_firstview)
            cfg_obj_log(obj, ns_g_lctx, OMU_LOG_INFO,
                        "using specific query-source port suppresses port randomization and "
                        "can be insecure.");
        maxdispatchbuffers = 1000;
    } else {
        attrs |= DNS_DISPATTR_EXCLUSIVE;
        maxdispatchbuffers = 4096;
    }
    unsigned int attrmask =
        DNS_DISPATTR_UDP | DNS_DISPATTR_TCP | DNS_DISPATTR_IPV4 | DNS_DISPATTR_IPV6;

    dns_dispatch_t *disp = nullptr;
    result = dns_dispatch_getudp(ns_g_dispatchmgr, ns_g_socketmgr, ns_g_taskmgr, &sa, 4096,
                                 maxdispatchbuffers, 32768, 16411, 16433, attrs, attrmask, &disp);
    if (result != OMU_R_SUCCESS) {
        // Failure on the wildcard address is let through, since the other family may still serve.
        // An address the administrator chose must work, so its failure is logged and returned.
        omu_sockaddr_t any;
        omu_sockaddr_anyofpf(&any, af);
        if (omu_sockaddr_equal(&sa, &any)) return OMU_R_SUCCESS;
        char buf[64];
        omu_sockaddr_format(&sa, buf, sizeof(buf));
        logit(OMU_LOG_ERROR, "could not get query source dispatcher (%s)", buf);
        return result;
    }
    *dispatchp = disp;
    return OMU_R_SUCCESS;
}

// Adds one ordering rule. A class or type left out of the entry becomes "any", and a missing name
// becomes "*", so an entry with only an ordering word applies to everything.
omu_result_t configure_order(dns_order_t *order, const cfg_obj_t *ent) {
    dns_rdataclass_t rdclass;
    dns_rdatatype_t rdtype;
    omu_result_t result = ns_config_getclass(cfg_tuple_get(ent, "class"), rdclass_any,
                                             &rdclass);
    if (result != OMU_R_SUCCESS) return result;
    result = ns_config_gettype(cfg_tuple_get(ent, "type"), dns_rdatatype_any, &rdtype);
    if (result != OMU_R_SUCCESS) return result;

    const cfg_obj_t *obj = cfg_tuple_get(ent, "name");
    const char *str = cfg_obj_isstring(obj) ? cfg_obj_asstring(obj) : "*";
    dns_fixedname_t fixed;
    result = name_fromstring(str, &fixed);
    if (result != OMU_R_SUCCESS) return result;

    const char *word = cfg_obj_asstring(cfg_tuple_get(ent, "ordering"));
    unsigned int mode;
    if (strcasecmp(word, "fixed") == 0)
        mode = DNS_ORDER_FIXED;
    else if (strcasecmp(word, "random") == 0)
        mode = DNS_ORDER_RANDOM;
    else {
        // The two other words were tested above, so an unknown word is a broken precondition here
        // and not a user error.
        INSIST(strcasecmp(word, "cyclic") == 0);
        mode = DNS_ORDER_CYCLIC;
    }

    // "*" alone also covers the root itself.
    if (strcmp(str, "*") == 0) {
        result = dns_order_add(order, dns_rootname, rdtype, rdclass, mode);
        if (result != OMU_R_SUCCESS) return result;
    }
    return dns_order_add(order, dns_fixedname_name(&fixed), rdtype, rdclass, mode);
}

// Creates a peer for an address prefix and copies into it just the options present in the clause,
// leaving the rest unset. On success the caller owns the reference; on failure the peer is
// released and `*peerp` is not written.
omu_result_t configure_peer(const cfg_obj_t *cpeer, omu_mem_t *mctx, dns_peer_t **peerp) {
    const cfg_obj_t *obj;
    omu_netaddr_t na;
    unsigned int prefixlen;
    dns_peer_t *peer = nullptr;

    cfg_obj_asnetprefix(cfg_map_getname(cpeer), &na, &prefixlen);
    omu_result_t result = dns_peer_newprefix(mctx, &na, prefixlen, &peer);
    if (result != OMU_R_SUCCESS) return result;
    const bool v4 = na.family == AF_INET;

// The macro leaves its lookup result in `obj`, null if the option is absent. The reservation lines
// further down rely on that, so nothing may be put between them and their macro call that changes
// `obj`.
#define PEERSET(name, op)                                 \
    if ((obj = mapget(cpeer, name)) != nullptr) {        \
        result = (op);                                    \
        if (result != OMU_R_SUCCESS) goto cleanup;        \
    }
    PEERSET("bogus", dns_peer_setbogus(peer, cfg_obj_asboolean(obj)));
    PEERSET("provide-ixfr", dns_peer_setprovideixfr(peer, cfg_obj_asboolean(obj)));
    PEERSET("request-ixfr", dns_peer_setrequestixfr(peer, cfg_obj_asboolean(obj)));
    PEERSET("request-nsid", dns_peer_setrequestnsid(peer, cfg_obj_asboolean(obj)));
    PEERSET("edns", dns_peer_setsupportedns(peer, cfg_obj_asboolean(obj)));
    // Both sizes are clamped as they are for the view, so 9000 in a server clause is stored as
    // 4096.
    PEERSET("edns-udp-size", dns_peer_setudpsize(peer, clamp_udpsize(cfg_obj_asuint32(obj))));
    PEERSET("max-udp-size", dns_peer_setmaxudp(peer, clamp_udpsize(cfg_obj_asuint32(obj))));
    PEERSET("transfers", dns_peer_settransfers(peer, cfg_obj_asuint32(obj)));
    // Any word other than "one-answer" selects the many-answers format.
    PEERSET("transfer-format",
            dns_peer_settransferformat(peer, strcasecmp(cfg_obj_asstring(obj), "one-answer") == 0
                                                 ? dns_one_answer
                                                 : dns_many_answers));
    PEERSET("keys", dns_peer_setkeybycharp(peer, cfg_obj_asstring(obj)));
    // The option name follows the family of the peer's address: an IPv6 peer reads
    // "transfer-source-v6", and a plain "transfer-source" in its clause is not looked at. The
    // notify and query sources work the same way.
    PEERSET(v4 ? "transfer-source" : "transfer-source-v6",
            dns_peer_settransfersource(peer, cfg_obj_assockaddr(obj)));
    // `obj` is still the source address just stored, or null if there was none. It is also
    // registered with the server as a reserved dispatch.
    if (obj != nullptr) ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
    PEERSET(v4 ? "notify-source" : "notify-source-v6",
            dns_peer_setnotifysource(peer, cfg_obj_assockaddr(obj)));
    if (obj != nullptr) ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
    PEERSET(v4 ? "query-source" : "query-source-v6",
            dns_peer_setquerysource(peer, cfg_obj_assockaddr(obj)));
    if (obj != nullptr) ns_add_reserved_dispatch(ns_g_server, cfg_obj_assockaddr(obj));
#undef PEERSET

    *peerp = peer;
    return OMU_R_SUCCESS;

cleanup:
    dns_peer_detach(&peer);
    return result;
}

// Disables each listed algorithm below one name in the resolver. It stops at the first bad entry,
// with the entries before it already applied.
omu_result_t disable_algorithms(const cfg_obj_t *disabled, dns_resolver_t *resolver) {
    dns_fixedname_t fixed;
    omu_result_t result =
        name_fromstring(cfg_obj_asstring(cfg_tuple_get(disabled, "name")), &fixed);
    if (result != OMU_R_SUCCESS) return result;

    const cfg_obj_t *algorithms = cfg_tuple_get(disabled, "algorithms");
    for (const cfg_listelt_t *e = cfg_list_first(algorithms); e != nullptr;
         e = cfg_list_next(e)) {
        const cfg_obj_t *algobj = cfg_listelt_value(e);
        const char *text = cfg_obj_asstring(algobj);
        omu_textregion_t r;
        r.base = const_cast<char *>(text);
        r.length = (unsigned int)strlen(text);
        dns_secalg_t alg;
        result = dns_secalg_fromtext(&alg, &r);
        // Text that is not a known algorithm name is tried as a decimal number, which has to fit
        // in eight bits; only when both readings fail is the entry reported.
        if (result != OMU_R_SUCCESS) {
            omu_uint8_t ui;
            result = omu_parse_uint8(&ui, text, 10);
            alg = ui;
        }
        if (result != OMU_R_SUCCESS) {
            cfg_obj_log(algobj, ns_g_lctx, OMU_LOG_ERROR, "invalid algorithm");
            return result;
        }
        result = dns_resolver_disable_algorithm(resolver, dns_fixedname_name(&fixed), alg);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Compares whole names, so listing a parent does not disable the zones beneath it. An entry that
// does not parse trips the runtime check, so the list must hold valid names by the time it gets
// here.
omu_boolean_t on_disable_list(const cfg_obj_t *disablelist, const dns_name_t *zonename) {
    for (const cfg_listelt_t *e = cfg_list_first(disablelist); e != nullptr;
         e = cfg_list_next(e)) {
        dns_fixedname_t fixed;
        omu_result_t result = name_fromstring(cfg_obj_asstring(cfg_listelt_value(e)), &fixed);
        RUNTIME_CHECK(result == OMU_R_SUCCESS);
        if (dns_name_equal(dns_fixedname_name(&fixed), zonename)) return OMU_TRUE;
    }
    return OMU_FALSE;
}

// Answers through the pointer: the zone is kept if its database type has exactly the given
// arguments, otherwise it is detached and `*zonep` becomes null. Failure to read the type counts
// as a mismatch.
void check_dbtype(dns_zone_t **zonep, unsigned int dbtypec, const char **dbargv,
                  omu_mem_t *mctx) {
    char **argv = nullptr;
    if (dns_zone_getdbtype(*zonep, &argv, mctx) != OMU_R_SUCCESS) {
        dns_zone_detach(zonep);
        return;
    }
    bool same = true;
    for (unsigned int i = 0; i < dbtypec; i++) {
        // The null test comes first because the stored list may be shorter than `dbtypec`, and
        // strcmp must not see its terminator.
        if (argv[i] == nullptr || strcmp(argv[i], dbargv[i]) != 0) {
            same = false;
            break;
        }
    }
    // All the given arguments matched, but the stored list may go on. With four expected, a fifth
    // stored argument sits at argv[4] and makes the types differ.
    if (same && argv[dbtypec] != nullptr) same = false;
    omu_mem_free(mctx, argv);
    if (!same) dns_zone_detach(zonep);
}

// Gives the zone a new set of request counters when `on` is set, and passes it null otherwise.
omu_result_t setquerystats(dns_zone_t *zone, omu_mem_t *mctx, omu_boolean_t on) {
    omu_stats_t *zoneqrystats = nullptr;
    if (on) {
        omu_result_t result = omu_stats_create(mctx, &zoneqrystats, 36);
        if (result != OMU_R_SUCCESS) return result;
    }
    dns_zone_setrequeststats(zone, zoneqrystats);
    // Drops only the reference taken by the create call above.
    if (zoneqrystats != nullptr) omu_stats_detach(&zoneqrystats);
    return OMU_R_SUCCESS;
}

// Finds the first entry whose cache has this name, or null. The name is that of a view or the one
// given by "attach-cache".
ns_cache_t *cachelist_find(ns_cachelist_t *cachelist, const char *cachename) {
    for (ns_cache_t *nsc = OMU_LIST_HEAD(*cachelist); nsc != nullptr;
         nsc = OMU_LIST_NEXT(nsc, link))
        if (strcmp(dns_cache_getname(nsc->cache), cachename) == 0) return nsc;
    return nullptr;
}

// Compares the settings that shape what a cache holds and how it is used, because old contents
// would not suit a view that differs in them. `view` must already carry its new values. The
// zero-TTL flag is a separate argument since the new view has no resolver yet to ask.
omu_boolean_t cache_reusable(dns_view_t *originview, dns_view_t *view,
                             omu_boolean_t new_zero_no_soattl) {
    // A former view without a resolver has no zero-TTL setting to compare, so that one test is
    // skipped for it.
    if (originview->checknames != view->checknames ||
        (originview->resolver != nullptr &&
         dns_resolver_getzeronosoattl(originview->resolver) != new_zero_no_soattl) ||
        originview->acceptexpired != view->acceptexpired ||
        originview->enablevalidation != view->enablevalidation ||
        originview->maxcachettl != view->maxcachettl ||
        originview->maxncachettl != view->maxncachettl)
        return OMU_FALSE;
    return OMU_TRUE;
}

// Stricter than cache_reusable, because cleaning interval and size belong to the cache itself. Two
// views using it together cannot each have their own values, while a cache carried over from a
// previous load simply receives the new ones.
omu_boolean_t cache_sharable(dns_view_t *originview, dns_view_t *view,
                             omu_boolean_t new_zero_no_soattl, unsigned int new_cleaning_interval,
                             omu_uint32_t new_max_cache_size) {
    if (!cache_reusable(originview, view, new_zero_no_soattl)) return OMU_FALSE;
    if (dns_cache_getcleaninginterval(originview->cache) != new_cleaning_interval ||
        dns_cache_getcachesize(originview->cache) != new_max_cache_size)
        return OMU_FALSE;
    return OMU_TRUE;
}

// ---- The view ----

omu_result_t configure_view(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *vconfig,
                            ns_cachelist_t *cachelist, const cfg_obj_t *tarnkeys,
                            omu_mem_t *mctx, cfg_aclconfctx_t *actx, omu_boolean_t need_hints) {
    REQUIRE(DNS_VIEW_VALID(view));

    // Three lookup paths with different reach. `maps` falls back to the built-in defaults,
    // `optionmaps` stops at what the user configured, and `cfgmaps` ends at the top level of the
    // configuration, outside its "options" block.
    const cfg_obj_t *maps[4], *optionmaps[3], *cfgmaps[3];
    const cfg_obj_t *voptions = nullptr, *options = nullptr;
    const cfg_obj_t *obj = nullptr;
    const char *sep = ": view ";
    const char *viewname = view->name;
    omu_result_t result = OMU_R_SUCCESS;
    in_port_t port;
    // These start as null because the cleanup block tests each one: whichever step fails, only
    // what was acquired by then is released.
    dns_cache_t *cache = nullptr;
    omu_mem_t *cmctx = nullptr;
    dns_dispatch_t *dispatch4 = nullptr, *dispatch6 = nullptr;
    dns_tsig_keyring_t *ring = nullptr;
    dns_view_t *pview = nullptr;
    dns_order_t *order = nullptr;
    dns_peerlist_t *newpeers = nullptr;
    dns_zone_t *zone = nullptr;
    omu_stats_t *resstats = nullptr;
    dns_stats_t *resquerystats = nullptr;
    ns_cache_t *nsc;
    omu_boolean_t shared_cache = OMU_FALSE, reused_cache = OMU_FALSE;
    omu_boolean_t zero_no_soattl, auto_dlv = OMU_FALSE;
    unsigned int cleaning_interval, resopts = 0;
    omu_uint32_t max_cache_size, max_adb_size, lame_ttl, udpsize;
    const char *cachename;
    const cfg_obj_t *zonelist = nullptr;
    int i, k;

    if (vconfig != nullptr) voptions = cfg_tuple_get(vconfig, "options");
    if (config != nullptr) options = mapget(config, "options");

    // Absent sets are skipped so that no null lands in the middle. With both present, four slots
    // are used: view options, global options, defaults and the terminator.
    i = 0;
    if (voptions != nullptr) maps[i++] = voptions;
    if (options != nullptr) maps[i++] = options;
    maps[i++] = ns_g_defaults;
    maps[i] = nullptr;
    i = 0;
    if (voptions != nullptr) optionmaps[i++] = voptions;
    if (options != nullptr) optionmaps[i++] = options;
    optionmaps[i] = nullptr;
    k = 0;
    if (voptions != nullptr) cfgmaps[k++] = voptions;
    if (config != nullptr) cfgmaps[k++] = config;
    cfgmaps[k] = nullptr;

    // The default view's messages carry no view suffix.
    if (strcmp(viewname, "_default") == 0) {
        sep = "";
        viewname = "";
    }

#define CHECK(op)                                  \
    do {                                           \
        result = (op);                             \
        if (result != OMU_R_SUCCESS) goto cleanup; \
    } while (0)

    // 1. Destination port.
    result = ns_config_getport(config, &port);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_ERROR, "%s: %s", "port", omu_result_totext(result));
        // A plain return is enough here, as nothing has been acquired yet that the cleanup block
        // would have to release.
        return result;
    }
    dns_view_setdstport(view, port);

    // 2. Additional-section cache.
    obj = optget(maps, "acache-enable");
    if (obj != nullptr && cfg_obj_asboolean(obj)) {
        // The additional-section cache gets a memory context of its own. The local reference is
        // dropped before the result is tested, so success and failure both release it.
        omu_mem_t *amctx = nullptr;
        CHECK(omu_mem_create(0, 0, &amctx));
        result = dns_acache_create(&view->acache, amctx, ns_g_taskmgr, ns_g_timermgr);
        omu_mem_setname(amctx, "acache", nullptr);
        omu_mem_detach(&amctx);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }
    if (view->acache != nullptr) {
        // The option is multiplied by 60 to give seconds, so a setting of 60 becomes 3600.
        dns_acache_setcleaninginterval(view->acache,
                                       cfg_obj_asuint32(mustget(maps, "acache-cleaning-interval")) *
                                           60);
        omu_uint32_t asize;
        CHECK(size_fromconfig(mustget(maps, "max-acache-size"), "max-acache-size", &asize));
        dns_acache_setcachesize(view->acache, asize);
    }

    // 3. Zones, before every later setting that may look at them.
    if (voptions != nullptr)
        zonelist = mapget(voptions, "zone");
    else
        zonelist = mapget(config, "zone");
    // A view with options of its own takes its zones from its own body only; top-level zones are
    // used just when there is no such body. The first zone that fails ends the configuration of
    // the view.
    for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e))
        CHECK(configure_zone(config, cfg_listelt_value(e), vconfig, mctx, view, actx));

    // 4. Cache parameters.
    cleaning_interval = cfg_obj_asuint32(mustget(maps, "cleaning-interval")) * 60;
    // Held in locals until the cache is known, because the sharing test needs both values
    // beforehand and the address database limit is derived from the size later.
    CHECK(size_fromconfig(mustget(maps, "max-cache-size"), "max-cache-size", &max_cache_size));

    // 5. Name checks in responses.
    obj = nullptr;
    result = ns_checknames_get(maps, "response", &obj);
    INSIST(result == OMU_R_SUCCESS);
    {
        const char *str = cfg_obj_asstring(obj);
        // "fail" sets both resolver flags and the view's own flag. "warn" sets only the checking
        // flag, and any other word sets none. The view's flag is among the settings that decide
        // whether a cache can be reused.
        if (strcasecmp(str, "fail") == 0) {
            resopts |= DNS_RESOLVER_CHECKNAMES | DNS_RESOLVER_CHECKNAMESFAIL;
            view->checknames = OMU_TRUE;
        } else if (strcasecmp(str, "warn") == 0) {
            resopts |= DNS_RESOLVER_CHECKNAMES;
            view->checknames = OMU_FALSE;
        } else {
            view->checknames = OMU_FALSE;
        }
    }

    // 6. Cache-related view settings.
    zero_no_soattl = cfg_obj_asboolean(mustget(maps, "zero-no-soa-ttl-cache"));
    // These fields have to be set before the cache is chosen, since cache_reusable reads them from
    // the view.
    view->acceptexpired = cfg_obj_asboolean(mustget(maps, "dnssec-accept-expired"));
    view->enablevalidation = cfg_obj_asboolean(mustget(maps, "dnssec-validation"));
    view->maxcachettl = cfg_obj_asuint32(mustget(maps, "max-cache-ttl"));
    view->maxncachettl = cfg_obj_asuint32(mustget(maps, "max-ncache-ttl"));
    // Seven days are 604800 seconds, so a setting of 864000 is lowered to that. Done before the
    // cache comparison, so two settings above the limit count as equal.
    if (view->maxncachettl > 7 * 24 * 3600) view->maxncachettl = 7 * 24 * 3600;

    // 7. The cache: shared with a view of this load, carried over from the
    // previous incarnation, or new.
    obj = optget(maps, "attach-cache");
    // Without "attach-cache" the cache carries the view's own name, so a view gets its own cache
    // unless another one attaches to it by that name.
    cachename = obj != nullptr ? cfg_obj_asstring(obj) : view->name;
    nsc = cachelist_find(cachelist, cachename);
    // An entry in the list was made by a view configured earlier in this load, and `primaryview`
    // is the first that used the cache. Both views need it at the same time, so a mismatch is an
    // error and not a reason to make another cache.
    if (nsc != nullptr) {
        if (!cache_sharable(nsc->primaryview, view, zero_no_soattl, cleaning_interval,
                            max_cache_size)) {
            logit(OMU_LOG_ERROR,
                  "views %s and %s can't share the cache due to configuration parameter "
                  "mismatch",
                  nsc->primaryview->name, view->name);
            result = OMU_R_FAILURE;
            goto cleanup;
        }
        dns_cache_attach(nsc->cache, &cache);
        shared_cache = OMU_TRUE;
    } else {
        // A previous incarnation is consulted only when the cache bears this view's name. The
        // first view to use some other "attach-cache" name starts with a new cache.
        if (strcmp(cachename, view->name) == 0) {
            result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
            // Not finding a former view is normal, for instance when the view has just been added.
            if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) goto cleanup;
            if (pview != nullptr) {
                if (cache_reusable(pview, view, zero_no_soattl)) {
                    INSIST(pview->cache != nullptr);
                    logit(OMU_LOG_DEBUG(3), "reusing existing cache");
                    reused_cache = OMU_TRUE;
                    dns_cache_attach(pview->cache, &cache);
                } else {
                    logit(OMU_LOG_DEBUG(1),
                          "cache cannot be reused for view %s due to configuration parameter "
                          "mismatch",
                          view->name);
                }
                // The statistics are taken from the former view even if its cache was rejected, so
                // the counters continue over a change of cache settings.
                dns_view_getresstats(pview, &resstats);
                dns_view_getresquerystats(pview, &resquerystats);
                dns_view_detach(&pview);
            }
        }
        // Reached with no cache when there was no former view, when its settings differ, or when
        // the cache goes by another name.
        if (cache == nullptr) {
            CHECK(omu_mem_create(0, 0, &cmctx));
            omu_mem_setname(cmctx, "cache", nullptr);
            CHECK(dns_cache_create2(cmctx, ns_g_taskmgr, ns_g_timermgr, view->rdclass, cachename,
                                    "rbt", 0, nullptr, &cache));
        }
        // Carried-over caches are listed as well as new ones, so that later views of this load can
        // find either kind by name.
        nsc = static_cast<ns_cache_t *>(omu_mem_get(mctx, sizeof(*nsc)));
        if (nsc == nullptr) {
            result = OMU_R_NOMEMORY;
            goto cleanup;
        }
        // Cleared first because attaching needs a null target. The list entry then holds a
        // reference of its own beside the local one.
        nsc->cache = nullptr;
        dns_cache_attach(cache, &nsc->cache);
        nsc->primaryview = view;
        nsc->needflush = OMU_FALSE;
        nsc->adbsizeadjusted = OMU_FALSE;
        OMU_LINK_INIT(nsc, link);
        OMU_LIST_APPEND(*cachelist, nsc, link);
    }
    // The flag tells the view whether the cache came from another view of this load. It stays
    // false for the primary view, even if others attach later.
    dns_view_setcache2(view, cache, shared_cache);

    // 8. Cache file and limits.
    obj = optget(maps, "cache-file");
    // The built-in "_tarn" view gets no cache file. The file is loaded only into a cache created
    // just now, since a reused or shared one already has live contents.
    if (obj != nullptr && strcmp(view->name, "_tarn") != 0) {
        CHECK(dns_cache_setfilename(cache, cfg_obj_asstring(obj)));
        if (!reused_cache && !shared_cache) CHECK(dns_cache_load(cache));
    }
    // A carried-over cache was accepted without comparing these two values, so this is where it
    // takes on the new ones.
    dns_cache_setcleaninginterval(cache, cleaning_interval);
    dns_cache_setcachesize(cache, max_cache_size);
    // This clears the local pointer too, so the cleanup block will not release it a second time.
    dns_cache_detach(&cache);

    // 9. Query-source dispatches.
    CHECK(get_view_querysource_dispatch(maps, AF_INET, &dispatch4,
                                        OMU_LIST_PREV(view, link) == nullptr));
    // The last argument is true only for the view at the head of its list, which keeps the
    // fixed-port message to one view.
    CHECK(get_view_querysource_dispatch(maps, AF_INET6, &dispatch6,
                                        OMU_LIST_PREV(view, link) == nullptr));
    // One address family is enough to resolve with; only the lack of both stops the view.
    if (dispatch4 == nullptr && dispatch6 == nullptr) {
        UNEXPECTED_ERROR("unable to obtain neither an IPv4 nor an IPv6 dispatch");
        result = OMU_R_UNEXPECTED;
        goto cleanup;
    }

    // 10. Resolver and its statistics.
    CHECK(dns_view_createresolver(view, ns_g_taskmgr, 31, ns_g_socketmgr, ns_g_timermgr, resopts,
                                  ns_g_dispatchmgr, dispatch4, dispatch6));
    // Still null unless a former view supplied counters, so new ones are made only when there is
    // nothing to continue.
    if (resstats == nullptr) CHECK(omu_stats_create(mctx, &resstats, 30));
    dns_view_setresstats(view, resstats);
    if (resquerystats == nullptr) CHECK(dns_rdatatypestats_create(mctx, &resquerystats));
    dns_view_setresquerystats(view, resquerystats);

    // 11. Address database size: an eighth of the cache, capped for a
    // shared cache so that the views together stay within it.
    max_adb_size = 0;
    // A cache of 128 MB gives 16 MB here, and a size from 1 to 7 bytes would divide to zero and is
    // raised to 1. Zero therefore comes out only for a cache size of zero.
    if (max_cache_size != 0) {
        max_adb_size = max_cache_size / 8;
        if (max_adb_size == 0) max_adb_size = 1;
        nsc = cachelist_find(cachelist, cachename);
        // `shared_cache` is set from the second user of the cache onward. For those views 16777216
        // is cut to 8388608, while a share of exactly 8388608 passes unchanged.
        if (shared_cache && nsc != nullptr && max_adb_size > 8388608U) {
            max_adb_size = 8388608;
            // The primary view set its own limit before anyone shared its cache, so the first
            // sharer lowers it afterwards. The flag keeps later sharers from repeating this.
            if (!nsc->adbsizeadjusted) {
                dns_adb_setadbsize(nsc->primaryview->adb, 8388608);
                nsc->adbsizeadjusted = OMU_TRUE;
            }
        }
    }
    dns_adb_setadbsize(view->adb, max_adb_size);

    // 12. Resolver settings.
    lame_ttl = cfg_obj_asuint32(mustget(maps, "lame-ttl"));
    // Longer values are cut to 1800 seconds, half an hour.
    if (lame_ttl > 1800) lame_ttl = 1800;
    dns_resolver_setlamettl(view->resolver, lame_ttl);
    dns_resolver_setzeronosoattl(view->resolver, zero_no_soattl);
    // "edns-udp-size" goes to the resolver and "max-udp-size" to the view itself; both are held to
    // the same range.
    udpsize = cfg_obj_asuint32(mustget(maps, "edns-udp-size"));
    dns_resolver_setudpsize(view->resolver, clamp_udpsize(udpsize));
    udpsize = cfg_obj_asuint32(mustget(maps, "max-udp-size"));
    view->maxudp = clamp_udpsize(udpsize);

    // 13. Disabled algorithms.
    dns_resolver_reset_algorithms(view->resolver);
    obj = optget(maps, "disable-algorithms");
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e))
        CHECK(disable_algorithms(cfg_listelt_value(e), view->resolver));

    // 14. Forwarding and alternates.
    {
        // The forwarders are entered under the root name, so they cover every name without a
        // closer entry. This has to precede the empty zones, which consult the forwarding table.
        const cfg_obj_t *forwarders = optget(maps, "forwarders");
        const cfg_obj_t *forwardtype = optget(maps, "forward");
        if (forwarders != nullptr)
            CHECK(configure_forward(config, view, dns_rootname, forwarders, forwardtype));
        const cfg_obj_t *alternates = optget(maps, "dual-stack-servers");
        if (alternates != nullptr) CHECK(configure_alternates(config, view, alternates));
    }

    // 15. Root hints.
    if (view->hints == nullptr && view->rdclass == rdclass_in &&
        ns_g_server->in_roothints != nullptr)
        dns_view_sethints(view, ns_g_server->in_roothints);
    // A view that serves the root zone itself can do without hints, so the zone is looked up only
    // to decide on the warning and is released at once.
    if (view->hints == nullptr) {
        dns_zone_t *rootzone = nullptr;
        if (dns_view_findzone(view, dns_rootname, &rootzone) == OMU_R_SUCCESS)
            dns_zone_detach(&rootzone);
        else if (need_hints)
            logit(OMU_LOG_WARNING, "no root hints for view '%s'", view->name);
    }

    // 16. Key ring, with the session key under its own name.
    CHECK(ns_tsigkeyring_fromconfig(config, vconfig, view->mctx, &ring));
    // The ring takes the session key as it stands now, so configure_session_key has to run before
    // the views are configured; a key made later reaches only rings built after it.
    if (ns_g_server->sessionkey != nullptr)
        CHECK(dns_tsigkeyring_add(ring, ns_g_server->session_keyname, ns_g_server->sessionkey));
    dns_view_setkeyring(view, ring);
    // The view has taken over the ring; without clearing the pointer, the cleanup block would
    // destroy a ring in use.
    ring = nullptr;

    // 17. Per-server settings.
    CHECK(dns_peerlist_new(mctx, &newpeers));
    {
        // "server" clauses stand beside the options block and not inside it, hence `cfgmaps`. The
        // lookup result is ignored because having no clause simply leaves the peer list empty.
        const cfg_obj_t *peers = nullptr;
        (void)ns_config_get(cfgmaps, "server", &peers);
        for (const cfg_listelt_t *e = cfg_list_first(peers); e != nullptr;
             e = cfg_list_next(e)) {
            dns_peer_t *peer = nullptr;
            CHECK(configure_peer(cfg_listelt_value(e), mctx, &peer));
            dns_peerlist_addpeer(newpeers, peer);
            // The list keeps its own reference, so the one from configure_peer is given up here.
            dns_peer_detach(&peer);
        }
    }
    // The new list was built to the side and replaces the old one only when complete; a bad clause
    // above leaves the view's former list in place. The ordering rules below follow the same
    // pattern.
    if (view->peers != nullptr) dns_peerlist_detach(&view->peers);
    view->peers = newpeers;
    newpeers = nullptr;

    // 18. Rrset ordering.
    CHECK(dns_order_create(mctx, &order));
    obj = mustget(maps, "rrset-order");
    for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e))
        CHECK(configure_order(order, cfg_listelt_value(e)));
    if (view->order != nullptr) dns_order_detach(&view->order);
    // The view takes a second reference and the local one is then dropped, which also clears
    // `order` for the cleanup block.
    dns_order_attach(order, &view->order);
    dns_order_detach(&order);

    // 19. Client matching.
    dns_aclenv_copy(&view->aclenv, &ns_g_server->aclenv);
    CHECK(configure_view_acl(vconfig, config, "match-clients", nullptr, actx, ns_g_mctx,
                             &view->matchclients));
    CHECK(configure_view_acl(vconfig, config, "match-destinations", nullptr, actx, ns_g_mctx,
                             &view->matchdestinations));
    obj = optget(maps, "match-recursive-only");
    // This option may be absent altogether, which counts as "no".
    view->matchrecursiveonly = obj != nullptr && cfg_obj_asboolean(obj);

    // 20. Answer behaviour.
    view->recursion = cfg_obj_asboolean(mustget(maps, "recursion"));
    view->auth_nxdomain = cfg_obj_asboolean(mustget(maps, "auth-nxdomain"));
    view->minimalresponses = cfg_obj_asboolean(mustget(maps, "minimal-responses"));
    view->transfer_format =
        strcasecmp(cfg_obj_asstring(mustget(maps, "transfer-format")), "one-answer") == 0
            ? dns_one_answer
            : dns_many_answers;
    obj = mustget(maps, "additional-from-auth");
    view->additionalfromauth = cfg_obj_asboolean(obj);
    // With recursion on, "no" is overridden and not rejected: the view is still configured, with a
    // warning and the value forced back to true. "additional-from-cache" is treated alike.
    if (view->recursion && !view->additionalfromauth) {
        cfg_obj_log(obj, ns_g_lctx, OMU_LOG_WARNING,
                    "'additional-from-auth no' is only supported with 'recursion no'");
        view->additionalfromauth = OMU_TRUE;
    }
    obj = mustget(maps, "additional-from-cache");
    view->additionalfromcache = cfg_obj_asboolean(obj);
    if (view->recursion && !view->additionalfromcache) {
        cfg_obj_log(obj, ns_g_lctx, OMU_LOG_WARNING,
                    "'additional-from-cache no' is only supported with 'recursion no'");
        view->additionalfromcache = OMU_TRUE;
    }

    // 21. Query and recursion lists: the cache is open to its own list,
    // else the recursion list, else allow-query (when recursing), else
    // the defaults; a non-recursive view without any serves nobody from it.
    CHECK(configure_view_acl(vconfig, config, "allow-query-cache", nullptr, actx, ns_g_mctx,
                             &view->queryacl));
    CHECK(configure_view_acl(vconfig, config, "allow-query-cache-on", nullptr, actx, ns_g_mctx,
                             &view->queryonacl));
    // Passing a null view and ns_g_config makes configure_view_acl read the built-in defaults
    // alone. The same call form supplies the fallbacks below.
    if (view->queryonacl == nullptr)
        CHECK(configure_view_acl(nullptr, ns_g_config, "allow-query-cache-on", nullptr, actx,
                                 ns_g_mctx, &view->queryonacl));
    // The built-in "_tarn" view does not read the recursion lists.
    if (strcmp(view->name, "_tarn") != 0) {
        CHECK(configure_view_acl(vconfig, config, "allow-recursion", nullptr, actx, ns_g_mctx,
                                 &view->recursionacl));
        CHECK(configure_view_acl(vconfig, config, "allow-recursion-on", nullptr, actx, ns_g_mctx,
                                 &view->recursiononacl));
    }
    // The order of these tests sets the precedence. With recursion on and only "allow-query" set,
    // `queryacl` takes that list and `recursionacl` then attaches to it. With only
    // "allow-recursion" set, `queryacl` attaches to that. With none set, both stay null until the
    // defaults fill them.
    if (view->queryacl == nullptr && view->recursionacl != nullptr)
        dns_acl_attach(view->recursionacl, &view->queryacl);
    // Limited to recursive views, so "allow-query" alone does not open the cache of a
    // non-recursive one.
    if (view->queryacl == nullptr && view->recursion)
        CHECK(configure_view_acl(vconfig, config, "allow-query", nullptr, actx, ns_g_mctx,
                                 &view->queryacl));
    // Has to come before the default below, which would otherwise win over a list the user wrote
    // for queries or for the cache.
    if (view->recursion && view->recursionacl == nullptr && view->queryacl != nullptr)
        dns_acl_attach(view->queryacl, &view->recursionacl);
    if (view->recursionacl == nullptr && view->recursion)
        CHECK(configure_view_acl(nullptr, ns_g_config, "allow-recursion", nullptr, actx,
                                 ns_g_mctx, &view->recursionacl));
    if (view->recursiononacl == nullptr && view->recursion)
        CHECK(configure_view_acl(nullptr, ns_g_config, "allow-recursion-on", nullptr, actx,
                                 ns_g_mctx, &view->recursiononacl));
    // Still null means the user wrote no list that applies. A recursive view gets the default, and
    // any other gets a list that matches nobody.
    if (view->queryacl == nullptr) {
        if (view->recursion)
            CHECK(configure_view_acl(nullptr, ns_g_config, "allow-query-cache", nullptr, actx,
                                     ns_g_mctx, &view->queryacl));
        else
            CHECK(dns_acl_none(mctx, &view->queryacl));
    }

    // 22. Answer filters and sortlist.
    CHECK(configure_view_acl(vconfig, config, "deny-answer-addresses", "acl", actx, ns_g_mctx,
                             &view->denyansweracl));
    // Each deny option is read in two passes, once for what it denies and once for its
    // "except-from" names. A void exception part leaves that tree null.
    CHECK(configure_view_nametable(vconfig, config, "deny-answer-addresses", "except-from",
                                   ns_g_mctx, &view->answeracl_exclude));
    CHECK(configure_view_nametable(vconfig, config, "deny-answer-aliases", "name", ns_g_mctx,
                                   &view->denyanswernames));
    CHECK(configure_view_nametable(vconfig, config, "deny-answer-aliases", "except-from",
                                   ns_g_mctx, &view->answernames_exclude));
    CHECK(configure_view_sortlist(vconfig, config, actx, ns_g_mctx, &view->sortlist));

    // 23. The zones' shared lists, unless a zone already set them.
    if (view->notifyacl == nullptr)
        CHECK(configure_view_acl(nullptr, ns_g_config, "allow-notify", nullptr, actx, ns_g_mctx,
                                 &view->notifyacl));
    if (view->transferacl == nullptr)
        CHECK(configure_view_acl(nullptr, ns_g_config, "allow-transfer", nullptr, actx,
                                 ns_g_mctx, &view->transferacl));
    if (view->updateacl == nullptr)
        CHECK(configure_view_acl(nullptr, ns_g_config, "allow-update", nullptr, actx, ns_g_mctx,
                                 &view->updateacl));
    if (view->upfwdacl == nullptr)
        CHECK(configure_view_acl(nullptr, ns_g_config, "allow-update-forwarding", nullptr, actx,
                                 ns_g_mctx, &view->upfwdacl));

    // 24. Transfer, identity and fetch limits.
    view->requestixfr = cfg_obj_asboolean(mustget(maps, "request-ixfr"));
    view->provideixfr = cfg_obj_asboolean(mustget(maps, "provide-ixfr"));
    view->requestnsid = cfg_obj_asboolean(mustget(maps, "request-nsid"));
    // The first number is the starting limit of clients waiting on one query, and the second its
    // upper bound.
    dns_resolver_setclientsperquery(view->resolver,
                                    cfg_obj_asuint32(mustget(maps, "clients-per-query")),
                                    cfg_obj_asuint32(mustget(maps, "max-clients-per-query")));

    // 25. DNSSEC.
    view->enablednssec = cfg_obj_asboolean(mustget(maps, "dnssec-enable"));
    obj = nullptr;
    // `optionmaps` leaves out the defaults on purpose: the built-in lookaside value applies only
    // when the user asks for it with "auto", not when the option is missing.
    if (ns_config_get(optionmaps, "dnssec-lookaside", &obj) == OMU_R_SUCCESS) {
        const cfg_listelt_t *first = cfg_list_first(obj);
        if (first != nullptr) {
            const cfg_obj_t *dlvobj = cfg_listelt_value(first);
            const char *dom = cfg_obj_asstring(cfg_tuple_get(dlvobj, "domain"));
            // "auto" without a trust anchor is a request for the built-in entry, so `obj` is
            // pointed at the default and the loop below reads that instead. The flag carries the
            // choice on to the key setup.
            if (!strcasecmp(dom, "auto") && cfg_obj_isvoid(cfg_tuple_get(dlvobj, "trust-anchor"))) {
                auto_dlv = OMU_TRUE;
                obj = nullptr;
                (void)ns_config_get(&ns_g_defaults, "dnssec-lookaside", &obj);
            }
        }
        view->dlv = nullptr;
        // Entries without an anchor are skipped, and if several have one, the last stays in force.
        // With none, `dlv` remains null.
        for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr; e = cfg_list_next(e)) {
            const cfg_obj_t *anchor = cfg_tuple_get(cfg_listelt_value(e), "trust-anchor");
            if (cfg_obj_isvoid(anchor)) continue;
            dns_fixedname_t fixed;
            CHECK(name_fromstring(cfg_obj_asstring(anchor), &fixed, DNS_NAME_DOWNCASE));
            // The anchor is copied into storage inside the view because `dlv` is only a pointer,
            // and `fixed` ends with this pass of the loop.
            dns_fixedname_init(&view->dlv_fixed);
            CHECK(dns_name_copy(dns_fixedname_name(&fixed), dns_fixedname_name(&view->dlv_fixed),
                                nullptr));
            view->dlv = dns_fixedname_name(&view->dlv_fixed);
        }
    } else {
        view->dlv = nullptr;
    }
    // Placed after the lookaside block, which settles `auto_dlv`.
    CHECK(configure_view_dnsseckeys(view, vconfig, config, tarnkeys, auto_dlv, mctx));
    // Former entries are cleared even if the option is absent, so a removed setting does not
    // linger.
    dns_resolver_resetmustbesecure(view->resolver);
    obj = optget(maps, "dnssec-must-be-secure");
    if (obj != nullptr) CHECK(mustbesecure(obj, view->resolver));

    // 26. Glue preference and root delegation-only.
    obj = optget(maps, "preferred-glue");
    // Zero stands for no preference, and any word other than "a" or "aaaa" leaves it so.
    view->preferred_glue = 0;
    if (obj != nullptr) {
        const char *word = cfg_obj_asstring(obj);
        if (strcasecmp(word, "a") == 0)
            view->preferred_glue = dns_rdatatype_a;
        else if (strcasecmp(word, "aaaa") == 0)
            view->preferred_glue = dns_rdatatype_aaaa;
    }
    obj = optget(maps, "root-delegation-only");
    // Presence alone turns the setting on. A void value means it was given without a list of
    // exceptions, so there is nothing to walk through.
    if (obj != nullptr) {
        dns_view_setrootdelonly(view, OMU_TRUE);
        if (!cfg_obj_isvoid(obj)) {
            for (const cfg_listelt_t *e = cfg_list_first(obj); e != nullptr;
                 e = cfg_list_next(e)) {
                dns_fixedname_t fixed;
                CHECK(name_fromstring(cfg_obj_asstring(cfg_listelt_value(e)), &fixed));
                CHECK(dns_view_excludedelegationonly(view, dns_fixedname_name(&fixed)));
            }
        }
    } else {
        dns_view_setrootdelonly(view, OMU_FALSE);
    }

    // 27. Automatic empty zones.
    {
        const cfg_obj_t *disablelist = optget(maps, "disable-empty-zone");
        const cfg_obj_t *enable = optget(maps, "empty-zones-enable");
        omu_boolean_t on;
        if (view->rdclass != rdclass_in)
            on = OMU_FALSE;
        else if (enable != nullptr)
            on = cfg_obj_asboolean(enable);
        else
            on = view->recursion;
        // Classes other than IN get no empty zones whatever the option says. For IN, an absent
        // option follows the view's recursion setting.
        if (!on) goto done;

        // Written back absolute, with the final dot.
        char server[1024] = "@";
        char contact[1024] = ".";
        // Parses a configured name and writes it back in full, so "ns.example" and "ns.example."
        // give the same text. That matters because check_dbtype compares these strings byte by
        // byte.
        auto abstext = [](const cfg_obj_t *o, char *buf, size_t len) {
            dns_fixedname_t fixed;
            omu_result_t r = name_fromstring(cfg_obj_asstring(o), &fixed);
            if (r != OMU_R_SUCCESS) return r;
            omu_buffer_t b;
            // One byte is held back for the terminator added below: the 1024-byte arrays take at
            // most 1023 characters of text, and a longer name gives an error.
            omu_buffer_init(&b, buf, (unsigned int)len - 1);
            r = dns_name_totext(dns_fixedname_name(&fixed), OMU_FALSE, &b);
            if (r != OMU_R_SUCCESS) return r;
            buf[omu_buffer_usedlength(&b)] = '\0';
            return OMU_R_SUCCESS;
        };
        obj = optget(maps, "empty-server");
        if (obj != nullptr) CHECK(abstext(obj, server, sizeof(server)));
        obj = optget(maps, "empty-contact");
        if (obj != nullptr) CHECK(abstext(obj, contact, sizeof(contact)));
        // This one array serves both to create new zones and to judge old ones, so a changed
        // "empty-server" or "empty-contact" makes the former zones unfit for reuse.
        const char *empty_dbtype[4] = {"_builtin", "empty", server, contact};
        omu_boolean_t zonestats_on = cfg_obj_asboolean(mustget(maps, "zone-statistics"));

        for (unsigned int n = 0; ns_server_emptyzones[n] != nullptr; n++) {
            const char *empty = ns_server_emptyzones[n];
            dns_fixedname_t fixed;
            CHECK(name_fromstring(empty, &fixed));
            dns_name_t *name = dns_fixedname_name(&fixed);

            // Only the exact name is matched, so each unwanted zone has to be listed by itself.
            if (disablelist != nullptr && on_disable_list(disablelist, name)) continue;

            // A configured zone of that name wins and keeps its own
            // "zone-statistics" setting.
            if (dns_view_findzone(view, name, &zone) == OMU_R_SUCCESS) {
                dns_zone_detach(&zone);
                continue;
            }

            // Forward-only domains get no empty zones.
            dns_forwarders_t *forwarders = nullptr;
            // Only the forward-only policy suppresses the zone. Where the server may also resolve
            // by itself, the empty zone is still added.
            if (dns_fwdtable_find(view->fwdtable, name, &forwarders) == OMU_R_SUCCESS &&
                forwarders->fwdpolicy == dns_fwdpolicy_only)
                continue;

            // The reference from the cache step was already given up, so the former view is looked
            // up again. It is then kept for the remaining names and released in the cleanup block.
            if (pview == nullptr) {
                result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass,
                                           &pview);
                if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) goto cleanup;
                // A view without a former incarnation is no error, so the not-found result is
                // cleared before going on.
                result = OMU_R_SUCCESS;
            }
            if (pview != nullptr) {
                (void)dns_view_findzone(pview, name, &zone);
                // The former view may have had a configured zone under this name. check_dbtype
                // then clears `zone`, and a new empty zone is created below.
                if (zone != nullptr) check_dbtype(&zone, 4, empty_dbtype, mctx);
                if (zone != nullptr) {
                    // The old zone object moves to the new view and keeps its setup; only the view
                    // and the counters are renewed before the next name is taken.
                    dns_zone_setview(zone, view);
                    CHECK(dns_view_addzone(view, zone));
                    CHECK(setquerystats(zone, mctx, zonestats_on));
                    dns_zone_detach(&zone);
                    continue;
                }
            }

            // From here until the detach at the end of the pass, a failure leaves `zone` set, and
            // the cleanup block releases it.
            CHECK(dns_zone_create(&zone, mctx));
            CHECK(dns_zone_setorigin(zone, name));
            dns_zone_setview(zone, view);
            CHECK(dns_zonemgr_managezone(ns_g_server->zonemgr, zone));
            dns_zone_setclass(zone, view->rdclass);
            dns_zone_settype(zone, dns_zone_master);
            dns_zone_setstats(zone, ns_g_server->zonestats);
            CHECK(dns_zone_setdbtype(zone, 4, empty_dbtype));
            // These are the lists settled in the query and recursion step, which therefore has to
            // run before this one.
            if (view->queryacl != nullptr) dns_zone_setqueryacl(zone, view->queryacl);
            if (view->queryonacl != nullptr) dns_zone_setqueryonacl(zone, view->queryonacl);
            // Dial-up handling and notification are both turned off, since nobody needs to be told
            // about an empty zone.
            dns_zone_setdialup(zone, dns_dialuptype_no);
            dns_zone_setnotifytype(zone, dns_notifytype_no);
            dns_zone_setoption(zone, DNS_ZONEOPT_NOCHECKNS, OMU_TRUE);
            CHECK(setquerystats(zone, mctx, zonestats_on));
            CHECK(dns_view_addzone(view, zone));
            omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, OMU_LOG_INFO,
                          "automatic empty zone%s%s: %s", sep, viewname, empty);
            // Clears the pointer as well, which the lookups and the create call of the next pass
            // need.
            dns_zone_detach(&zone);
        }
    }
done:
    result = OMU_R_SUCCESS;

cleanup:
#undef CHECK
    // Success runs through here too. What the view took over has been cleared above, and the rest
    // are local references that are no longer needed.
    if (ring != nullptr) dns_tsigkeyring_destroy(&ring);
    if (zone != nullptr) dns_zone_detach(&zone);
    if (dispatch4 != nullptr) dns_dispatch_detach(&dispatch4);
    if (dispatch6 != nullptr) dns_dispatch_detach(&dispatch6);
    if (resstats != nullptr) omu_stats_detach(&resstats);
    if (resquerystats != nullptr) dns_stats_detach(&resquerystats);
    if (order != nullptr) dns_order_detach(&order);
    if (newpeers != nullptr) dns_peerlist_detach(&newpeers);
    if (cmctx != nullptr) omu_mem_detach(&cmctx);
    if (cache != nullptr) dns_cache_detach(&cache);
    if (pview != nullptr) dns_view_detach(&pview);
    return result;
}

}  // namespace nsserver

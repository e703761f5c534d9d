// Option lookup for the daemon: the built-in default configuration, the
// chain lookup, and the converters from configuration objects to classes,
// types, zone types, address and primary lists, ports, TSIG algorithms and
// listen-on lists.
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdatatype.h>
#include <dns/tsig.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/parseint.h>
#include <omu/region.h>
#include <omu/sockaddr.h>
#include <omu/util.h>
#include <omucfg/tarnconf.h>
#include <strings.h>
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>

#include <cstring>
#include <vector>

// The last-resort value of every option, the CHAOS view of built-in zones
// and the built-in trust anchor. The lookaside domain and its key are an
// inert placeholder under ".invalid": nothing below that name can exist in
// the DNS, so the anchor never validates anything by accident.
const char ns_config_defaultconf[] = R"conf(
options {
#	blackhole {none;};
	coresize default;
	datasize default;
	files unlimited;
	stacksize default;
#	session-keyfile "/var/run/tarnsrv/session.key";
	session-keyname local-ddns;
	session-keyalg hmac-sha256;
	deallocate-on-exit true;
	dump-file "tarnsrv_dump.db";
	fake-iquery no;
	has-old-clients false;
	heartbeat-interval 60;
	host-statistics no;
	interface-interval 60;
	listen-on {any;};
	listen-on-v6 {none;};
	match-mapped-addresses no;
	memstatistics-file "tarnsrv.memstats";
	multiple-cnames no;
#	named-xfer <obsolete>;
#	pid-file "/var/run/tarnsrv/tarnsrv.pid"; /* or /var/run/tarnsrv.pid */
	tarnkeys-file "/usr/local/etc/tarn.keys";
	port 53;
	recursing-file "tarnsrv.recursing";
	random-device "/dev/random";
	recursive-clients 1000;
	rrset-order {type NS order random; order cyclic;};
	serial-queries 20;
	serial-query-rate 20;
	server-id none;
	statistics-file "tarnsrv.stats";
	statistics-interval 60;
	tcp-clients 100;
	tcp-listen-queue 3;
#	tkey-dhkey
#	tkey-gssapi-credential
#	tkey-domain
	transfers-per-ns 2;
	transfers-in 10;
	transfers-out 10;
	treat-cr-as-space true;
	use-id-pool true;
	use-ixfr true;
	edns-udp-size 4096;
	max-udp-size 4096;
	request-nsid false;
	reserved-sockets 512;

	/* DLV */
	dnssec-lookaside . trust-anchor dlv.tarn.invalid;

	/* view */
	allow-notify {none;};
	allow-update-forwarding {none;};
	allow-query-cache { localnets; localhost; };
	allow-query-cache-on { any; };
	allow-recursion { localnets; localhost; };
	allow-recursion-on { any; };
#	allow-v6-synthesis <obsolete>;
#	sortlist <none>
#	topology <none>
	auth-nxdomain false;
	minimal-responses false;
	recursion true;
	provide-ixfr true;
	request-ixfr true;
	fetch-glue no;
	rfc2308-type1 no;
	additional-from-auth true;
	additional-from-cache true;
	query-source address *;
	query-source-v6 address *;
	notify-source *;
	notify-source-v6 *;
	cleaning-interval 0;  /* now meaningless */
	min-roots 2;
	lame-ttl 600;
	max-ncache-ttl 10800; /* 3 hours */
	max-cache-ttl 604800; /* 1 week */
	transfer-format many-answers;
	max-cache-size 0;
	check-names master fail;
	check-names slave warn;
	check-names response ignore;
	check-dup-records warn;
	check-mx warn;
	acache-enable no;
	acache-cleaning-interval 60;
	max-acache-size 16M;
	dnssec-enable yes;
	dnssec-validation yes;
	dnssec-accept-expired no;
	clients-per-query 10;
	max-clients-per-query 100;
	zero-no-soa-ttl-cache no;
	nsec3-test-zone no;

	/* zone */
	allow-query {any;};
	allow-query-on {any;};
	allow-transfer {any;};
	notify yes;
#	also-notify <none>
	notify-delay 5;
	notify-to-soa no;
	dialup no;
#	forward <none>
#	forwarders <none>
	maintain-ixfr-base no;
#	max-ixfr-log-size <obsolete>
	transfer-source *;
	transfer-source-v6 *;
	alt-transfer-source *;
	alt-transfer-source-v6 *;
	max-transfer-time-in 120;
	max-transfer-time-out 120;
	max-transfer-idle-in 60;
	max-transfer-idle-out 60;
	max-retry-time 1209600; /* 2 weeks */
	min-retry-time 500;
	max-refresh-time 2419200; /* 4 weeks */
	min-refresh-time 300;
	multi-master no;
	dnssec-secure-to-insecure no;
	sig-validity-interval 30; /* days */
	sig-signing-nodes 100;
	sig-signing-signatures 10;
	sig-signing-type 65534;
	zone-statistics false;
	max-journal-size unlimited;
	ixfr-from-differences false;
	check-wildcard yes;
	check-sibling yes;
	check-integrity yes;
	check-mx-cname warn;
	check-srv-cname warn;
	zero-no-soa-ttl yes;
	update-check-ksk yes;
	dnssec-dnskey-kskonly no;
	try-tcp-refresh yes; /* BIND 8 compat */
};

/*
 *  Zones in the "_tarn" view are NOT counted in the count of zones.
 */
view "_tarn" chaos {
	recursion no;
	notify no;

	zone "version.tarn" chaos {
		type master;
		database "_builtin version";
	};

	zone "hostname.tarn" chaos {
		type master;
		database "_builtin hostname";
	};

	zone "authors.tarn" chaos {
		type master;
		database "_builtin authors";
	};

	zone "id.server" chaos {
		type master;
		database "_builtin id";
	};
};

managed-keys {
	dlv.tarn.invalid. initial-key 257 3 5 "AwEAAaJ55j6bTKN74mJoq1vyAcyscQ4xVU9K9eGabjdj662rq2zhNongOMjzSDpQAg1t5JhJpEEblKs/GwlAIDM2QDDuGgOfqc5EFAhJfEXaTFzbxSAlqxxkdINIqoNhpGuEYWKZFqmwIpDLC+beU9QtJZSOl5UGyumT8+C6LMDeuxt5";
};
)conf";

// ns_config_getkeyalgorithm2 scans these rows from the top until it meets a null str, so the last
// row has to stay last. The fourth column is the largest digest length in bits that may follow the
// name after a dash; 0 marks a name that takes no such suffix. A name has to match in full, so the
// order of the other rows doesn't change the result.
const struct keyalgorithms ns_config_algorithms[] = {
    {"hmac-md5", hmacmd5, 157, 128},
    {"hmac-md5.sig-alg.reg.int", hmacmd5, 157, 0},
    {"hmac-md5.sig-alg.reg.int.", hmacmd5, 157, 0},
    {"hmac-sha1", hmacsha1, 161, 160},
    {"hmac-sha224", hmacsha224, 162, 224},
    {"hmac-sha256", hmacsha256, 163, 256},
    {"hmac-sha384", hmacsha384, 164, 384},
    {"hmac-sha512", hmacsha512, 165, 512},
    {nullptr, hmacnone, 0, 0},
};

// Parses the built-in text with the same grammar object, cfg_type_tarnsrvconf, that describes a
// whole configuration. A new default therefore has to be valid configuration syntax, or this call
// fails.
omu_result_t ns_config_parsedefaults(cfg_parser_t *parser, cfg_obj_t **conf) {
    omu_buffer_t b;
    const unsigned int len = static_cast<unsigned int>(strlen(ns_config_defaultconf));
    omu_buffer_init(&b, const_cast<char *>(ns_config_defaultconf), len);
    // Initialising the buffer only sets its capacity. Adding len marks those bytes as used, and
    // without that the parser would see an empty input. The terminating zero isn't counted.
    omu_buffer_add(&b, len);
    return cfg_parse_buffer(parser, &b, &cfg_type_tarnsrvconf, conf);
}

// Looks an option up through a chain of maps that ends with a null pointer. The first map that has
// the option wins, so callers put the most specific map first and the defaults last. The object
// handed back still belongs to the configuration tree. When nothing matches, *obj stays null.
omu_result_t ns_config_get(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj) {
    REQUIRE(maps != nullptr);
    REQUIRE(name != nullptr);
    REQUIRE(obj != nullptr && *obj == nullptr);
    for (int i = 0; maps[i] != nullptr; i++) {
        const cfg_obj_t *val = nullptr;
        if (cfg_map_get(maps[i], name, &val) == OMU_R_SUCCESS) {
            *obj = val;
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

// Like ns_config_get, but for an option that can be a list with one entry per kind of zone or
// answer. With the defaults alone, "slave" yields the mode warn and "response" yields ignore.
omu_result_t ns_checknames_get(const cfg_obj_t **maps, const char *which, const cfg_obj_t **obj) {
    REQUIRE(maps != nullptr);
    REQUIRE(which != nullptr);
    REQUIRE(obj != nullptr && *obj == nullptr);
    for (int i = 0; maps[i] != nullptr; i++) {
        const cfg_obj_t *checknames = nullptr;
        if (cfg_map_get(maps[i], "check-names", &checknames) != OMU_R_SUCCESS) continue;
        // A value that isn't a list applies to whatever kind was asked for, so it is returned
        // whole, without a look at which.
        if (checknames != nullptr && !cfg_obj_islist(checknames)) {
            *obj = checknames;
            return OMU_R_SUCCESS;
        }
        // A list that has no entry for which doesn't end the search; the outer loop goes on to the
        // next map. A view that sets only "master" thus still gets its "response" mode from a
        // later map. Within one list the first matching entry wins.
        for (const cfg_listelt_t *e = cfg_list_first(checknames); e != nullptr;
             e = cfg_list_next(e)) {
            const cfg_obj_t *value = cfg_listelt_value(e);
            const cfg_obj_t *type = cfg_tuple_get(value, "type");
            if (strcasecmp(cfg_obj_asstring(type), which) == 0) {
                *obj = cfg_tuple_get(value, "mode");
                return OMU_R_SUCCESS;
            }
        }
    }
    return OMU_R_NOTFOUND;
}

// Counts by walking the whole list, so the cost grows with its length; keep the result rather than
// calling this in a loop condition.
int ns_config_listcount(const cfg_obj_t *list) {
    int n = 0;
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) n++;
    return n;
}

omu_result_t ns_config_getclass(const cfg_obj_t *classobj, dns_rdataclass_t defclass,
                                dns_rdataclass_t *classp) {
    REQUIRE(classp != nullptr);
    // An object that doesn't hold a string means the class was left out, which is a success with
    // the caller's default and not an error.
    if (!cfg_obj_isstring(classobj)) {
        *classp = defclass;
        return OMU_R_SUCCESS;
    }
    const char *text = cfg_obj_asstring(classobj);
    // The text region carries a pointer and a length, not a copy; it points into the configuration
    // object's own string, hence the cast that drops const.
    omu_textregion_t r;
    r.base = const_cast<char *>(text);
    r.length = static_cast<unsigned int>(strlen(text));
    omu_result_t result = dns_rdataclass_fromtext(classp, &r);
    if (result != OMU_R_SUCCESS)
        cfg_obj_log(classobj, ns_g_lctx, OMU_LOG_ERROR, "unknown class '%s'", text);
    return result;
}

// Works as ns_config_getclass does: deftype when no type was written, otherwise the parsed text,
// with a logged error when the text names no known type.
omu_result_t ns_config_gettype(const cfg_obj_t *typeobj, dns_rdatatype_t deftype,
                               dns_rdatatype_t *typep) {
    REQUIRE(typep != nullptr);
    if (!cfg_obj_isstring(typeobj)) {
        *typep = deftype;
        return OMU_R_SUCCESS;
    }
    const char *text = cfg_obj_asstring(typeobj);
    omu_textregion_t r;
    r.base = const_cast<char *>(text);
    r.length = static_cast<unsigned int>(strlen(text));
    omu_result_t result = dns_rdatatype_fromtext(typep, &r);
    if (result != OMU_R_SUCCESS)
        cfg_obj_log(typeobj, ns_g_lctx, OMU_LOG_ERROR, "unknown type '%s'", text);
    return result;
}

// Accepts just these three words, in any letter case. Other text fails the assertion instead of
// returning an error, so the caller has to have ruled out other zone types before it calls.
dns_zonetype_t ns_config_getzonetype(const cfg_obj_t *zonetypeobj) {
    const char *str = cfg_obj_asstring(zonetypeobj);
    if (strcasecmp(str, "master") == 0) return dns_zone_master;
    if (strcasecmp(str, "slave") == 0) return dns_zone_slave;
    if (strcasecmp(str, "stub") == 0) return dns_zone_stub;
    INSIST(0 && "unknown zone type");
    return dns_zone_none;
}

// Turns an address list into an array allocated from mctx. The default port is the list's own port
// if it has one, else defport if that isn't 0, else the port from ns_config_getport. An empty list
// succeeds with a null array and a count of 0; ns_config_putiplist requires a non-null array, so
// skip the release in that case.
omu_result_t ns_config_getiplist(const cfg_obj_t *config, const cfg_obj_t *list,
                                 in_port_t defport, omu_mem_t *mctx, omu_sockaddr_t **addrsp,
                                 omu_uint32_t *countp) {
    REQUIRE(addrsp != nullptr && *addrsp == nullptr);
    REQUIRE(countp != nullptr);

    const cfg_obj_t *addrlist = cfg_tuple_get(list, "addresses");
    const cfg_obj_t *portobj = cfg_tuple_get(list, "port");
    in_port_t port;
    if (cfg_obj_isuint32(portobj)) {
        omu_uint32_t val = cfg_obj_asuint32(portobj);
        // The configuration holds 32-bit numbers while in_port_t has 16 bits. Without this check
        // the cast below would wrap, and 65589 would quietly become port 53.
        if (val > 65535u) {
            cfg_obj_log(portobj, ns_g_lctx, OMU_LOG_ERROR, "port '%u' out of range", val);
            return OMU_R_RANGE;
        }
        port = static_cast<in_port_t>(val);
    } else if (defport != 0) {
        port = defport;
    } else {
        omu_result_t result = ns_config_getport(config, &port);
        if (result != OMU_R_SUCCESS) return result;
    }

    // The elements are counted first so that the array has the exact size, which the release has
    // to state again later.
    unsigned int count = 0;
    for (const cfg_listelt_t *e = cfg_list_first(addrlist); e != nullptr; e = cfg_list_next(e))
        count++;
    omu_sockaddr_t *addrs = nullptr;
    if (count > 0) {
        addrs = static_cast<omu_sockaddr_t *>(omu_mem_get(mctx, count * sizeof(omu_sockaddr_t)));
        if (addrs == nullptr) return OMU_R_NOMEMORY;
    }
    unsigned int i = 0;
    for (const cfg_listelt_t *e = cfg_list_first(addrlist); e != nullptr;
         e = cfg_list_next(e), i++) {
        // The address is copied, so setting a port changes the array and not the configuration
        // tree. Port 0 means that the address was written without one: with a default of 5300, an
        // address without a port gets 5300, while one written with port 53 keeps 53.
        addrs[i] = *cfg_obj_assockaddr(cfg_listelt_value(e));
        if (omu_sockaddr_getport(&addrs[i]) == 0) omu_sockaddr_setport(&addrs[i], port);
    }
    *addrsp = addrs;
    *countp = count;
    return OMU_R_SUCCESS;
}

// Takes the count that ns_config_getiplist returned, because the allocator is told the size of the
// block it gets back. Clearing the pointer lets the same variable go into ns_config_getiplist
// again, which insists on null.
void ns_config_putiplist(omu_mem_t *mctx, omu_sockaddr_t **addrsp, omu_uint32_t count) {
    REQUIRE(addrsp != nullptr && *addrsp != nullptr);
    omu_mem_put(mctx, *addrsp, count * sizeof(omu_sockaddr_t));
    *addrsp = nullptr;
}

// The top-level "masters" statement called `name` (any letter case).
static omu_result_t get_masters_def(const cfg_obj_t *cctx, const char *name,
                                    const cfg_obj_t **ret) {
    const cfg_obj_t *masters = nullptr;
    // No configuration at all counts as "not found", so callers have one failure to deal with
    // instead of a null check of their own.
    if (cctx == nullptr || cfg_map_get(cctx, "masters", &masters) != OMU_R_SUCCESS)
        return OMU_R_NOTFOUND;
    // If two statements carry the same name, the first one in the list is used. The result points
    // into the configuration and isn't the caller's to free.
    for (const cfg_listelt_t *e = cfg_list_first(masters); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *list = cfg_listelt_value(e);
        const cfg_obj_t *obj = cfg_tuple_get(list, "name");
        if (strcasecmp(cfg_obj_asstring(obj), name) == 0) {
            *ret = list;
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

namespace {

// What ns_config_getipandkeylist collects before it hands out exact-size
// arrays. Short-lived, so standard containers are fine here.
struct ipkeys {
    // The names in keys have to come from this context, since the destructor gives them back to
    // it. The member order matters too: ns_config_getipandkeylist fills the struct by position.
    omu_mem_t *mctx;
    std::vector<omu_sockaddr_t> addrs;
    // Runs parallel to addrs: keys[i] belongs to addrs[i] and is null when that address has no
    // key.
    std::vector<dns_name_t *> keys;

    // Frees the key names still held when the function leaves early, by a return or by an
    // exception. On success the vector has been cleared by then, and there is nothing to do.
    ~ipkeys() {
        for (dns_name_t *k : keys)
            if (k != nullptr) {
                // A name that was initialised but not yet filled by dns_name_dup owns no storage
                // of its own; in that case just the dns_name_t itself is given back.
                if (dns_name_dynamic(k)) dns_name_free(k, mctx);
                omu_mem_put(mctx, k, sizeof(*k));
            }
    }
};

// Where to go on in an outer list once a named list inside it has been worked through. next is
// null when the reference was the last element, and port is the outer list's default, which the
// inner list replaces for a while.
struct pending {
    const cfg_listelt_t *next;
    in_port_t port;
};

// Default port for one masters list: its own if given, else the configured one. A named list
// without a port doesn't inherit the port of the list that refers to it.
omu_result_t listport(const cfg_obj_t *config, const cfg_obj_t *list, in_port_t *portp) {
    const cfg_obj_t *portobj = cfg_tuple_get(list, "port");
    if (cfg_obj_isuint32(portobj)) {
        omu_uint32_t val = cfg_obj_asuint32(portobj);
        if (val > 65535u) {
            cfg_obj_log(portobj, ns_g_lctx, OMU_LOG_ERROR, "port '%u' out of range", val);
            return OMU_R_RANGE;
        }
        *portp = static_cast<in_port_t>(val);
        return OMU_R_SUCCESS;
    }
    return ns_config_getport(config, portp);
}

}  // namespace

// Flattens a masters list, in which an element is either an address or the name of another list,
// into two parallel arrays. Named lists are expanded in place with an explicit stack instead of
// recursion. Say the outer list has port 5300 and holds A, inner, B, while inner holds C, has no
// port, and the configured port is 53. The result is A with 5300, C with 53, B with 5300.
omu_result_t ns_config_getipandkeylist(const cfg_obj_t *config, const cfg_obj_t *list,
                                       omu_mem_t *mctx, omu_sockaddr_t **addrsp,
                                       dns_name_t ***keysp, omu_uint32_t *countp) {
    REQUIRE(addrsp != nullptr && *addrsp == nullptr);
    REQUIRE(keysp != nullptr && *keysp == nullptr);
    REQUIRE(countp != nullptr);

    try {
        ipkeys got{mctx, {}, {}};
        std::vector<const char *> expanded;
        std::vector<pending> stack;

        in_port_t port = 0;
        omu_result_t result = listport(config, list, &port);
        if (result != OMU_R_SUCCESS) return result;
        const cfg_listelt_t *element = cfg_list_first(cfg_tuple_get(list, "addresses"));

        for (;;) {
            // End of the current list: go back to the list that referred to it and restore its
            // port. The element taken from the stack can be null as well, so the loop starts over
            // and tests it again before use.
            if (element == nullptr) {
                if (stack.empty()) break;
                element = stack.back().next;
                port = stack.back().port;
                stack.pop_back();
                continue;
            }
            const cfg_obj_t *addr = cfg_tuple_get(cfg_listelt_value(element), "masterselement");
            const cfg_obj_t *key = cfg_tuple_get(cfg_listelt_value(element), "key");

            if (!cfg_obj_issockaddr(addr)) {
                const char *listname = cfg_obj_asstring(addr);
                bool seen = false;
                // A named list is expanded at most once per call. That ends the walk when lists
                // refer to each other in a circle, and a list named twice adds its addresses once,
                // at the first mention. Names compare without regard to case, as in
                // get_masters_def.
                for (const char *n : expanded)
                    if (strcasecmp(n, listname) == 0) seen = true;
                if (seen) {
                    element = cfg_list_next(element);
                    continue;
                }
                const cfg_obj_t *named = nullptr;
                result = get_masters_def(config, listname, &named);
                if (result != OMU_R_SUCCESS) {
                    if (result == OMU_R_NOTFOUND)
                        cfg_obj_log(addr, ns_g_lctx, OMU_LOG_ERROR, "masters \"%s\" not found",
                                    listname);
                    return result;
                }
                expanded.push_back(listname);
                // The resume point has to be saved before the next call, which overwrites port
                // with the inner list's default.
                stack.push_back({cfg_list_next(element), port});
                result = listport(config, named, &port);
                if (result != OMU_R_SUCCESS) return result;
                element = cfg_list_first(cfg_tuple_get(named, "addresses"));
                continue;
            }

            omu_sockaddr_t sa = *cfg_obj_assockaddr(addr);
            if (omu_sockaddr_getport(&sa) == 0) omu_sockaddr_setport(&sa, port);
            got.addrs.push_back(sa);
            // A null key goes in with every address, so the two vectors keep the same length and
            // index whether or not a key follows.
            got.keys.push_back(nullptr);
            if (cfg_obj_isstring(key)) {
                dns_name_t *kname = static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(*kname)));
                if (kname == nullptr) return OMU_R_NOMEMORY;
                // Initialise the name before got takes it over: the destructor asks
                // dns_name_dynamic about each name it holds and can't do that on raw memory. Once
                // it is in got, the error returns below need no cleanup of their own.
                dns_name_init(kname, nullptr);
                got.keys.back() = kname;
                dns_fixedname_t fixed;
                const char *text = cfg_obj_asstring(key);
                omu_buffer_t b;
                const unsigned int len = static_cast<unsigned int>(strlen(text));
                omu_buffer_init(&b, const_cast<char *>(text), len);
                omu_buffer_add(&b, len);
                dns_name_t *parsed = dns_fixedname_initname(&fixed);
                // The root name as origin makes a key name without a final dot absolute, so
                // "local" and "local." give the same name.
                result = dns_name_fromtext(parsed, &b, dns_rootname, 0, nullptr);
                if (result != OMU_R_SUCCESS) return result;
                // parsed lives in the fixed buffer on the stack, which ends with this block, so
                // the name that is kept has to be a copy from mctx.
                result = dns_name_dup(parsed, mctx, kname);
                if (result != OMU_R_SUCCESS) return result;
            }
            element = cfg_list_next(element);
        }

        const omu_uint32_t count = static_cast<omu_uint32_t>(got.addrs.size());
        omu_sockaddr_t *addrs = nullptr;
        dns_name_t **keys = nullptr;
        // With no addresses both arrays stay null and the call still succeeds.
        // ns_config_putipandkeylist requires non-null arrays, so there is nothing to release after
        // a count of 0.
        if (count > 0) {
            addrs = static_cast<omu_sockaddr_t *>(omu_mem_get(mctx, count * sizeof(*addrs)));
            keys = static_cast<dns_name_t **>(omu_mem_get(mctx, count * sizeof(*keys)));
            // One of the two allocations may have worked, so each is checked before it is given
            // back. The key names are still in got and are freed there.
            if (addrs == nullptr || keys == nullptr) {
                if (addrs != nullptr) omu_mem_put(mctx, addrs, count * sizeof(*addrs));
                if (keys != nullptr) omu_mem_put(mctx, keys, count * sizeof(*keys));
                return OMU_R_NOMEMORY;
            }
            for (omu_uint32_t i = 0; i < count; i++) {
                addrs[i] = got.addrs[i];
                keys[i] = got.keys[i];
            }
            // Has to happen before the return, or the destructor would free names that the caller
            // now holds. Nothing between the copy loop and this line can fail, so a name has one
            // owner at a time.
            got.keys.clear();  // the arrays own the names now
        }
        *addrsp = addrs;
        *keysp = keys;
        *countp = count;
        return OMU_R_SUCCESS;
    } catch (const std::bad_alloc &) {
        // The vectors report lack of memory by throwing, while callers expect a result code. got
        // has already been destroyed when control arrives here, and the output pointers haven't
        // been written.
        return OMU_R_NOMEMORY;
    }
}

// Releases what ns_config_getipandkeylist returned, with the same mctx and count. The names go
// first, because they are reached through the keys array; entries without a key are null and
// skipped.
void ns_config_putipandkeylist(omu_mem_t *mctx, omu_sockaddr_t **addrsp, dns_name_t ***keysp,
                               omu_uint32_t count) {
    REQUIRE(addrsp != nullptr && *addrsp != nullptr);
    REQUIRE(keysp != nullptr && *keysp != nullptr);
    dns_name_t **keys = *keysp;
    for (omu_uint32_t i = 0; i < count; i++) {
        if (keys[i] == nullptr) continue;
        if (dns_name_dynamic(keys[i])) dns_name_free(keys[i], mctx);
        omu_mem_put(mctx, keys[i], sizeof(dns_name_t));
    }
    omu_mem_put(mctx, *addrsp, count * sizeof(omu_sockaddr_t));
    omu_mem_put(mctx, keys, count * sizeof(dns_name_t *));
    *addrsp = nullptr;
    *keysp = nullptr;
}

// The port from the options statement, or the built-in default if that statement or its port is
// missing. It reads ns_g_defaults, so the defaults must have been parsed before the first call.
// *portp is written on success only.
omu_result_t ns_config_getport(const cfg_obj_t *config, in_port_t *portp) {
    const cfg_obj_t *maps[3] = {nullptr, nullptr, nullptr};
    const cfg_obj_t *options = nullptr;
    int i = 0;
    if (config != nullptr && cfg_map_get(config, "options", &options) == OMU_R_SUCCESS)
        maps[i++] = options;
    // Using i keeps the chain free of gaps: without an options statement the defaults take slot 0.
    // A null there would end the lookup at once. The remaining null entry ends the chain.
    maps[i] = ns_g_defaults;
    const cfg_obj_t *portobj = nullptr;
    omu_result_t result = ns_config_get(maps, "port", &portobj);
    // The built-in text sets "port 53", so the lookup finds a value as long as that line stays in
    // the defaults.
    INSIST(result == OMU_R_SUCCESS);
    // 65535 is a port like any other; the command line takes it too.
    omu_uint32_t val = cfg_obj_asuint32(portobj);
    if (val > 65535u) {
        cfg_obj_log(portobj, ns_g_lctx, OMU_LOG_ERROR, "port '%u' out of range", val);
        return OMU_R_RANGE;
    }
    *portp = static_cast<in_port_t>(val);
    return OMU_R_SUCCESS;
}

// Maps a family to the library's shared name object, not to a copy. A new family needs a case here
// as well as a table row, or a lookup that asks for its name ends in the assertion. hmacnone
// appears only in the table's end row, which the lookup rejects earlier.
static const dns_name_t *algorithm_name(enum ns_hmac hmac) {
    switch (hmac) {
    case hmacmd5: return dns_tsig_hmacmd5_name;
    case hmacsha1: return dns_tsig_hmacsha1_name;
    case hmacsha224: return dns_tsig_hmacsha224_name;
    case hmacsha256: return dns_tsig_hmacsha256_name;
    case hmacsha384: return dns_tsig_hmacsha384_name;
    case hmacsha512: return dns_tsig_hmacsha512_name;
    case hmacnone: break;
    }
    INSIST(0 && "algorithm family without a name");
    return nullptr;
}

// The shorter form for callers that don't need the type number; the null passed for typep makes
// the lookup leave it out.
omu_result_t ns_config_getkeyalgorithm(const char *str, const dns_name_t **name,
                                       omu_uint16_t *digestbits) {
    return ns_config_getkeyalgorithm2(str, name, nullptr, digestbits);
}

// Reads an algorithm name with an optional digest length. "hmac-sha256" gives 256 bits,
// "hmac-sha256-128" gives 128, and "hmac-sha256-300" fails with OMU_R_RANGE. The three output
// pointers may each be null.
omu_result_t ns_config_getkeyalgorithm2(const char *str, const dns_name_t **name,
                                        unsigned int *typep, omu_uint16_t *digestbits) {
    REQUIRE(str != nullptr);
    const struct keyalgorithms *row = ns_config_algorithms;
    size_t len = 0;
    for (; row->str != nullptr; row++) {
        len = strlen(row->str);
        // The comparison covers only the row's length, so the character after it decides.
        // "hmac-md5.sig-alg.reg.int" agrees with "hmac-md5" for eight characters, but a dot
        // follows, and the search moves on to the longer row. Reading str[len] is in bounds
        // because a shorter str would already have failed the comparison.
        if (strncasecmp(row->str, str, len) == 0 &&
            (str[len] == '\0' || (str[len] == '-' && row->size != 0)))
            break;
    }
    if (row->str == nullptr) return OMU_R_NOTFOUND;

    omu_uint16_t bits;
    if (str[len] == '-') {
        // Parsing starts after the dash and is decimal. Text that isn't a 16-bit number returns
        // the parser's own error instead of OMU_R_NOTFOUND.
        omu_result_t result = omu_parse_uint16(&bits, str + len + 1, 10);
        if (result != OMU_R_SUCCESS) return result;
        if (bits > row->size) return OMU_R_RANGE;
    } else {
        // Without a suffix the digest has its full length. The rows with size 0 are the long
        // spellings of hmac-md5, so they get the 128 bits that its short row lists.
        bits = row->size != 0 ? row->size : 128;
    }
    // The outputs are written after the checks have passed, so a failed call leaves the caller's
    // variables as they were.
    if (name != nullptr) *name = algorithm_name(row->hmac);
    if (typep != nullptr) *typep = row->type;
    if (digestbits != nullptr) *digestbits = bits;
    return OMU_R_SUCCESS;
}

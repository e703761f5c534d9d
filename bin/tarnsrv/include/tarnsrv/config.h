// Option lookup for the daemon's configuration code: the built-in default
// configuration, the lookup of an option through a chain of maps (zone,
// view, options, defaults), and converters from configuration objects to
// classes, types, zone types, address lists, primary lists with keys,
// ports, TSIG algorithms and listen-on lists.
#pragma once

#include <dns/types.h>
#include <dns/zone.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/types.h>
#include <omucfg/aclconf.h>
#include <omucfg/cfg.h>

#include <tarnsrv/types.h>

// The HMAC families of the algorithm table.
enum ns_hmac {
    hmacnone = 0,
    hmacmd5 = 1,
    hmacsha1 = 2,
    hmacsha224 = 3,
    hmacsha256 = 4,
    hmacsha384 = 5,
    hmacsha512 = 6,
};

// One row of the TSIG algorithm table.
struct keyalgorithms {
    const char *str;          // the name as configured (any letter case); null ends the table
    enum ns_hmac hmac;        // the family, which selects the algorithm name
    unsigned int type;        // the key layer's algorithm number
    omu_uint16_t size;        // full digest bits; 0 = no "-N" suffix accepted
};
// The table, in search order, ended by a row whose `str` is null.
extern const struct keyalgorithms ns_config_algorithms[];

// The built-in default configuration text.
extern const char ns_config_defaultconf[];

// Parses the built-in default configuration with the daemon's grammar.
// Results: the parser's; on success *conf is the caller's.
[[nodiscard]] omu_result_t ns_config_parsedefaults(cfg_parser_t *parser, cfg_obj_t **conf);

// The first value of `name` along the null-terminated chain `maps`.
// Results: success, "not found".
[[nodiscard]] omu_result_t ns_config_get(const cfg_obj_t **maps, const char *name,
                                         const cfg_obj_t **obj);

// The "check-names" mode for `which` ("master", "slave", "response"): a
// single mode (zone statements) is returned as it is; a list is searched
// for that type, falling through to the next map. Results: success,
// "not found".
[[nodiscard]] omu_result_t ns_checknames_get(const cfg_obj_t **maps, const char *which,
                                             const cfg_obj_t **obj);

// The number of elements of a list object.
int ns_config_listcount(const cfg_obj_t *list);

// A class (type) string converted, or `defclass` (`deftype`) when the
// object is not a string. Results: success, the converter's failure
// (logged "unknown class '%s'" / "unknown type '%s'").
[[nodiscard]] omu_result_t ns_config_getclass(const cfg_obj_t *classobj, dns_rdataclass_t defclass,
                                              dns_rdataclass_t *classp);
[[nodiscard]] omu_result_t ns_config_gettype(const cfg_obj_t *typeobj, dns_rdatatype_t deftype,
                                             dns_rdatatype_t *typep);

// "master", "slave" or "stub" as a zone type; anything else is a fault of
// the caller (assertion).
dns_zonetype_t ns_config_getzonetype(const cfg_obj_t *zonetypeobj);

// An address list with an optional port into a new array from `mctx`.
// Addresses without a port get the list's port, else `defport` when
// non-zero, else the global "port". *addrsp must be null.
// Results: success, "out of range" (port above 65535), "out of memory",
// the global port's failure.
[[nodiscard]] omu_result_t ns_config_getiplist(const cfg_obj_t *config, const cfg_obj_t *list,
                                               in_port_t defport, omu_mem_t *mctx,
                                               omu_sockaddr_t **addrsp, omu_uint32_t *countp);
// Frees such an array and clears *addrsp (which must be set).
void ns_config_putiplist(omu_mem_t *mctx, omu_sockaddr_t **addrsp, omu_uint32_t count);

// A primary-server list ("masters") with per-server keys and references to
// named "masters" statements, each expanded once, into parallel arrays of
// addresses and key names (null where no key). *addrsp and *keysp must be
// null. Results: success, "out of range", "not found" (unknown named
// list), the name parser's failures, "out of memory"; nothing is returned
// on failure.
[[nodiscard]] omu_result_t ns_config_getipandkeylist(const cfg_obj_t *config,
                                                     const cfg_obj_t *list, omu_mem_t *mctx,
                                                     omu_sockaddr_t **addrsp, dns_name_t ***keysp,
                                                     omu_uint32_t *countp);
// Frees both arrays and every key name; clears the pointers.
void ns_config_putipandkeylist(omu_mem_t *mctx, omu_sockaddr_t **addrsp, dns_name_t ***keysp,
                               omu_uint32_t count);

// The global listening port: "port" of the configuration's options, else
// of the defaults. Results: success, "out of range" (above 65535).
[[nodiscard]] omu_result_t ns_config_getport(const cfg_obj_t *config, in_port_t *portp);

// A TSIG algorithm text with an optional "-N" truncation suffix: the
// algorithm's name, key-layer number and digest bits, each only when its
// pointer is given. Results: success, "not found", "out of range", the
// number parser's failure for the suffix.
[[nodiscard]] omu_result_t ns_config_getkeyalgorithm(const char *str, const dns_name_t **name,
                                                     omu_uint16_t *digestbits);
[[nodiscard]] omu_result_t ns_config_getkeyalgorithm2(const char *str, const dns_name_t **name,
                                                      unsigned int *typep,
                                                      omu_uint16_t *digestbits);

// A "listen-on" / "listen-on-v6" statement as a new listen-on list, one
// element per entry in order. *target must be null. Results: success, the
// first failing element's result.
[[nodiscard]] omu_result_t ns_listenlist_fromconfig(const cfg_obj_t *listenlist,
                                                    const cfg_obj_t *config,
                                                    cfg_aclconfctx_t *actx, omu_mem_t *mctx,
                                                    ns_listenlist_t **target);
// One listen-on element: its own port, else the command line's, else the
// global "port". Results: success, "out of range" (above 65535), the
// address-match list's failure, "out of memory".
[[nodiscard]] omu_result_t ns_listenelt_fromconfig(const cfg_obj_t *listener,
                                                   const cfg_obj_t *config,
                                                   cfg_aclconfctx_t *actx, omu_mem_t *mctx,
                                                   ns_listenelt_t **target);

// The "_builtin" simple-database driver: apex TXT answers for the CHAOS
// zones "version.tarn", "hostname.tarn", "authors.tarn" and "id.server",
// and the SOA and NS of the automatic empty zones.
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/sdb.h>
#include <omu/assertions.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/util.h>
#include <tarnsrv/builtin.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/main.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>

#include <cstring>

// Ends with a null entry because do_authors_lookup walks the array until it meets one. Each string
// before it becomes a TXT record of its own.
const char *const ns_builtin_authors[] = {
    "The tarn developers",
    nullptr,
};

namespace {

// What a zone's dbdata points to. The constants below are shared by address and never freed; only
// an "empty" zone with its own names gets a heap copy, which then owns both strings.
struct builtin {
    omu_result_t (*do_lookup)(dns_sdblookup_t *lookup);
    const char *server;   // SOA primary and NS target, or null for the apex
    const char *contact;  // SOA mailbox, or null for "hostmaster"
};

omu_result_t do_version_lookup(dns_sdblookup_t *lookup);
omu_result_t do_hostname_lookup(dns_sdblookup_t *lookup);
omu_result_t do_authors_lookup(dns_sdblookup_t *lookup);
omu_result_t do_id_lookup(dns_sdblookup_t *lookup);
omu_result_t do_empty_lookup(dns_sdblookup_t *lookup);

const builtin version_builtin = {do_version_lookup, nullptr, nullptr};
const builtin hostname_builtin = {do_hostname_lookup, nullptr, nullptr};
const builtin authors_builtin = {do_authors_lookup, nullptr, nullptr};
const builtin id_builtin = {do_id_lookup, nullptr, nullptr};
// Serves two ends: builtin_create copies it as the starting value of a heap record, and its own
// address marks the fallback zone that builtin_authority gives "." names.
const builtin empty_builtin = {do_empty_lookup, nullptr, nullptr};

dns_sdbimplementation_t *builtin_impl = nullptr;

// Builds the TXT rdata by hand, a length byte and then the text, with TTL 0: "abc" goes out as 4
// bytes, the first of them 3.
omu_result_t put_txt(dns_sdblookup_t *lookup, const char *text) {
    unsigned char buf[256];
    size_t len = strlen(text);
    // The cut also keeps the copy inside buf: 1 length byte and 255 of text fill its 256 exactly.
    // Longer text is shortened without an error.
    if (len > 255) len = 255;  // one character-string holds 255 bytes
    buf[0] = static_cast<unsigned char>(len);
    memcpy(&buf[1], text, len);
    return dns_sdb_putrdata(lookup, dns_rdatatype_txt, 0, buf, static_cast<unsigned int>(len + 1));
}

omu_result_t do_version_lookup(dns_sdblookup_t *lookup) {
    // The flag tells "set to nothing" from "not set". Set with a null version, the look-up
    // succeeds without adding a TXT record; not set, the program's own version is given.
    if (ns_g_server != nullptr && ns_g_server->version_set) {
        if (ns_g_server->version == nullptr) return OMU_R_SUCCESS;
        return put_txt(lookup, ns_g_server->version);
    }
    return put_txt(lookup, ns_g_version);
}

omu_result_t put_hostname(dns_sdblookup_t *lookup) {
    char buf[256];
    omu_result_t result = ns_os_gethostname(buf, sizeof(buf));
    if (result != OMU_R_SUCCESS) return result;
    // put_txt measures the text with strlen, so the buffer must hold a terminator even if a long
    // name filled it.
    buf[sizeof(buf) - 1] = '\0';
    return put_txt(lookup, buf);
}

omu_result_t do_hostname_lookup(dns_sdblookup_t *lookup) {
    if (ns_g_server != nullptr && ns_g_server->hostname_set) {
        if (ns_g_server->hostname == nullptr) return OMU_R_SUCCESS;
        return put_txt(lookup, ns_g_server->hostname);
    }
    return put_hostname(lookup);
}

omu_result_t do_authors_lookup(dns_sdblookup_t *lookup) {
    // A server that hides its version hides who wrote it as well.
    if (ns_g_server != nullptr && ns_g_server->version_set) return OMU_R_SUCCESS;
    for (const char *const *p = ns_builtin_authors; *p != nullptr; p++) {
        omu_result_t result = put_txt(lookup, *p);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

omu_result_t do_id_lookup(dns_sdblookup_t *lookup) {
    // The host name wins over a configured server_id. With neither there is no fallback, unlike
    // the version and hostname look-ups: the answer succeeds with no TXT record.
    if (ns_g_server != nullptr && ns_g_server->server_usehostname) return put_hostname(lookup);
    if (ns_g_server == nullptr || ns_g_server->server_id == nullptr) return OMU_R_SUCCESS;
    return put_txt(lookup, ns_g_server->server_id);
}

// Success without a record means the apex exists but has no data here; the zone's SOA and NS come
// from builtin_authority.
omu_result_t do_empty_lookup(dns_sdblookup_t *lookup) {
    (void)lookup;
    return OMU_R_SUCCESS;
}

omu_result_t builtin_lookup(const char *zone, const char *name, void *dbdata,
                            dns_sdblookup_t *lookup) {
    (void)zone;
    const builtin *b = static_cast<const builtin *>(dbdata);
    // Names arrive relative to the zone, as ns_builtin_init asks with DNS_SDBFLAG_OWNERRELATIVE,
    // so the apex is "@" whatever the zone is called.
    if (strcmp(name, "@") == 0) return b->do_lookup(lookup);
    return OMU_R_NOTFOUND;
}

omu_result_t builtin_authority(const char *zone, void *dbdata, dns_sdblookup_t *lookup) {
    (void)zone;
    const builtin *b = static_cast<const builtin *>(dbdata);
    // Both defaults are relative names, read against the zone through DNS_SDBFLAG_RDATARELATIVE:
    // in "version.tarn" the mailbox becomes hostmaster.version.tarn.
    const char *server = b->server != nullptr ? b->server : "@";
    const char *contact = b->contact != nullptr ? b->contact : "hostmaster";
    // Compared by address, so a heap copy made from empty_builtin does not match and keeps its own
    // server and contact.
    if (b == &empty_builtin) {
        // An empty zone whose own record could not be made.
        server = ".";
        contact = ".";
    }
    if (dns_sdb_putsoa(lookup, server, contact, 0) != OMU_R_SUCCESS) return OMU_R_FAILURE;
    if (dns_sdb_putrr(lookup, "ns", 0, server) != OMU_R_SUCCESS) return OMU_R_FAILURE;
    return OMU_R_SUCCESS;
}

// Picks the record by argv[0]. The argument count is checked before the name, so an unknown name
// alone gives OMU_R_NOTIMPLEMENTED, but with a further argument DNS_R_SYNTAX.
omu_result_t builtin_create(const char *zone, unsigned int argc, char *argv[], void *driverdata,
                            void **dbdata) {
    (void)zone;
    (void)driverdata;
    REQUIRE(argc >= 1);
    if (strcmp(argv[0], "empty") == 0) {
        if (argc != 3) return DNS_R_SYNTAX;
    } else if (argc != 1) {
        return DNS_R_SYNTAX;
    }
    if (strcmp(argv[0], "version") == 0) {
        *dbdata = const_cast<builtin *>(&version_builtin);
    } else if (strcmp(argv[0], "hostname") == 0) {
        *dbdata = const_cast<builtin *>(&hostname_builtin);
    } else if (strcmp(argv[0], "authors") == 0) {
        *dbdata = const_cast<builtin *>(&authors_builtin);
    } else if (strcmp(argv[0], "id") == 0) {
        *dbdata = const_cast<builtin *>(&id_builtin);
    } else if (strcmp(argv[0], "empty") == 0) {
        // All three allocations are tried before any is checked, so a single branch handles every
        // mix of failures and releases just those that succeeded.
        auto *empty = static_cast<builtin *>(omu_mem_get(ns_g_mctx, sizeof(builtin)));
        char *server = omu_mem_strdup(ns_g_mctx, argv[1]);
        char *contact = omu_mem_strdup(ns_g_mctx, argv[2]);
        if (empty == nullptr || server == nullptr || contact == nullptr) {
            // Still a working zone, with "." for both names.
            if (empty != nullptr) omu_mem_put(ns_g_mctx, empty, sizeof(builtin));
            if (server != nullptr) omu_mem_free(ns_g_mctx, server);
            if (contact != nullptr) omu_mem_free(ns_g_mctx, contact);
            *dbdata = const_cast<builtin *>(&empty_builtin);
        } else {
            *empty = empty_builtin;
            // The record takes over both copies here; builtin_destroy frees them with it.
            empty->server = server;
            empty->contact = contact;
            *dbdata = empty;
        }
    } else {
        return OMU_R_NOTIMPLEMENTED;
    }
    return OMU_R_SUCCESS;
}

void builtin_destroy(const char *zone, void *driverdata, void **dbdata) {
    (void)zone;
    (void)driverdata;
    auto *b = static_cast<builtin *>(*dbdata);
    // The shared constants were not allocated and other zones may still use them. A new constant
    // handed out by builtin_create must be added to this test, or it would be freed as heap
    // memory.
    if (b == &version_builtin || b == &hostname_builtin || b == &authors_builtin ||
        b == &id_builtin || b == &empty_builtin)
        return;
    // The strings go first, since their pointers are read from the record that is released last.
    omu_mem_free(ns_g_mctx, const_cast<char *>(b->server));
    omu_mem_free(ns_g_mctx, const_cast<char *>(b->contact));
    omu_mem_put(ns_g_mctx, b, sizeof(builtin));
}

const dns_sdbmethods_t builtin_methods = {builtin_lookup, builtin_authority, nullptr,
                                          builtin_create, builtin_destroy};

}  // namespace

void ns_builtin_init(void) {
    omu_result_t result =
        dns_sdb_register("_builtin", &builtin_methods, nullptr,
                         DNS_SDBFLAG_OWNERRELATIVE | DNS_SDBFLAG_RDATARELATIVE, ns_g_mctx,
                         &builtin_impl);
    // A failed registration ends the program here rather than leaving it to run without the
    // driver.
    RUNTIME_CHECK(result == OMU_R_SUCCESS);
}

void ns_builtin_deinit(void) {
    // The test lets this be called when ns_builtin_init never ran.
    if (builtin_impl != nullptr) dns_sdb_unregister(&builtin_impl);
}

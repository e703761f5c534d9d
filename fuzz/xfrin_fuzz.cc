// Fuzz target of the incoming transfer's response handling. The input's
// first byte picks the request (SOA query, IXFR, AXFR) and whether each
// message gets the id the transfer expects; the rest is a stream of
// response messages, each behind a 2-byte length, fed to a transfer of a
// loaded secondary zone. Nothing may crash or leak, and the zone changes
// only through a transfer that completed or through IXFR sequences that
// were committed, each in the journal, before the transfer failed.
#include <dns/db.h>
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/xfrin.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fuzz_common.h"
#include "zone/xfrin_p.h"

namespace {

const std::string &scratch(const char *suffix) {
    static std::string base = [] {
        const char *dir = getenv("TMPDIR");
        return std::string(dir != nullptr ? dir : "/tmp") + "/xfrin_fuzz." +
               std::to_string(getpid());
    }();
    static std::string zonefile = base + ".db";
    static std::string journal = base + ".db.jnl";
    return std::string(suffix) == "db" ? zonefile : journal;
}

void setup() {
    static bool done = [] {
        dns_result_register();
        if (dst_lib_init(fuzz_mctx(), nullptr, 0) != OMU_R_SUCCESS) abort();
        FILE *f = fopen(scratch("db").c_str(), "w");
        if (f == nullptr) abort();
        fputs(
            "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 10 3600 900 604800 300\n"
            "  NS ns1\nns1 A 192.0.2.1\nwww A 192.0.2.80\n",
            f);
        fclose(f);
        return true;
    }();
    (void)done;
}

std::optional<omu_result_t> outcome;
void record_done(dns_zone_t *, omu_result_t result) {
    outcome = result;
}

dns_zone_t *make_zone() {
    dns_zone_t *zone = nullptr;
    FUZZ_CHECK(dns_zone_create(&zone, fuzz_mctx()) == OMU_R_SUCCESS);
    dns_zone_setclass(zone, 1);
    dns_zone_settype(zone, dns_zone_slave);
    dns_fixedname_t fixed;
    dns_name_t *origin = dns_fixedname_initname(&fixed);
    char text[] = "example.";
    omu_buffer_t b;
    omu_buffer_init(&b, text, 8);
    omu_buffer_add(&b, 8);
    FUZZ_CHECK(dns_name_fromtext(origin, &b, dns_rootname, 0, nullptr) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_zone_setorigin(zone, origin) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_zone_setfile(zone, scratch("db").c_str()) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_zone_load(zone) == OMU_R_SUCCESS);
    return zone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup();
    unlink(scratch("jnl").c_str());
    fuzz_input in(data, size);
    uint8_t choice = in.byte();
    dns_rdatatype_t type = (choice & 3) == 0   ? dns_rdatatype_soa
                           : (choice & 3) == 1 ? dns_rdatatype_ixfr
                                               : dns_rdatatype_axfr;
    bool fixids = (choice & 4) == 0;
    {
        fuzz_leakcheck leaks;
        dns_zone_t *zone = make_zone();
        omu_uint32_t before = dns_zone_getserial(zone);
        outcome.reset();
        dns_xfrin_ctx_t *xfr = nullptr;
        FUZZ_CHECK(dns__xfrin_createfeed(zone, type, nullptr, fuzz_mctx(), record_done, &xfr) ==
                   OMU_R_SUCCESS);
        const uint8_t *p = in.data();
        size_t left = in.size();
        omu_boolean_t ended = false;
        while (!ended && left >= 2) {
            size_t n = static_cast<size_t>(p[0] << 8 | p[1]);
            p += 2;
            left -= 2;
            if (n > left) n = left;
            std::string msg(reinterpret_cast<const char *>(p), n);
            if (fixids && msg.size() >= 2) {
                dns_messageid_t id = dns__xfrin_id(xfr);
                msg[0] = static_cast<char>(id >> 8);
                msg[1] = static_cast<char>(id & 0xff);
            }
            dns__xfrin_feed(xfr, reinterpret_cast<const unsigned char *>(msg.data()),
                            static_cast<unsigned int>(msg.size()), &ended);
            p += n;
            left -= n;
        }
        if (!ended) dns_xfrin_shutdown(xfr);
        dns_xfrin_detach(&xfr);
        FUZZ_CHECK(outcome.has_value());
        omu_uint32_t after = dns_zone_getserial(zone);
        if (*outcome != OMU_R_SUCCESS && after != before) {
            // Only committed IXFR sequences may have moved a failed
            // transfer's zone (an IXFR that fell back to AXFR, too), and
            // each of them is in the journal.
            dns_journal_t *j = nullptr;
            FUZZ_CHECK(dns_journal_open(fuzz_mctx(), scratch("jnl").c_str(), false, &j) ==
                       OMU_R_SUCCESS);
            FUZZ_CHECK(dns_journal_first_serial(j) == before);
            FUZZ_CHECK(dns_journal_last_serial(j) == after);
            dns_journal_destroy(&j);
        }
        dns_zone_detach(&zone);
    }
    return 0;
}

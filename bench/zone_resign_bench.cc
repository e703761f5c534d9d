// Incremental re-signing throughput: a zone of about 100,000 record sets,
// signed by ldns-signzone with signatures that are all due, is re-signed
// by the zone's own passes (default budget: 11 sets and the SOA a pass,
// each pass a journal-less commit) on one thread; the figure is
// signatures per second, next to ldns-signzone's whole run over the same
// zone and key in the same process run. A second figure is the fixed cost
// of a pass (budget 0: one set, the serial, the SOA signature, commit).
// Options: --sets=N (default 100000); --bench* options are ignored.
#include <dns/acl.h>
#include <dns/db.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <omu/mem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "zone/zone_sign_p.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string sh(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) {
        fprintf(stderr, "zone_resign_bench: failed: %s\n", cmd.c_str());
        exit(1);
    }
    return out;
}

dns_zone_t *load(omu_mem_t *mctx, const std::string &file, const std::string &keydir) {
    static unsigned char wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    static unsigned char offsets[] = {0, 8};
    dns_name_t origin = DNS_NAME_INITABSOLUTE(wire, offsets);
    dns_zone_t *zone = nullptr;
    if (dns_zone_create(&zone, mctx) != OMU_R_SUCCESS) exit(1);
    dns_zone_setclass(zone, 1);
    dns_zone_settype(zone, dns_zone_master);
    if (dns_zone_setorigin(zone, &origin) != OMU_R_SUCCESS ||
        dns_zone_setfile(zone, file.c_str()) != OMU_R_SUCCESS ||
        dns_zone_setjournal(zone, nullptr) != OMU_R_SUCCESS ||
        dns_zone_setkeydirectory(zone, keydir.c_str()) != OMU_R_SUCCESS) {
        exit(1);
    }
    // A zone that takes updates keeps the re-signing times of its
    // signatures from the file on.
    dns_acl_t *any = nullptr;
    if (dns_acl_any(mctx, &any) != OMU_R_SUCCESS) exit(1);
    dns_zone_setupdateacl(zone, any);
    dns_acl_detach(&any);
    if (dns_zone_load(zone) != OMU_R_SUCCESS) {
        fprintf(stderr, "zone_resign_bench: cannot load %s\n", file.c_str());
        exit(1);
    }
    return zone;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned int sets = 100000;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--sets=", 7) == 0)
            sets = static_cast<unsigned int>(atoi(argv[i] + 7));
    }
    dns_result_register();
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) return 1;
    if (dst_lib_init(mctx, nullptr, 0) != OMU_R_SUCCESS) return 1;
    char tmpl[] = "/tmp/zone_resign_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    std::string base = sh("cd " + dir + " && ldns-keygen -a RSASHA256 -b 2048 -k example.");
    base = base.substr(0, base.find('\n'));
    std::string zonefile = dir + "/example.db";
    {
        FILE *f = fopen(zonefile.c_str(), "w");
        fprintf(f,
                "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n"
                "  NS ns1\nns1 A 192.0.2.1\n");
        std::string key = sh("cat " + dir + "/" + base + ".key");
        fputs(key.c_str(), f);
        for (unsigned int i = 0; i < sets / 2; i++) {
            fprintf(f, "h%u A 192.0.2.%u\nh%u TXT \"x\"\n", i, i % 250 + 1, i);
        }
        fclose(f);
    }
    // The peer's whole run: NSEC chain and every signature.
    auto t0 = std::chrono::steady_clock::now();
    // Signatures valid for one more day: all due for re-signing here.
    char expire[32];
    time_t soon = time(nullptr) + 86400;
    struct tm tm {};
    gmtime_r(&soon, &tm);
    strftime(expire, sizeof(expire), "%Y%m%d%H%M%S", &tm);
    sh("cd " + dir + " && ldns-signzone -e " + expire + " -f signed.db example.db " + base +
       " >/dev/null 2>&1");
    double peer = seconds_since(t0);
    unsigned long peer_sigs = std::stoul(sh("awk '$4 == \"RRSIG\"' " + dir + "/signed.db | wc -l"));

    dns_zone_t *zone = load(mctx, dir + "/signed.db", dir);
    // Post-load schedules re-signing only for a zone with a task.
    set_resigntime(zone);
    unsigned long passes = 0;
    t0 = std::chrono::steady_clock::now();
    omu_time_t now;
    zone_now(&now);
    while (zone_timeset(&zone->resigntime) && !zone_earlier(&now, &zone->resigntime)) {
        omu_uint32_t before = dns_zone_getserial(zone);
        zone_resigninc(zone);
        if (dns_zone_getserial(zone) != before + 1) {
            fprintf(stderr, "zone_resign_bench: a pass failed\n");
            return 1;
        }
        passes++;
    }
    double ours = seconds_since(t0);
    // Every pass re-signs signatures + 1 sets and the SOA, one key.
    unsigned long our_sigs = passes * (zone->signatures + 2);

    // The fixed cost of a pass: one set and the SOA.
    dns_zone_setsignatures(zone, 0);
    omu_time_set(&zone->resigntime, omu_time_seconds(&now), 0);
    unsigned long small = 0;
    omu_uint32_t serial = dns_zone_getserial(zone);
    t0 = std::chrono::steady_clock::now();
    for (; small < 200; small++) {
        zone->resigntime = now;
        zone_resigninc(zone);
    }
    double fixed = seconds_since(t0) / static_cast<double>(small);
    if (dns_zone_getserial(zone) - serial != small) {
        fprintf(stderr, "zone_resign_bench: a pass failed\n");
        return 1;
    }
    dns_zone_detach(&zone);

    printf("zone of %u record sets, one RSASHA256 2048-bit key\n", sets);
    printf("ldns-signzone whole run: %.2f s, %lu signatures, %.0f signatures/s\n", peer, peer_sigs,
           static_cast<double>(peer_sigs) / peer);
    printf("re-signing passes: %lu passes in %.2f s, %lu signatures, %.0f signatures/s (%.2fx)\n",
           passes, ours, our_sigs, static_cast<double>(our_sigs) / ours,
           (static_cast<double>(our_sigs) / ours) / (static_cast<double>(peer_sigs) / peer));
    printf("per-pass fixed cost (1 set + serial + SOA signature + commit): %.3f ms\n",
           fixed * 1000);
    sh("rm -rf '" + dir + "'");
    dst_lib_destroy();
    return 0;
}

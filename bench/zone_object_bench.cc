// Zones loaded through the zone object, as the daemon loads them:
//   --write=FILE [--records=N]  writes the generated zone (zonegen.h) and exits;
//   --load=FILE                 loads FILE as the master zone "example." with the
//                               integrity and duplicate checks (the daemon's
//                               defaults), once, and prints one JSON object: the
//                               load's seconds, its records, resident memory per
//                               record (VmRSS after minus before) and the result;
//   --reload[=N]                makes N (10,000) small zones (9 records, plus
//                               --zone-records=M more), loads them all, then
//                               reloads them all unchanged, and prints both times
//                               and their ratio as JSON.
// Options of the benchmark runner (--benchmark_*) are accepted and ignored.
#include <dns/result.h>
#include <dns/zone.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zonegen.h"

namespace {

constexpr unsigned int DAEMON_DEFAULTS =
    DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKMX | DNS_ZONEOPT_WARNMXCNAME |
    DNS_ZONEOPT_WARNSRVCNAME | DNS_ZONEOPT_CHECKSIBLING | DNS_ZONEOPT_CHECKDUPRR |
    DNS_ZONEOPT_CHECKWILDCARD | DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL;

long rss_bytes() {
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
    }
    fclose(f);
    return kb * 1024;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void fromtext(const std::string &text, dns_fixedname_t *fixed) {
    dns_name_t *name = dns_fixedname_initname(fixed);
    omu_buffer_t b;
    omu_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned int>(text.size()));
    omu_buffer_add(&b, static_cast<unsigned int>(text.size()));
    if (dns_name_fromtext(name, &b, dns_rootname, 0, nullptr) != OMU_R_SUCCESS) {
        fprintf(stderr, "zone_object_bench: bad name %s\n", text.c_str());
        exit(1);
    }
}

dns_zone_t *make(omu_mem_t *mctx, const std::string &origin, const std::string &file) {
    dns_zone_t *zone = nullptr;
    dns_fixedname_t fixed;
    fromtext(origin, &fixed);
    if (dns_zone_create(&zone, mctx) != OMU_R_SUCCESS) exit(1);
    dns_zone_setclass(zone, 1);
    dns_zone_settype(zone, dns_zone_master);
    if (dns_zone_setorigin(zone, dns_fixedname_name(&fixed)) != OMU_R_SUCCESS ||
        dns_zone_setfile(zone, file.c_str()) != OMU_R_SUCCESS ||
        dns_zone_setjournal(zone, nullptr) != OMU_R_SUCCESS) {
        exit(1);
    }
    dns_zone_setoption(zone, DAEMON_DEFAULTS, true);
    return zone;
}

int load(const std::string &file) {
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) return 1;
    long lines = 0;
    {
        FILE *f = fopen(file.c_str(), "r");
        if (f == nullptr) return 1;
        // Counted a block at a time: a character at a time, the count took
        // a tenth of a second of the process's wall time that the peers'
        // figures do not have.
        static char buf[1 << 16];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) lines += std::count(buf, buf + n, '\n');
        fclose(f);
    }
    dns_zone_t *zone = make(mctx, "example.", file);
    long before = rss_bytes();
    auto t0 = std::chrono::steady_clock::now();
    omu_result_t result = dns_zone_load(zone);
    double secs = seconds_since(t0);
    long after = rss_bytes();
    long records = lines - 2;  // $ORIGIN and $TTL
    printf("{\"load_s\": %.4f, \"records\": %ld, \"rss_per_record\": %.1f, \"result\": \"%s\"}\n",
           secs, records, double(after - before) / double(records), omu_result_totext(result));
    // The process ends here, as a checker's does; tearing the zone down is
    // not part of the figure.
    fflush(stdout);
    _exit(result == OMU_R_SUCCESS ? 0 : 1);
}

int reload(long n, long extra) {
    omu_mem_t *mctx = nullptr;
    if (omu_mem_create(0, 0, &mctx) != OMU_R_SUCCESS) return 1;
    char tmpl[] = "/tmp/zone_object_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    std::vector<dns_zone_t *> zones;
    for (long i = 0; i < n; i++) {
        // Built with snprintf: g++ 12 warns falsely on chained string
        // concatenation at -O3.
        char obuf[64], fbuf[512];
        snprintf(obuf, sizeof(obuf), "z%ld.example.", i);
        snprintf(fbuf, sizeof(fbuf), "%s/%sdb", dir.c_str(), obuf);
        std::string origin = obuf;
        std::string file = fbuf;
        FILE *f = fopen(file.c_str(), "w");
        if (f == nullptr) return 1;
        fprintf(f,
                "$ORIGIN %s\n$TTL 300\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n  NS ns1\n"
                "  MX 10 mail\nns1 A 192.0.2.1\nmail A 192.0.2.2\nwww A 192.0.2.3\n"
                "  AAAA 2001:db8::3\n",
                origin.c_str());
        for (long k = 0; k < extra; k++) fprintf(f, "h%ld A 10.0.%ld.%ld\n", k, k >> 8, k & 255);
        fclose(f);
        zones.push_back(make(mctx, origin, file));
    }
    auto t0 = std::chrono::steady_clock::now();
    for (dns_zone_t *z : zones) {
        if (dns_zone_load(z) != OMU_R_SUCCESS) return 1;
    }
    double first = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    long uptodate = 0;
    for (dns_zone_t *z : zones) uptodate += dns_zone_load(z) == DNS_R_UPTODATE;
    double again = seconds_since(t0);
    for (dns_zone_t *z : zones) dns_zone_detach(&z);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
    printf("{\"zones\": %ld, \"records_per_zone\": %ld, \"load_s\": %.4f, \"reload_s\": %.4f, "
           "\"uptodate\": %ld, \"ratio\": %.5f}\n",
           n, 9 + extra, first, again, uptodate, again / first);
    omu_mem_destroy(&mctx);
    return uptodate == n ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    dns_result_register();
    long records = 1000000, zone_records = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--records=", 0) == 0) records = atol(a.c_str() + 10);
        if (a.rfind("--zone-records=", 0) == 0) zone_records = atol(a.c_str() + 15);
    }
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--write=", 0) == 0) {
            printf("%ld\n", zonegen::write_zone(a.substr(8), records));
            return 0;
        }
        if (a.rfind("--load=", 0) == 0) return load(a.substr(7));
        if (a == "--reload") return reload(10000, zone_records);
        if (a.rfind("--reload=", 0) == 0) return reload(atol(a.c_str() + 9), zone_records);
    }
    // Run without options (as the benchmark runner does): a small reload
    // figure, so the program shows it works.
    return reload(1000, 0);
}

// Fuzz target of zone loading: the input is written as the master file of
// the zone "example." and loaded through dns_zone_load with every check
// on (names, wildcards, NS and MX targets, integrity, siblings, duplicate
// records). Inputs that mention include files are skipped: a run must not
// open other files. Properties: no crash, no leak, a loaded zone has its
// SOA serial, and the same file gives the same verdict twice.
#include <dns/result.h>
#include <dns/zone.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"

namespace {

constexpr unsigned int ALLCHECKS =
    DNS_ZONEOPT_CHECKNS | DNS_ZONEOPT_FATALNS | DNS_ZONEOPT_CHECKNAMES |
    DNS_ZONEOPT_CHECKNAMESFAIL | DNS_ZONEOPT_CHECKWILDCARD | DNS_ZONEOPT_CHECKMX |
    DNS_ZONEOPT_CHECKMXFAIL | DNS_ZONEOPT_CHECKINTEGRITY | DNS_ZONEOPT_CHECKSIBLING |
    DNS_ZONEOPT_CHECKDUPRR | DNS_ZONEOPT_CHECKDUPRRFAIL;

const std::string &zonefile() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/zone_load_fuzz.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        close(fd);
        return std::string(tmpl);
    }();
    static const bool removed_at_exit = [] {
        atexit([] { unlink(zonefile().c_str()); });
        return true;
    }();
    (void)removed_at_exit;
    return path;
}

// Loads the file once into a new zone: the result and the serial.
omu_result_t load_once(omu_uint32_t *serial) {
    static unsigned char wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    static unsigned char offsets[] = {0, 8};
    dns_name_t origin = DNS_NAME_INITABSOLUTE(wire, offsets);
    dns_zone_t *zone = nullptr;
    FUZZ_CHECK(dns_zone_create(&zone, fuzz_mctx()) == OMU_R_SUCCESS);
    dns_zone_setclass(zone, 1);
    dns_zone_settype(zone, dns_zone_master);
    FUZZ_CHECK(dns_zone_setorigin(zone, &origin) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_zone_setfile(zone, zonefile().c_str()) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_zone_setjournal(zone, nullptr) == OMU_R_SUCCESS);
    dns_zone_setoption(zone, ALLCHECKS, true);
    omu_result_t result = dns_zone_load(zone);
    *serial = 0;
    if (result == OMU_R_SUCCESS) {
        FUZZ_CHECK(dns_zone_getserial2(zone, serial) == OMU_R_SUCCESS);
    } else {
        omu_uint32_t s;
        FUZZ_CHECK(dns_zone_getserial2(zone, &s) == DNS_R_NOTLOADED);
    }
    dns_zone_detach(&zone);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("include") != std::string::npos) return 0;
    dns_result_register();
    fuzz_leakcheck leaks;
    FILE *f = fopen(zonefile().c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(text.data(), 1, text.size(), f) == text.size());
    FUZZ_CHECK(fclose(f) == 0);
    omu_uint32_t s1, s2;
    omu_result_t r1 = load_once(&s1);
    omu_result_t r2 = load_once(&s2);
    FUZZ_CHECK(r1 == r2);
    FUZZ_CHECK(s1 == s2);
    return 0;
}

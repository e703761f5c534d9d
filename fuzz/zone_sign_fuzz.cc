// Fuzz target of the zone's signing work resumed from a zone file: the
// input gives records of the private (signing-state) type and NSEC3PARAM
// records for the apex of a small master zone with one signing key; the
// zone is loaded, its recorded jobs resumed, and the signing passes run
// a bounded number of times. Properties: no crash, no leak, and the SOA
// serial never goes back.
#include <dns/db.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_common.h"
#include "zone/zone_sign_p.h"

namespace {

dns_name_t *origin() {
    static unsigned char wire[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
    static unsigned char offsets[] = {0, 8};
    static dns_name_t name = DNS_NAME_INITABSOLUTE(wire, offsets);
    return &name;
}

std::string hex(const unsigned char *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02X", p[i]);
        s += b;
    }
    return s;
}

// The key directory and the apex DNSKEY line, made once per process.
struct keyfiles {
    std::string dir, dnskey, zonefile;
};
const keyfiles &keys() {
    // Never destroyed: the exit handler below still reads it.
    static const keyfiles &k = *[] {
        auto *rp = new keyfiles;
        keyfiles &r = *rp;
        dns_result_register();
        if (dst_lib_init(fuzz_mctx(), nullptr, 0) != OMU_R_SUCCESS) abort();
        char tmpl[] = "/tmp/zone_sign_fuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        r.dir = tmpl;
        r.zonefile = r.dir + "/example.db";
        dst_key_t *key = nullptr;
        FUZZ_CHECK(dst_key_generate(origin(), 8, 1024, 0, 257, 3, 1, fuzz_mctx(), &key) ==
                   OMU_R_SUCCESS);
        // Published and active from the start of time (a key file with
        // timing metadata but no activation never signs).
        dst_key_settime(key, DST_TIME_PUBLISH, 1);
        dst_key_settime(key, DST_TIME_ACTIVATE, 1);
        FUZZ_CHECK(dst_key_tofile(key, DST_TYPE_PRIVATE | DST_TYPE_PUBLIC, r.dir.c_str()) ==
                   OMU_R_SUCCESS);
        unsigned char wire[1024];
        omu_buffer_t b;
        omu_buffer_init(&b, wire, sizeof(wire));
        FUZZ_CHECK(dst_key_todns(key, &b) == OMU_R_SUCCESS);
        r.dnskey = "@ DNSKEY \\# " + std::to_string(omu_buffer_usedlength(&b)) + " " +
                   hex(wire, omu_buffer_usedlength(&b)) + "\n";
        dst_key_free(&key);
        atexit([] {
            std::string cmd = "rm -rf '" + keys().dir + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", keys().dir.c_str());
        });
        return rp;
    }();
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const keyfiles &k = keys();
    fuzz_input in(data, size);
    // Up to 8 apex records: kind (odd: the private type 65535, even:
    // NSEC3PARAM), length, bytes.
    std::string apex;
    for (int i = 0; i < 8 && in.size() >= 2; i++) {
        bool priv = (in.byte() & 1) != 0;
        size_t len = in.byte();
        if (len > in.size()) len = in.size();
        std::string bytes;
        for (size_t j = 0; j < len; j++) bytes.push_back(static_cast<char>(in.byte()));
        // A chain's hashing work grows with its iterations, up to 65,535
        // per name, which a zone file may ask for: linear work, not a
        // finding. Chains stay within what a 1024-bit key allows (150).
        size_t at = priv ? 3 : 2;  // the private form puts a 0 byte first
        if (bytes.size() >= at + 2 && (!priv || bytes[0] == 0)) {
            unsigned int iterations = static_cast<unsigned char>(bytes[at]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 1]);
            if (iterations > 150) return 0;
        }
        apex += std::string("@ 0 ") + (priv ? "TYPE65535" : "NSEC3PARAM") + " \\# " +
                std::to_string(len) + " " +
                hex(reinterpret_cast<const unsigned char *>(bytes.data()), len) + "\n";
    }
    std::string text =
        "$ORIGIN example.\n$TTL 300\n@ SOA ns1 hostmaster 1 3600 900 604800 300\n"
        "  NS ns1\nns1 A 192.0.2.1\n" +
        k.dnskey + apex +
        "a A 192.0.2.2\nb A 192.0.2.3\nsub NS ns.sub\nns.sub A 192.0.2.4\n"
        "sub2 NS ns.sub\nsub2 DS 1 8 2 "
        "0000000000000000000000000000000000000000000000000000000000000000\n"
        "d DNAME example.net.\nx.y.z TXT \"empty non-terminals\"\n";
    FILE *f = fopen(k.zonefile.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(text.data(), 1, text.size(), f) == text.size());
    FUZZ_CHECK(fclose(f) == 0);

    fuzz_leakcheck leaks;
    dns_zone_t *zone = nullptr;
    FUZZ_CHECK(dns_zone_create(&zone, fuzz_mctx()) == OMU_R_SUCCESS);
    dns_zone_setclass(zone, 1);
    dns_zone_settype(zone, dns_zone_master);
    FUZZ_CHECK(dns_zone_setorigin(zone, origin()) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_zone_setfile(zone, k.zonefile.c_str()) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_zone_setjournal(zone, nullptr) == OMU_R_SUCCESS);
    FUZZ_CHECK(dns_zone_setkeydirectory(zone, k.dir.c_str()) == OMU_R_SUCCESS);
    if (dns_zone_load(zone) == OMU_R_SUCCESS) {
        LOCK_ZONE(zone);
        resume_signingwithkey(zone);
        resume_addnsec3chain(zone);
        UNLOCK_ZONE(zone);
        omu_uint32_t serial = dns_zone_getserial(zone);
        for (int pass = 0; pass < 200; pass++) {
            if (zone_timeset(&zone->signingtime)) {
                zone_sign(zone);
            } else if (zone_timeset(&zone->nsec3chaintime)) {
                zone_nsec3chain(zone);
            } else if (zone_timeset(&zone->resigntime) && pass % 8 == 0) {
                zone_resigninc(zone);
            } else {
                break;
            }
            omu_uint32_t now = dns_zone_getserial(zone);
            FUZZ_CHECK(now - serial < 0x80000000U);  // serial arithmetic: never back
            serial = now;
        }
    }
    dns_zone_detach(&zone);
    return 0;
}

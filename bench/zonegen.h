// The generated zone that the loading benchmarks read: an apex, then
// addresses, MX, TXT and delegations with glue in turn, so every record
// kind the loader meets in an ordinary zone is present.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zonegen {

// Writes a zone of about `target` records under "example." to `path`;
// returns its record count. Exits when the file cannot be written.
inline long write_zone(const std::string &path, long target) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    long n = 0;
    fprintf(f,
            "$ORIGIN example.\n$TTL 3600\n@ SOA ns1 hostmaster 1 7200 3600 1209600 300\n"
            "  NS ns1\nns1 A 192.0.2.1\n");
    n += 3;
    for (long i = 0; n < target; i++) {
        switch (i % 4) {
            case 0:
                fprintf(f, "h%ld A 10.%ld.%ld.%ld\n  AAAA 2001:db8::%lx\n", i, (i >> 16) & 255,
                        (i >> 8) & 255, i & 255, i & 0xffff);
                n += 2;
                break;
            case 1:
                fprintf(f, "m%ld 300 IN MX 10 h%ld\n", i, i - 1);
                n += 1;
                break;
            case 2:
                fprintf(f, "t%ld TXT \"record %ld\" \"second\"\n", i, i);
                n += 1;
                break;
            default:
                fprintf(f, "d%ld NS ns.d%ld\nns.d%ld A 10.1.%ld.%ld\n", i, i, i, (i >> 8) & 255,
                        i & 255);
                n += 2;
                break;
        }
    }
    if (fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
    return n;
}

}  // namespace zonegen

// chainsum: prints the NSEC3 owner hash of a domain name for a salt, hash
// algorithm and iteration count, in base32hex as it names NSEC3 records.
#include <dns/name.h>
#include <dns/result.h>
#include <omu/base32.h>
#include <omu/buffer.h>
#include <omu/hex.h>
#include <omu/iterated_hash.h>
#include <omu/region.h>
#include <omu/result.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns four command-line words into one NSEC3 hash line in a straight run through main. Salt,
// algorithm and iteration count are checked against their limits, the domain is parsed into wire
// form in lower case, and the hash of that form is printed in base32hex. A failing step ends in
// fatal, which writes to standard error and exits with status 1, so code after a check can rely on
// its result.
const char *program = "chainsum";

constexpr unsigned int MAXSALT = 255;
constexpr unsigned int HASHSIZE = 20;  // SHA-1, the only NSEC3 hash

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *format, ...) {
    va_list args;
    fprintf(stderr, "%s: ", program);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    exit(1);
}

void check_result(omu_result_t result, const char *message) {
    if (result != OMU_R_SUCCESS) fatal("%s: %s", message, omu_result_totext(result));
}

[[noreturn]] void usage() {
    fatal("salt hash iterations domain");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) usage();
    dns_result_register();

    unsigned char salt[MAXSALT];
    unsigned int saltlength = 0;
    // A lone "-" is the usual notation for an empty salt; saltlength then stays 0 and the array is
    // never filled.
    if (strcmp(argv[1], "-") != 0) {
        omu_buffer_t b;
        omu_buffer_init(&b, salt, sizeof(salt));
        check_result(omu_hex_decodestring(argv[1], &b), "omu_hex_decodestring(salt)");
        saltlength = omu_buffer_usedlength(&b);
    }

    // Negative numbers count as large, as unsigned values.
    unsigned int hash = static_cast<unsigned int>(atoi(argv[2]));
    // An NSEC3 record stores the algorithm in 8 bits and the iteration count in 16, hence the
    // limits 255 and 65535.
    if (hash > 255U) fatal("hash algorithm too large");
    unsigned int iterations = static_cast<unsigned int>(atoi(argv[3]));
    if (iterations > 0xffffU) fatal("iterations to large");

    dns_fixedname_t fixed;
    dns_fixedname_init(&fixed);
    dns_name_t *name = dns_fixedname_name(&fixed);
    omu_buffer_t source;
    omu_buffer_init(&source, argv[4], strlen(argv[4]));
    omu_buffer_add(&source, strlen(argv[4]));
    check_result(dns_name_fromtext(name, &source, dns_rootname, 0, nullptr),
                 "dns_name_fromtext() failed");
    // NSEC3 hashes the canonical, lower-case form, so "Example" and "example" must give the same
    // hash.
    check_result(dns_name_downcase(name, name, nullptr), "dns_name_downcase() failed");

    omu_region_t region;
    dns_name_toregion(name, &region);
    unsigned char digest[HASHSIZE];
    int length = omu_iterated_hash(digest, hash, static_cast<int>(iterations), salt,
                                   static_cast<int>(saltlength), region.base,
                                   static_cast<int>(region.length));
    if (length == 0) fatal("omu_iterated_hash failed");

    // Base32 carries 5 bits per character: 20 digest bytes are 160 bits, so 32 characters, which
    // fit in these 40 without a terminator.
    char text[HASHSIZE * 2];
    omu_buffer_t target;
    omu_buffer_init(&target, text, sizeof(text));
    omu_region_t r = {digest, static_cast<unsigned int>(length)};
    check_result(omu_base32hex_totext(&r, 1, "", &target), "omu_base32hex_totext() failed");
    printf("%.*s (salt=%s, hash=%u, iterations=%u)\n",
           static_cast<int>(omu_buffer_usedlength(&target)), text, argv[1], hash, iterations);
    return 0;
}

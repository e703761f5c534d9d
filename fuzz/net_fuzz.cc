// Fuzz target of the text-to-address converters. The strict converter must
// agree with the system's inet_pton for both families, apart from the one
// documented leniency (a single colon after the last IPv6 group); the
// lenient IPv4 converter must agree with the system's inet_aton; what
// converts prints and converts back
// to the same bytes; and an IPv6 zone is an interface or a decimal number.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <omu/buffer.h>
#include <omu/net.h>
#include <omu/netaddr.h>
#include <omu/result.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

bool hexdigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Strict conversion of one family, checked against the system's.
void check_pton(int af, const std::string &text) {
    const size_t len = af == AF_INET ? 4 : 16;
    unsigned char ours[16], theirs[16];
    memset(ours, 0xa5, sizeof(ours));
    memset(theirs, 0xa5, sizeof(theirs));
    int r = omu_net_pton(af, text.c_str(), ours);
    int s = inet_pton(af, text.c_str(), theirs);
    FUZZ_CHECK(r == 0 || r == 1);
    if (r == 0) {
        // A refusal leaves the destination untouched.
        for (unsigned char b : ours) FUZZ_CHECK(b == 0xa5);
    }
    if (r != s) {
        // Ours alone accepts a colon after the last group of an otherwise
        // complete address: without it the system agrees.
        FUZZ_CHECK(af == AF_INET6 && r == 1);
        FUZZ_CHECK(text.size() >= 2 && text.back() == ':' && hexdigit(text[text.size() - 2]));
        std::string stripped = text.substr(0, text.size() - 1);
        FUZZ_CHECK(inet_pton(af, stripped.c_str(), theirs) == 1);
    }
    if (r == 1) FUZZ_CHECK(memcmp(ours, theirs, len) == 0);
    for (size_t i = len; i < sizeof(ours); i++) FUZZ_CHECK(ours[i] == 0xa5);
    if (r != 1) return;

    // The printed form converts back to the same bytes.
    omu_netaddr_t na;
    if (af == AF_INET) {
        struct in_addr a;
        memcpy(&a, ours, 4);
        omu_netaddr_fromin(&na, &a);
    } else {
        struct in6_addr a;
        memcpy(&a, ours, 16);
        omu_netaddr_fromin6(&na, &a);
    }
    char mem[OMU_NETADDR_TEXTSIZE + 1];
    omu_buffer_t b;
    omu__buffer_init(&b, mem, OMU_NETADDR_TEXTSIZE);
    FUZZ_CHECK(omu_netaddr_totext(&na, &b) == OMU_R_SUCCESS);
    std::string printed(mem, b.used);
    unsigned char again[16];
    FUZZ_CHECK(omu_net_pton(af, printed.c_str(), again) == 1);
    FUZZ_CHECK(memcmp(again, ours, len) == 0);
    // A strict IPv4 address is a classic one too.
    if (af == AF_INET) {
        struct in_addr a;
        FUZZ_CHECK(omu_net_aton(text.c_str(), &a) == 1);
        FUZZ_CHECK(memcmp(&a, ours, 4) == 0);
    }
}

void check_aton(const std::string &text) {
    struct in_addr ours, theirs;
    memset(&ours, 0xa5, sizeof(ours));
    int r = omu_net_aton(text.c_str(), &ours);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(omu_net_aton(text.c_str(), nullptr) == r);
    if (r == 0) FUZZ_CHECK(ours.s_addr == 0xa5a5a5a5u);
    int s = inet_aton(text.c_str(), &theirs);
    FUZZ_CHECK(r == s);
    if (r == 1) FUZZ_CHECK(ours.s_addr == theirs.s_addr);
}

// The zone of an IPv6 address: an interface's index for a link-local
// address with an interface of that name, else a decimal number (after
// optional white space and '+') below 2^32, else failure.
void check_scope(const unsigned char addr[16], const std::string &text) {
    struct in6_addr a;
    memcpy(&a, addr, 16);
    uint32_t zone = 0xa5a5a5a5u;
    FUZZ_CHECK(omu_netscope_pton(AF_INET, text.c_str(), &a, &zone) == OMU_R_FAILURE);
    FUZZ_CHECK(zone == 0xa5a5a5a5u);
    omu_result_t r = omu_netscope_pton(AF_INET6, text.c_str(), &a, &zone);
    FUZZ_CHECK(r == OMU_R_SUCCESS || r == OMU_R_FAILURE);
    if (IN6_IS_ADDR_LINKLOCAL(&a)) {
        unsigned int ifid = if_nametoindex(text.c_str());
        if (ifid != 0) {
            FUZZ_CHECK(r == OMU_R_SUCCESS && zone == ifid);
            return;
        }
    }
    const char *p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') p++;
    if (*p == '+') p++;
    bool digits = *p >= '0' && *p <= '9';
    uint64_t v = 0;
    bool big = false;
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + uint64_t(*p - '0');
        if (v > UINT32_MAX) big = true;
        if (big) v = UINT32_MAX + 1ULL;  // no wrap: stays too big
    }
    if (!digits || big) {
        FUZZ_CHECK(r == OMU_R_FAILURE);
        FUZZ_CHECK(zone == 0xa5a5a5a5u);
    } else {
        FUZZ_CHECK(r == OMU_R_SUCCESS && zone == v);
    }
}

}  // namespace

// The first 16 bytes are the address of the zone check (their first byte
// also picks a link-local prefix); the rest, up to a NUL, is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input in(data, size);
    unsigned char addr[16];
    for (unsigned char &b : addr) b = in.byte();
    if ((addr[0] & 1) != 0) {
        addr[0] = 0xfe;
        addr[1] = static_cast<unsigned char>(0x80 | (addr[1] & 0x3f));
    }
    std::string raw = in.rest();
    std::string text = raw.substr(0, raw.find('\0'));

    check_pton(AF_INET, text);
    check_pton(AF_INET6, text);
    check_aton(text);
    check_scope(addr, text);
    errno = 0;
    unsigned char dst[16];
    FUZZ_CHECK(omu_net_pton(AF_UNIX, text.c_str(), dst) == -1 && errno == EAFNOSUPPORT);
    return 0;
}

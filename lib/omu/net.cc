// Text to address conversions: strict IPv4 and IPv6, the classic lenient
// IPv4 forms, and IPv6 zones given by interface name or number.
#include <omu/net.h>

#include <net/if.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <omu/string.h>

namespace {

// Exactly four decimal parts 0-255 without leading zeros.
int pton4(const char *src, unsigned char *dst) {
    unsigned char tmp[4];
    int octets = 0;
    bool saw_digit = false;
    unsigned int val = 0;
    for (const char *p = src;; p++) {
        char ch = *p;
        if (ch >= '0' && ch <= '9') {
            if (saw_digit && val == 0) return 0;  // leading zero
            val = val * 10 + unsigned(ch - '0');
            if (val > 255) return 0;
            if (!saw_digit) {
                if (++octets > 4) return 0;
                saw_digit = true;
            }
            tmp[octets - 1] = (unsigned char)val;
        } else if (ch == '.' && saw_digit) {
            if (octets == 4) return 0;
            saw_digit = false;
            val = 0;
        } else if (ch == '\0' && saw_digit) {
            break;
        } else {
            return 0;
        }
    }
    if (octets < 4) return 0;
    memcpy(dst, tmp, 4);
    return 1;
}

int hexval(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Room is measured as endp - tp: forming tp + 2 or tp + 4 past the end of
// the area would itself be undefined.
int pton6(const char *src, unsigned char *dst) {
    unsigned char tmp[16] = {};
    unsigned char *tp = tmp, *endp = tmp + 16, *colonp = nullptr;
    const char *p = src;
    if (*p == ':' && *++p != ':') return 0;
    const char *curtok = p;
    bool saw_xdigit = false;
    unsigned int val = 0;
    int digits = 0;
    char ch;
    while ((ch = *p++) != '\0') {
        int v = hexval(ch);
        if (v >= 0) {
            if (++digits > 4) return 0;
            val = (val << 4) | unsigned(v);
            saw_xdigit = true;
            continue;
        }
        if (ch == ':') {
            curtok = p;
            if (!saw_xdigit) {
                if (colonp != nullptr) return 0;
                colonp = tp;
                continue;
            }
            if (endp - tp < 2) return 0;
            *tp++ = (unsigned char)((val >> 8) & 0xff);
            *tp++ = (unsigned char)(val & 0xff);
            saw_xdigit = false;
            digits = 0;
            val = 0;
            continue;
        }
        if (ch == '.' && endp - tp >= 4 && pton4(curtok, tp) > 0) {
            tp += 4;
            saw_xdigit = false;
            break;  // the dotted quad ends the address
        }
        return 0;
    }
    if (saw_xdigit) {
        if (endp - tp < 2) return 0;
        *tp++ = (unsigned char)((val >> 8) & 0xff);
        *tp++ = (unsigned char)(val & 0xff);
    }
    if (colonp != nullptr) {
        // "::" must stand for at least one group.
        if (tp == endp) return 0;
        long n = tp - colonp;
        for (long i = 1; i <= n; i++) {
            endp[-i] = colonp[n - i];
            colonp[n - i] = 0;
        }
        tp = endp;
    }
    if (tp != endp) return 0;
    memcpy(dst, tmp, 16);
    return 1;
}

}  // namespace

int omu_net_pton(int af, const char *src, void *dst) {
    switch (af) {
        case AF_INET: return pton4(src, static_cast<unsigned char *>(dst));
        case AF_INET6: return pton6(src, static_cast<unsigned char *>(dst));
        default: errno = EAFNOSUPPORT; return -1;
    }
}

int omu_net_aton(const char *cp, struct in_addr *addr) {
    uint32_t parts[4];
    uint32_t *pp = parts;
    uint32_t val;
    int digit = 0;
    unsigned char c = (unsigned char)*cp;
    for (;;) {
        // A part starts with a digit: 0x is hexadecimal, 0 octal, else decimal.
        if (!isdigit(c)) return 0;
        val = 0;
        unsigned int base = 10;
        digit = 0;
        if (c == '0') {
            c = (unsigned char)*++cp;
            if (c == 'x' || c == 'X') {
                base = 16;
                c = (unsigned char)*++cp;
            } else {
                base = 8;
                digit = 1;
            }
        }
        for (;;) {
            // A part that no longer fits 32 bits is refused: wrapping round
            // would turn "1.2.3.4294967297" into 1.2.3.1.
            if (isascii(c) && isdigit(c)) {
                if (base == 8 && (c == '8' || c == '9')) return 0;
                if (val > (UINT32_MAX - unsigned(c - '0')) / base) return 0;
                val = val * base + unsigned(c - '0');
                c = (unsigned char)*++cp;
                digit = 1;
            } else if (base == 16 && isascii(c) && isxdigit(c)) {
                if (val > (UINT32_MAX >> 4)) return 0;
                val = (val << 4) | unsigned(c + 10 - (islower(c) ? 'a' : 'A'));
                c = (unsigned char)*++cp;
                digit = 1;
            } else {
                break;
            }
        }
        if (c == '.') {
            // Every part needs a digit ("0x." is an empty part); stored
            // parts are bytes, and at most three are stored.
            if (!digit || pp >= parts + 3 || val > 0xffu) return 0;
            *pp++ = val;
            c = (unsigned char)*++cp;
        } else {
            break;
        }
    }
    if (c != '\0' && (!isascii(c) || !isspace(c))) return 0;
    // The last part must have had a digit ("0x" alone has none).
    if (!digit) return 0;
    switch (pp - parts + 1) {
        case 1: break;
        case 2:
            if (val > 0xffffffu) return 0;
            val |= parts[0] << 24;
            break;
        case 3:
            if (val > 0xffffu) return 0;
            val |= (parts[0] << 24) | (parts[1] << 16);
            break;
        case 4:
            if (val > 0xffu) return 0;
            val |= (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8);
            break;
    }
    if (addr != nullptr) addr->s_addr = htonl(val);
    return 1;
}

omu_result_t omu_netscope_pton(int af, const char *scopename, void *addr, uint32_t *zoneid) {
    if (af != AF_INET6) return OMU_R_FAILURE;
    const auto *in6 = static_cast<const struct in6_addr *>(addr);
    uint32_t zone;
    unsigned int ifid;
    if (IN6_IS_ADDR_LINKLOCAL(in6) && (ifid = if_nametoindex(scopename)) != 0) {
        zone = ifid;
    } else {
        char *ep = nullptr;
        uint64_t llz = omu_string_touint64(const_cast<char *>(scopename), &ep, 10);
        // The conversion skips white space and a '+' before looking for
        // digits, so " x" or "+" end past the start with no digit read:
        // they are no number either.
        if (ep == scopename || !isdigit(static_cast<unsigned char>(ep[-1]))) return OMU_R_FAILURE;
        if (llz > UINT32_MAX) return OMU_R_FAILURE;
        zone = uint32_t(llz);
    }
    *zoneid = zone;
    return OMU_R_SUCCESS;
}

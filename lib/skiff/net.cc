// Address text conversion: the permissive IPv4 reader, the strict IPv4 and
// IPv6 readers and both writers, with no help from the system's own.
#include <netinet/in.h>
#include <skiff/net.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "check_p.h"

namespace {

// A fixed ASCII set, so the current locale cannot change which addresses are accepted, as it could
// with isspace.
bool isasciispace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns 0 to 15, or -1 for any other character. The terminating zero gives -1 too, which is how
// the digit loop of skiff_net_aton stops at the end of the text.
int hexvalue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly four decimal parts, each 0 to 255; leading zeros read as decimal.
int inet_pton4(const char *src, unsigned char *dst) {
    unsigned char tmp[4];
    int octets = 0;
    bool saw_digit = false;
    unsigned value = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p != 0; p++) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            // Tested after each digit, so value cannot overflow however many digits follow.
            if (value > 255) return 0;
            // The first digit of a part opens a new octet, and a fifth part is refused here before
            // anything could be stored past tmp.
            if (!saw_digit) {
                if (++octets > 4) return 0;
                saw_digit = true;
            }
        } else if (*p == '.' && saw_digit) {
            // A dot after the fourth part is refused, so "1.2.3.4." fails.
            if (octets == 4) return 0;
            tmp[octets - 1] = static_cast<unsigned char>(value);
            value = 0;
            saw_digit = false;
        } else {
            return 0;
        }
    }
    // The second test catches text that ends in a dot. The last part has no dot after it, so it is
    // stored below rather than in the loop.
    if (octets < 4 || !saw_digit) return 0;
    tmp[3] = static_cast<unsigned char>(value);
    // dst is written only once the whole text has been accepted; on failure the caller's bytes are
    // unchanged.
    memcpy(dst, tmp, 4);
    return 1;
}

// The text forms of RFC 4291, section 2.2.
int inet_pton6(const char *src, unsigned char *dst) {
    unsigned char tmp[16];
    memset(tmp, 0, sizeof(tmp));
    unsigned char *tp = tmp;
    unsigned char *const endp = tmp + sizeof(tmp);
    unsigned char *colonp = nullptr;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);

    // A leading colon is allowed only as part of "::". The step leaves s on the second colon, so
    // the loop sees one colon with no digits before it and records the gap at offset 0.
    if (*s == ':' && *++s != ':') return 0;
    // Start of the current group. If a dot turns up, the digits already read as hex have to be
    // read again as decimal from here.
    const unsigned char *curtok = s;
    bool saw_xdigit = false;
    int digits = 0;
    unsigned value = 0;
    unsigned char ch;
    while ((ch = *s++) != 0) {
        int h = hexvalue(ch);
        if (h >= 0) {
            // At most four hex digits to a group, which also keeps value within 16 bits.
            if (++digits > 4) return 0;
            value = (value << 4) | static_cast<unsigned>(h);
            saw_xdigit = true;
            continue;
        }
        if (ch == ':') {
            curtok = s;
            // A colon with no digits since the previous one is the "::". Only one is allowed, as
            // two gaps would leave their sizes undetermined.
            if (!saw_xdigit) {
                if (colonp != nullptr) return 0;
                colonp = tp;
                continue;
            }
            if (endp - tp < 2) return 0;
            *tp++ = static_cast<unsigned char>(value >> 8);
            *tp++ = static_cast<unsigned char>(value);
            saw_xdigit = false;
            digits = 0;
            value = 0;
            continue;
        }
        if (ch == '.' && endp - tp >= 4 &&
            inet_pton4(reinterpret_cast<const char *>(curtok), tp) > 0) {
            tp += 4;
            // The quad's first digits were also gathered as a hex group; without this reset they
            // would be stored again after the loop.
            saw_xdigit = false;
            break;
        }
        return 0;
    }
    // The last group has no colon after it, so it is stored here.
    if (saw_xdigit) {
        if (endp - tp < 2) return 0;
        *tp++ = static_cast<unsigned char>(value >> 8);
        *tp++ = static_cast<unsigned char>(value);
    }
    if (colonp != nullptr) {
        // The gap stands for at least one group: move what follows it to
        // the end and zero what it leaves.
        if (tp == endp) return 0;
        // The number of bytes that follow the gap. For "1::2", colonp is at offset 2 and tp at 4,
        // so n is 2: those two bytes move to offset 14 and offsets 2 to 13 become zero.
        const long n = tp - colonp;
        // The ranges can overlap, as when seven groups follow a leading "::" and 14 bytes move up
        // by two, so memcpy would not do.
        memmove(endp - n, colonp, static_cast<size_t>(n));
        memset(colonp, 0, static_cast<size_t>(endp - n - colonp));
        tp = endp;
    }
    // Without a gap, the groups must have filled all 16 bytes.
    if (tp != endp) return 0;
    memcpy(dst, tmp, sizeof(tmp));
    return 1;
}

// Copies the text with its terminator or not at all: when dst is too small it is left untouched,
// errno is ENOSPC and the result is null.
const char *copyout(const char *text, char *dst, size_t size) {
    size_t len = strlen(text);
    if (len + 1 > size) {
        errno = ENOSPC;
        return nullptr;
    }
    memcpy(dst, text, len + 1);
    return dst;
}

const char *inet_ntop4(const unsigned char *src, char *dst, size_t size) {
    char tmp[sizeof("255.255.255.255")];
    snprintf(tmp, sizeof(tmp), "%u.%u.%u.%u", src[0], src[1], src[2], src[3]);
    return copyout(tmp, dst, size);
}

const char *inet_ntop6(const unsigned char *src, char *dst, size_t size) {
    char tmp[sizeof("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255")];
    unsigned words[8];
    for (int i = 0; i < 8; i++) words[i] = (unsigned{src[2 * i]} << 8) | src[2 * i + 1];

    // The longest run of zero words; the first wins among equals.
    int best = -1, bestlen = 0, cur = -1, curlen = 0;
    // cur is the start of the zero run being read, or -1 outside one. For 2001:db8:0:0:1:0:0:1 the
    // runs start at 2 and 5, both of length 2, and the strict comparison keeps the one at 2.
    for (int i = 0; i < 8; i++) {
        if (words[i] == 0) {
            if (cur == -1) {
                cur = i;
                curlen = 1;
            } else {
                curlen++;
            }
        } else if (cur != -1) {
            if (curlen > bestlen) {
                best = cur;
                bestlen = curlen;
            }
            cur = -1;
        }
    }
    // A run that reaches the last word is not closed inside the loop, so it is compared here.
    if (cur != -1 && curlen > bestlen) {
        best = cur;
        bestlen = curlen;
    }
    // A single zero word is written as "0", not shortened to "::".
    if (bestlen < 2) best = -1;

    char *tp = tmp;
    for (int i = 0; i < 8; i++) {
        if (best != -1 && i >= best && i < best + bestlen) {
            // The run yields one colon; the second comes from the next word's separator, or from
            // the line after the loop when no word follows.
            if (i == best) *tp++ = ':';
            continue;
        }
        if (i != 0) *tp++ = ':';
        // The embedded dotted quad of ::a.b.c.d and ::ffff:a.b.c.d.
        if (i == 6 && best == 0 && (bestlen == 6 || (bestlen == 5 && words[5] == 0xffff))) {
            // At most "::ffff:" stands before the quad, so it fits in tmp and the result needs no
            // check.
            inet_ntop4(src + 12, tp, sizeof(tmp) - static_cast<size_t>(tp - tmp));
            tp += strlen(tp);
            break;
        }
        tp += snprintf(tp, sizeof(tmp) - static_cast<size_t>(tp - tmp), "%x", words[i]);
    }
    // Supplies the second colon for a run that ends the address: fe80 followed by seven zero words
    // gives "fe80::", and all zeros give "::".
    if (best != -1 && best + bestlen == 8) *tp++ = ':';
    *tp = 0;
    return copyout(tmp, dst, size);
}

}  // namespace

// Reads one to four parts, each decimal, octal after a leading 0, or hex after 0x. Each part but
// the last is one byte, and the last fills all the bytes that remain. Returns 1 on success and 0
// on failure, in which case addr is not written.
int skiff_net_aton(const char *cp, struct in_addr *addr) {
    SKIFF_CHECK(cp != nullptr);
    uint32_t parts[4];
    int nparts = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(cp);
    for (;;) {
        if (!(*p >= '0' && *p <= '9')) return 0;
        unsigned base = 10;
        if (*p == '0') {
            if (p[1] == 'x' || p[1] == 'X') {
                base = 16;
                p += 2;
            } else {
                // The leading 0 is not skipped, so it counts as a digit and a plain "0" is a valid
                // part. "010" reads as 8.
                base = 8;
            }
        }
        uint64_t value = 0;
        int digits = 0;
        for (;; p++) {
            int d;
            if (base == 16) {
                d = hexvalue(*p);
            } else if (*p >= '0' && *p <= '9') {
                d = *p - '0';
                if (base == 8 && d >= 8) return 0;
            } else {
                d = -1;
            }
            if (d < 0) break;
            // value is at most 32 bits before this step, so multiplying by 16 cannot overflow the
            // 64-bit type and the test that follows is reliable.
            value = value * base + static_cast<unsigned>(d);
            // A part past 32 bits is no address (it used to wrap to a
            // small number, and 4294967296 read as 0.0.0.0).
            if (value > UINT32_MAX) return 0;
            digits++;
        }
        // Reached with no digits when nothing valid follows "0x".
        if (digits == 0) return 0;
        parts[nparts++] = static_cast<uint32_t>(value);
        if (*p == '.') {
            // A part followed by a dot is a single byte. The count test refuses a dot after the
            // fourth part, which keeps parts from being overrun.
            if (nparts > 3 || value > 255) return 0;
            p++;
            continue;
        }
        if (*p == 0 || (*p < 0x80 && isasciispace(*p))) break;
        return 0;
    }

    // The last part has been checked only against 32 bits so far; each case below limits it to the
    // bytes the earlier parts leave. "127.1" becomes 0x7f000001, and "10.1.258" becomes 10.1.1.2.
    uint32_t val = parts[nparts - 1];
    switch (nparts) {
        case 1:
            break;
        case 2:
            if (val > 0xffffff) return 0;
            val |= parts[0] << 24;
            break;
        case 3:
            if (val > 0xffff) return 0;
            val |= (parts[0] << 24) | (parts[1] << 16);
            break;
        default:
            if (val > 0xff) return 0;
            val |= (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8);
            break;
    }
    // A null addr makes the call a pure validity test. The value is stored in network byte order.
    if (addr != nullptr) addr->s_addr = htonl(val);
    return 1;
}

// Returns 1 when the text was converted, 0 when it is not a valid address, and -1 with errno set
// for an unknown family. dst must have room for 4 bytes with AF_INET and 16 with AF_INET6.
int skiff_net_pton(int af, const char *src, void *dst) {
    SKIFF_CHECK(src != nullptr && dst != nullptr);
    switch (af) {
        case AF_INET:
            return inet_pton4(src, static_cast<unsigned char *>(dst));
        case AF_INET6:
            return inet_pton6(src, static_cast<unsigned char *>(dst));
        default:
            errno = EAFNOSUPPORT;
            return -1;
    }
}

// Returns dst, or null with errno set to EAFNOSUPPORT or, from copyout, ENOSPC. A size of 16 holds
// any IPv4 text and 46 any IPv6 text, terminator included.
const char *skiff_net_ntop(int af, const void *src, char *dst, size_t size) {
    SKIFF_CHECK(src != nullptr && dst != nullptr);
    switch (af) {
        case AF_INET:
            return inet_ntop4(static_cast<const unsigned char *>(src), dst, size);
        case AF_INET6:
            return inet_ntop6(static_cast<const unsigned char *>(src), dst, size);
        default:
            errno = EAFNOSUPPORT;
            return nullptr;
    }
}

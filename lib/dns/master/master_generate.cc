// $GENERATE: the range, the owner and record-data templates with their
// ${offset,width,base} substitutions and nibble form, and the loop that
// reads and commits one record per iterator value.
#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "master/master_p.h"

namespace {

// Expands one $GENERATE line into records and commits them one at a time. dns__master_generate
// parses the range and type, then for each iterator value has dns__master_genname fill in the
// owner and the data templates. The owner text is turned into a name, the data text is read
// through the load's own lexer, and the single record goes to dns__master_commit. The three work
// buffers are reused for each value and released at one common exit.
constexpr size_t OWNERSIZE = 2048;
// Serves both the expanded text of the record data and its wire form.
constexpr size_t RHSSIZE = 65512;
// Room for one substituted number with its NUL, so a width of 127 is the largest that is accepted.
constexpr size_t NUMBERSIZE = 128;

// Reads an unsigned decimal number of at most 32 bits; false when there
// are no digits or it is too large.
bool parse_u32(const char *&p, omu_uint32_t *value) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned long long v = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<unsigned int>(*p - '0');
        // Tested after each digit, so v never gets near the 64-bit limit however many digits
        // follow. 4294967295 passes and 4294967296 does not. The pointer may have moved by then,
        // so a caller that wants to carry on must pass a copy.
        if (v > 0xffffffffull) return false;
        p++;
    }
    *value = static_cast<omu_uint32_t>(v);
    return true;
}

// Reads an optionally signed decimal number that fits an int.
bool parse_int(const char *&p, long long *value) {
    // Works on a copy, so the caller's pointer moves only when a whole number was read.
    const char *q = p;
    bool negative = false;
    if (*q == '-' || *q == '+') negative = *q++ == '-';
    if (!isdigit(static_cast<unsigned char>(*q))) return false;
    long long v = 0;
    while (isdigit(static_cast<unsigned char>(*q))) {
        v = v * 10 + (*q - '0');
        // One more than INT_MAX is let through here so that -2147483648 can be read; the test
        // after the sign is applied refuses it as a positive number.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
        q++;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *value = v;
    p = q;
    return true;
}

}  // namespace

// Reads start-stop with an optional /step, which is 1 if left out: "1-10/3" gives 1, 10 and 3.
// Trailing text or a stop below the start is a syntax error, while "7-7" is a range of one. The
// outputs may be partly written when it fails.
omu_result_t dns__master_parserange(const char *range, omu_uint32_t *start, omu_uint32_t *stop,
                                    omu_uint32_t *step) {
    const char *p = range;
    *step = 1;
    if (!parse_u32(p, start) || *p++ != '-' || !parse_u32(p, stop)) return DNS_R_SYNTAX;
    if (*p == '/') {
        p++;
        if (!parse_u32(p, step)) return DNS_R_SYNTAX;
    }
    // A step of 0 would never reach the stop value.
    if (*p != '\0' || *stop < *start || *step == 0) return DNS_R_SYNTAX;
    return OMU_R_SUCCESS;
}

// Writes the value as hex digits from the lowest up, separated by dots, as reverse names need
// them. The width counts the dots too: 0x1a gives "a.1" with width 0 and "a.1.0" with width 5.
// Mode 'n' gives small letters, any other capitals.
size_t dns__master_nibbles(char *numbuf, size_t length, unsigned int width, char mode,
                           omu_uint32_t value) {
    static const char hex[] = "0123456789abcdef0123456789ABCDEF";
    const char *digits = mode == 'n' ? hex : hex + 16;
    size_t count = 0;
    auto put = [&](char c) {
        // Stores only while there is room for the character and its NUL, but counts regardless. As
        // with snprintf, a result not less than the length tells the caller that the text was cut.
        if (count + 1 < length) {
            numbuf[count] = c;
            numbuf[count + 1] = '\0';
        }
        count++;
    };
    if (length > 0) numbuf[0] = '\0';
    // The value is unsigned 32 bits, so the shifting ends after at most
    // eight nibbles whatever the iterator plus offset was.
    do {
        put(digits[value & 0xf]);
        value >>= 4;
        if (width > 0) width--;
        if (width > 0 || value != 0) {
            put('.');
            if (width > 0) width--;
        }
    } while (value != 0 || width > 0);
    return count;
}

// Copies a template and replaces each $ by the iterator value. With the value 5, "host-${10,4,d}"
// becomes "host-0015", and "$$" gives a single dollar sign.
omu_result_t dns__master_genname(const char *name, omu_uint32_t it, char *buffer, size_t length) {
    size_t used = 0;
    auto put = [&](char c) {
        if (used + 1 >= length) return false;  // keep room for the NUL
        buffer[used++] = c;
        return true;
    };
    while (*name != '\0') {
        if (*name == '$') {
            name++;
            if (*name == '$') {
                if (!put('$')) return OMU_R_NOSPACE;
                name++;
                continue;
            }
            // These defaults hold for a bare $, which prints the plain decimal value.
            long long offset = 0;
            omu_uint32_t width = 0;
            char base = 'd';
            if (*name == '{') {
                const char *p = name + 1;
                // The offset is the one part that must be there once a brace is opened; without it
                // the template is refused.
                if (!parse_int(p, &offset)) return DNS_R_SYNTAX;
                if (*p == ',') {
                    const char *q = p + 1;
                    // If no width can be read here, the width and base keep their defaults and the
                    // template is not refused.
                    if (parse_u32(q, &width)) {
                        p = q;
                        // The test for the NUL is needed because strchr also finds the terminator
                        // of the string it searches.
                        if (*p == ',' && p[1] != '\0' && strchr("doxXnN", p[1]) != nullptr) {
                            base = p[1];
                            p += 2;
                        }
                    }
                }
                // Goes on after the closing brace wherever the parsing stopped. With no brace to
                // be found, the rest of the template is passed over.
                const char *close = strchr(name, '}');
                name = close != nullptr ? close + 1 : name + strlen(name);
            }
            // Every form is at least `width` characters long.
            if (width >= NUMBERSIZE) return OMU_R_NOSPACE;
            // A negative offset works through unsigned wrap-around: 5 with -1 gives 4. Zero with
            // -1 gives 4294967295, which prints as -1 in decimal and as ffffffff in hex.
            omu_uint32_t value = it + static_cast<omu_uint32_t>(offset);
            char number[NUMBERSIZE];
            size_t n;
            int w = static_cast<int>(width);
            switch (base) {
                case 'o':
                    n = static_cast<size_t>(snprintf(number, sizeof(number), "%0*o", w, value));
                    break;
                case 'x':
                    n = static_cast<size_t>(snprintf(number, sizeof(number), "%0*x", w, value));
                    break;
                case 'X':
                    n = static_cast<size_t>(snprintf(number, sizeof(number), "%0*X", w, value));
                    break;
                case 'n':
                case 'N':
                    n = dns__master_nibbles(number, sizeof(number), width, base, value);
                    break;
                default:
                    n = static_cast<size_t>(
                        snprintf(number, sizeof(number), "%0*d", w, static_cast<int>(value)));
                    break;
            }
            // The formatters return the length they needed, not the length they stored, so this
            // must come before number is copied.
            if (n >= sizeof(number)) return OMU_R_NOSPACE;
            for (size_t i = 0; i < n; i++)
                if (!put(number[i])) return OMU_R_NOSPACE;
            continue;
        }
        // The backslash is kept and the next character copied unseen, so "\$" is not substituted
        // and the escape is left for the parser that reads the text later.
        if (*name == '\\') {
            if (!put(*name++)) return OMU_R_NOSPACE;
            // A backslash at the very end has nothing after it, and copying on would step past the
            // terminator.
            if (*name == '\0') continue;
        }
        if (!put(*name++)) return OMU_R_NOSPACE;
    }
    // An empty template never calls put, so this is what refuses a buffer of length zero before
    // the NUL is written.
    if (used >= length) return OMU_R_NOSPACE;
    buffer[used] = '\0';
    return OMU_R_SUCCESS;
}

// Failures in the range, the count or the type are reported where they occur and return before
// anything is allocated. Records committed before a later failure are not taken back.
omu_result_t dns__master_generate(dns_loadctx_t *lctx, const char *range, const char *lhs,
                                  const char *gtype, const char *rhs, const char *source,
                                  unsigned long line) {
    dns_rdatacallbacks_t *callbacks = lctx->callbacks;
    omu_uint32_t start, stop, step;
    if (dns__master_parserange(range, &start, &stop, &step) != OMU_R_SUCCESS) {
        (*callbacks->error)(callbacks, "%s: %s:%lu: invalid range '%s'", "$GENERATE", source, line,
                            range);
        return DNS_R_SYNTAX;
    }
    // Counted in 64 bits: a stop of 2^32 - 1 must not wrap the iterator.
    unsigned long long count = (static_cast<unsigned long long>(stop) - start) / step + 1;
    // Checked before any work is done. The count includes the start value: 0-10/4 makes 10 / 4 + 1
    // = 3 records, for 0, 4 and 8.
    if (count > DNS_MASTER_MAXGENERATE) {
        (*callbacks->error)(callbacks, "%s: %s:%lu: range '%s' makes more than %u records",
                            "$GENERATE", source, line, range, DNS_MASTER_MAXGENERATE);
        return OMU_R_RANGE;
    }

    dns_rdatatype_t type;
    omu_textregion_t tr{const_cast<char *>(gtype), static_cast<unsigned int>(strlen(gtype))};
    omu_result_t result = dns_rdatatype_fromtext(&type, &tr);
    if (result != OMU_R_SUCCESS) {
        (*callbacks->error)(callbacks, "%s: %s:%lu: unknown RR type '%s'", "$GENERATE", source,
                            line, gtype);
        return result;
    }

    char *owner = static_cast<char *>(omu_mem_get(lctx->mctx, OWNERSIZE));
    char *text = static_cast<char *>(omu_mem_get(lctx->mctx, RHSSIZE));
    unsigned char *wire = static_cast<unsigned char *>(omu_mem_get(lctx->mctx, RHSSIZE));
    // All three are requested before the test, so the common exit may find some of them null and
    // has to check each one.
    if (owner == nullptr || text == nullptr || wire == nullptr) {
        result = OMU_R_NOMEMORY;
        goto done;
    }

    for (unsigned long long i = start; i <= stop; i += step) {
        omu_uint32_t it = static_cast<omu_uint32_t>(i);
        result = dns__master_genname(lhs, it, owner, OWNERSIZE);
        if (result != OMU_R_SUCCESS) break;
        result = dns__master_genname(rhs, it, text, RHSSIZE);
        if (result != OMU_R_SUCCESS) break;

        dns_fixedname_t fowner;
        dns_name_t *oname = dns_fixedname_initname(&fowner);
        omu_buffer_t b;
        omu_buffer_init(&b, owner, static_cast<unsigned int>(strlen(owner)));
        omu_buffer_add(&b, static_cast<unsigned int>(strlen(owner)));
        // A relative owner is completed with the origin in force at this line of the input.
        result = dns_name_fromtext(oname, &b, lctx->inc->origin, 0, nullptr);
        if (result != OMU_R_SUCCESS) break;

        // Owners outside the zone are skipped with a warning, and since result is still success
        // the load does not fail for them. Loads marked as slave or key do not make this check.
        if ((lctx->options & DNS_MASTER_ZONE) != 0 &&
            (lctx->options & (DNS_MASTER_SLAVE | DNS_MASTER_KEY)) == 0 &&
            !dns_name_issubdomain(oname, lctx->top)) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(oname, namebuf, sizeof(namebuf));
            (*callbacks->warn)(callbacks, "%s:%lu: ignoring out-of-zone data (%s)", source, line,
                               namebuf);
            continue;
        }

        omu_buffer_t tb;
        omu_buffer_init(&tb, text, static_cast<unsigned int>(strlen(text)));
        // Adding the length marks the text as present in the buffer; after the init alone it would
        // count as empty.
        omu_buffer_add(&tb, static_cast<unsigned int>(strlen(text)));
        omu_buffer_t target;
        // The wire buffer is filled from its start again for each value, so a record has to be
        // committed before the next one is read.
        omu_buffer_init(&target, wire, RHSSIZE);
        result = omu_lex_openbuffer(lctx->lex, &tb);
        if (result != OMU_R_SUCCESS) break;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        result = dns_rdata_fromtext(&rdata, lctx->zclass, type, lctx->lex, lctx->inc->origin, 0,
                                    lctx->mctx, &target, callbacks);
        // Closed before the result is looked at, so that a failed parse does not leave the
        // generated text open in the lexer that the load reads from.
        RUNTIME_CHECK(omu_lex_close(lctx->lex) == OMU_R_SUCCESS);
        if (result != OMU_R_SUCCESS) break;

        dns_rdatalist_t list;
        dns_rdatalist_init(&list);
        list.type = type;
        // Generated signatures are grouped by the type they cover, as read
        // ones are.
        list.covers = (type == dns_rdatatype_rrsig || type == dns_rdatatype_sig)
                          ? dns_rdata_covers(&rdata)
                          : 0;
        list.rdclass = lctx->zclass;
        list.ttl = lctx->ttl;
        OMU_LIST_APPEND(list.rdata, &rdata, link);
        list.link.prev = list.link.next = nullptr;
        // A list of one, with head and tail the same. The record's type and class match the set's,
        // so dns__master_commit can try its direct path.
        rdatalist_head_t head{&list, &list};
        result = dns__master_commit(callbacks, lctx, &head, oname, source, line);
        // A recoverable add failure has already been turned into success by the commit, so only a
        // fatal one ends the loop.
        if (result != OMU_R_SUCCESS) break;
    }

done:
    // Reached by the loop and by a failed allocation. After a failed commit this message comes in
    // addition to the one that names the owner.
    if (result != OMU_R_SUCCESS)
        (*callbacks->error)(callbacks, "$GENERATE: %s:%lu: %s", source, line,
                            omu_result_totext(result));
    // The sizes must be the ones that were requested, as omu_mem_put is told the size of the block
    // it takes back.
    if (owner != nullptr) omu_mem_put(lctx->mctx, owner, OWNERSIZE);
    if (text != nullptr) omu_mem_put(lctx->mctx, text, RHSSIZE);
    if (wire != nullptr) omu_mem_put(lctx->mctx, wire, RHSSIZE);
    return result;
}

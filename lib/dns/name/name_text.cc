// The text forms of domain names: the master-file parser with escapes and
// origins, the writer with its escaping rules, the file-name form, the
// per-thread text filter and the formatting conveniences.
#include <dns/name.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/thread.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "name/name_p.h"

#define BINDABLE(n) (((n)->attributes & (DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC)) == 0)

// ---- Parsing ----

namespace {

enum class ft {
    initial,        // nothing read yet
    start,          // at the start of a label
    ordinary,       // inside a label
    initialescape,  // a backslash at the start of a label
    escape,         // after a backslash
    escdecimal,     // inside \DDD
    at,             // "@" alone
};

inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// What the plain reading below made of a name.
struct plain_name {
    unsigned int labels;
    unsigned int length;
    bool absolute;
};

// The usual name of a zone file: plain labels between single dots, no
// escapes, not "@", with room to spare for it and its origin. Such a name
// is read in one pass over its text and the origin appended whole, without
// the general state machine's steps per character. False for anything
// else: the general reading then starts afresh on the same room (what this
// one wrote there is overwritten, and nothing else changed), and reports
// what is wrong with the text or that it does not fit.
inline bool fromtext_plain(const unsigned char *tdata, unsigned int tlen, const dns_name_t *origin,
                           bool downcase, unsigned char *ndata, unsigned int nrem,
                           unsigned char *offsets, plain_name *out) {
    if (tlen == 0 || tdata[0] == '.' || (tlen == 1 && tdata[0] == '@')) return false;
    // Text of n characters is n + 1 bytes of wire, relative or absolute.
    const bool absolute = tdata[tlen - 1] == '.';
    const unsigned int olen = !absolute && origin != nullptr ? origin->length : 0;
    // Strictly less: the general reading decides the names that only just
    // fit. With at most 254 bytes, fewer than 128 labels.
    if (tlen + 1 + olen >= nrem) return false;
    unsigned int labels = 0;
    unsigned int at = 0;  // the current label's length byte
    unsigned int w = 1;   // the next byte of wire
    for (unsigned int i = 0; i < tlen; i++) {
        unsigned char c = tdata[i];
        if (c == '.') {
            // Each label's length is checked where it ends.
            unsigned int count = w - at - 1;
            if (count == 0 || count > DNS_NAME_MAXLABEL) return false;
            ndata[at] = static_cast<unsigned char>(count);
            offsets[labels++] = static_cast<unsigned char>(at);
            at = w++;
        } else if (c == '\\') {
            return false;
        } else {
            ndata[w++] = downcase ? dns__name_maptolower[c] : c;
        }
    }
    const unsigned int count = w - at - 1;
    if (count > DNS_NAME_MAXLABEL) return false;
    if (absolute) {
        // The last dot left the root label's byte.
        ndata[at] = 0;
        offsets[labels++] = static_cast<unsigned char>(at);
        *out = {labels, w, true};
        return true;
    }
    ndata[at] = static_cast<unsigned char>(count);
    offsets[labels++] = static_cast<unsigned char>(at);
    bool abs = false;
    if (origin != nullptr) {
        const unsigned char *op = origin->ndata;
        if (downcase) {
            for (unsigned int k = 0; k < olen; k++) ndata[w + k] = dns__name_maptolower[op[k]];
        } else {
            memcpy(ndata + w, op, olen);
        }
        // The copied length bytes were never mapped: none is above 63.
        for (unsigned int k = 0; k < olen; k += op[k] + 1U) {
            INSIST(op[k] <= DNS_NAME_MAXLABEL);
            ndata[w + k] = op[k];
            offsets[labels++] = static_cast<unsigned char>(w + k);
        }
        w += olen;
        abs = (origin->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
    }
    *out = {labels, w, abs};
    return true;
}

}  // namespace

omu_result_t dns_name_fromtext(dns_name_t *name, omu_buffer_t *source, const dns_name_t *origin,
                               unsigned int options, omu_buffer_t *target) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(OMU_BUFFER_VALID(source));
    REQUIRE(origin == nullptr || DNS_NAME_VALID(origin));
    REQUIRE((target != nullptr && OMU_BUFFER_VALID(target)) ||
            (target == nullptr && OMU_BUFFER_VALID(name->buffer)));

    const bool downcase = (options & DNS_NAME_DOWNCASE) != 0;
    if (target == nullptr) {
        target = name->buffer;
        omu__buffer_clear(target);
    }
    REQUIRE(BINDABLE(name));

    name->ndata = nullptr;
    name->length = 0;
    name->labels = 0;
    name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;

    dns_offsets_t local;
    unsigned char *offsets = name->offsets != nullptr ? name->offsets : local;
    offsets[0] = 0;

    const unsigned char *tdata = omu_buffer_current(source);
    unsigned int tlen = omu_buffer_remaininglength(source);
    unsigned int tused = 0;

    unsigned char *const nstart = omu_buffer_used(target);
    unsigned char *ndata = nstart;
    unsigned int nrem = OMU_MIN(omu_buffer_availablelength(target), DNS_NAME_MAXWIRE);

    plain_name plain;
    if (fromtext_plain(tdata, tlen, origin, downcase, nstart, nrem, offsets, &plain)) {
        if (plain.absolute) name->attributes |= DNS_NAMEATTR_ABSOLUTE;
        name->ndata = nstart;
        name->labels = plain.labels;
        name->length = plain.length;
        omu__buffer_forward(source, tlen);
        omu__buffer_add(target, plain.length);
        return OMU_R_SUCCESS;
    }
    unsigned int nused = 0;
    unsigned int labels = 0;
    unsigned int count = 0;          // bytes of the current label
    unsigned int digits = 0;         // digits of a decimal escape
    unsigned int value = 0;          // its value
    unsigned char *label = nullptr;  // the current label's length byte
    bool done = false;
    ft state = ft::initial;

    while (nrem > 0 && tlen > 0 && !done) {
        unsigned char c = *tdata++;
        tlen--;
        tused++;
        switch (state) {
            case ft::initial:
                if (c == '.') {
                    if (tlen != 0) return DNS_R_EMPTYLABEL;
                    labels++;
                    *ndata++ = 0;
                    nrem--;
                    nused++;
                    done = true;
                    break;
                }
                if (c == '@' && tlen == 0) {
                    state = ft::at;
                    break;
                }
                [[fallthrough]];
            case ft::start:
                label = ndata;
                ndata++;
                nrem--;
                nused++;
                count = 0;
                if (c == '\\') {
                    state = ft::initialescape;
                    break;
                }
                state = ft::ordinary;
                if (nrem == 0) return OMU_R_NOSPACE;
                [[fallthrough]];
            case ft::ordinary:
                if (c == '.') {
                    if (count == 0) return DNS_R_EMPTYLABEL;
                    *label = static_cast<unsigned char>(count);
                    labels++;
                    INSIST(labels < DNS_NAME_MAXLABELS);
                    offsets[labels] = static_cast<unsigned char>(nused);
                    if (tlen == 0) {
                        labels++;
                        *ndata++ = 0;
                        nrem--;
                        nused++;
                        done = true;
                    }
                    state = ft::start;
                } else if (c == '\\') {
                    state = ft::escape;
                } else {
                    if (count >= DNS_NAME_MAXLABEL) return DNS_R_LABELTOOLONG;
                    count++;
                    *ndata++ = downcase ? dns__name_maptolower[c] : c;
                    nrem--;
                    nused++;
                    // Copy the plain run that follows without going round
                    // the state machine for each character.
                    while (nrem > 0 && tlen > 0 && count < DNS_NAME_MAXLABEL) {
                        unsigned char d = *tdata;
                        if (d == '.' || d == '\\') break;
                        tdata++;
                        tlen--;
                        tused++;
                        count++;
                        *ndata++ = downcase ? dns__name_maptolower[d] : d;
                        nrem--;
                        nused++;
                    }
                }
                break;
            case ft::initialescape:
                // Bit-string labels are not accepted.
                if (c == '[') return DNS_R_BADLABELTYPE;
                state = ft::escape;
                [[fallthrough]];
            case ft::escape:
                if (!is_digit(c)) {
                    if (count >= DNS_NAME_MAXLABEL) return DNS_R_LABELTOOLONG;
                    count++;
                    *ndata++ = downcase ? dns__name_maptolower[c] : c;
                    nrem--;
                    nused++;
                    state = ft::ordinary;
                    break;
                }
                digits = 0;
                value = 0;
                state = ft::escdecimal;
                [[fallthrough]];
            case ft::escdecimal:
                if (!is_digit(c)) return DNS_R_BADESCAPE;
                value = value * 10 + (c - '0');
                digits++;
                if (digits == 3) {
                    if (value > 255) return DNS_R_BADESCAPE;
                    if (count >= DNS_NAME_MAXLABEL) return DNS_R_LABELTOOLONG;
                    count++;
                    *ndata++ =
                        downcase ? dns__name_maptolower[value] : static_cast<unsigned char>(value);
                    nrem--;
                    nused++;
                    state = ft::ordinary;
                }
                break;
            default:
                FATAL_ERROR("Unexpected state %d", static_cast<int>(state));
        }
    }

    if (!done) {
        // A name that fills the room is refused even when relative: there
        // would be no room left for an origin or a root label.
        if (nrem == 0) return OMU_R_NOSPACE;
        INSIST(tlen == 0);
        if (state != ft::ordinary && state != ft::at) return OMU_R_UNEXPECTEDEND;
        if (state == ft::ordinary) {
            INSIST(count != 0);
            *label = static_cast<unsigned char>(count);
            labels++;
            INSIST(labels < DNS_NAME_MAXLABELS);
            offsets[labels] = static_cast<unsigned char>(nused);
        }
        if (origin != nullptr) {
            if (nrem < origin->length) return OMU_R_NOSPACE;
            const unsigned char *op = origin->ndata;
            unsigned int n1 = origin->length;
            nrem -= n1;
            while (n1 > 0) {
                unsigned int n2 = *op++;
                INSIST(n2 <= DNS_NAME_MAXLABEL);
                INSIST(n2 < n1);
                *ndata++ = static_cast<unsigned char>(n2);
                n1 -= n2 + 1;
                nused += n2 + 1;
                if (downcase) {
                    while (n2-- > 0) *ndata++ = dns__name_maptolower[*op++];
                } else {
                    memcpy(ndata, op, n2);
                    ndata += n2;
                    op += n2;
                }
                labels++;
                if (n1 > 0) {
                    INSIST(labels < DNS_NAME_MAXLABELS);
                    offsets[labels] = static_cast<unsigned char>(nused);
                }
            }
            if ((origin->attributes & DNS_NAMEATTR_ABSOLUTE) != 0)
                name->attributes |= DNS_NAMEATTR_ABSOLUTE;
        }
    } else {
        name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    }

    name->ndata = nstart;
    name->labels = labels;
    name->length = nused;
    omu__buffer_forward(source, tused);
    omu__buffer_add(target, name->length);
    return OMU_R_SUCCESS;
}

// ---- The text filter ----

namespace {

omu_once_t filter_once = OMU_ONCE_INIT;
omu_mutex_t filter_mutex;
omu_mem_t *filter_mctx = nullptr;
pthread_key_t filter_key;
// Read without the lock on every write of a name: set under the lock after
// the key exists, so a thread that sees it true also sees the key.
std::atomic<bool> filter_initialized{false};

void filter_mutexinit() {
    RUNTIME_CHECK(omu_mutex_init(&filter_mutex) == OMU_R_SUCCESS);
}

// A thread's cell goes back to the module's context when the thread ends.
void filter_freecell(void *arg) {
    if (arg != nullptr && filter_mctx != nullptr)
        omu_mem_put(filter_mctx, arg, sizeof(dns_name_totextfilter_t));
    (void)pthread_setspecific(filter_key, nullptr);
}

omu_result_t filter_init() {
    if (filter_initialized.load(std::memory_order_acquire)) return OMU_R_SUCCESS;
    if (omu_once_do(&filter_once, filter_mutexinit) != OMU_R_SUCCESS) return OMU_R_UNEXPECTED;
    omu_result_t result = OMU_R_SUCCESS;
    LOCK(&filter_mutex);
    if (!filter_initialized.load(std::memory_order_relaxed)) {
        if (filter_mctx == nullptr) {
            result = omu_mem_create(0, 0, &filter_mctx);
            if (result == OMU_R_SUCCESS) {
                omu_mem_setname(filter_mctx, "threadkey", nullptr);
                omu_mem_setdestroycheck(filter_mctx, omu_boolean_false);
            }
        }
        if (result == OMU_R_SUCCESS) {
            if (pthread_key_create(&filter_key, filter_freecell) != 0) {
                omu_mem_detach(&filter_mctx);
                result = OMU_R_FAILURE;
            } else {
                filter_initialized.store(true, std::memory_order_release);
            }
        }
    }
    UNLOCK(&filter_mutex);
    return result;
}

// The calling thread's filter, or null.
inline dns_name_totextfilter_t thread_filter() {
    auto *cell = static_cast<dns_name_totextfilter_t *>(pthread_getspecific(filter_key));
    return cell != nullptr ? *cell : nullptr;
}

}  // namespace

omu_result_t dns_name_settotextfilter(dns_name_totextfilter_t proc) {
    omu_result_t result = filter_init();
    if (result != OMU_R_SUCCESS) return result;

    auto *cell = static_cast<dns_name_totextfilter_t *>(pthread_getspecific(filter_key));
    if (cell != nullptr && proc != nullptr) {
        *cell = proc;
        return OMU_R_SUCCESS;
    }
    if (proc == nullptr) {
        if (cell != nullptr) {
            omu_mem_put(filter_mctx, cell, sizeof(*cell));
            if (pthread_setspecific(filter_key, nullptr) != 0) return OMU_R_UNEXPECTED;
        }
        return OMU_R_SUCCESS;
    }
    cell = static_cast<dns_name_totextfilter_t *>(omu_mem_get(filter_mctx, sizeof(*cell)));
    if (cell == nullptr) return OMU_R_NOMEMORY;
    *cell = proc;
    if (pthread_setspecific(filter_key, cell) != 0) {
        omu_mem_put(filter_mctx, cell, sizeof(*cell));
        return OMU_R_UNEXPECTED;
    }
    return OMU_R_SUCCESS;
}

void dns_name_destroy(void) {
    RUNTIME_CHECK(omu_once_do(&filter_once, filter_mutexinit) == OMU_R_SUCCESS);
    LOCK(&filter_mutex);
    if (filter_initialized.load(std::memory_order_relaxed)) {
        // The calling thread's own cell goes with the context.
        (void)pthread_setspecific(filter_key, nullptr);
        omu_mem_detach(&filter_mctx);
        (void)pthread_key_delete(filter_key);
        filter_initialized.store(false, std::memory_order_release);
    }
    UNLOCK(&filter_mutex);
}

// ---- Writing ----

namespace {

// How the writer renders each byte of a label.
enum : unsigned char {
    T_PLAIN = 0,    // itself
    T_ESCAPED = 1,  // a backslash and itself
    T_DECIMAL = 2,  // \DDD
};

constexpr std::array<unsigned char, 256> text_class = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned int i = 0; i < 256; i++) {
        if (i <= 0x20 || i >= 0x7f)
            t[i] = T_DECIMAL;
        else
            t[i] = T_PLAIN;
    }
    for (unsigned char c : {'"', '$', '(', ')', '.', ';', '@', '\\'}) t[c] = T_ESCAPED;
    return t;
}();

// File-name form: letters, digits, '-' and '_' pass (letters lower-cased).
constexpr std::array<bool, 256> file_plain = [] {
    std::array<bool, 256> t{};
    for (unsigned int i = 0; i < 256; i++)
        t[i] = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z') ||
               i == '-' || i == '_';
    return t;
}();

constexpr char hexdigits[] = "0123456789ABCDEF";

// The shared walk of both writers. Returns the result; on success *written
// is the number of characters the target's used length grows by and
// *absolute whether the root label was met.
template <bool FILENAME>
omu_result_t write_text(const dns_name_t *name, bool omit_final_dot, omu_buffer_t *target,
                        unsigned int *written, bool *absolute) {
    char *tdata = reinterpret_cast<char *>(omu_buffer_used(target));
    unsigned int tlen = omu_buffer_availablelength(target);
    unsigned int trem = tlen;
    const unsigned char *ndata = name->ndata;
    unsigned int nlen = name->length;
    unsigned int labels = name->labels;
    bool saw_root = false;

    if (labels == 0 && nlen == 0) {
        // The empty name; counts as absolute, and there is no dot to omit.
        if (trem == 0) return OMU_R_NOSPACE;
        *tdata++ = '@';
        trem--;
        saw_root = true;
        omit_final_dot = false;
    } else if (nlen == 1 && labels == 1 && *ndata == 0) {
        if (trem == 0) return OMU_R_NOSPACE;
        *tdata++ = '.';
        trem--;
        saw_root = true;
        omit_final_dot = false;
    } else {
        while (labels > 0 && nlen > 0 && trem > 0) {
            labels--;
            unsigned int count = *ndata++;
            nlen--;
            if (count == 0) {
                saw_root = true;
                break;
            }
            if (count > DNS_NAME_MAXLABEL) FATAL_ERROR("Unexpected label type %02x", count);
            INSIST(nlen >= count);
            nlen -= count;
            while (count-- > 0) {
                unsigned char c = *ndata++;
                if constexpr (FILENAME) {
                    if (file_plain[c]) {
                        if (trem < 1) return OMU_R_NOSPACE;
                        *tdata++ = static_cast<char>(dns__name_maptolower[c]);
                        trem--;
                    } else {
                        if (trem < 3) return OMU_R_NOSPACE;
                        *tdata++ = '%';
                        *tdata++ = hexdigits[c >> 4];
                        *tdata++ = hexdigits[c & 0xf];
                        trem -= 3;
                    }
                } else {
                    switch (text_class[c]) {
                        case T_PLAIN:
                            if (trem < 1) return OMU_R_NOSPACE;
                            *tdata++ = static_cast<char>(c);
                            trem--;
                            break;
                        case T_ESCAPED:
                            if (trem < 2) return OMU_R_NOSPACE;
                            *tdata++ = '\\';
                            *tdata++ = static_cast<char>(c);
                            trem -= 2;
                            break;
                        default:
                            if (trem < 4) return OMU_R_NOSPACE;
                            *tdata++ = '\\';
                            *tdata++ = static_cast<char>('0' + c / 100);
                            *tdata++ = static_cast<char>('0' + (c / 10) % 10);
                            *tdata++ = static_cast<char>('0' + c % 10);
                            trem -= 4;
                            break;
                    }
                }
            }
            if (trem == 0) return OMU_R_NOSPACE;
            *tdata++ = '.';
            trem--;
        }
        if (nlen != 0 && trem == 0) return OMU_R_NOSPACE;
        // The dot written after the last label goes again.
        if (!saw_root || omit_final_dot) trem++;
    }
    *written = tlen - trem;
    *absolute = saw_root;
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_name_totext(const dns_name_t *name, omu_boolean_t omit_final_dot,
                             omu_buffer_t *target) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(OMU_BUFFER_VALID(target));

    omu_result_t result = filter_init();
    if (result != OMU_R_SUCCESS) return result;

    unsigned int used_org = target->used;
    unsigned int written = 0;
    bool absolute = false;
    result = write_text<false>(name, omit_final_dot != 0, target, &written, &absolute);
    if (result != OMU_R_SUCCESS) return result;
    omu__buffer_add(target, written);

    dns_name_totextfilter_t filter = thread_filter();
    if (filter != nullptr)
        return filter(target, used_org, absolute ? omu_boolean_true : omu_boolean_false);
    return OMU_R_SUCCESS;
}

omu_result_t dns_name_tofilenametext(const dns_name_t *name, omu_boolean_t omit_final_dot,
                                     omu_buffer_t *target) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE((name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
    REQUIRE(OMU_BUFFER_VALID(target));

    unsigned int written = 0;
    bool absolute = false;
    omu_result_t result = write_text<true>(name, omit_final_dot != 0, target, &written, &absolute);
    if (result != OMU_R_SUCCESS) return result;
    omu__buffer_add(target, written);
    return OMU_R_SUCCESS;
}

// ---- Conveniences ----

void dns_name_format(const dns_name_t *name, char *cp, unsigned int size) {
    REQUIRE(size > 0);
    REQUIRE(cp != nullptr);
    omu_buffer_t buf;
    // One byte is kept back for the terminator.
    omu__buffer_init(&buf, cp, size - 1);
    omu_result_t result = dns_name_totext(name, omu_boolean_true, &buf);
    if (result == OMU_R_SUCCESS) {
        cp[buf.used] = '\0';
    } else {
        snprintf(cp, size, "%s", "<unknown>");
    }
}

omu_result_t dns_name_print(const dns_name_t *name, FILE *stream) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(stream != nullptr);
    char t[1024];
    omu_buffer_t b;
    omu__buffer_init(&b, t, sizeof(t));
    omu_result_t result = dns_name_totext(name, omu_boolean_false, &b);
    if (result != OMU_R_SUCCESS) return result;
    fprintf(stream, "%.*s", static_cast<int>(b.used), t);
    return OMU_R_SUCCESS;
}

omu_result_t dns_name_tostring(const dns_name_t *name, char **target, omu_mem_t *mctx) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(target != nullptr && *target == nullptr);
    REQUIRE(mctx != nullptr);
    char t[1024];
    omu_buffer_t b;
    omu__buffer_init(&b, t, sizeof(t));
    omu_result_t result = dns_name_totext(name, omu_boolean_false, &b);
    if (result != OMU_R_SUCCESS) return result;
    auto *p = static_cast<char *>(omu_mem_allocate(mctx, b.used + 1));
    if (p == nullptr) return OMU_R_NOMEMORY;
    memcpy(p, t, b.used);
    p[b.used] = '\0';
    *target = p;
    return OMU_R_SUCCESS;
}

omu_result_t dns_name_fromstring(dns_name_t *target, const char *src, unsigned int options,
                                 omu_mem_t *mctx) {
    REQUIRE(src != nullptr);
    size_t len = strlen(src);
    omu_buffer_t b;
    omu__buffer_init(&b, const_cast<char *>(src), static_cast<unsigned int>(len));
    omu__buffer_add(&b, static_cast<unsigned int>(len));
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    omu_result_t result = dns_name_fromtext(name, &b, dns_rootname, options, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    return dns_name_dup(name, mctx, target);
}

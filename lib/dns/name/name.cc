// Domain names over their uncompressed wire form: the descriptor and its
// offsets table, label views, copies, canonical comparison, hashes and the
// host-name and mailbox checks. The text form lives in name_text.cc.
#include <dns/name.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/hash.h>
#include <omu/mem.h>

#include <cstring>

#include "name/name_p.h"

// A name that may be pointed at new data: neither read-only nor dynamic.
#define BINDABLE(n) (((n)->attributes & (DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC)) == 0)

// The two constant names. Their storage is writable only so that the
// public pointers can be handed to functions taking a plain name pointer;
// the read-only attribute makes every change a broken precondition.
static unsigned char root_ndata[] = {0};
static unsigned char root_offsets[] = {0};
static dns_name_t root = DNS_NAME_INITABSOLUTE(root_ndata, root_offsets);
dns_name_t *const dns_rootname = &root;

static unsigned char wild_ndata[] = {1, '*'};
static unsigned char wild_offsets[] = {0};
static dns_name_t wild = DNS_NAME_INITNONABSOLUTE(wild_ndata, wild_offsets);
dns_name_t *const dns_wildcardname = &wild;

// Walks the labels of name's first `length` bytes, filling offsets. With
// set_name the walk establishes the name (labels, length up to and
// including the root label, absolute attribute); otherwise the walk must
// agree with what the name says. A malformed name is a broken precondition.
void dns__name_setoffsets(const dns_name_t *name, unsigned char *offsets, dns_name_t *set_name) {
    unsigned int offset = 0;
    unsigned int nlabels = 0;
    const bool absolute =
        dns__name_walklabels(name->ndata, name->length, offsets, &nlabels, &offset);
    if (set_name != nullptr) {
        set_name->labels = nlabels;
        set_name->length = offset;
        if (absolute)
            set_name->attributes |= DNS_NAMEATTR_ABSOLUTE;
        else
            set_name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
    } else {
        INSIST(nlabels == name->labels);
        INSIST(offset == name->length);
    }
}

// The name's offsets table, or `local` filled for the duration of a call.
static inline const unsigned char *getoffsets(const dns_name_t *name, unsigned char *local) {
    if (name->offsets != nullptr) return name->offsets;
    dns__name_setoffsets(name, local, nullptr);
    return local;
}

// Fills target's table from source's (or by walking), when target has one.
static inline void copyoffsets(const dns_name_t *source, dns_name_t *target) {
    if (target->offsets == nullptr || target->labels == 0) return;
    if (source->offsets != nullptr) {
        if (source->offsets != target->offsets)
            dns__name_copyrun(target->offsets, source->offsets, source->labels);
    } else {
        dns__name_setoffsets(target, target->offsets, nullptr);
    }
}

static inline void makeempty(dns_name_t *name) {
    name->ndata = nullptr;
    name->length = 0;
    name->labels = 0;
    name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
}

// ---- State and buffer ----

void dns_name_init(dns_name_t *name, unsigned char *offsets) {
    REQUIRE(name != nullptr);
    dns__name_initinline(name, offsets);
}

void dns_name_reset(dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(BINDABLE(name));
    makeempty(name);
    if (name->buffer != nullptr) omu__buffer_clear(name->buffer);
}

void dns_name_invalidate(dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    dns__name_invalidateinline(name);
}

void dns_name_setbuffer(dns_name_t *name, omu_buffer_t *buffer) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE((buffer != nullptr && name->buffer == nullptr) || buffer == nullptr);
    name->buffer = buffer;
}

omu_boolean_t dns_name_hasbuffer(const dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    return name->buffer != nullptr ? omu_boolean_true : omu_boolean_false;
}

omu_boolean_t dns_name_dynamic(const dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    return (name->attributes & DNS_NAMEATTR_DYNAMIC) != 0 ? omu_boolean_true : omu_boolean_false;
}

// ---- Labels and views ----

unsigned int dns_name_countlabels(const dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    ENSURE(name->labels <= DNS_NAME_MAXLABELS);
    return name->labels;
}

void dns_name_getlabel(const dns_name_t *name, unsigned int n, dns_label_t *label) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(name->labels > 0);
    REQUIRE(n < name->labels);
    REQUIRE(label != nullptr);
    dns_offsets_t local;
    const unsigned char *offsets = getoffsets(name, local);
    label->base = name->ndata + offsets[n];
    label->length = static_cast<unsigned int>(label->base[0]) + 1;
}

void dns_name_getlabelsequence(const dns_name_t *source, unsigned int first, unsigned int n,
                               dns_name_t *target) {
    REQUIRE(DNS_NAME_VALID(source));
    REQUIRE(DNS_NAME_VALID(target));
    REQUIRE(first <= source->labels);
    REQUIRE(n <= source->labels - first);
    REQUIRE(BINDABLE(target));

    unsigned int labels = source->labels;
    unsigned int start = source->length;
    unsigned int end = source->length;
    if (first < labels) {
        dns_offsets_t local;
        const unsigned char *offsets = getoffsets(source, local);
        start = offsets[first];
        if (first + n < labels) end = offsets[first + n];
    }
    bool absolute =
        first + n == labels && n > 0 && (source->attributes & DNS_NAMEATTR_ABSOLUTE) != 0;
    bool same_table = target == source && first == 0;
    target->ndata = source->ndata + start;
    target->length = end - start;
    target->labels = n;
    if (absolute)
        target->attributes |= DNS_NAMEATTR_ABSOLUTE;
    else
        target->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
    if (target->offsets != nullptr && !same_table && n > 0)
        dns__name_setoffsets(target, target->offsets, nullptr);
}

void dns_name_split(const dns_name_t *name, unsigned int suffixlabels, dns_name_t *prefix,
                    dns_name_t *suffix) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(suffixlabels > 0);
    REQUIRE(suffixlabels < name->labels);
    REQUIRE(prefix != nullptr || suffix != nullptr);
    REQUIRE(prefix == nullptr ||
            (DNS_NAME_VALID(prefix) && prefix->buffer != nullptr && BINDABLE(prefix)));
    REQUIRE(suffix == nullptr ||
            (DNS_NAME_VALID(suffix) && suffix->buffer != nullptr && BINDABLE(suffix)));

    // When an output is the input itself, the second view is taken from a
    // copy of the descriptor, so that the first view does not move it.
    dns_name_t copy;
    const dns_name_t *src = name;
    if (prefix == name || suffix == name) {
        copy = *name;
        copy.offsets = nullptr;
        src = &copy;
    }
    unsigned int splitlabel = src->labels - suffixlabels;
    if (prefix != nullptr) dns_name_getlabelsequence(src, 0, splitlabel, prefix);
    if (suffix != nullptr) dns_name_getlabelsequence(src, splitlabel, suffixlabels, suffix);
}

void dns_name_clone(const dns_name_t *source, dns_name_t *target) {
    REQUIRE(DNS_NAME_VALID(source));
    REQUIRE(DNS_NAME_VALID(target));
    REQUIRE(BINDABLE(target));
    target->ndata = source->ndata;
    target->length = source->length;
    target->labels = source->labels;
    target->attributes = source->attributes &
                         ~(DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS);
    copyoffsets(source, target);
}

// Sets a name's labels, length and absolute attribute from a walk of its
// first len bytes, filling its own offsets table if it has one: a name
// without one (most names read out of record data) is only counted.
static inline void fromregion_walk(dns_name_t *name, unsigned int len) {
    unsigned int nlabels, length;
    const bool absolute =
        name->offsets != nullptr
            ? dns__name_walklabels<true>(name->ndata, len, name->offsets, &nlabels, &length)
            : dns__name_walklabels<false>(name->ndata, len, nullptr, &nlabels, &length);
    name->labels = nlabels;
    name->length = length;
    if (absolute)
        name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    else
        name->attributes &= ~DNS_NAMEATTR_ABSOLUTE;
}

// A name with a buffer is read from its copy of the region's bytes: out of
// the reader's frame, so that a name read in place, the usual one, is a
// leaf with no registers to save.
[[gnu::noinline]] static void fromregion_copy(dns_name_t *name, omu_buffer_t *b,
                                              const omu_region_t *r) {
    omu__buffer_clear(b);
    unsigned int len = OMU_MIN(r->length, b->length);
    len = OMU_MIN(len, DNS_NAME_MAXWIRE);
    unsigned char *dst = omu_buffer_base(b);
    dns__name_copyrun(dst, r->base, len);
    name->ndata = dst;
    fromregion_walk(name, len);
    omu__buffer_add(b, name->length);
}

void dns_name_fromregion(dns_name_t *name, const omu_region_t *r) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(r != nullptr);
    REQUIRE(BINDABLE(name));

    omu_buffer_t *b = name->buffer;
    if (b != nullptr) {
        fromregion_copy(name, b, r);
        return;
    }
    name->ndata = r->base;
    fromregion_walk(name, OMU_MIN(r->length, DNS_NAME_MAXWIRE));
}

void dns_name_toregion(const dns_name_t *name, omu_region_t *r) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(r != nullptr);
    r->base = name->ndata;
    r->length = name->length;
}

// ---- Building and copying ----

omu_result_t dns_name_concatenate(const dns_name_t *prefix, const dns_name_t *suffix,
                                  dns_name_t *name, omu_buffer_t *target) {
    REQUIRE(prefix == nullptr || DNS_NAME_VALID(prefix));
    REQUIRE(suffix == nullptr || DNS_NAME_VALID(suffix));
    REQUIRE(name == nullptr || DNS_NAME_VALID(name));
    REQUIRE((target != nullptr && OMU_BUFFER_VALID(target)) ||
            (target == nullptr && name != nullptr && OMU_BUFFER_VALID(name->buffer)));

    bool copy_prefix = prefix != nullptr && prefix->labels > 0;
    bool copy_suffix = suffix != nullptr && suffix->labels > 0;
    bool absolute = false;
    if (copy_prefix && (prefix->attributes & DNS_NAMEATTR_ABSOLUTE) != 0) {
        absolute = true;
        REQUIRE(!copy_suffix);
    }

    dns_name_t scratch;
    if (name == nullptr) {
        dns_name_init(&scratch, nullptr);
        name = &scratch;
    }
    if (target == nullptr) {
        target = name->buffer;
        omu__buffer_clear(target);
    }
    REQUIRE(BINDABLE(name));

    unsigned int nrem = OMU_MIN(omu_buffer_availablelength(target), DNS_NAME_MAXWIRE);
    unsigned int length = 0, prefix_length = 0, labels = 0;
    if (copy_prefix) {
        prefix_length = prefix->length;
        length += prefix_length;
        labels += prefix->labels;
    }
    if (copy_suffix) {
        length += suffix->length;
        labels += suffix->labels;
    }
    if (length > DNS_NAME_MAXWIRE) {
        makeempty(name);
        return DNS_R_NAMETOOLONG;
    }
    if (length > nrem) {
        makeempty(name);
        return OMU_R_NOSPACE;
    }

    unsigned char *ndata = omu_buffer_used(target);
    if (copy_suffix) {
        if ((suffix->attributes & DNS_NAMEATTR_ABSOLUTE) != 0) absolute = true;
        // The suffix may be the output name itself, living in target.
        memmove(ndata + prefix_length, suffix->ndata, suffix->length);
    }
    // Appending in place: a prefix that is the output name already sits in
    // its buffer at the used end.
    if (copy_prefix && (prefix != name || prefix->buffer != target) && prefix->ndata != ndata)
        memmove(ndata, prefix->ndata, prefix_length);

    name->ndata = ndata;
    name->labels = labels;
    name->length = length;
    name->attributes = absolute ? DNS_NAMEATTR_ABSOLUTE : 0;
    if (name->offsets != nullptr && labels > 0) dns__name_setoffsets(name, name->offsets, nullptr);
    omu__buffer_add(target, length);
    return OMU_R_SUCCESS;
}

omu_result_t dns_name_copy(const dns_name_t *source, dns_name_t *dest, omu_buffer_t *target) {
    REQUIRE(DNS_NAME_VALID(source));
    REQUIRE(DNS_NAME_VALID(dest));
    REQUIRE(target != nullptr || dest->buffer != nullptr);
    if (target == nullptr) {
        target = dest->buffer;
        omu__buffer_clear(target);
    }
    REQUIRE(BINDABLE(dest));

    if (omu_buffer_availablelength(target) < source->length) return OMU_R_NOSPACE;
    unsigned char *ndata = omu_buffer_used(target);
    // A name is short: a few wide moves rather than the library call (the
    // source may lie in the target's own bytes).
    dns__name_copyrun(ndata, source->ndata, source->length);
    dest->ndata = ndata;
    dest->labels = source->labels;
    dest->length = source->length;
    dest->attributes =
        (source->attributes & DNS_NAMEATTR_ABSOLUTE) != 0 ? DNS_NAMEATTR_ABSOLUTE : 0;
    copyoffsets(source, dest);
    omu__buffer_add(target, dest->length);
    return OMU_R_SUCCESS;
}

omu_result_t dns_name_dup(const dns_name_t *source, omu_mem_t *mctx, dns_name_t *target) {
    REQUIRE(DNS_NAME_VALID(source));
    REQUIRE(source->length > 0);
    REQUIRE(DNS_NAME_VALID(target));
    REQUIRE(BINDABLE(target));
    REQUIRE(mctx != nullptr);

    makeempty(target);
    auto *ndata = static_cast<unsigned char *>(omu_mem_get(mctx, source->length));
    if (ndata == nullptr) return OMU_R_NOMEMORY;
    memcpy(ndata, source->ndata, source->length);
    target->ndata = ndata;
    target->length = source->length;
    target->labels = source->labels;
    target->attributes = DNS_NAMEATTR_DYNAMIC;
    if ((source->attributes & DNS_NAMEATTR_ABSOLUTE) != 0)
        target->attributes |= DNS_NAMEATTR_ABSOLUTE;
    copyoffsets(source, target);
    return OMU_R_SUCCESS;
}

omu_result_t dns_name_dupwithoffsets(const dns_name_t *source, omu_mem_t *mctx,
                                     dns_name_t *target) {
    REQUIRE(DNS_NAME_VALID(source));
    REQUIRE(source->length > 0);
    REQUIRE(DNS_NAME_VALID(target));
    REQUIRE(BINDABLE(target));
    REQUIRE(target->offsets == nullptr);
    REQUIRE(mctx != nullptr);

    makeempty(target);
    auto *ndata = static_cast<unsigned char *>(omu_mem_get(mctx, source->length + source->labels));
    if (ndata == nullptr) return OMU_R_NOMEMORY;
    memcpy(ndata, source->ndata, source->length);
    target->ndata = ndata;
    target->length = source->length;
    target->labels = source->labels;
    target->attributes = DNS_NAMEATTR_DYNAMIC | DNS_NAMEATTR_DYNOFFSETS | DNS_NAMEATTR_READONLY;
    if ((source->attributes & DNS_NAMEATTR_ABSOLUTE) != 0)
        target->attributes |= DNS_NAMEATTR_ABSOLUTE;
    target->offsets = ndata + source->length;
    copyoffsets(source, target);
    return OMU_R_SUCCESS;
}

void dns_name_free(dns_name_t *name, omu_mem_t *mctx) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE((name->attributes & DNS_NAMEATTR_DYNAMIC) != 0);
    REQUIRE(mctx != nullptr);
    size_t size = name->length;
    if ((name->attributes & DNS_NAMEATTR_DYNOFFSETS) != 0) size += name->labels;
    omu_mem_put(mctx, name->ndata, size);
    dns_name_invalidate(name);
}

// Copies `length` bytes of wire form with ASCII letters lower-cased (src
// and dst may be the same or dst may lie before src).
static void downcase_bytes(unsigned char *dst, const unsigned char *src, unsigned int length) {
    while (length > 0) {
        unsigned int count = *src++;
        length--;
        if (count > DNS_NAME_MAXLABEL) FATAL_ERROR("Unexpected label type %02x", count);
        INSIST(count <= length);
        *dst++ = static_cast<unsigned char>(count);
        length -= count;
        while (count-- > 0) *dst++ = dns__name_maptolower[*src++];
    }
}

omu_result_t dns_name_downcase(const dns_name_t *source, dns_name_t *name, omu_buffer_t *target) {
    REQUIRE(DNS_NAME_VALID(source));
    REQUIRE(DNS_NAME_VALID(name));
    if (source == name) {
        REQUIRE((name->attributes & DNS_NAMEATTR_READONLY) == 0);
        downcase_bytes(name->ndata, name->ndata, name->length);
        return OMU_R_SUCCESS;
    }
    REQUIRE(BINDABLE(name));
    REQUIRE((target != nullptr && OMU_BUFFER_VALID(target)) ||
            (target == nullptr && OMU_BUFFER_VALID(name->buffer)));
    if (target == nullptr) {
        target = name->buffer;
        omu__buffer_clear(target);
    }
    if (omu_buffer_availablelength(target) < source->length) {
        makeempty(name);
        return OMU_R_NOSPACE;
    }
    unsigned char *ndata = omu_buffer_used(target);
    downcase_bytes(ndata, source->ndata, source->length);
    name->ndata = ndata;
    name->labels = source->labels;
    name->length = source->length;
    name->attributes =
        (source->attributes & DNS_NAMEATTR_ABSOLUTE) != 0 ? DNS_NAMEATTR_ABSOLUTE : 0;
    if (name->offsets != nullptr && name->labels > 0)
        dns__name_setoffsets(name, name->offsets, nullptr);
    omu__buffer_add(target, name->length);
    return OMU_R_SUCCESS;
}

omu_result_t dns_name_digest(const dns_name_t *name, dns_digestfunc_t digest, void *arg) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(digest != nullptr);
    dns_name_t downname;
    unsigned char data[256];
    omu_buffer_t buffer;
    dns_name_init(&downname, nullptr);
    omu__buffer_init(&buffer, data, sizeof(data));
    omu_result_t result = dns_name_downcase(name, &downname, &buffer);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t r;
    omu__buffer_usedregion(&buffer, &r);
    return digest(arg, &r);
}

// ---- Comparison ----

#define SAME_KIND(a, b) \
    (((a)->attributes & DNS_NAMEATTR_ABSOLUTE) == ((b)->attributes & DNS_NAMEATTR_ABSOLUTE))

namespace {

// The comparison itself, over the names' label offsets.
inline dns_namereln_t fullcompare(const dns_name_t *name1, const unsigned char *offsets1,
                                  const dns_name_t *name2, const unsigned char *offsets2,
                                  int *orderp, unsigned int *nlabelsp) {
    unsigned int l1 = name1->labels;
    unsigned int l2 = name2->labels;
    int ldiff = static_cast<int>(l1) - static_cast<int>(l2);
    unsigned int l = ldiff < 0 ? l1 : l2;
    unsigned int nlabels = 0;
    int order = 0;
    dns_namereln_t namereln = dns_namereln_none;

    // From the last label towards the first; within a label the bytes are
    // folded and compared in order, then the shorter label sorts first.
    // Bytes spelt alike (most of a shared suffix) need no folding.
    while (l > 0) {
        l--;
        l1--;
        l2--;
        const unsigned char *label1 = name1->ndata + offsets1[l1];
        const unsigned char *label2 = name2->ndata + offsets2[l2];
        unsigned int count1 = *label1++;
        unsigned int count2 = *label2++;
        INSIST(count1 <= DNS_NAME_MAXLABEL && count2 <= DNS_NAME_MAXLABEL);
        int cdiff = static_cast<int>(count1) - static_cast<int>(count2);
        unsigned int count = cdiff < 0 ? count1 : count2;
        for (unsigned int i = 0; i < count; i++) {
            unsigned int c1 = label1[i], c2 = label2[i];
            if (c1 == c2) continue;
            int chdiff = static_cast<int>(dns__name_maptolower[c1]) -
                         static_cast<int>(dns__name_maptolower[c2]);
            if (chdiff != 0) {
                order = chdiff;
                goto done;
            }
        }
        if (cdiff != 0) {
            order = cdiff;
            goto done;
        }
        nlabels++;
    }
    order = ldiff;
    if (ldiff < 0)
        namereln = dns_namereln_contains;
    else if (ldiff > 0)
        namereln = dns_namereln_subdomain;
    else
        namereln = dns_namereln_equal;

done:
    *orderp = order;
    *nlabelsp = nlabels;
    if (nlabels > 0 && namereln == dns_namereln_none) namereln = dns_namereln_commonancestor;
    return namereln;
}

// Names without an offsets table have theirs walked here, out of the way
// of the common case.
[[gnu::noinline]] dns_namereln_t fullcompare_walk(const dns_name_t *name1,
                                                  const dns_name_t *name2, int *orderp,
                                                  unsigned int *nlabelsp) {
    dns_offsets_t local1, local2;
    const unsigned char *offsets1 = getoffsets(name1, local1);
    const unsigned char *offsets2 = getoffsets(name2, local2);
    return fullcompare(name1, offsets1, name2, offsets2, orderp, nlabelsp);
}

// The whole walk over two names' own offsets tables, out of the way of
// the common case (names told apart by their last labels' first letters).
[[gnu::noinline]] dns_namereln_t fullcompare_offsets(const dns_name_t *name1,
                                                     const dns_name_t *name2, int *orderp,
                                                     unsigned int *nlabelsp) {
    return fullcompare(name1, name1->offsets, name2, name2->offsets, orderp, nlabelsp);
}

}  // namespace

dns_namereln_t dns_name_fullcompare(const dns_name_t *name1, const dns_name_t *name2, int *orderp,
                                    unsigned int *nlabelsp) {
    REQUIRE(DNS_NAME_VALID(name1));
    REQUIRE(DNS_NAME_VALID(name2));
    REQUIRE(orderp != nullptr);
    REQUIRE(nlabelsp != nullptr);
    REQUIRE(SAME_KIND(name1, name2));

    if (name1 == name2) {
        *orderp = 0;
        *nlabelsp = name1->labels;
        return dns_namereln_equal;
    }
    if (name1->offsets == nullptr || name2->offsets == nullptr)
        return fullcompare_walk(name1, name2, orderp, nlabelsp);
    // Names that differ in the first letter of their last labels (most of
    // the names a tree search passes) are told apart here, as the first
    // turn of the walk below would.
    if (name1->labels > 0 && name2->labels > 0) {
        const unsigned char *label1 = name1->ndata + name1->offsets[name1->labels - 1];
        const unsigned char *label2 = name2->ndata + name2->offsets[name2->labels - 1];
        INSIST(label1[0] <= DNS_NAME_MAXLABEL && label2[0] <= DNS_NAME_MAXLABEL);
        if (label1[0] > 0 && label2[0] > 0 && label1[1] != label2[1]) {
            int chdiff = static_cast<int>(dns__name_maptolower[label1[1]]) -
                         static_cast<int>(dns__name_maptolower[label2[1]]);
            if (chdiff != 0) {
                *orderp = chdiff;
                *nlabelsp = 0;
                return dns_namereln_none;
            }
        }
    }
    return fullcompare_offsets(name1, name2, orderp, nlabelsp);
}

int dns_name_compare(const dns_name_t *name1, const dns_name_t *name2) {
    int order;
    unsigned int nlabels;
    (void)dns_name_fullcompare(name1, name2, &order, &nlabels);
    return order;
}

// Length bytes (0 to 63) lie below 'A' and fold to themselves, so two
// names are equal exactly when their folded wire forms are: comparing the
// whole form at once checks the label structure too. Eight bytes are
// folded at a time.
static inline uint64_t fold8(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    uint64_t heptets = x & (0x7f * ones);
    uint64_t above_z = heptets + (0x7f - 'Z') * ones;  // high bit: byte > 'Z'
    uint64_t from_a = heptets + (0x80 - 'A') * ones;   // high bit: byte >= 'A'
    uint64_t upper = ~x & (from_a ^ above_z) & (0x80 * ones);
    return x | (upper >> 2);
}

static inline bool folded_equal(const unsigned char *a, const unsigned char *b, unsigned int n) {
    uint64_t x, y;
    if (n >= 8) {
        // Whole words, the last one overlapping the one before: every byte
        // is compared, some twice, which equality does not mind.
        for (; n > 8; n -= 8, a += 8, b += 8) {
            memcpy(&x, a, 8);
            memcpy(&y, b, 8);
            if (x != y && fold8(x) != fold8(y)) return false;
        }
        memcpy(&x, a + n - 8, 8);
        memcpy(&y, b + n - 8, 8);
        return x == y || fold8(x) == fold8(y);
    }
    if (n >= 4) {
        // Two overlapping halves in one word (zero bytes fold to themselves).
        uint32_t p, q, u, v;
        memcpy(&p, a, 4);
        memcpy(&q, b, 4);
        memcpy(&u, a + n - 4, 4);
        memcpy(&v, b + n - 4, 4);
        x = (uint64_t(p) << 32) | u;
        y = (uint64_t(q) << 32) | v;
        return x == y || fold8(x) == fold8(y);
    }
    while (n-- > 0)
        if (dns__name_maptolower[*a++] != dns__name_maptolower[*b++]) return false;
    return true;
}

omu_boolean_t dns_name_equal(const dns_name_t *name1, const dns_name_t *name2) {
    REQUIRE(DNS_NAME_VALID(name1));
    REQUIRE(DNS_NAME_VALID(name2));
    REQUIRE(SAME_KIND(name1, name2));
    if (name1 == name2) return omu_boolean_true;
    if (name1->length != name2->length || name1->labels != name2->labels) return omu_boolean_false;
    return folded_equal(name1->ndata, name2->ndata, name1->length) ? omu_boolean_true
                                                                   : omu_boolean_false;
}

omu_boolean_t dns_name_caseequal(const dns_name_t *name1, const dns_name_t *name2) {
    REQUIRE(DNS_NAME_VALID(name1));
    REQUIRE(DNS_NAME_VALID(name2));
    REQUIRE(SAME_KIND(name1, name2));
    if (name1->length != name2->length) return omu_boolean_false;
    if (name1->length == 0) return omu_boolean_true;
    return memcmp(name1->ndata, name2->ndata, name1->length) == 0 ? omu_boolean_true
                                                                  : omu_boolean_false;
}

int dns_name_rdatacompare(const dns_name_t *name1, const dns_name_t *name2) {
    REQUIRE(DNS_NAME_VALID(name1));
    REQUIRE(name1->labels > 0);
    REQUIRE((name1->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
    REQUIRE(DNS_NAME_VALID(name2));
    REQUIRE(name2->labels > 0);
    REQUIRE((name2->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);

    // Comparing the folded wire forms byte by byte: a smaller length byte
    // is met before any label byte it governs, so the shorter label sorts
    // first; two absolute forms that agree up to the shorter length end at
    // the same root label.
    const unsigned char *a = name1->ndata;
    const unsigned char *b = name2->ndata;
    unsigned int n = OMU_MIN(name1->length, name2->length);
    for (unsigned int i = 0; i < n; i++) {
        unsigned char c1 = dns__name_maptolower[a[i]];
        unsigned char c2 = dns__name_maptolower[b[i]];
        if (c1 != c2) return c1 < c2 ? -1 : 1;
    }
    return 0;
}

omu_boolean_t dns_name_issubdomain(const dns_name_t *name1, const dns_name_t *name2) {
    REQUIRE(DNS_NAME_VALID(name1));
    REQUIRE(DNS_NAME_VALID(name2));
    REQUIRE(SAME_KIND(name1, name2));

    if (name2->labels == 0) {
        // Only a relative name can be empty; the general comparison knows
        // what it holds.
        int order;
        unsigned int nlabels;
        dns_namereln_t reln = dns_name_fullcompare(name1, name2, &order, &nlabels);
        return reln == dns_namereln_subdomain || reln == dns_namereln_equal ? omu_boolean_true
                                                                            : omu_boolean_false;
    }
    // name1 lies at or below name2 exactly when its last name2->labels
    // labels are name2's, letters folded: its wire form from that label on
    // is name2's, length bytes included.
    if (name1->labels < name2->labels || name1->length < name2->length) return omu_boolean_false;
    unsigned int skip = name1->labels - name2->labels;
    const unsigned char *suffix = name1->ndata;
    if (name1->offsets != nullptr) {
        suffix += name1->offsets[skip];
    } else {
        for (; skip > 0; --skip) suffix += *suffix + 1;
    }
    unsigned int rest = name1->length - static_cast<unsigned int>(suffix - name1->ndata);
    return rest == name2->length && folded_equal(suffix, name2->ndata, rest) ? omu_boolean_true
                                                                             : omu_boolean_false;
}

omu_boolean_t dns_name_matcheswildcard(const dns_name_t *name, const dns_name_t *wname) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(name->labels > 0);
    REQUIRE(DNS_NAME_VALID(wname));
    REQUIRE(wname->labels > 0);
    REQUIRE(dns_name_iswildcard(wname));
    REQUIRE(SAME_KIND(name, wname));

    dns_name_t tname;
    dns_name_init(&tname, nullptr);
    dns_name_getlabelsequence(wname, 1, wname->labels - 1, &tname);
    int order;
    unsigned int nlabels;
    return dns_name_fullcompare(name, &tname, &order, &nlabels) == dns_namereln_subdomain
               ? omu_boolean_true
               : omu_boolean_false;
}

// ---- Syntax tests ----

omu_boolean_t dns_name_iswildcard(const dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(name->labels > 0);
    return name->length >= 2 && name->ndata[0] == 1 && name->ndata[1] == '*' ? omu_boolean_true
                                                                             : omu_boolean_false;
}

omu_boolean_t dns_name_internalwildcard(const dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(name->labels > 0);
    const unsigned char *p = name->ndata;
    unsigned int count = *p;
    p += count + 1;
    for (unsigned int label = 1; label + 1 < name->labels; label++) {
        count = *p++;
        INSIST(count <= DNS_NAME_MAXLABEL);
        if (count == 1 && *p == '*') return omu_boolean_true;
        p += count;
    }
    return omu_boolean_false;
}

static inline bool is_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters and digits at both ends, letters, digits or hyphens between.
static inline bool hostname_label(const unsigned char *p, unsigned int count) {
    if (count == 0) return true;
    if (!is_alnum(p[0]) || !is_alnum(p[count - 1])) return false;
    for (unsigned int i = 1; i + 1 < count; i++)
        if (!is_alnum(p[i]) && p[i] != '-') return false;
    return true;
}

// The host-name rule over the labels from p to the end of the wire form.
static bool hostname_rest(const unsigned char *p, const unsigned char *end) {
    while (p < end) {
        unsigned int count = *p++;
        INSIST(count <= DNS_NAME_MAXLABEL);
        if (count == 0) break;
        if (!hostname_label(p, count)) return false;
        p += count;
    }
    return true;
}

omu_boolean_t dns_name_ishostname(const dns_name_t *name, omu_boolean_t wildcard) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(name->labels > 0);
    REQUIRE((name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
    const unsigned char *p = name->ndata;
    const unsigned char *end = p + name->length;
    if (wildcard && name->length >= 2 && p[0] == 1 && p[1] == '*') p += 2;
    return hostname_rest(p, end) ? omu_boolean_true : omu_boolean_false;
}

omu_boolean_t dns_name_ismailbox(const dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(name->labels > 0);
    REQUIRE((name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0);
    const unsigned char *p = name->ndata;
    const unsigned char *end = p + name->length;
    unsigned int count = *p++;
    INSIST(count <= DNS_NAME_MAXLABEL);
    if (count == 0) return omu_boolean_true;  // the root
    for (unsigned int i = 0; i < count; i++)
        if (p[i] < 0x21 || p[i] > 0x7e) return omu_boolean_false;
    return hostname_rest(p + count, end) ? omu_boolean_true : omu_boolean_false;
}

// ---- Hashes ----

static inline unsigned int hash16(const unsigned char *s, unsigned int length,
                                  omu_boolean_t case_sensitive) {
    unsigned int h = 0;
    if (length > 16) length = 16;
    if (case_sensitive) {
        while (length-- > 0) h = h * 9 + *s++;
    } else {
        while (length-- > 0) h = h * 9 + dns__name_maptolower[*s++];
    }
    return h;
}

unsigned int dns_name_hash(const dns_name_t *name, omu_boolean_t case_sensitive) {
    REQUIRE(DNS_NAME_VALID(name));
    if (name->labels == 0) return 0;
    return hash16(name->ndata, name->length, case_sensitive);
}

unsigned int dns_name_fullhash(const dns_name_t *name, omu_boolean_t case_sensitive) {
    REQUIRE(DNS_NAME_VALID(name));
    if (name->labels == 0) return 0;
    return omu_hash_calc(name->ndata, name->length, case_sensitive);
}

unsigned int dns_fullname_hash(const dns_name_t *name, omu_boolean_t case_sensitive) {
    return dns_name_fullhash(name, case_sensitive);
}

unsigned int dns_name_hashbylabel(const dns_name_t *name, omu_boolean_t case_sensitive) {
    REQUIRE(DNS_NAME_VALID(name));
    if (name->labels == 0) return 0;
    if (name->labels == 1) return hash16(name->ndata, name->length, case_sensitive);
    unsigned int h = 0;
    const unsigned char *p = name->ndata;
    const unsigned char *end = p + name->length;
    while (p < end) {
        unsigned int count = *p;
        INSIST(count <= DNS_NAME_MAXLABEL);
        h += hash16(p, count + 1, case_sensitive);
        p += count + 1;
    }
    return h;
}

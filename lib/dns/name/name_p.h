// What the name module's files share: the ASCII case-folding table and the
// offsets walk.
#pragma once

#include <dns/compress.h>
#include <dns/name.h>
#include <omu/assertions.h>

#include <array>
#include <cstdint>
#include <cstring>

// A pointer chain that walks strictly backwards cannot loop, but it can
// still be thousands of hops long (each pointer two bytes before the last),
// so a hostile message could make every name in it cost a walk of the
// whole message. A name has at most 127 labels besides the root, so no
// real name needs more pointers than that: the name readers refuse more.
inline constexpr unsigned int DNS__NAME_MAXPOINTERS = 127;

// Folds A-Z to a-z; every other byte, 0x80 to 0xff included, maps to itself.
inline constexpr std::array<unsigned char, 256> dns__name_maptolower = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned int i = 0; i < 256; i++)
        t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    return t;
}();

// Case-insensitive equality of n bytes of wire names. A name looked up is
// nearly always spelt as the one it meets: the bytes are compared whole
// first, and letter by letter only when they differ.
inline bool dns__name_sameletters(const unsigned char *a, const unsigned char *b, unsigned int n) {
    if (dns__name_samebytes(a, b, n)) return true;
    // Bytes alike letter for letter differ in the bit 0x20 alone: a
    // difference in any other bit of the first word tells them apart (two
    // other names nearly always differ there) without the fold.
    if (n >= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (((x ^ y) & ~std::uint64_t{0x2020202020202020}) != 0) return false;
    }
    for (unsigned int i = 0; i < n; i++)
        if (dns__name_maptolower[a[i]] != dns__name_maptolower[b[i]]) return false;
    return true;
}

// Copies a name's run of wire bytes (a label, or labels up to a pointer
// or the root); the two may overlap (a caller may read a message in
// place). Runs of up to 32 bytes, nearly every one, are read whole before
// anything is written, as two overlapping pieces, without the library call.
inline void dns__name_copyrun(unsigned char *out, const unsigned char *in, unsigned int n) {
    if (n >= 16) {
        if (n > 32) {
            memmove(out, in, n);
            return;
        }
        unsigned char a[16], b[16];
        memcpy(a, in, 16);
        memcpy(b, in + n - 16, 16);
        memcpy(out, a, 16);
        memcpy(out + n - 16, b, 16);
    } else if (n >= 8) {
        uint64_t a, b;
        memcpy(&a, in, 8);
        memcpy(&b, in + n - 8, 8);
        memcpy(out, &a, 8);
        memcpy(out + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, in, 4);
        memcpy(&b, in + n - 4, 4);
        memcpy(out, &a, 4);
        memcpy(out + n - 4, &b, 4);
    } else if (n > 0) {
        unsigned char a = in[0], b = in[n / 2], c = in[n - 1];
        out[0] = a;
        out[n / 2] = b;
        out[n - 1] = c;
    }
}

// Fills offsets for name's labels; with set_name, establishes that name's
// labels, length and absolute attribute from the data (see name.cc).
void dns__name_setoffsets(const dns_name_t *name, unsigned char *offsets, dns_name_t *set_name);

// What dns_name_init and dns_name_invalidate do after their checks, inline
// for the message's own hot paths (a name taken or given back per owner);
// the two public calls use them too, so the fields set stay one list.
inline void dns__name_initinline(dns_name_t *name, unsigned char *offsets) {
    name->magic = DNS_NAME_MAGIC;
    name->ndata = nullptr;
    name->length = 0;
    name->labels = 0;
    name->attributes = 0;
    name->offsets = offsets;
    name->buffer = nullptr;
    OMU_LINK_INIT(name, link);
    OMU_LIST_INIT(name->list);
}
inline void dns__name_invalidateinline(dns_name_t *name) {
    name->magic = 0;
    name->ndata = nullptr;
    name->length = 0;
    name->labels = 0;
    name->attributes = 0;
    name->offsets = nullptr;
    name->buffer = nullptr;
    OMU_LINK_INIT(name, link);
}

// Walks the labels of the wire name at `ndata`, at most `length` bytes of
// it, writing each label's offset (with Store; without, only counting
// them); leaves the count of labels and the length walked, and says
// whether the root label ended the name.
template <bool Store = true>
inline bool dns__name_walklabels(const unsigned char *ndata, unsigned int length,
                                 unsigned char *offsets, unsigned int *nlabelsp,
                                 unsigned int *offsetp) {
    // The table's bound is checked once for the name: every label but the
    // root takes two bytes at least, so the walk of at most 255 bytes
    // meets at most 128 labels, the table's size.
    static_assert(2 * (DNS_NAME_MAXLABELS - 1) + 1 >= DNS_NAME_MAXWIRE);
    INSIST(length <= DNS_NAME_MAXWIRE);
    // One test of the length walked per label: a walk that reaches or
    // passes the end without the root stops there, and the check as it
    // stops fails for one that passed it, as a check per label would. The
    // root and a byte that is not a label length share one test per label
    // too (a count less one, unsigned, of 63 or more), told apart only then.
    size_t offset = 0;  // index width: neither widened nor wrapped per label
    size_t nlabels = 0;
    bool absolute = false;
    if (length != 0) {
        for (;;) {
            if constexpr (Store) offsets[nlabels] = static_cast<unsigned char>(offset);
            nlabels++;
            const size_t count = ndata[offset];
            if (count - 1 >= DNS_NAME_MAXLABEL) [[unlikely]] {
                // The root, read inside the length: the name ends inside it.
                INSIST(count <= DNS_NAME_MAXLABEL);
                offset++;
                absolute = true;
                break;
            }
            offset += count + 1;
            if (offset >= length) {
                INSIST(offset <= length);
                break;
            }
        }
    }
    *nlabelsp = static_cast<unsigned int>(nlabels);
    *offsetp = static_cast<unsigned int>(offset);
    return absolute;
}

// dns_name_init with an offsets table and then dns_name_fromregion, inline
// for the record writers, which view each name in a record's data so: the
// name at the start of the region (at most 255 bytes of it), its labels,
// length, offsets and absolute attribute as the walk of dns_name_fromregion
// finds them, with the same checks.
inline void dns__name_viewregion(dns_name_t *name, unsigned char *offsets,
                                 const omu_region_t *r) {
    dns__name_initinline(name, offsets);
    const unsigned int length = r->length < DNS_NAME_MAXWIRE ? r->length : DNS_NAME_MAXWIRE;
    const unsigned char *ndata = r->base;
    name->ndata = r->base;
    unsigned int offset = 0, nlabels = 0;
    if (dns__name_walklabels(ndata, length, offsets, &nlabels, &offset))
        name->attributes |= DNS_NAMEATTR_ABSOLUTE;
    name->labels = nlabels;
    name->length = offset;
}

// dns_name_towire for the name at the start of a record's data: the name
// (at most 255 bytes of the region) is walked with the checks of the
// view above and written as dns_name_towire would write its view, then
// consumed from the region. The name must be absolute, as for the writer.
// Record writers call it for each name they hold, without building the
// view or passing the public writer's checks of a name they made.
[[nodiscard]] omu_result_t dns__name_towireregion(omu_region_t *region, dns_compress_t *cctx,
                                                  omu_buffer_t *target);

// The methods of global compression set on a compression context, and on
// a decompression context as dns_decompress_setmethods would set them,
// inline for the writers and readers that set them before every name.
inline void dns__compress_setglobal14(dns_compress_t *cctx) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    cctx->allowed = (cctx->allowed & ~DNS_COMPRESS_ALL) | DNS_COMPRESS_GLOBAL14;
}
// dns_decompress_setmethods, inline for the record readers.
inline void dns__decompress_setmethodsinline(dns_decompress_t *dctx, unsigned int allowed) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    switch (dctx->type) {
        case DNS_DECOMPRESS_ANY:
            dctx->allowed = DNS_COMPRESS_GLOBAL14;
            break;
        case DNS_DECOMPRESS_STRICT:
            dctx->allowed = allowed;
            break;
        case DNS_DECOMPRESS_NONE:
            dctx->allowed = DNS_COMPRESS_NONE;
            break;
    }
}
// dns_compress_setmethods, inline for the same writers.
inline void dns__compress_setmethodsinline(dns_compress_t *cctx, unsigned int allowed) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    cctx->allowed = (cctx->allowed & ~DNS_COMPRESS_ALL) | (allowed & DNS_COMPRESS_ALL);
}
inline void dns__decompress_setglobal14(dns_decompress_t *dctx) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    dctx->allowed = dctx->type == DNS_DECOMPRESS_NONE ? DNS_COMPRESS_NONE : DNS_COMPRESS_GLOBAL14;
}

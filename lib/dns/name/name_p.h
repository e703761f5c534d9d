// What the name module's files share: the ASCII case-folding table and the
// offsets walk.
#pragma once

#include <dns/compress.h>
#include <dns/name.h>
#include <omu/assertions.h>

#include <array>

// Folds A-Z to a-z; every other byte, 0x80 to 0xff included, maps to itself.
inline constexpr std::array<unsigned char, 256> dns__name_maptolower = [] {
    std::array<unsigned char, 256> t{};
    for (unsigned int i = 0; i < 256; i++)
        t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
    return t;
}();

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

// The methods of global compression set on a compression context, and on
// a decompression context as dns_decompress_setmethods would set them,
// inline for the writers and readers that set them before every name.
inline void dns__compress_setglobal14(dns_compress_t *cctx) {
    REQUIRE(DNS_CCTX_VALID(cctx));
    cctx->allowed = (cctx->allowed & ~DNS_COMPRESS_ALL) | DNS_COMPRESS_GLOBAL14;
}
inline void dns__decompress_setglobal14(dns_decompress_t *dctx) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    dctx->allowed = dctx->type == DNS_DECOMPRESS_NONE ? DNS_COMPRESS_NONE : DNS_COMPRESS_GLOBAL14;
}

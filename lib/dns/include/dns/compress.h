// Name compression: the compression context of a message being rendered
// (a hashed table of every name suffix written and where it begins) and the
// decompression context of a message being parsed (which pointers a reader
// may follow). The name wire readers and writers that use them are declared
// in <dns/name.h> (dns_name_fromwire, dns_name_towire).
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

// ---- Methods ----

// Method bits, kept in the `allowed` word of both contexts.
#define DNS_COMPRESS_NONE 0x00      // no pointers
#define DNS_COMPRESS_GLOBAL14 0x01  // 14-bit pointers from the start of the message
#define DNS_COMPRESS_ALL 0x01       // every method there is
// Bit 0x02 of a compression context's `allowed`: names are matched against
// the table byte for byte, so every name goes out in its own case.
#define DNS_COMPRESS_CASESENSITIVE 0x02

// Sizes of the compression table.
#define DNS_COMPRESS_TABLESIZE 64     // buckets
#define DNS_COMPRESS_INITIALNODES 16  // entries held inside the context
// Entries beyond the built-in ones come in blocks of this many, kept until
// the context is invalidated, so a context reset between messages reuses
// them; the blocks cover every offset below DNS_COMPRESS_MAXOFFSET.
#define DNS_COMPRESS_BLOCKNODES 256
#define DNS_COMPRESS_MAXBLOCKS 64
// A table grown past this many entries moves to a large table of
// DNS_COMPRESS_LARGESIZE buckets hashed over the whole first label: a
// message of a thousand names that differ in one label would otherwise
// have every search walk a long bucket.
#define DNS_COMPRESS_LARGEAT 128
#define DNS_COMPRESS_LARGESIZE 2048

// Offsets at or above this cannot be the target of a 14-bit pointer.
#define DNS_COMPRESS_MAXOFFSET 0x4000

inline constexpr uint32_t DNS_CCTX_MAGIC = OMU_MAGIC('C', 'C', 'T', 'X');
inline constexpr uint32_t DNS_DCTX_MAGIC = OMU_MAGIC('D', 'C', 'T', 'X');
#define DNS_CCTX_VALID(c) OMU_MAGIC_VALID(c, DNS_CCTX_MAGIC)
#define DNS_DCTX_VALID(d) OMU_MAGIC_VALID(d, DNS_DCTX_MAGIC)

// ---- Compression context ----

typedef struct dns_compressnode dns_compressnode_t;

// One recorded suffix of a name already written.
struct dns_compressnode {
    omu_region_t r;            // the suffix's wire bytes, inside the name written (not the message)
    omu_uint16_t offset;       // where the suffix begins in the message
    omu_uint16_t count;        // sequence number when added: 0-15 are initialnodes[count]
    unsigned char labels;      // the suffix's label count, the root included
    dns_compressnode_t *next;  // next entry of the same bucket (lower offset)
};

// The compression context of one message being rendered. Entries refer to
// the bytes of the names written, which must stay unchanged and allocated
// while the context is in use. Belongs to one thread at a time.
struct dns_compress {
    unsigned int magic;    // DNS_CCTX_MAGIC while valid
    unsigned int allowed;  // method bit 0x01 and the case-sensitive flag 0x02
    int edns;              // EDNS version of the message, -1 for none; kept for callers
    // Bucket heads, newest (highest offset) entry first. Head b means
    // something only while bit b of `used` is set; otherwise the bucket is
    // empty whatever the slot holds, so that starting or emptying the
    // table writes one word rather than every head.
    dns_compressnode_t *table[DNS_COMPRESS_TABLESIZE];
    // Bit b set while table[b] is not empty.
    uint64_t used;
    // The first 16 entries, so that rendering a typical response allocates nothing.
    dns_compressnode_t initialnodes[DNS_COMPRESS_INITIALNODES];
    omu_uint16_t count;  // entries currently in the table
    omu_mem_t *mctx;     // where entries beyond the first 16 come from
    // Blocks of DNS_COMPRESS_BLOCKNODES entries: entry number n >= 16 is
    // blocks[(n - 16) / 256][(n - 16) % 256]. Only the first `nblocks`
    // are set.
    dns_compressnode_t *blocks[DNS_COMPRESS_MAXBLOCKS];
    unsigned int nblocks;
    // The large table (DNS_COMPRESS_LARGESIZE heads), allocated the first
    // time a message needs it and kept until invalidated; `large` tells
    // whether the entries are in it (then `table` is empty) or in `table`.
    dns_compressnode_t **largetable;
    bool large;
    // What the large table answers for one suffix, kept from the last name
    // written: names written in order mostly share all but their first
    // label with the name before, and while no entry is added or taken
    // away the table's answer for that shared part cannot change, so only
    // the whole name need be searched. The answer is the label of the
    // suffix (0 the suffix itself) whose entry is at `memooffset`, or -1
    // for none. Valid while `memo` is set and `count` is `memocount`.
    bool memo;
    signed char memoskip;
    unsigned char memolength;  // bytes of the suffix
    omu_uint16_t memocount;
    omu_uint16_t memooffset;
    unsigned char memobytes[255];  // its wire form
    // A name written whole into the empty table whose suffixes are not yet
    // recorded (its bytes, length, labels and message offset). Their
    // numbers, 0 to labels - 2, are counted in `count` and their built-in
    // slots kept for them, but they are in no bucket: the small table's
    // writer, finding no entry for a suffix in its bucket, compares it
    // with the name's own suffixes instead (they are older than any entry,
    // so a bucket's answer comes first, as it would). No entry in a bucket
    // equals one of them in the table's case mode while they wait (a name
    // recorded without a search, or a change of mode, records them first),
    // so a search may also compare with them first. Anything else that
    // reads or changes the table records them first, into their slots and
    // at the tails of their buckets, so the table answers as if they had
    // been recorded at once. A message whose question is all most of its
    // names point into never pays for recording it. Null: none.
    const unsigned char *deferdata;
    unsigned int deferlength;
    unsigned int deferlabels;
    unsigned int deferoffset;
};

// Sets up cctx: no methods, case-insensitive, `edns` as given, an empty
// table. cctx and mctx must be non-null. Always "success".
omu_result_t dns_compress_init(dns_compress_t *cctx, int edns, omu_mem_t *mctx);

// Empties the table (allocated entries go back to mctx), sets `allowed` 0
// and `edns` -1, and clears the magic.
void dns_compress_invalidate(dns_compress_t *cctx);

// Empties the table for the next message, keeping the methods, the
// case-sensitive flag, `edns` and the memory of the entries, so a caller
// that renders many large messages with one context allocates nothing
// after the first. The names of the previous message may be gone.
void dns_compress_reset(dns_compress_t *cctx);

// Replaces the method bit with bit 0x01 of `allowed`; the case-sensitive
// flag is kept.
void dns_compress_setmethods(dns_compress_t *cctx, unsigned int allowed);

// The method bit (`allowed` & 0x01).
unsigned int dns_compress_getmethods(dns_compress_t *cctx);

// Sets or clears the case-sensitive flag. Outgoing zone transfers set it so
// that no name points at an earlier name spelt in another case.
void dns_compress_setsensitive(dns_compress_t *cctx, omu_boolean_t sensitive);
omu_boolean_t dns_compress_getsensitive(dns_compress_t *cctx);

// The EDNS version given at init.
int dns_compress_getedns(dns_compress_t *cctx);

// Writes the absolute `name` whole at the target's end as the first name
// of an empty table, as dns_name_towire would write it there, but leaves
// the recording of its suffixes until the table is next used (see
// `deferdata`); the name's bytes must stay while the context is in use, as
// for every name written. Results: success, OMU_R_NOSPACE (nothing
// written).
omu_result_t dns__compress_writefirst(dns_compress_t *cctx, const dns_name_t *name,
                                      omu_buffer_t *target);

// What dns__compress_writefirst notes of the name it wrote whole at message
// offset `offset` into the empty table (its bytes, length and labels): the
// suffixes to record when the table is next used. A name past the
// pointers' reach, or the root alone, has none.
// Records the suffixes of that name at once: for a name whose suffixes do
// not all lie within the pointers' reach, or that has more than the
// built-in slots hold.
void dns__compress_recordfirst(dns_compress_t *cctx, const unsigned char *ndata,
                               unsigned int length, unsigned int labels, unsigned int offset);
// Whether the suffixes of a name of more than the root label, written at
// `offset`, can wait: all lie within the pointers' reach and have slots.
inline bool dns__compress_candefer(unsigned int length, unsigned int labels,
                                   unsigned int offset) {
    return offset + length <= DNS_COMPRESS_MAXOFFSET && labels - 1 <= DNS_COMPRESS_INITIALNODES;
}
// Leaves them to wait, when dns__compress_candefer allows it.
inline void dns__compress_deferonly(dns_compress_t *cctx, const unsigned char *ndata,
                                    unsigned int length, unsigned int labels,
                                    unsigned int offset) {
    cctx->deferdata = ndata;
    cctx->deferlength = length;
    cctx->deferlabels = labels;
    cctx->deferoffset = offset;
    cctx->count = static_cast<omu_uint16_t>(labels - 1);
}
inline void dns__compress_deferfirst(dns_compress_t *cctx, const unsigned char *ndata,
                                     unsigned int length, unsigned int labels,
                                     unsigned int offset) {
    if (offset >= DNS_COMPRESS_MAXOFFSET || labels <= 1) return;
    if (!dns__compress_candefer(length, labels, offset)) {
        dns__compress_recordfirst(cctx, ndata, length, labels, offset);
        return;
    }
    dns__compress_deferonly(cctx, ndata, length, labels, offset);
}

// The entries the table holds, those still to be recorded included.
inline unsigned int dns__compress_entries(const dns_compress_t *cctx) { return cctx->count; }

// Whether a name of `labels` labels and `length` bytes, for which the table
// gave the pointer to message offset `offset` when it held its first
// `since` entries, would be given that pointer again now. The name matched
// whole then, so a search now stops at the whole name too, in a bucket of
// newest entries first: only an entry added since, of the name's very size
// and at another offset, could be found before the one it was given. Looks
// at no more than a few entries of the small table (all added since are
// recorded: those still to be are older than any); false otherwise (the
// caller then searches).
inline bool dns__compress_samepointer(const dns_compress_t *cctx, unsigned int since,
                                      unsigned int labels, unsigned int length,
                                      unsigned int offset) {
    const unsigned int count = cctx->count;
    if (cctx->large || count < since || count - since > 8 ||
        (cctx->deferdata != nullptr && since < cctx->deferlabels - 1) ||
        count > DNS_COMPRESS_INITIALNODES)
        return false;
    for (unsigned int n = since; n < count; n++) {
        const dns_compressnode_t *e = &cctx->initialnodes[n];
        if (e->labels == labels && e->r.length == length && e->offset != offset) return false;
    }
    return true;
}

// Finds the longest suffix of the absolute `name` (the root alone excepted)
// that is in the table. On success `prefix` is made to refer to the labels
// in front of it (empty, its buffer cleared, when the whole name matched),
// *offset receives the suffix's message offset, and the result is true.
omu_boolean_t dns_compress_findglobal(dns_compress_t *cctx, const dns_name_t *name,
                                      dns_name_t *prefix, omu_uint16_t *offset);

// Records the suffixes of the absolute `name` that begin within `prefix`
// (never the root alone), `name` being written at message offset `offset`.
// Suffixes beginning at 0x4000 or beyond are not recorded. When an entry
// cannot be allocated recording stops silently: later names merely
// compress less.
void dns_compress_add(dns_compress_t *cctx, const dns_name_t *name, const dns_name_t *prefix,
                      omu_uint16_t offset);

// Forgets every entry whose offset is `offset` or more (what was written
// from there on), so that a record that did not fit can be undone.
void dns_compress_rollback(dns_compress_t *cctx, omu_uint16_t offset);

// ---- Decompression context ----

// How a decompression context treats the methods asked of it.
typedef enum {
    DNS_DECOMPRESS_ANY = 0,     // lenient: global pointers whatever is asked (message parsing)
    DNS_DECOMPRESS_STRICT = 1,  // exactly the methods asked
    DNS_DECOMPRESS_NONE = 2,    // never a pointer (journals, stored private records)
} dns_decompresstype_t;

// The decompression context of one message being parsed.
struct dns_decompress {
    unsigned int magic;    // DNS_DCTX_MAGIC while valid
    unsigned int allowed;  // methods currently allowed
    int edns;              // EDNS version of the message, -1 to 255 (-1: none); kept for callers
    dns_decompresstype_t type;  // how setmethods treats what is asked
};

// Sets up dctx with no methods allowed (no pointers until methods are
// set). dctx must be non-null and -1 <= edns <= 255.
void dns_decompress_init(dns_decompress_t *dctx, int edns, dns_decompresstype_t type);

// Clears the magic.
void dns_decompress_invalidate(dns_decompress_t *dctx);

// Kind any allows the global pointers whatever is asked, kind strict
// stores `allowed` unchanged, kind none stores 0.
void dns_decompress_setmethods(dns_decompress_t *dctx, unsigned int allowed);

unsigned int dns_decompress_getmethods(dns_decompress_t *dctx);
int dns_decompress_edns(dns_decompress_t *dctx);
dns_decompresstype_t dns_decompress_type(dns_decompress_t *dctx);

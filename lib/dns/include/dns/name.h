// Domain names: a descriptor over a name's uncompressed wire form with an
// optional label-offset table and output buffer; label views, copies,
// canonical comparison, hashes, syntax checks, and the text and wire forms.
#pragma once

#include <dns/types.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/util.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

inline constexpr uint32_t DNS_NAME_MAGIC = OMU_MAGIC('D', 'N', 'S', 'n');
#define DNS_NAME_VALID(n) OMU_MAGIC_VALID(n, DNS_NAME_MAGIC)

// Limits of every name.
inline constexpr unsigned int DNS_NAME_MAXWIRE = 255;    // bytes of wire form
inline constexpr unsigned int DNS_NAME_MAXLABELS = 128;  // labels, the root included
inline constexpr unsigned int DNS_NAME_MAXLABEL = 63;    // bytes of one label
inline constexpr unsigned int DNS_NAME_MAXTEXT = 1023;   // characters of the text form
// Size of a character array that holds any name's text and its terminator.
inline constexpr unsigned int DNS_NAME_FORMATSIZE = DNS_NAME_MAXTEXT + 1;

// Attribute bits. 0x01 to 0x10 belong to this module; bits from 0x100 up
// are free for the users of names and never interpreted here.
inline constexpr unsigned int DNS_NAMEATTR_ABSOLUTE = 0x0001;    // ends with the root label
inline constexpr unsigned int DNS_NAMEATTR_READONLY = 0x0002;    // may not be rebound or changed
inline constexpr unsigned int DNS_NAMEATTR_DYNAMIC = 0x0004;     // ndata allocated by dup
inline constexpr unsigned int DNS_NAMEATTR_DYNOFFSETS = 0x0008;  // offsets in the same block
inline constexpr unsigned int DNS_NAMEATTR_NOCOMPRESS = 0x0010;  // never written as a pointer

// Option bit of the text and wire readers: store ASCII letters lower-cased.
inline constexpr unsigned int DNS_NAME_DOWNCASE = 0x0001;

// A domain name. It refers to wire bytes it usually does not own.
struct dns_name {
    unsigned int magic;             // DNS_NAME_MAGIC; 0 after dns_name_invalidate
    unsigned char *ndata;           // first byte of the wire form; null while empty
    unsigned int length;            // bytes of wire form, 0 to 255
    unsigned int labels;            // labels, the root label included, 0 to 128
    unsigned int attributes;        // DNS_NAMEATTR_* bits and the users' bits
    unsigned char *offsets;         // label offsets (a dns_offsets_t), or null
    omu_buffer_t *buffer;           // dedicated output buffer, or null
    OMU_LINK(dns_name_t) link;      // membership of a list of names; unlinked after init
    OMU_LIST(dns_rdataset_t) list;  // rdatasets attached to the name; empty after init
};

// One label with its length byte.
typedef omu_region_t dns_label_t;

// A name with all its storage inline: it can receive any name from the
// text and wire readers without further memory.
struct dns_fixedname {
    dns_name_t name;          // the name, using the members below
    dns_offsets_t offsets;    // its offsets table
    omu_buffer_t buffer;      // its dedicated buffer, over data
    unsigned char data[255];  // room for the longest wire form
};

// Relation of name1 to name2 found by dns_name_fullcompare.
typedef enum {
    dns_namereln_none = 0,            // no label in common (two relative names only)
    dns_namereln_contains = 1,        // name1 is an ancestor of name2
    dns_namereln_subdomain = 2,       // name1 lies below name2
    dns_namereln_equal = 3,           // the same name
    dns_namereln_commonancestor = 4,  // trailing labels shared, neither contains the other
} dns_namereln_t;

// Called once with the canonical (lower-cased wire) form of a name.
typedef omu_result_t (*dns_digestfunc_t)(void *arg, omu_region_t *data);

// A per-thread hook that may rewrite the text just appended to target from
// used_org on; absolute tells whether the name was absolute.
typedef omu_result_t (*dns_name_totextfilter_t)(omu_buffer_t *target, unsigned int used_org,
                                                omu_boolean_t absolute);

// The absolute root name "." and the relative name "*"; both read-only,
// never to be changed or freed.
extern dns_name_t *const dns_rootname;
extern dns_name_t *const dns_wildcardname;

// A static initialiser for a read-only name over constant wire bytes and
// its offsets table (both arrays sized exactly): absolute or relative.
#define DNS_NAME_INITABSOLUTE(data, offsets)                                   \
    {                                                                          \
        DNS_NAME_MAGIC, (data), sizeof(data), sizeof(offsets),                 \
            DNS_NAMEATTR_READONLY | DNS_NAMEATTR_ABSOLUTE, (offsets), nullptr, \
            {OMU_LINK_UNLINKED(dns_name_t), OMU_LINK_UNLINKED(dns_name_t)}, {  \
            nullptr, nullptr                                                   \
        }                                                                      \
    }
#define DNS_NAME_INITNONABSOLUTE(data, offsets)                                                  \
    {                                                                                            \
        DNS_NAME_MAGIC, (data), sizeof(data), sizeof(offsets), DNS_NAMEATTR_READONLY, (offsets), \
            nullptr, {OMU_LINK_UNLINKED(dns_name_t), OMU_LINK_UNLINKED(dns_name_t)}, {           \
            nullptr, nullptr                                                                     \
        }                                                                                        \
    }

// Every operation asserts that the names it is given carry the magic; an
// output name must be reusable (neither read-only nor dynamic) wherever it
// is pointed at new data. Broken preconditions are fatal.

// ---- State and buffer ----

// Sets the magic and makes name empty with attributes 0, offsets (may be
// null) as its table, no buffer, unlinked, no rdatasets.
void dns_name_init(dns_name_t *name, unsigned char *offsets);
// Makes a reusable name empty and clears its buffer; attributes other than
// absolute stay.
void dns_name_reset(dns_name_t *name);
// Clears the magic and every field; frees nothing.
void dns_name_invalidate(dns_name_t *name);
// Gives a name without a buffer a dedicated buffer, or removes it (null).
void dns_name_setbuffer(dns_name_t *name, omu_buffer_t *buffer);
omu_boolean_t dns_name_hasbuffer(const dns_name_t *name);
// Inline: the writers and finds check it of every name they are given.
inline omu_boolean_t dns_name_isabsolute(const dns_name_t *name) {
    REQUIRE(DNS_NAME_VALID(name));
    return (name->attributes & DNS_NAMEATTR_ABSOLUTE) != 0 ? omu_boolean_true : omu_boolean_false;
}
omu_boolean_t dns_name_dynamic(const dns_name_t *name);

// ---- Labels and views (none copies name data) ----

unsigned int dns_name_countlabels(const dns_name_t *name);
// Label n (n < labels) with its length byte.
void dns_name_getlabel(const dns_name_t *name, unsigned int n, dns_label_t *label);
// target refers to the n labels of source from label first on.
void dns_name_getlabelsequence(const dns_name_t *source, unsigned int first, unsigned int n,
                               dns_name_t *target);
// prefix (may be null) views the first labels - suffixlabels labels, suffix
// (may be null) the last suffixlabels; each given one needs a buffer set.
void dns_name_split(const dns_name_t *name, unsigned int suffixlabels, dns_name_t *prefix,
                    dns_name_t *suffix);
// target refers to source's data; read-only, dynamic and dynamic-offsets
// are not copied.
void dns_name_clone(const dns_name_t *source, dns_name_t *target);
// name is made from the well-formed uncompressed wire name at the front of
// r (copied into name's buffer when it has one).
void dns_name_fromregion(dns_name_t *name, const omu_region_t *r);
// r = (ndata, length).
void dns_name_toregion(const dns_name_t *name, omu_region_t *r);

// ---- Building and copying ----

// prefix followed by suffix (either may be null or empty) written to target
// (null: name's own buffer, cleared first); name (null: check only) refers
// to the result. "success", "name too long" (over 255 bytes), "ran out of
// space"; on failure name is empty.
[[nodiscard]] omu_result_t dns_name_concatenate(const dns_name_t *prefix, const dns_name_t *suffix,
                                                dns_name_t *name, omu_buffer_t *target);
// Appends source's bytes to target (null: dest's buffer, cleared first) and
// makes dest refer to them. "success", "ran out of space" (dest unchanged).
[[nodiscard]] omu_result_t dns_name_copy(const dns_name_t *source, dns_name_t *dest,
                                         omu_buffer_t *target);
// An allocated copy of a non-empty source: target becomes dynamic.
// "success", "out of memory" (target empty).
[[nodiscard]] omu_result_t dns_name_dup(const dns_name_t *source, omu_mem_t *mctx,
                                        dns_name_t *target);
// As dns_name_dup, with the offsets table in the same block; target must
// have no table and becomes read-only.
[[nodiscard]] omu_result_t dns_name_dupwithoffsets(const dns_name_t *source, omu_mem_t *mctx,
                                                   dns_name_t *target);
// Returns a dynamic name's block to mctx and invalidates the name.
void dns_name_free(dns_name_t *name, omu_mem_t *mctx);
// Lower-cases the ASCII letters of source: in place when name is source,
// else into target (null: name's buffer, cleared first). "success",
// "ran out of space" (name empty).
[[nodiscard]] omu_result_t dns_name_downcase(const dns_name_t *source, dns_name_t *name,
                                             omu_buffer_t *target);
// Calls digest once with the lower-cased wire form; returns its result.
[[nodiscard]] omu_result_t dns_name_digest(const dns_name_t *name, dns_digestfunc_t digest,
                                           void *arg);

// ---- Comparison (both names absolute or both relative) ----

// The canonical order (RFC 4034 section 6.1): *orderp gets a value whose
// sign is the order, *nlabelsp the number of common trailing labels.
dns_namereln_t dns_name_fullcompare(const dns_name_t *name1, const dns_name_t *name2, int *orderp,
                                    unsigned int *nlabelsp);
int dns_name_compare(const dns_name_t *name1, const dns_name_t *name2);
// Equal after ASCII case folding.
omu_boolean_t dns_name_equal(const dns_name_t *name1, const dns_name_t *name2);
// Identical wire bytes, case included.
omu_boolean_t dns_name_caseequal(const dns_name_t *name1, const dns_name_t *name2);
// The order of names inside record data (-1, 0, 1): the case-folded wire
// forms as unsigned byte strings. Both absolute and non-empty.
int dns_name_rdatacompare(const dns_name_t *name1, const dns_name_t *name2);
// name1 equals name2 or lies below it.
omu_boolean_t dns_name_issubdomain(const dns_name_t *name1, const dns_name_t *name2);
// name lies strictly below wname without its "*" label.
omu_boolean_t dns_name_matcheswildcard(const dns_name_t *name, const dns_name_t *wname);

// ---- Syntax tests ----

// The first label is exactly "*".
omu_boolean_t dns_name_iswildcard(const dns_name_t *name);
// Some label other than the first and the last is exactly "*".
omu_boolean_t dns_name_internalwildcard(const dns_name_t *name);
// Host-name syntax (letters, digits, inner hyphens) of an absolute name;
// with wildcard a leading "*" label is allowed.
omu_boolean_t dns_name_ishostname(const dns_name_t *name, omu_boolean_t wildcard);
// Mailbox syntax: a first label of printable ASCII, then a host name.
omu_boolean_t dns_name_ismailbox(const dns_name_t *name);

// ---- Hashes (0 for a name without labels) ----

// 9 * h + b over the first 16 wire bytes.
unsigned int dns_name_hash(const dns_name_t *name, omu_boolean_t case_sensitive);
// The process-wide keyed hash over the whole wire form; stable within one
// process only.
unsigned int dns_name_fullhash(const dns_name_t *name, omu_boolean_t case_sensitive);
// The same under its older name.
unsigned int dns_fullname_hash(const dns_name_t *name, omu_boolean_t case_sensitive);
// The sum of dns_name_hash of each label taken alone.
unsigned int dns_name_hashbylabel(const dns_name_t *name, omu_boolean_t case_sensitive);

// ---- Text form ----

// Parses the remaining text of source as one name (relative text is made
// absolute with origin when given), appended to target (null: name's own
// buffer, cleared first). options: DNS_NAME_DOWNCASE. "success", "empty
// label", "label too long", "bad escape", "bad label type", "unexpected end
// of input", "ran out of space"; on failure name is empty, source and
// target unmoved.
[[nodiscard]] omu_result_t dns_name_fromtext(dns_name_t *name, omu_buffer_t *source,
                                             const dns_name_t *origin, unsigned int options,
                                             omu_buffer_t *target);
// Appends the text form ("@" for the empty name, "." for the root).
// "success", "ran out of space", or the thread's filter's result.
[[nodiscard]] omu_result_t dns_name_totext(const dns_name_t *name, omu_boolean_t omit_final_dot,
                                           omu_buffer_t *target);
// Appends a form of an absolute name safe in file names: letters (lower-
// cased), digits, "-" and "_" as themselves, other bytes as %XX.
// "success", "ran out of space".
[[nodiscard]] omu_result_t dns_name_tofilenametext(const dns_name_t *name,
                                                   omu_boolean_t omit_final_dot,
                                                   omu_buffer_t *target);
// Sets (proc non-null) or removes the calling thread's text filter.
// "success", "out of memory", "unexpected error", "failure".
[[nodiscard]] omu_result_t dns_name_settotextfilter(dns_name_totextfilter_t proc);
// Releases the text-filter module state; called once at exit.
void dns_name_destroy(void);
// name without its final dot, NUL-terminated, in cp[size]; "<unknown>"
// (cut to fit) when it does not fit.
void dns_name_format(const dns_name_t *name, char *cp, unsigned int size);
// Writes the text form to stream; the text writer's result.
[[nodiscard]] omu_result_t dns_name_print(const dns_name_t *name, FILE *stream);
// The text form as a string from omu_mem_allocate in *target (which must be
// null). "success", "out of memory", "ran out of space".
[[nodiscard]] omu_result_t dns_name_tostring(const dns_name_t *name, char **target,
                                             omu_mem_t *mctx);
// Parses src relative to the root and dups the result into target.
[[nodiscard]] omu_result_t dns_name_fromstring(dns_name_t *target, const char *src,
                                               unsigned int options, omu_mem_t *mctx);

// ---- Wire form (implemented with the compression contexts) ----

// Reads one name at source's current offset (source's base is the first
// byte of the message; its active end bounds the reading), following
// pointers as dctx allows, appended to target (null: name's buffer,
// cleared first). options: DNS_NAME_DOWNCASE. "success", "bad label type",
// "disallowed (by application policy)", "bad compression pointer",
// "unexpected end of input", "name too long", "ran out of space"; on
// failure name is empty and neither buffer has moved.
[[nodiscard]] omu_result_t dns_name_fromwire(dns_name_t *name, omu_buffer_t *source,
                                             dns_decompress_t *dctx, unsigned int options,
                                             omu_buffer_t *target);
// Appends an absolute name to the message in target, compressed as cctx
// allows, and records its suffixes. "success", "ran out of space".
[[nodiscard]] omu_result_t dns_name_towire(const dns_name_t *name, dns_compress_t *cctx,
                                           omu_buffer_t *target);

// ---- Fixed names ----

inline void dns_fixedname_init(dns_fixedname_t *fn) {
    dns_name_init(&fn->name, fn->offsets);
    omu__buffer_init(&fn->buffer, fn->data, sizeof(fn->data));
    dns_name_setbuffer(&fn->name, &fn->buffer);
}

inline void dns_fixedname_invalidate(dns_fixedname_t *fn) {
    dns_name_invalidate(&fn->name);
}

inline dns_name_t *dns_fixedname_name(dns_fixedname_t *fn) {
    return &fn->name;
}

// Initialises fn and returns its name.
inline dns_name_t *dns_fixedname_initname(dns_fixedname_t *fn) {
    dns_fixedname_init(fn);
    return &fn->name;
}

// Whether n bytes of names are the same, a word at a time and without a
// call (the bytes compared are a name's or a suffix's, a few dozen at
// most, below what a call to memcmp pays off for): whole words, the last
// one overlapping the one before; below eight, two overlapping half-words
// tested together.
inline bool dns__name_samebytes(const unsigned char *a, const unsigned char *b, unsigned int n) {
    if (n >= 8) {
        std::uint64_t x, y;
        for (unsigned int i = 0; i + 8 < n; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        std::uint32_t x, y, u, v;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(&u, a + n - 4, 4);
        std::memcpy(&v, b + n - 4, 4);
        return ((x ^ y) | (u ^ v)) == 0;
    }
    for (unsigned int i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

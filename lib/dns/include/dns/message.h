// The DNS message: one message being parsed from wire form or built to be
// rendered into it, with its header, its four sections of owner names and
// rdatasets, and the OPT, TSIG and SIG(0) records it keeps apart from them.
// The message owns every name, rdata, rdatalist and rdataset it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mempool.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/types.h>

inline constexpr uint32_t DNS_MESSAGE_MAGIC = OMU_MAGIC('M', 'S', 'G', '@');
#define DNS_MESSAGE_VALID(msg) OMU_MAGIC_VALID(msg, DNS_MESSAGE_MAGIC)

// Header flag bits as they stand in the 16-bit flag word.
#define DNS_MESSAGEFLAG_QR 0x8000U  // response
#define DNS_MESSAGEFLAG_AA 0x0400U  // authoritative answer
#define DNS_MESSAGEFLAG_TC 0x0200U  // truncated
#define DNS_MESSAGEFLAG_RD 0x0100U  // recursion desired
#define DNS_MESSAGEFLAG_RA 0x0080U  // recursion available
#define DNS_MESSAGEFLAG_AD 0x0020U  // authentic data
#define DNS_MESSAGEFLAG_CD 0x0010U  // checking disabled
// The flag bits read from and written to the wire: the seven above and the
// must-be-zero bit 0x0040, passed through as received. Opcode and rcode
// bits are kept apart.
#define DNS_MESSAGE_FLAG_MASK 0x8ff0U
#define DNS_MESSAGE_OPCODE_MASK 0x7800U
#define DNS_MESSAGE_OPCODE_SHIFT 11
#define DNS_MESSAGE_RCODE_MASK 0x000fU
// The header's length in bytes.
#define DNS_MESSAGE_HEADERLEN 12

// Opcodes.
#define dns_opcode_query ((dns_opcode_t)0)
#define dns_opcode_iquery ((dns_opcode_t)1)
#define dns_opcode_status ((dns_opcode_t)2)
#define dns_opcode_notify ((dns_opcode_t)4)
#define dns_opcode_update ((dns_opcode_t)5)

// Sections. In an UPDATE message the same slots are the zone,
// prerequisite, update and additional sections.
#define DNS_SECTION_ANY (-1)
#define DNS_SECTION_QUESTION 0
#define DNS_SECTION_ANSWER 1
#define DNS_SECTION_AUTHORITY 2
#define DNS_SECTION_ADDITIONAL 3
#define DNS_SECTION_MAX 4
#define DNS_SECTION_ZONE DNS_SECTION_QUESTION
#define DNS_SECTION_PREREQUISITE DNS_SECTION_ANSWER
#define DNS_SECTION_UPDATE DNS_SECTION_AUTHORITY

// How a message is used; fixed at create or reset.
#define DNS_MESSAGE_INTENTUNKNOWN 0
#define DNS_MESSAGE_INTENTPARSE 1
#define DNS_MESSAGE_INTENTRENDER 2
#define DNS_MSGINTENT_PARSE DNS_MESSAGE_INTENTPARSE
#define DNS_MSGINTENT_RENDER DNS_MESSAGE_INTENTRENDER

// Parse option bits.
#define DNS_PARSEOPT_KEEPORDER 0x0001U   // one rdataset per record, in wire order
#define DNS_PARSEOPT_LENIENT 0x0002U     // step over rule violations, answer "recoverable"
#define DNS_PARSEOPT_COPYRAW 0x0004U     // keep a copy of the wire form, not a reference
#define DNS_PARSEOPT_ACCEPTTRUNC 0x0008U // a message cut short is "recoverable"
#define DNS_MESSAGEPARSE_PRESERVEORDER DNS_PARSEOPT_KEEPORDER
#define DNS_MESSAGEPARSE_BESTEFFORT DNS_PARSEOPT_LENIENT
#define DNS_MESSAGEPARSE_CLONEBUFFER DNS_PARSEOPT_COPYRAW
#define DNS_MESSAGEPARSE_IGNORETRUNCATION DNS_PARSEOPT_ACCEPTTRUNC

// Render option bits of dns_message_rendersection.
#define DNS_RENDEROPT_INORDER 0x0001U     // no priority passes in the additional section
#define DNS_RENDEROPT_PARTIAL 0x0002U     // keep the records of a set that fit
#define DNS_RENDEROPT_NODNSSEC 0x0004U    // leave DNSSEC types out of negative-cache entries
#define DNS_RENDEROPT_PREFERA 0x0008U     // A glue before AAAA glue
#define DNS_RENDEROPT_PREFERAAAA 0x0010U  // AAAA glue before A glue (A wins when both)
#define DNS_MESSAGERENDER_ORDERED DNS_RENDEROPT_INORDER
#define DNS_MESSAGERENDER_PARTIAL DNS_RENDEROPT_PARTIAL
#define DNS_MESSAGERENDER_OMITDNSSEC DNS_RENDEROPT_NODNSSEC
#define DNS_MESSAGERENDER_PREFER_A DNS_RENDEROPT_PREFERA
#define DNS_MESSAGERENDER_PREFER_AAAA DNS_RENDEROPT_PREFERAAAA

// The largest render buffer: offsets in a message are 16-bit.
#define DNS_MESSAGE_MAXRENDERSIZE 65535U


// A list of owner names (a message section), through each name's `link`.
typedef OMU_LIST(dns_name_t) dns_namelist_t;

typedef struct dns_msgblock dns_msgblock_t;  // defined in message_p.h
typedef struct dns__msgindex dns__msgindex_t;  // defined in message_p.h

// The message. Members read or written by the layers around the message
// (TSIG, SIG(0), the resolver, the query service) are public; the rest are
// the message module's.
struct dns_message {
    uint32_t magic;              // DNS_MESSAGE_MAGIC while valid, 0 after destroy
    dns_messageid_t id;          // message id
    unsigned int flags;          // header flag bits (only DNS_MESSAGE_FLAG_MASK on the wire)
    dns_rcode_t rcode;           // response code: 12 bits with the OPT record's extension
    unsigned int opcode;         // 4-bit opcode
    dns_rdataclass_t rdclass;    // class of the message (first question, or first record)

    unsigned int counts[DNS_SECTION_MAX];        // records per section
    dns_namelist_t sections[DNS_SECTION_MAX];    // owner names per section
    dns_name_t *cursors[DNS_SECTION_MAX];        // iteration position per section

    dns_rdataset_t *opt;   // the OPT rdataset or null
    dns_rdataset_t *sig0;  // the SIG(0) rdataset or null
    dns_rdataset_t *tsig;  // the TSIG rdataset or null

    int state;                          // -1 until the message class is known while parsing
    unsigned int from_to_wire : 2;      // intent (DNS_MESSAGE_INTENT*)
    unsigned int header_ok : 1;         // the 12-byte header was parsed
    unsigned int question_ok : 1;       // the question section was parsed
    unsigned int tcp_continuation : 1;  // a later message of a multi-message TCP stream
    unsigned int verified_sig : 1;      // the TSIG or SIG(0) signature verified
    unsigned int verify_attempted : 1;  // a signature check was made
    unsigned int free_query : 1;        // `query` is owned by the message
    unsigned int free_saved : 1;        // `saved` is owned by the message

    unsigned int opt_reserved;  // render bytes reserved for the OPT record
    unsigned int sig_reserved;  // render bytes reserved for the TSIG or SIG(0) record
    unsigned int reserved;      // all render bytes reserved (dns_message_renderreserve)

    omu_buffer_t *buffer;   // render target between render begin and end, else null
    dns_compress_t *cctx;   // compression context of the rendering (not owned)

    omu_mem_t *mctx;          // the message's memory context
    omu_mempool_t *namepool;  // dns_name_t items ("msg:names")
    omu_mempool_t *rdspool;   // dns_rdataset_t items ("msg:rdataset")

    omu_bufferlist_t scratchpad;  // scratch buffers; the last is the current one
    omu_bufferlist_t cleanup;     // buffers handed over with dns_message_takebuffer

    OMU_LIST(dns_msgblock_t) rdatas;      // blocks of dns_rdata_t (8 per block)
    OMU_LIST(dns_msgblock_t) rdatalists;  // blocks of dns_rdatalist_t (8 per block)
    OMU_LIST(dns_msgblock_t) offsets;     // blocks of dns_offsets_t (4 per block)

    OMU_LIST(dns_rdata_t) freerdata;          // rdata given back, reused first
    OMU_LIST(dns_rdatalist_t) freerdatalist;  // rdatalists given back, reused first

    dns_rcode_t tsigstatus;       // TSIG error found when verifying (0: none)
    dns_rcode_t querytsigstatus;  // in a reply: the TSIG status of the query
    dns_name_t *tsigname;         // owner of the TSIG record, or null
    dns_rdataset_t *querytsig;    // TSIG of the query answered (or the previous TCP message)
    dns_tsigkey_t *tsigkey;       // TSIG key (counted reference) or null
    dst_context_t *tsigctx;       // running signature context of a TCP stream, or null
    int sigstart;                 // wire offset of the TSIG or SIG(0) record, -1 for none
    int timeadjust;               // seconds added to now when signing or checking

    dns_name_t *sig0name;    // owner of a parsed SIG(0) record, or null
    dst_key_t *sig0key;      // key to sign with SIG(0) (not counted) or null
    dns_rcode_t sig0status;  // result of the SIG(0) check (0: none)

    omu_region_t query;  // in a reply: the wire form of the query it answers
    omu_region_t saved;  // the wire form of the parsed message

    dns_rdatasetorderfunc_t order;  // ranks records when rendering, or null
    const void *order_arg;          // given to order

    // The message module's own: the parser's name and rdataset index
    // (kept across resets, so a reused message does not allocate it again)
    // and the key of its hash.
    dns__msgindex_t *index;
    uint32_t hashkey;

    // Storage for the first question's owner name and rdataset and for the
    // parsed OPT record, so that parsing a typical query takes nothing from
    // the pools; each is in use while its flag is set.
    dns_name_t qname_store;
    dns_offsets_t qoffsets_store;
    dns_rdataset_t qrdataset_store;
    dns_rdataset_t opt_store;
    // The lists behind those two rdatasets and the OPT record's one
    // record, used with their rdatasets (no block item per parse).
    dns_rdatalist_t qrdatalist_store;
    dns_rdatalist_t optrdatalist_store;
    dns_rdata_t optrdata_store;
    // The OPT record's owner while its record is read (never kept).
    dns_name_t optname_store;
    dns_offsets_t optoffsets_store;
    unsigned int optname_inuse : 1;
    unsigned int qname_inuse : 1;
    unsigned int qrdataset_inuse : 1;
    unsigned int opt_inuse : 1;
    // The OPT slot holds a set its caller keeps (dns__message_setkeptopt):
    // letting go of it only empties the slot.
    unsigned int opt_kept : 1;
    // Set (by tests) to parse every message the general way.
    unsigned int generalparse : 1;
    // Names the last parse copied from names it had read before in the
    // same message rather than reading them through the message (for the
    // tests that compare the two ways of parsing).
    unsigned int memocopies;
    // EDNS option lists the last parse read without the record reader (for
    // the same tests).
    unsigned int memooptions;
    // Pool names and rdatasets let go of by a reset, kept (still counted
    // by their pools) for the next message to take without a round trip
    // through the pool; `namecached` and `rdscached` of each are held.
    dns_name_t *namecache[16];
    dns_rdataset_t *rdscache[16];
    unsigned int namecached;
    unsigned int rdscached;
    // Pool names and rdatasets the message holds, cached or handed out:
    // while these equal the cached counts every temporary has come back,
    // and a reset need not ask the pools.
    unsigned int namesheld;
    unsigned int rdsheld;
    // While rendering: the length of the question's name when it went out
    // whole right after the header as the first name of the message, and
    // the compression table's entry count just after it (length 0: not
    // so). While the table still holds only those entries, its answer for
    // an owner spelt as that name or one of its suffixes is known.
    unsigned int qwire_length;
    unsigned int qwire_count;
};

// ---------------------------------------------------------------------------
// Creation and life cycle. Broken preconditions are fatal.

// Makes a message of the intent (DNS_MESSAGE_INTENTPARSE or
// DNS_MESSAGE_INTENTRENDER) in *msgp, which must be null. Results:
// success, OMU_R_NOMEMORY (nothing left behind).
[[nodiscard]] omu_result_t dns_message_create(omu_mem_t *mctx, unsigned int intent,
                                              dns_message_t **msgp);

// Empties the message for reuse with the new intent, keeping its pools, its
// first scratch buffer and up to four blocks of each kind. Every temporary
// name and rdataset taken must have been given back (fatal otherwise).
void dns_message_reset(dns_message_t *msg, unsigned int intent);

// Releases everything and clears *msgp.
void dns_message_destroy(dns_message_t **msgp);

// ---------------------------------------------------------------------------
// Sections (section 0-3).

// Moves the section's cursor to its first name: success, OMU_R_NOMORE when
// the section is empty.
[[nodiscard]] omu_result_t dns_message_firstname(dns_message_t *msg, dns_section_t section);

// Moves the (set) cursor on: success, OMU_R_NOMORE after the last name.
[[nodiscard]] omu_result_t dns_message_nextname(dns_message_t *msg, dns_section_t section);

// *name (null on entry) = the name under the cursor (no new reference).
void dns_message_currentname(dns_message_t *msg, dns_section_t section, dns_name_t **name);

// Looks `target` up in the section (the name added last wins) and, unless
// type is ANY, its rdataset of type/covers. Results: success (*name and
// *rdataset set when given), DNS_R_NXDOMAIN (no such name), DNS_R_NXRRSET
// (the name without the type). With type ANY rdataset must be null.
[[nodiscard]] omu_result_t dns_message_findname(dns_message_t *msg, dns_section_t section,
                                                const dns_name_t *target, dns_rdatatype_t type,
                                                dns_rdatatype_t covers, dns_name_t **name,
                                                dns_rdataset_t **rdataset);

// The section searches' first tests (a section's names, the parser's
// owners). A name's length and label count side by side, read as one
// word: names that differ in either are never equal.
static_assert(offsetof(dns_name_t, labels) == offsetof(dns_name_t, length) + sizeof(unsigned int));
inline uint64_t dns__message_sizekey(const dns_name_t *name) {
    uint64_t key;
    std::memcpy(&key, &name->length, sizeof(key));
    return key;
}
// The first eight bytes of a name of at least that length, as one word.
inline uint64_t dns__message_headword(const dns_name_t *name) {
    uint64_t word;
    std::memcpy(&word, name->ndata, sizeof(word));
    return word;
}
// Whether a name of at least eight bytes differs from the head `head` of
// another whatever the letters' case: folding only ever changes bit 0x20
// of a byte, so heads that differ in any other bit are names that differ.
inline bool dns__message_headsdiffer(const dns_name_t *name, uint64_t head) {
    return ((dns__message_headword(name) ^ head) & ~UINT64_C(0x2020202020202020)) != 0;
}

// The name of a section's list equal to `target` (the one added last
// wins), or null: dns_message_findname's search, in line for a server's
// duplicate checks, which search the sections for every set they place.
// Names of another length or another number of labels are never equal:
// told here without the call, and checked as the comparison checks both
// names. Names of one length (a zone's server names, sibling glue) are
// mostly told apart by their first eight bytes, in one word: the
// comparison is called only for those whose heads agree but for the
// letters' case, or that are shorter than a word. Checked, every name
// walked past is checked as a name of the target's kind too; a server's
// own answer, whose names it made itself, need not pay for that.
template <bool Checked = true>
inline dns_name_t *dns__message_findin(const dns_namelist_t *section, const dns_name_t *target) {
    REQUIRE(DNS_NAME_VALID(target));
    const uint64_t key = dns__message_sizekey(target);
    const bool longname = target->length >= sizeof(uint64_t);
    const uint64_t head = longname ? dns__message_headword(target) : 0;
    for (dns_name_t *curr = OMU_LIST_TAIL(*section); curr != nullptr;
         curr = OMU_LIST_PREV(curr, link)) {
        if (dns__message_sizekey(curr) == key) {
            bool maybe = true;
            if (longname) {
                // Its bytes are read only once it is known to be a name.
                REQUIRE(DNS_NAME_VALID(curr));
                maybe = !dns__message_headsdiffer(curr, head);
            }
            if (maybe) {
                if (dns_name_equal(curr, target)) return curr;
                continue;
            }
        }
        if constexpr (Checked) {
            REQUIRE(DNS_NAME_VALID(curr));
            REQUIRE(((curr->attributes ^ target->attributes) & DNS_NAMEATTR_ABSOLUTE) == 0);
        }
    }
    return nullptr;
}

// The rdataset of the name with this type and covered type (the one added
// last wins): success (*rdataset set when given) or OMU_R_NOTFOUND.
[[nodiscard]] omu_result_t dns_message_findtype(const dns_name_t *name, dns_rdatatype_t type,
                                                dns_rdatatype_t covers, dns_rdataset_t **rdataset);

// As dns_message_findtype with the class matched too.
[[nodiscard]] omu_result_t dns_message_find(const dns_name_t *name, dns_rdataclass_t rdclass,
                                            dns_rdatatype_t type, dns_rdatatype_t covers,
                                            dns_rdataset_t **rdataset);

// Render intent: append a name to a section, unlink it (not released), or
// move it to the end of another section.
void dns_message_addname(dns_message_t *msg, dns_name_t *name, dns_section_t section);
void dns_message_removename(dns_message_t *msg, dns_name_t *name, dns_section_t section);
void dns_message_movename(dns_message_t *msg, dns_name_t *name, dns_section_t fromsection,
                          dns_section_t tosection);

// ---------------------------------------------------------------------------
// Temporary objects: owned by the message, to be linked into it or given
// back before it is reset. Getters need *item null and answer success or
// OMU_R_NOMEMORY; putters need *item set and clear it.

// A name initialised with no offset table and no buffer.
[[nodiscard]] omu_result_t dns_message_gettempname(dns_message_t *msg, dns_name_t **item);
// A 128-byte label-offset table; tables come back at reset only.
[[nodiscard]] omu_result_t dns_message_gettempoffsets(dns_message_t *msg, dns_offsets_t **item);
[[nodiscard]] omu_result_t dns_message_gettemprdata(dns_message_t *msg, dns_rdata_t **item);
// An initialised, unassociated rdataset.
[[nodiscard]] omu_result_t dns_message_gettemprdataset(dns_message_t *msg,
                                                       dns_rdataset_t **item);
// An rdatalist whose members the caller sets (not initialised).
[[nodiscard]] omu_result_t dns_message_gettemprdatalist(dns_message_t *msg,
                                                        dns_rdatalist_t **item);

// Frees the name's dynamic data, if any, and returns it to the pool.
void dns_message_puttempname(dns_message_t *msg, dns_name_t **item);
// An rdata given back comes out again as it was put (only unlinked).
void dns_message_puttemprdata(dns_message_t *msg, dns_rdata_t **item);
// The rdataset must be disassociated.
void dns_message_puttemprdataset(dns_message_t *msg, dns_rdataset_t **item);
void dns_message_puttemprdatalist(dns_message_t *msg, dns_rdatalist_t **item);

// ---------------------------------------------------------------------------
// Other accessors.

// Hands a dynamic buffer (made by omu_buffer_allocate) to the message,
// which frees it at the next reset; clears *buffer.
void dns_message_takebuffer(dns_message_t *msg, omu_buffer_t **buffer);

// The wire form kept by parsing (empty region when none).
omu_region_t *dns_message_getrawmessage(dns_message_t *msg);

// The function that ranks records when rendering, and its argument.
void dns_message_setsortorder(dns_message_t *msg, dns_rdatasetorderfunc_t order,
                              const void *order_arg);

void dns_message_settimeadjust(dns_message_t *msg, int timeadjust);
int dns_message_gettimeadjust(dns_message_t *msg);

// Keeps `space` more bytes at the end of the render buffer free of section
// data. While rendering, OMU_R_NOSPACE when the buffer's free length is
// below the reservation that would result; otherwise success.
[[nodiscard]] omu_result_t dns_message_renderreserve(dns_message_t *msg, unsigned int space);
// Gives back reserved bytes (at most the total reserved).
void dns_message_renderrelease(dns_message_t *msg, unsigned int space);

// ---------------------------------------------------------------------------
// Parsing.

// Parses the wire message in `source` (base at the message's first byte,
// current at the header, ending at the used mark) into a message of parse
// intent. Results: success; DNS_R_RECOVERABLE (lenient problems stepped
// over, or accepted truncation); DNS_R_FORMERR; OMU_R_UNEXPECTEDEND;
// OMU_R_NOMEMORY; the name and record-data readers' results. On failure
// the message keeps what was parsed; the caller resets it.
[[nodiscard]] omu_result_t dns_message_parse(dns_message_t *msg, omu_buffer_t *source,
                                             unsigned int options);

// Reads the id and the flag word (without opcode and rcode bits) of a wire
// message without moving the source's position: success or
// OMU_R_UNEXPECTEDEND for fewer than 12 bytes. Either out-pointer may be
// null.
[[nodiscard]] omu_result_t dns_message_peekheader(omu_buffer_t *source, dns_messageid_t *idp,
                                                  unsigned int *flagsp);

// ---------------------------------------------------------------------------
// Rendering and replies.

// Starts rendering into `buffer` (at most 65535 bytes long) with the
// compression context. Results: success; OMU_R_NOSPACE when the buffer
// cannot hold the header and the reservations together, or is longer than
// 65535 bytes (rendering not begun).
[[nodiscard]] omu_result_t dns_message_renderbegin(dns_message_t *msg, dns_compress_t *cctx,
                                                   omu_buffer_t *buffer);

// Moves the rendering to a new, larger buffer. Results: success;
// OMU_R_NOSPACE when the new buffer is longer than 65535 bytes (rendering
// continues in the old one).
[[nodiscard]] omu_result_t dns_message_renderchangebuffer(dns_message_t *msg,
                                                          omu_buffer_t *buffer);

// Writes the section's rdatasets not yet written. Results: success;
// OMU_R_NOSPACE (the records written before stay counted); the rdataset
// writer's failures.
[[nodiscard]] omu_result_t dns_message_rendersection(dns_message_t *msg, dns_section_t section,
                                                     unsigned int options);

// Writes the 12 header bytes at target's used mark.
void dns_message_renderheader(dns_message_t *msg, omu_buffer_t *target);

// Appends OPT, TSIG and SIG(0) and writes the header; rendering ends on
// success. Results: success; DNS_R_FORMERR (extended rcode without OPT);
// OMU_R_NOSPACE; the signers' failures.
[[nodiscard]] omu_result_t dns_message_renderend(dns_message_t *msg);

// Undoes a rendering so that the content can be rendered again.
void dns_message_renderreset(dns_message_t *msg);

// Turns a parsed query into the skeleton of its reply (render intent, QR
// set, rcode NOERROR). Results: success; DNS_R_FORMERR when the header (or
// the wanted question) was not parsed; OMU_R_NOSPACE when the TSIG
// reservation fails.
[[nodiscard]] omu_result_t dns_message_reply(dns_message_t *msg,
                                             omu_boolean_t want_question_section);

// ---------------------------------------------------------------------------
// The OPT, TSIG and SIG(0) slots.

// The OPT rdataset or null.
dns_rdataset_t *dns_message_getopt(dns_message_t *msg);

// Render intent, class not established: takes the associated OPT rdataset
// over (in every case) and reserves its space. Results: success; the
// reservation's OMU_R_NOSPACE (the rdataset is then back in the pool).
[[nodiscard]] omu_result_t dns_message_setopt(dns_message_t *msg, dns_rdataset_t *opt);

// As dns_message_setopt, for an OPT set over a list of its one record that
// the caller keeps from message to message: the message renders it, and
// its reset, a reply or a later setopt only empty the slot, leaving the
// set associated and as rendered (its TTL carries the extended rcode) for
// the caller to fill again. On failure (OMU_R_NOSPACE, or OMU_R_NOMORE
// for an empty list) the slot is left empty and the set untouched.
[[nodiscard]] omu_result_t dns__message_setkeptopt(dns_message_t *msg, dns_rdataset_t *opt);

// The TSIG rdataset or null; *owner (null on entry) receives its owner.
dns_rdataset_t *dns_message_gettsig(dns_message_t *msg, dns_name_t **owner);

// Sets (with a counted reference) or, with null, clears the TSIG key and
// its render reservation. Results: success, OMU_R_NOSPACE (no key set).
[[nodiscard]] omu_result_t dns_message_settsigkey(dns_message_t *msg, dns_tsigkey_t *key);

// The TSIG key or null (no new reference).
dns_tsigkey_t *dns_message_gettsigkey(dns_message_t *msg);

// Installs the TSIG record data kept from a query (a buffer made by
// dns_message_getquerytsig; null does nothing). Results: success,
// OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_message_setquerytsig(dns_message_t *msg, omu_buffer_t *querytsig);

// Copies the message's TSIG record data into a new buffer from mctx, owned
// by the caller (left null without a TSIG). Results: success,
// OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_message_getquerytsig(dns_message_t *msg, omu_mem_t *mctx,
                                                    omu_buffer_t **querytsig);

// The SIG(0) rdataset or null; *owner (null on entry) receives its owner,
// the root name when it has none of its own.
dns_rdataset_t *dns_message_getsig0(dns_message_t *msg, dns_name_t **owner);

// Sets (not counted: the caller keeps it alive) or, with null, clears the
// SIG(0) key and its reservation. Results: success; OMU_R_NOSPACE or the
// key layer's failure (no key set).
[[nodiscard]] omu_result_t dns_message_setsig0key(dns_message_t *msg, dst_key_t *key);

// The SIG(0) key or null.
dst_key_t *dns_message_getsig0key(dns_message_t *msg);

// ---------------------------------------------------------------------------
// Signature checks of a parsed message.

// Points `signer` at the identity whose signature verified. Results:
// success; OMU_R_NOTFOUND (unsigned); DNS_R_NOTVERIFIEDYET;
// DNS_R_SIGINVALID (SIG(0) not verified); DNS_R_TSIGVERIFYFAILURE (TSIG
// not verified); DNS_R_TSIGERRORSET; DNS_R_NOIDENTITY; OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_message_signer(dns_message_t *msg, dns_name_t *signer);

// Verifies the TSIG or SIG(0) of a parsed message (view may be null).
// Success when there is nothing to check; otherwise the signature layers'
// results, DNS_R_KEYUNAUTHORIZED, OMU_R_UNEXPECTEDEND.
[[nodiscard]] omu_result_t dns_message_checksig(dns_message_t *msg, dns_view_t *view);

// Forgets the outcome of earlier checks and the TSIG key.
void dns_message_resetsig(dns_message_t *msg);

// dns_message_resetsig, then dns_message_checksig.
[[nodiscard]] omu_result_t dns_message_rechecksig(dns_message_t *msg, dns_view_t *view);

// One record's data as a descriptor over uncompressed wire bytes it does not
// own, and the record-data operations that dispatch to each type's code:
// text, wire and structure forms, canonical comparison, digests, checks.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/region.h>

// A record's data. The initialised state is data null, length 0, class 0,
// type 0, flags 0 and the link unlinked.
struct dns_rdata {
    unsigned char *data;         // first byte of the uncompressed wire data; not owned
    unsigned int length;         // number of data bytes (below 65536)
    dns_rdataclass_t rdclass;    // record class
    dns_rdatatype_t type;        // record type
    unsigned int flags;          // DNS_RDATAFLAG_* bits only
    OMU_LINK(dns_rdata_t) link;  // for rdatalists and difference tuples
};

// An update meta record without data: written as nothing in text and wire.
#define DNS_RDATAFLAG_UPDATE 0x0001
// A signature made with a key held offline (carried through slabs).
#define DNS_RDATAFLAG_OFFLINE 0x0002

// A static initialiser giving the initialised state.
#define DNS_RDATA_INIT                                                     \
    {                                                                      \
        nullptr, 0, 0, 0, 0, {                                             \
            OMU_LINK_UNLINKED(dns_rdata_t), OMU_LINK_UNLINKED(dns_rdata_t) \
        }                                                                  \
    }

// Text flags of the text context.
#define DNS_RDATATEXT_MULTILINE 0x01  // parentheses and line breaks per type
#define DNS_RDATATEXT_COMMENT 0x02    // comments after values (with MULTILINE)
// The same bits under the names the master-file styles use.
#define DNS_TEXTSTYLE_MULTILINE DNS_RDATATEXT_MULTILINE
#define DNS_TEXTSTYLE_COMMENT DNS_RDATATEXT_COMMENT

// Text-to-wire option bits of every fromtext.
#define DNS_RDATAOPT_DOWNCASE 0x01        // lower-case every name read
#define DNS_RDATAOPT_NAMECHECK 0x02       // check host-name and mailbox fields, warn
#define DNS_RDATAOPT_NAMECHECKFATAL 0x04  // a failed check fails the record
#define DNS_RDATAOPT_REVERSEOWNER 0x08    // owner lies in a reverse-mapping tree
#define DNS_RDATAOPT_MXCHECK 0x10         // warn when an MX target reads as an address
#define DNS_RDATAOPT_MXCHECKFATAL 0x20    // such an MX target fails the record
// The same bits under the names the zone loader's check options use.
#define DNS_RDATAOPT_CHECKNAMES DNS_RDATAOPT_NAMECHECK
#define DNS_RDATAOPT_CHECKNAMESFAIL DNS_RDATAOPT_NAMECHECKFATAL
#define DNS_RDATAOPT_CHECKREVERSE DNS_RDATAOPT_REVERSEOWNER
#define DNS_RDATAOPT_CHECKMX DNS_RDATAOPT_MXCHECK
#define DNS_RDATAOPT_CHECKMXFAIL DNS_RDATAOPT_MXCHECKFATAL

// The context the text writers hand to a type's totext.
struct dns_rdata_textctx {
    const dns_name_t *origin;  // names below it are written relative; may be null
    unsigned int flags;        // DNS_RDATATEXT_* bits
    unsigned int width;        // line width for wrapped data (60 by default)
    const char *linebreak;     // written at each possible line break (" " by default)
};

// The header of every per-type record structure.
struct dns_rdatacommon {
    dns_rdataclass_t rdclass;               // class of the record
    dns_rdatatype_t rdtype;                 // type of the record
    OMU_LINK(struct dns_rdatacommon) link;  // for the application; unlinked by the operations
};

// Called for each embedded name whose data belongs in the additional section.
typedef omu_result_t (*dns_additionaldatafunc_t)(void *arg, dns_name_t *name, dns_rdatatype_t type);
// Called with successive pieces of a record's canonical form.
typedef omu_result_t (*dns_digestfunc_t)(void *arg, omu_region_t *data);

// ---------------------------------------------------------------------------
// The descriptor. None of these allocates; broken preconditions (null
// pointers, an rdata not in the initialised state where one is demanded,
// flag bits other than UPDATE and OFFLINE) are fatal.

// Puts `rdata` into the initialised state, link included.
void dns_rdata_init(dns_rdata_t *rdata);

// Returns an unlinked rdata to the initialised state (the link is kept).
void dns_rdata_reset(dns_rdata_t *rdata);

// Makes the initialised `target` describe the bytes of `src`: data,
// length, class, type and flags (not the bytes, not the link).
void dns_rdata_clone(const dns_rdata_t *src, dns_rdata_t *target);

// Makes the initialised `rdata` describe `r` with the class and type and
// flags 0. No copy: changing the bytes changes the record.
void dns_rdata_fromregion(dns_rdata_t *rdata, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                          omu_region_t *r);

// Sets `r` to the rdata's data and length.
void dns_rdata_toregion(const dns_rdata_t *rdata, omu_region_t *r);

// DNSSEC canonical order: class, then type, then the type's comparison (a
// type or class without an implementation compares its bytes, a shorter
// common prefix first). Both must have data. Negative, 0 or positive.
int dns_rdata_compare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);

// As dns_rdata_compare, with embedded names always compared without
// regard to letter case.
int dns_rdata_casecompare(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);

// The type covered by an RRSIG or SIG record (the first 16 bits of the
// data). Any other type is a fatal assertion.
dns_rdatatype_t dns_rdata_covers(dns_rdata_t *rdata);

// Dynamic-update meta records: empty, flag UPDATE, the type given.
// exists and deleterrset: class ANY; notexist: class NONE. `rdata` must be
// in the initialised state.
void dns_rdata_exists(dns_rdata_t *rdata, dns_rdatatype_t type);
void dns_rdata_notexist(dns_rdata_t *rdata, dns_rdatatype_t type);
void dns_rdata_deleterrset(dns_rdata_t *rdata, dns_rdatatype_t type);

// Sets the class to NONE, keeping data and type: deletes this one record
// in an update section.
void dns_rdata_makedelete(dns_rdata_t *rdata);

// What the record means in section `section` of an update message: a
// constant text ("add", "delete rrset", "rrset exists (value dependent)",
// ..., "invalid" for sections other than 1 and 2).
const char *dns_rdata_updateop(dns_rdata_t *rdata, dns_section_t section);

// ---------------------------------------------------------------------------
// Wire form and the other generic conversions. Every reader and writer
// leaves its buffers exactly as they were when it fails.

// Reads one record's data: the source's active region must be exactly the
// record's RDLENGTH bytes (below 65536). Appends the uncompressed form to
// `target`; with DNS_RDATAOPT_DOWNCASE names are lower-cased. `rdata`, when
// given, is initialised and afterwards describes the appended bytes.
// Results: success; DNS_R_FORMERR for type 0; DNS_R_EXTRADATA when bytes
// remain; OMU_R_NOSPACE; OMU_R_UNEXPECTEDEND for truncated data; the name
// reader's results (DNS_R_BADPOINTER, DNS_R_DISALLOWED ...); the type's own.
[[nodiscard]] omu_result_t dns_rdata_fromwire(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                              dns_rdatatype_t type, omu_buffer_t *source,
                                              dns_decompress_t *dctx, unsigned int options,
                                              omu_buffer_t *target);

// Appends the wire form, compressing names where the type allows. An
// update record writes nothing. On failure the target and the compression
// table are as before. Results: success, OMU_R_NOSPACE.
[[nodiscard]] omu_result_t dns_rdata_towire(dns_rdata_t *rdata, dns_compress_t *cctx,
                                            omu_buffer_t *target);

// Appends the wire form of a per-type structure whose common header names
// `rdclass` and `type`. Results: success, OMU_R_NOSPACE, OMU_R_RANGE,
// OMU_R_NOTIMPLEMENTED for a type or class without an implementation.
[[nodiscard]] omu_result_t dns_rdata_fromstruct(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                                dns_rdatatype_t type, void *source,
                                                omu_buffer_t *target);

// Fills the per-type structure at `target`. With `mctx` names and byte
// runs are copied (release with dns_rdata_freestruct); without, they point
// into the rdata's bytes. Results: success, OMU_R_NOMEMORY,
// OMU_R_NOTIMPLEMENTED.
[[nodiscard]] omu_result_t dns_rdata_tostruct(dns_rdata_t *rdata, void *target, omu_mem_t *mctx);

// Frees what dns_rdata_tostruct copied (by the structure's common header);
// nothing for a structure made without a memory context.
void dns_rdata_freestruct(void *source);

// Calls `add` for each embedded name whose data belongs in the additional
// section; returns the first failure or success.
[[nodiscard]] omu_result_t dns_rdata_additionaldata(dns_rdata_t *rdata,
                                                    dns_additionaldatafunc_t add, void *arg);

// Passes the canonical form (names lower-cased) to `digest` in pieces.
// Results: success, the callback's failure, OMU_R_NOTIMPLEMENTED for SIG,
// RRSIG, OPT, TKEY and TSIG.
[[nodiscard]] omu_result_t dns_rdata_digest(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg);

// Check-names: whether `name` may own a record of this type (a leading
// "*" label allowed with `wildcard`).
omu_boolean_t dns_rdata_checkowner(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                   omu_boolean_t wildcard);

// Check-names: whether the names inside the record obey their syntax; on
// false `bad`, when given, refers to the offending name inside the data.
omu_boolean_t dns_rdata_checknames(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad);

// ---------------------------------------------------------------------------
// Text form.

// Reads one record's data from `lexer`, positioned after the type, to the
// end of the line. "\#" introduces the generic form (length and
// hexadecimal), accepted for every type but type 0 and the meta types;
// `mctx` must be given whenever the generic form may occur. Relative names
// are completed with `origin` (absolute) or the root. Each failure is
// reported once through `callbacks->error` (or on standard error without
// callbacks), naming the offending token; the line is consumed. On
// failure the target is as before. Results: success,
// DNS_R_UNKNOWN (no implementation and not the generic form),
// DNS_R_EXTRATOKEN, DNS_R_METATYPE, OMU_R_RANGE, OMU_R_BADHEX,
// OMU_R_NOMEMORY, OMU_R_NOSPACE, the lexer's and the type's results.
[[nodiscard]] omu_result_t dns_rdata_fromtext(dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                                              dns_rdatatype_t type, omu_lex_t *lexer,
                                              dns_name_t *origin, unsigned int options,
                                              omu_mem_t *mctx, omu_buffer_t *target,
                                              dns_rdatacallbacks_t *callbacks);

// Appends the text form in single-line style (width 60, break " "); names
// at or below `origin` (absolute or null) are written relative. A type or
// class without an implementation is written as "\# <length> <hex>".
// Results: success, OMU_R_NOSPACE (the target then holds what was
// written before the failing piece).
[[nodiscard]] omu_result_t dns_rdata_totext(dns_rdata_t *rdata, dns_name_t *origin,
                                            omu_buffer_t *target);

// As dns_rdata_totext with the style `flags` (DNS_TEXTSTYLE_*); `width`
// and `linebreak` are used only in multi-line style.
[[nodiscard]] omu_result_t dns_rdata_tofmttext(dns_rdata_t *rdata, dns_name_t *origin,
                                               unsigned int flags, unsigned int width,
                                               const char *linebreak, omu_buffer_t *target);

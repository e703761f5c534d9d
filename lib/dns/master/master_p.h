// The insides of the zone-file loader shared by its files: the load context,
// the include levels of the text reader, its pooled working state, and the
// helpers that the readers and $GENERATE share (commit, reports, limits).
#pragma once

#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/util.h>

#include <cstdio>
#include <mutex>

inline constexpr uint32_t DNS_LCTX_MAGIC = OMU_MAGIC('L', 'c', 't', 'x');
#define DNS_LCTX_VALID(l) OMU_MAGIC_VALID(l, DNS_LCTX_MAGIC)

// Sizes of the text reader's working state.
inline constexpr unsigned int DNS_MASTER_TARGETSIZE = 131072;  // record-data buffer
inline constexpr unsigned int DNS_MASTER_MINFREE = 65512;      // flush below this much room
inline constexpr unsigned int DNS_MASTER_RDATAGROW = 512;      // rdata array step
inline constexpr unsigned int DNS_MASTER_RDLGROW = 32;         // rdatalist array step

// The pending rdatalists of one owner, linked through the rdatalists' link.
struct rdatalist_head_t {
    dns_rdatalist_t *head;
    dns_rdatalist_t *tail;
};

// One open input file of the text reader.
typedef struct dns_incctx dns_incctx_t;
struct dns_incctx {
    dns_incctx_t *parent;        // the including level, null for the first
    dns_name_t *origin;          // current origin (in a slot below)
    dns_name_t *current;         // current owner, or null
    dns_name_t *glue;            // owner read as glue, or null
    dns_fixedname_t fixed[4];    // name slots: origin, current, glue and one free
    bool in_use[4];              // which slots hold a name in use
    int origin_in_use;           // slot of origin, -1 when none
    int current_in_use;          // slot of current, -1 when none
    int glue_in_use;             // slot of glue, -1 when none
    bool drop;                   // records of the current owner are discarded
    unsigned long glue_line;     // line of the last record added for the glue owner
    unsigned long current_line;  // line of the last record added for the current owner
    unsigned int depth;          // 0 for the first file, +1 per $INCLUDE
};

// The text reader's state that lives as long as the load: the pooled
// buffer and arrays (allocated once, reused by every quantum, so a warm
// load allocates nothing per record), and the line and delegation state
// that must survive a quantum boundary.
struct master_textstate {
    unsigned char *targetmem;  // DNS_MASTER_TARGETSIZE bytes of record data
    omu_buffer_t target;       // over targetmem
    omu_buffer_t target_save;  // target as it stood when glue reading began
    dns_rdata_t *rdata;        // pending records
    unsigned int rdata_size;   // entries allocated
    unsigned int rdcount;      // entries used
    unsigned int rdcount_save;
    dns_rdatalist_t *rdatalist;  // pending rdatalists
    unsigned int rdatalist_size;
    unsigned int rdlcount;
    unsigned int rdlcount_save;
    rdatalist_head_t current_list;  // records of inc->current
    rdatalist_head_t glue_list;     // records of inc->glue

    // The rest of a line to be skipped after a recoverable error. Kept
    // here rather than per call so that a quantum ending mid-line does not
    // read the rest of a bad line as a record of its own.
    bool skip;

    // The owner whose NS records were read (the delegation) and the wire
    // forms of their targets. Kept apart from the pending records so that
    // glue is recognised the same whether or not a quantum boundary or a
    // buffer flush committed the delegation's records in between.
    bool delegation;
    dns_fixedname_t deleg_owner;
    unsigned char *nstargets;  // concatenated wire names
    size_t nstargets_size;
    size_t nstargets_used;
};

// The raw reader's state that lives as long as the load: its buffers
// (made on first use) and what it has read ahead of the record sets.
struct master_rawstate {
    unsigned char *mem;    // the work buffer, the scratch and the read-ahead chunk
    unsigned int head;     // unread bytes of the chunk: [head, tail)
    unsigned int tail;
    bool ended;            // the stream has given its last byte
    omu_result_t endresult;  // then why: OMU_R_EOF or the read's failure
};

struct dns_loadctx {
    uint32_t magic;  // DNS_LCTX_MAGIC while valid
    omu_mem_t *mctx;
    dns_masterformat_t format;
    dns_rdatacallbacks_t *callbacks;  // the caller's, not owned
    omu_task_t *task;                 // incremental loads only
    dns_loaddonefunc_t done;
    void *done_arg;
    omu_result_t (*openfile)(dns_loadctx_t *lctx, const char *filename);
    omu_result_t (*load)(dns_loadctx_t *lctx);
    omu_lex_t *lex;
    bool keep_lex;  // the lexer is the caller's
    unsigned int options;
    bool ttl_known;
    bool default_ttl_known;
    bool warn_1035;
    bool warn_tcr;
    bool warn_sigexpired;
    bool seen_include;
    omu_uint32_t ttl;  // current TTL, never reduced by $DATE ageing
    omu_uint32_t default_ttl;
    dns_rdataclass_t zclass;
    dns_fixedname_t fixed_top;
    dns_name_t *top;
    FILE *f;         // raw input
    char *rawfile;   // its name, for the log line of a refused record set
    uint64_t rawpos; // bytes of the raw input read so far
    master_rawstate raw;
    bool first;      // the raw reader has not read its header yet
    unsigned int loop_cnt;
    bool canceled;
    std::mutex lock;      // guards references and canceled
    omu_result_t result;  // first recoverable error
    unsigned int references;
    dns_incctx_t *inc;  // innermost include level
    omu_uint32_t resign;

    // $DATE: whether one was read and the age it set. Kept for the whole
    // load (not per quantum) so that ageing does not stop at a quantum
    // boundary.
    bool date_seen;
    omu_uint32_t dateage;

    master_textstate *text;  // the text reader's pooled state, made on first use
};

// The many-errors rule: go on after this failure?
inline bool master_recoverable(const dns_loadctx_t *lctx, omu_result_t result) {
    return (lctx->options & DNS_MASTER_MANYERRORS) != 0 && result != OMU_R_IOERROR;
}

// Releases the raw reader's buffers (see master_raw.cc).
void dns__master_rawstate_free(dns_loadctx_t *lctx);

// Remember the first recoverable failure.
inline void master_remember(dns_loadctx_t *lctx, omu_result_t result) {
    if (lctx->result == OMU_R_SUCCESS) lctx->result = result;
}

// Reports a set the add callback refused (`result`), as the commit step
// reports it; gives back success when the load goes on past it (many
// errors allowed, the failure remembered), else `result`.
omu_result_t dns__master_addfailed(dns_rdatacallbacks_t *callbacks, dns_loadctx_t *lctx,
                                   const dns_name_t *owner, const char *source,
                                   unsigned long line, omu_result_t result);

// Hands every pending rdataset of `head` to the add callback and empties
// the list (see master.cc).
omu_result_t dns__master_commit(dns_rdatacallbacks_t *callbacks, dns_loadctx_t *lctx,
                                rdatalist_head_t *head, dns_name_t *owner, const char *source,
                                unsigned long line);

// The earliest signature expiry of an RRSIG list, less `resign`.
omu_uint32_t dns__master_resign_fromlist(dns_rdatalist_t *list, omu_uint32_t resign);

// The standard error report "dns_master_load: file:line: text".
void dns__master_report(dns_loadctx_t *lctx, const char *source, unsigned long line,
                        omu_result_t result);

// TTLs above 2^31 - 1 become 0, with a warning.
void dns__master_limit_ttl(dns_rdatacallbacks_t *callbacks, const char *source, unsigned long line,
                           omu_uint32_t *ttlp);

// The include levels.
omu_result_t dns__master_incctx_create(omu_mem_t *mctx, dns_name_t *origin, dns_incctx_t **ictxp);
void dns__master_incctx_destroy(omu_mem_t *mctx, dns_incctx_t *ictx);

// The text reader (master_text.cc) and the release of its pooled state.
omu_result_t dns__master_load_text(dns_loadctx_t *lctx);
void dns__master_textstate_free(dns_loadctx_t *lctx);

// The raw reader; until it exists, a raw load is refused with
// OMU_R_NOTIMPLEMENTED (its file is opened so that a missing file still
// gives OMU_R_FILENOTFOUND).
omu_result_t dns__master_openfile_raw(dns_loadctx_t *lctx, const char *filename);
omu_result_t dns__master_load_raw(dns_loadctx_t *lctx);

// $GENERATE (master_generate.cc).
omu_result_t dns__master_generate(dns_loadctx_t *lctx, const char *range, const char *lhs,
                                  const char *gtype, const char *rhs, const char *source,
                                  unsigned long line);
// Expands a template for iterator value `it` into buffer[length] (NUL-
// terminated). Results: success, OMU_R_NOSPACE, DNS_R_SYNTAX.
omu_result_t dns__master_genname(const char *name, omu_uint32_t it, char *buffer, size_t length);
// The nibble text of `value` (least significant first, dotted, at least
// `width` characters); returns the full length, writes what fits.
size_t dns__master_nibbles(char *numbuf, size_t length, unsigned int width, char mode,
                           omu_uint32_t value);
// Parses "start-stop[/step]" (decimal, 32 bits). Results: success,
// DNS_R_SYNTAX (malformed, stop < start or step 0).
omu_result_t dns__master_parserange(const char *range, omu_uint32_t *start, omu_uint32_t *stop,
                                    omu_uint32_t *step);

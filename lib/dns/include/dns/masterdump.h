// Master-file output: the text styles, the rendering of one rdataset or
// question entry as master-file lines, and the dumper that writes a
// database version as a text or raw zone file, to a caller's stream or to
// a file that is replaced only once the new contents are safely on disk.
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/task.h>
#include <omu/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Styles.

// Style flag bits. The low 16 bits are the record-data text flags
// (DNS_RDATATEXT_*), handed on unchanged with the rest of the word.
#define DNS_MASTERSTYLE_MULTILINE 0x00000001U     // record data may span lines in parentheses
#define DNS_MASTERSTYLE_COMMENTS 0x00000002U      // explanatory comments (and on $TTL lines)
#define DNS_MASTERSTYLE_OMITOWNER 0x00010000U     // owner only on the first record of a node
#define DNS_MASTERSTYLE_OMITTTL 0x00020000U       // TTL left out when it equals the last one
#define DNS_MASTERSTYLE_OMITCLASS 0x00040000U     // class only until one rdataset is done
#define DNS_MASTERSTYLE_TTLDIRECTIVE 0x00080000U  // dumps write $TTL lines
#define DNS_MASTERSTYLE_RELOWNER 0x00100000U      // owners relative to $ORIGIN lines
#define DNS_MASTERSTYLE_RELDATA 0x00200000U       // names in record data relative to the origin
#define DNS_MASTERSTYLE_TRUST 0x00400000U         // dumps write a trust comment per rdataset
#define DNS_MASTERSTYLE_NEGCACHE 0x00800000U      // dumps include negative-cache entries
#define DNS_MASTERSTYLE_NOTTL 0x01000000U         // never a TTL column
#define DNS_MASTERSTYLE_NOCLASS 0x02000000U       // never a class column
#define DNS_MASTERSTYLE_RESIGN 0x04000000U        // dumps write each re-signing time

// An output style. Columns are 0-based.
struct dns_master_style {
    unsigned int flags;         // DNS_MASTERSTYLE_* bits
    unsigned int ttl_column;    // where the TTL starts
    unsigned int class_column;  // where the class starts
    unsigned int type_column;   // where the type starts
    unsigned int rdata_column;  // where the record data starts
    unsigned int line_length;   // total width of multi-line record data
    unsigned int tab_width;     // tab stop distance; never 0
};
typedef struct dns_master_style dns_master_style_t;

// The constant styles: zone files, full zone dumps, explicit TTLs on every
// record, cache dumps, plain one-line records, and messages, differences
// and journal entries.
extern const dns_master_style_t dns_master_style_default;
extern const dns_master_style_t dns_master_style_full;
extern const dns_master_style_t dns_master_style_explicitttl;
extern const dns_master_style_t dns_master_style_cache;
extern const dns_master_style_t dns_master_style_simple;
extern const dns_master_style_t dns_master_style_debug;

// Allocates a style from mctx with the seven values into *stylep (which
// must be null). Results: success, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_master_stylecreate(
    dns_master_style_t **stylep, unsigned int flags, unsigned int ttl_column,
    unsigned int class_column, unsigned int type_column, unsigned int rdata_column,
    unsigned int line_length, unsigned int tab_width, omu_mem_t *mctx);

// Returns a style made by dns_master_stylecreate to mctx; clears *stylep.
void dns_master_styledestroy(dns_master_style_t **stylep, omu_mem_t *mctx);

// ---------------------------------------------------------------------------
// Rendering.

// The size of the line-break text of a multi-line style: a newline, the
// indentation to the rdata column, a terminator.
#define DNS_TOTEXT_LINEBREAK_SIZE 100

// The state of one rendering call, or of one dump across all its
// rdatasets. It refers into itself (linebreak, origin): never copy one.
struct dns_totext_ctx {
    dns_master_style_t style;                       // copy of the style
    omu_boolean_t class_printed;                    // one rdataset was rendered completely
    char *linebreak;                                // linebreak_buf in multi-line style, else null
    char linebreak_buf[DNS_TOTEXT_LINEBREAK_SIZE];  // "\n" + indentation + NUL
    dns_name_t *origin;                             // origin of relative data names, or null
    dns_name_t *neworigin;                          // origin still to announce with $ORIGIN
    dns_fixedname_t origin_fixname;                 // storage of the current origin
    uint32_t current_ttl;                           // the remembered TTL
    omu_boolean_t current_ttl_valid;                // whether current_ttl holds one
};
typedef struct dns_totext_ctx dns_totext_ctx_t;

// Appends the records of `rdataset` (associated, at least one record) as
// master-file lines in `style`, owner names with their final dot;
// owner_name may be null (no owner written). A negative-cache entry
// (type 0) is written as one ";-$NXDOMAIN" or ";-$NXRRSET" line followed
// by a comment line per record of its proof. Results: success;
// OMU_R_NOSPACE (the target may hold part of the text: render again into
// a larger buffer); OMU_R_UNEXPECTED when the style cannot be set up; the
// name, type, class and record-data writers' failures.
[[nodiscard]] omu_result_t dns_master_rdatasettotext(const dns_name_t *owner_name,
                                                     dns_rdataset_t *rdataset,
                                                     const dns_master_style_t *style,
                                                     omu_buffer_t *target);

// Appends a question entry (an rdataset without records): owner, class,
// type. owner_name must be given. Results as dns_master_rdatasettotext.
[[nodiscard]] omu_result_t dns_master_questiontotext(const dns_name_t *owner_name,
                                                     dns_rdataset_t *rdataset,
                                                     const dns_master_style_t *style,
                                                     omu_buffer_t *target);

// The rdataset (as a question entry when `question`) in the debug style,
// with or without the final dots of names. An owner name without labels
// counts as absent. Results as dns_master_rdatasettotext.
[[nodiscard]] omu_result_t dns_rdataset_totext(dns_rdataset_t *rdataset,
                                               const dns_name_t *owner_name,
                                               omu_boolean_t omit_final_dot, omu_boolean_t question,
                                               omu_buffer_t *target);

// The name of a trust level: "none" ... "local" for 0 to 9, "bad" beyond.
const char *dns_trust_totext(dns_trust_t trust);

// ---------------------------------------------------------------------------
// Dumping.

// The zone-file formats (dns_masterformat_t) come with the database
// interface.

// The library-wide estimate of client requests per second, kept by the
// daemon (0 where nobody sets it); incremental dumps size their steps by
// it. Read and written without a lock, hence atomic.
extern std::atomic<unsigned int> dns_pps;

// The event that carries each quantum of an incremental dump (DNS
// library event class 4).
#ifndef DNS_EVENT_DUMPQUANTUM
#define DNS_EVENT_DUMPQUANTUM (OMU_EVENTCLASS(4) + 34)
#endif

// The nodes an incremental dump writes in its first event, and the most
// it ever writes in one.
#define DNS_DUMP_FIRSTNODES 100U
#define DNS_DUMP_MAXNODES 1000U

// Called once, on the dump's task, when an incremental dump is over.
typedef void (*dns_dumpdonefunc_t)(void *arg, omu_result_t result);

// One dump in progress (reference counted).
typedef struct dns_dumpctx dns_dumpctx_t;

// All entry points take the caller's memory context, the database, a
// version (null: the current version of a zone; a cache has none) and the
// style. A text dump of a cache starts with a "$DATE" line.
//
// File variants write a temporary file beside the target, force it to
// disk, rename it over the target and force the directory to disk; on any
// failure the temporary file is removed and the target stays as it was.
//
// Synchronous results: success; OMU_R_NOMEMORY; OMU_R_UNEXPECTED (style);
// the stream's, the file system's and the database's failures.

// Writes the whole version to the open stream f (never closed here).
[[nodiscard]] omu_result_t dns_master_dumptostream2(omu_mem_t *mctx, dns_db_t *db,
                                                    dns_dbversion_t *version,
                                                    const dns_master_style_t *style,
                                                    dns_masterformat_t format, FILE *f);
[[nodiscard]] omu_result_t dns_master_dumptostream(omu_mem_t *mctx, dns_db_t *db,
                                                   dns_dbversion_t *version,
                                                   const dns_master_style_t *style, FILE *f);

// Writes the whole version to the file `filename`.
[[nodiscard]] omu_result_t dns_master_dump2(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                            const dns_master_style_t *style, const char *filename,
                                            dns_masterformat_t format);
[[nodiscard]] omu_result_t dns_master_dump(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                           const dns_master_style_t *style, const char *filename);

// Incremental dumps: on DNS_R_CONTINUE the dump runs on `task` a bounded
// number of nodes per event, *dctxp (null on entry) holds a reference for
// the caller, and done(done_arg, result) is called exactly once on the
// task. Other results: the dump did not start and done is never called.
[[nodiscard]] omu_result_t dns_master_dumptostreaminc(omu_mem_t *mctx, dns_db_t *db,
                                                      dns_dbversion_t *version,
                                                      const dns_master_style_t *style, FILE *f,
                                                      omu_task_t *task, dns_dumpdonefunc_t done,
                                                      void *done_arg, dns_dumpctx_t **dctxp);
[[nodiscard]] omu_result_t dns_master_dumpinc2(omu_mem_t *mctx, dns_db_t *db,
                                               dns_dbversion_t *version,
                                               const dns_master_style_t *style,
                                               const char *filename, omu_task_t *task,
                                               dns_dumpdonefunc_t done, void *done_arg,
                                               dns_dumpctx_t **dctxp, dns_masterformat_t format);
[[nodiscard]] omu_result_t dns_master_dumpinc(omu_mem_t *mctx, dns_db_t *db,
                                              dns_dbversion_t *version,
                                              const dns_master_style_t *style, const char *filename,
                                              omu_task_t *task, dns_dumpdonefunc_t done,
                                              void *done_arg, dns_dumpctx_t **dctxp);

// Writes the rdatasets of one node as text with `name` as owner, to a
// stream or to a file opened (and truncated) directly. Results: success;
// OMU_R_NOMEMORY; OMU_R_UNEXPECTED (style, or the file's open or close);
// the writers' and the database's failures.
[[nodiscard]] omu_result_t dns_master_dumpnodetostream(omu_mem_t *mctx, dns_db_t *db,
                                                       dns_dbversion_t *version, dns_dbnode_t *node,
                                                       dns_name_t *name,
                                                       const dns_master_style_t *style, FILE *f);
[[nodiscard]] omu_result_t dns_master_dumpnode(omu_mem_t *mctx, dns_db_t *db,
                                               dns_dbversion_t *version, dns_dbnode_t *node,
                                               dns_name_t *name, const dns_master_style_t *style,
                                               const char *filename);

// References: attach needs *target null; detach clears *dctxp and the
// last one destroys the context.
void dns_dumpctx_attach(dns_dumpctx_t *source, dns_dumpctx_t **target);
void dns_dumpctx_detach(dns_dumpctx_t **dctxp);

// Marks the dump cancelled: its next quantum ends it with OMU_R_CANCELED.
void dns_dumpctx_cancel(dns_dumpctx_t *dctx);

// The version and the database being dumped (no new reference).
dns_dbversion_t *dns_dumpctx_version(dns_dumpctx_t *dctx);
dns_db_t *dns_dumpctx_db(dns_dumpctx_t *dctx);

// The zone dumper: writes one version of a database as a master file, in
// text under an output style or in the raw form, to a caller's stream or
// to a file that is replaced only when the new contents are safely on
// disk, synchronously or in bounded steps on a task.

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/time.h>
#include <dns/ttl.h>
#include <fcntl.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/region.h>
#include <omu/stdio.h>
#include <omu/task.h>
#include <omu/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "master/masterdump_p.h"
#include "master/masterdump_raw_p.h"

// ---------------------------------------------------------------------------
// Dumping.

std::atomic<unsigned int> dns_pps{0};

namespace {

// Set as the last step of creation and zeroed first on destruction, so the validity checks in the
// public calls can catch a context that was never finished or is already torn down.
constexpr uint32_t DUMPCTX_MAGIC = OMU_MAGIC('D', 'c', 't', 'x');
#define DNS_DCTX_VALID(d) OMU_MAGIC_VALID(d, DUMPCTX_MAGIC)

// Only the starting size: a long rdataset makes the text writer double the buffer, and the larger
// one then serves the rest of the quantum.
constexpr unsigned int WORKBUF_SIZE = 1200;
// Rdatasets held open and sorted together. The arrays of this size live on the stack, and a node
// with more than this many sets is written in several passes.
constexpr unsigned int BATCH = 64;

// The per-node writer of a format.
typedef omu_result_t (*dumpsets_t)(omu_mem_t *mctx, const dns_name_t *name,
                                   dns_rdatasetiter_t *rdsiter, dns_totext_ctx_t *ctx,
                                   omu_buffer_t *buffer, FILE *f);

}  // namespace

// State of one dump, shared by the synchronous and the incremental calls. The lock covers only two
// fields; the others need none because a single event circulates per dump, so no two quanta of it
// run at once, and db and version stay fixed from creation to destruction. The stream is not
// closed when the context is destroyed: whoever opened it must do that.
struct dns_dumpctx {
    uint32_t magic;             // DUMPCTX_MAGIC while valid
    omu_mem_t *mctx;            // attached
    omu_mutex_t lock;           // guards references and canceled
    unsigned int references;    // 1 at creation
    omu_boolean_t canceled;     // set by dns_dumpctx_cancel
    omu_boolean_t first;        // header not yet written
    omu_boolean_t do_date;      // a cache: the text starts with $DATE
    omu_stdtime_t now;          // viewing time of every node
    FILE *f;                    // the output stream
    dns_db_t *db;               // attached
    dns_dbversion_t *version;   // attached, or null for a cache
    dns_dbiterator_t *dbiter;   // the node iterator
    dns_totext_ctx_t tctx;      // kept across the whole dump
    omu_task_t *task;           // attached for incremental dumps
    dns_dumpdonefunc_t done;    // completion callback
    void *done_arg;             // its argument
    unsigned int nodes;         // nodes per quantum; 0: no limit
    char *file;                 // the target of a file dump, or null
    char *tmpfile;              // its temporary file, or null
    dns_masterformat_t format;  // text or raw
    dumpsets_t dumpsets;        // the node writer of the format
};

namespace {

// Appends len bytes of text; OMU_R_NOSPACE when the target lacks room.
omu_result_t put_text(omu_buffer_t *target, const char *text, unsigned int len) {
    // The room is checked before the copy, so a text that does not fit leaves the target unchanged
    // instead of being cut short.
    if (omu_buffer_availablelength(target) < len) return OMU_R_NOSPACE;
    omu__buffer_putmem(target, reinterpret_cast<const unsigned char *>(text), len);
    return OMU_R_SUCCESS;
}

// Writes to the dump's stream; a short write is reported and returned.
omu_result_t stream_write(FILE *f, const void *data, size_t len, const char *what) {
    // An empty rendering counts as written, without a call to the stream.
    if (len == 0) return OMU_R_SUCCESS;
    omu_result_t result = omu_stdio_write(data, 1, len, f, nullptr);
    if (result != OMU_R_SUCCESS)
        UNEXPECTED_ERROR("%s write failed: %s", what, omu_result_totext(result));
    return result;
}

omu_result_t stream_text(FILE *f, const omu_buffer_t *b) {
    return stream_write(f, b->base, b->used, "master file");
}

// Replaces the work buffer by one of twice its size.
omu_result_t grow_buffer(omu_mem_t *mctx, omu_buffer_t *buffer) {
    // Keeps the doubling below from wrapping. Starting at 1200 bytes, the largest size reachable
    // is 2516582400; the next request is refused here as out of memory.
    if (buffer->length > UINT32_MAX / 2) return OMU_R_NOMEMORY;
    unsigned int newlength = buffer->length * 2;
    void *newmem = omu_mem_get(mctx, newlength);
    if (newmem == nullptr) return OMU_R_NOMEMORY;
    // The old contents are dropped, not copied, so a caller must render again from the start. When
    // the allocation above fails, the old buffer is still intact and the caller still has to free
    // it.
    omu_mem_put(mctx, buffer->base, buffer->length);
    omu__buffer_init(buffer, newmem, newlength);
    return OMU_R_SUCCESS;
}

// One rdataset as text: a $TTL line when the style asks for one, then its
// records, rendered into the work buffer (grown until they fit).
omu_result_t dump_rdataset_text(omu_mem_t *mctx, const dns_name_t *name, dns_rdataset_t *rds,
                                dns_totext_ctx_t *ctx, omu_buffer_t *buffer, FILE *f) {
    omu_result_t result;
    const unsigned int flags = ctx->style.flags;

    // The last written TTL lives in the context, which outlasts the node, so a directive appears
    // only when the value changes: sets with TTLs 3600, 3600 and 300 give two $TTL lines, not
    // three.
    if ((flags & DNS_MASTERSTYLE_TTLDIRECTIVE) != 0 &&
        (!ctx->current_ttl_valid || ctx->current_ttl != rds->ttl)) {
        char line[160];
        int n;
        if ((flags & DNS_MASTERSTYLE_COMMENTS) != 0) {
            char words[100];
            omu_buffer_t b;
            omu__buffer_init(&b, words, sizeof(words));
            result = dns_ttl_totext(rds->ttl, omu_boolean_true, &b);
            if (result != OMU_R_SUCCESS) return result;
            n = snprintf(line, sizeof(line), "$TTL %u\t; %.*s\n", rds->ttl,
                         static_cast<int>(b.used), words);
        } else {
            n = snprintf(line, sizeof(line), "$TTL %u\n", rds->ttl);
        }
        // A cut-off directive would lose its newline and run into the next record, so truncation
        // stops the program instead of reaching the file.
        INSIST(n > 0 && static_cast<size_t>(n) < sizeof(line));
        result = stream_write(f, line, static_cast<size_t>(n), "master file");
        if (result != OMU_R_SUCCESS) return result;
        // Recorded only once the line has gone to the stream, since later sets rely on this value
        // to skip their own directive.
        ctx->current_ttl = rds->ttl;
        ctx->current_ttl_valid = omu_boolean_true;
    }

    // Each try starts from an empty buffer, so a partial rendering never reaches the stream. A set
    // needing 3000 bytes fails at 1200 and 2400 and succeeds at 4800. Any result other than lack
    // of space ends the loop.
    for (;;) {
        omu__buffer_clear(buffer);
        result = dns__master_rdatasettext(rds, name, ctx, omu_boolean_false, buffer);
        if (result != OMU_R_NOSPACE) break;
        result = grow_buffer(mctx, buffer);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (result != OMU_R_SUCCESS) return result;
    return stream_text(f, buffer);
}

// The text node writer: the pending $ORIGIN line, then the node's
// rdatasets in dump order, in batches of BATCH.
omu_result_t dump_rdatasets_text(omu_mem_t *mctx, const dns_name_t *name,
                                 dns_rdatasetiter_t *rdsiter, dns_totext_ctx_t *ctx,
                                 omu_buffer_t *buffer, FILE *f) {
    const unsigned int flags = ctx->style.flags;
    // The iterator is tried before the origin is written. A node without rdatasets therefore
    // prints nothing and leaves the $ORIGIN line pending for the next node that has some.
    omu_result_t itresult = dns_rdatasetiter_first(rdsiter);

    if (itresult == OMU_R_SUCCESS && ctx->neworigin != nullptr) {
        char text[DNS_NAME_FORMATSIZE + 16];
        omu_buffer_t b;
        omu__buffer_init(&b, text, sizeof(text));
        omu__buffer_putstr(&b, "$ORIGIN ");
        omu_result_t result = dns_name_totext(ctx->neworigin, omu_boolean_false, &b);
        if (result == OMU_R_SUCCESS) result = put_text(&b, "\n", 1);
        if (result == OMU_R_SUCCESS) result = stream_text(f, &b);
        if (result != OMU_R_SUCCESS) return result;
        // Cleared only after the line was written, so each change of origin is announced once.
        ctx->neworigin = nullptr;
    }

    // A null owner tells the renderer to leave the name out. It is set up once per node, outside
    // the batch loop, so the omission carries on from one batch to the next.
    const dns_name_t *owner = name;
    omu_result_t dumpresult = OMU_R_SUCCESS;
    while (itresult == OMU_R_SUCCESS) {
        dns_rdataset_t sets[BATCH];
        dns_rdataset_t *sorted[BATCH];
        unsigned int n = 0;
        // The iterator is moved on as soon as a set is fetched, so after the loop itresult already
        // tells whether another batch follows. With 70 sets the passes hold 64 and 6.
        for (; n < BATCH && itresult == OMU_R_SUCCESS; n++) {
            dns_rdataset_init(&sets[n]);
            dns_rdatasetiter_current(rdsiter, &sets[n]);
            sorted[n] = &sets[n];
            itresult = dns_rdatasetiter_next(rdsiter);
        }
        // Pointers are sorted rather than the rdatasets themselves, which stay where they were
        // associated. The order holds within one batch only: in a node of more than 64 sets, a low
        // rank found in the second batch still comes after the whole first batch.
        std::sort(sorted, sorted + n, [](const dns_rdataset_t *a, const dns_rdataset_t *b) {
            return dns__master_dumprank(a) < dns__master_dumprank(b);
        });

        // A failure does not leave this loop, because every set in the batch is still associated
        // and has to be released. The first error is kept in dumpresult and returned once the
        // batch is done.
        for (unsigned int i = 0; i < n; i++) {
            dns_rdataset_t *rds = sorted[i];
            omu_result_t result = OMU_R_SUCCESS;
            if ((flags & DNS_MASTERSTYLE_TRUST) != 0) {
                char line[64];
                int len = snprintf(line, sizeof(line), "; %s\n", dns_trust_totext(rds->trust));
                result = stream_write(f, line, static_cast<size_t>(len), "master file");
            }
            // Type 0 marks a negative cache entry, whose records are written only when the style
            // asks for them.
            if (result == OMU_R_SUCCESS &&
                (rds->type != 0 || (flags & DNS_MASTERSTYLE_NEGCACHE) != 0)) {
                result = dump_rdataset_text(mctx, owner, rds, ctx, buffer, f);
                // Only an rdataset that was written lets the next ones
                // leave the owner out: a skipped one must not make them
                // read back under the previous node's owner.
                if ((flags & DNS_MASTERSTYLE_OMITOWNER) != 0) owner = nullptr;
            }
            if (result == OMU_R_SUCCESS && (flags & DNS_MASTERSTYLE_RESIGN) != 0 &&
                (rds->attributes & DNS_RDATASETATTR_RESIGN) != 0) {
                char when[32];
                omu_buffer_t b;
                omu__buffer_init(&b, when, sizeof(when));
                result = dns_time32_totext(rds->resign, &b);
                if (result == OMU_R_SUCCESS) {
                    char line[64];
                    int len = snprintf(line, sizeof(line), "; resign=%.*s\n",
                                       static_cast<int>(b.used), when);
                    result = stream_write(f, line, static_cast<size_t>(len), "master file");
                }
            }
            if (result != OMU_R_SUCCESS && dumpresult == OMU_R_SUCCESS) dumpresult = result;
            dns_rdataset_disassociate(rds);
        }
        if (dumpresult != OMU_R_SUCCESS) return dumpresult;
    }
    // Running out of sets is the normal end; any other iterator result is an error and goes to the
    // caller.
    return itresult == OMU_R_NOMORE ? OMU_R_SUCCESS : itresult;
}

// Runs when the last reference goes, or when starting a dump fails. The iterator and the version
// belong to the database, so both are released before the database is detached. The optional
// members are tested because a context can be torn down before they were filled in.
void dumpctx_destroy(dns_dumpctx_t *dctx) {
    dctx->magic = 0;
    DESTROYLOCK(&dctx->lock);
    dns_dbiterator_destroy(&dctx->dbiter);
    if (dctx->version != nullptr) dns_db_closeversion(dctx->db, &dctx->version, omu_boolean_false);
    dns_db_detach(&dctx->db);
    if (dctx->task != nullptr) omu_task_detach(&dctx->task);
    if (dctx->file != nullptr) omu_mem_free(dctx->mctx, dctx->file);
    if (dctx->tmpfile != nullptr) omu_mem_free(dctx->mctx, dctx->tmpfile);
    // The pointer is copied out first, because the call below frees the very structure that holds
    // it.
    omu_mem_t *mctx = dctx->mctx;
    omu_mem_putanddetach(&mctx, dctx, sizeof(*dctx));
}

// Builds a context holding one reference, which passes to the caller. On failure nothing is left
// attached and *dctxp is untouched; the stream remains the caller's to close in either case.
omu_result_t dumpctx_create(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                            const dns_master_style_t *style, FILE *f, dns_dumpctx_t **dctxp,
                            dns_masterformat_t format) {
    REQUIRE(format == dns_masterformat_text || format == dns_masterformat_raw);
    auto *dctx = static_cast<dns_dumpctx_t *>(omu_mem_get(mctx, sizeof(dns_dumpctx_t)));
    if (dctx == nullptr) return OMU_R_NOMEMORY;
    // The zeroing matters: the attach calls below expect null targets, and destruction takes a
    // null task, version or file name to mean there is nothing to release.
    memset(static_cast<void *>(dctx), 0, sizeof(*dctx));
    dctx->f = f;
    dctx->format = format;
    dctx->first = omu_boolean_true;
    dctx->canceled = omu_boolean_false;
    // Zero means no limit, which is what the synchronous dumps run with; task_send replaces it for
    // incremental ones.
    dctx->nodes = 0;
    dctx->dumpsets = format == dns_masterformat_text ? dump_rdatasets_text : dns__master_dumprawnode;

    omu_result_t result = dns__totext_ctx_init(style, &dctx->tctx);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("could not set master file style");
        omu_mem_put(mctx, dctx, sizeof(*dctx));
        return result;
    }

    // Taken once, so that every node is viewed at the same moment however many quanta the dump
    // needs. The header carries this time too.
    omu_stdtime_get(&dctx->now);
    dns_db_attach(db, &dctx->db);
    dctx->do_date = dns_db_iscache(dctx->db);

    unsigned int options = 0;
    // Relative owner names are asked for only in text, where an $ORIGIN line can supply the
    // missing part; the raw form takes the iterator's names without that option.
    if (format == dns_masterformat_text && (style->flags & DNS_MASTERSTYLE_RELOWNER) != 0)
        options = DNS_DB_RELATIVENAMES;
    result = dns_db_createiterator(dctx->db, options, &dctx->dbiter);
    if (result != OMU_R_SUCCESS) goto fail_db;

    result = omu_mutex_init(&dctx->lock);
    if (result != OMU_R_SUCCESS) goto fail_iter;

    // The context holds its own reference to the version, so the caller may close theirs while an
    // incremental dump is still running. With none given, a zone is dumped at its current version
    // and a cache is left with null.
    if (version != nullptr)
        dns_db_attachversion(dctx->db, version, &dctx->version);
    else if (!dns_db_iscache(db))
        dns_db_currentversion(dctx->db, &dctx->version);

    // Nothing after this point can fail, so the failure path below can hand the memory back
    // through the caller's mctx without a detach.
    omu_mem_attach(mctx, &dctx->mctx);
    dctx->references = 1;
    dctx->magic = DUMPCTX_MAGIC;
    *dctxp = dctx;
    return OMU_R_SUCCESS;

// The labels undo the steps in reverse and fall through. A failed mutex_init arrives here, so
// there is no lock to destroy.
fail_iter:
    dns_dbiterator_destroy(&dctx->dbiter);
fail_db:
    dns_db_detach(&dctx->db);
    omu_mem_put(mctx, dctx, sizeof(*dctx));
    return result;
}

omu_result_t write_header(dns_dumpctx_t *dctx) {
    if (dctx->format == dns_masterformat_text) {
        // A zone in text form has no header; only a cache gets the $DATE line. The raw form always
        // starts with a header.
        if (!dctx->do_date) return OMU_R_SUCCESS;
        char when[32];
        omu_buffer_t b;
        omu__buffer_init(&b, when, sizeof(when));
        omu_result_t result = dns_time32_totext(dctx->now, &b);
        // 14 digits always fit.
        RUNTIME_CHECK(result == OMU_R_SUCCESS);
        char line[64];
        int n = snprintf(line, sizeof(line), "$DATE %.*s\n", static_cast<int>(b.used), when);
        return stream_write(dctx->f, line, static_cast<size_t>(n), "master file");
    }
    return dns__master_dumprawheader(dctx->f, dctx->now);
}

// One quantum: at most `nodes` nodes (all of them when 0). Returns
// DNS_R_CONTINUE when nodes remain.
omu_result_t dump_quantum_run(dns_dumpctx_t *dctx) {
    omu_mem_t *mctx = dctx->mctx;
    void *mem = omu_mem_get(mctx, WORKBUF_SIZE);
    if (mem == nullptr) return OMU_R_NOMEMORY;
    omu_buffer_t buffer;
    omu__buffer_init(&buffer, mem, WORKBUF_SIZE);
    dns_fixedname_t fixname;
    dns_name_t *name = dns_fixedname_initname(&fixname);

    omu_result_t result = OMU_R_SUCCESS;
    // Done in the first quantum only. A header failure returns with the flag still set and the
    // iterator not yet started.
    if (dctx->first) {
        result = write_header(dctx);
        if (result != OMU_R_SUCCESS) {
            omu_mem_put(mctx, buffer.base, buffer.length);
            return result;
        }
        // An empty database ends here with OMU_R_NOMORE: the loop is skipped and the dump succeeds
        // with nothing after the header.
        result = dns_dbiterator_first(dctx->dbiter);
        dctx->first = omu_boolean_false;
    }

    // Timing begins after the header and the first positioning, so it measures mainly the nodes
    // themselves, which is what the next budget is derived from.
    omu_time_t start;
    RUNTIME_CHECK(omu_time_now(&start) == OMU_R_SUCCESS);
    unsigned int done = 0;
    while (result == OMU_R_SUCCESS && (dctx->nodes == 0 || done < dctx->nodes)) {
        dns_dbnode_t *node = nullptr;
        result = dns_dbiterator_current(dctx->dbiter, &node, name);
        // DNS_R_NEWORIGIN is a success with extra news: the node and name are valid, and the
        // origin they are relative to has changed.
        if (result != OMU_R_SUCCESS && result != DNS_R_NEWORIGIN) break;
        if (result == DNS_R_NEWORIGIN) {
            dns_name_t *origin = dns_fixedname_name(&dctx->tctx.origin_fixname);
            result = dns_dbiterator_origin(dctx->dbiter, origin);
            if (result != OMU_R_SUCCESS) {
                dns_db_detachnode(dctx->db, &node);
                break;
            }
            // The new origin is always queued for an $ORIGIN line, but record data is shortened
            // against it only under the matching style flag. Both pointers refer to storage inside
            // the context, so they stay good across nodes and quanta.
            if ((dctx->tctx.style.flags & DNS_MASTERSTYLE_RELDATA) != 0) dctx->tctx.origin = origin;
            dctx->tctx.neworigin = origin;
        }
        dns_rdatasetiter_t *rdsiter = nullptr;
        result = dns_db_allrdatasets(dctx->db, node, dctx->version, dctx->now, &rdsiter);
        if (result != OMU_R_SUCCESS) {
            dns_db_detachnode(dctx->db, &node);
            break;
        }
        result = dctx->dumpsets(mctx, name, rdsiter, &dctx->tctx, &buffer, dctx->f);
        dns_rdatasetiter_destroy(&rdsiter);
        dns_db_detachnode(dctx->db, &node);
        if (result != OMU_R_SUCCESS) break;
        done++;
        // The step to the next node is taken before the budget is tested again. If the last node
        // also uses up the budget, the result is OMU_R_NOMORE and the dump ends now, without an
        // extra empty quantum.
        result = dns_dbiterator_next(dctx->dbiter);
    }

    // Success here means the budget ran out with the iterator already on an unwritten node. With
    // no limit the loop ends only on another result, so this branch is never taken by a
    // synchronous dump.
    if (dctx->nodes != 0 && result == OMU_R_SUCCESS) {
        omu_time_t end;
        RUNTIME_CHECK(omu_time_now(&end) == OMU_R_SUCCESS);
        uint32_t elapsed = static_cast<uint32_t>(omu_time_microdiff(&end, &start));
        dctx->nodes =
            dns__master_nextbudget(dctx->nodes, dns_pps.load(std::memory_order_relaxed), elapsed);
        if (elapsed != 0)
            omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_MASTERDUMP,
                          OMU_LOG_DEBUG(1), "dumptostreaminc(%p) new nodes -> %d\n",
                          static_cast<void *>(dctx), static_cast<int>(dctx->nodes));
        result = DNS_R_CONTINUE;
    } else if (result == OMU_R_NOMORE) {
        result = OMU_R_SUCCESS;
    }
    // The iterator outlives this call when more quanta follow, so it is paused to avoid keeping
    // the database locked while the task does other work.
    RUNTIME_CHECK(dns_dbiterator_pause(dctx->dbiter) == OMU_R_SUCCESS);
    // Freed through the buffer's own fields, not through mem, since the text writer may have
    // swapped in a larger block.
    omu_mem_put(mctx, buffer.base, buffer.length);
    return result;
}

void log_error(const char *format, const char *a, omu_result_t result) {
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_MASTERDUMP, OMU_LOG_ERROR,
                  format, a, omu_result_totext(result));
}

// Forces the directory holding `path` to disk, so that a rename into it
// survives a crash.
omu_result_t sync_directory(const char *path) {
    // The path up to the last slash names the directory: "/var/zones/a.db" gives "/var/zones",
    // "/a.db" gives "/" and a bare "a.db" gives ".".
    const char *slash = strrchr(path, '/');
    std::string dir = slash == nullptr ? std::string(".")
                      : slash == path  ? std::string("/")
                                       : std::string(path, static_cast<size_t>(slash - path));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OMU_R_IOERROR;
    omu_result_t result = OMU_R_SUCCESS;
    if (fsync(fd) != 0) result = OMU_R_IOERROR;
    (void)close(fd);
    return result;
}

// Makes the temporary file beside `file`: *tempp is its name (from
// omu_mem_allocate), *fp the open stream.
omu_result_t opentmp(omu_mem_t *mctx, const char *file, char **tempp, FILE **fp) {
    // The extra 20 bytes leave room for what the template adds to the name. Deriving the name from
    // the target is meant to keep both in one directory, and so on one file system, which the
    // later rename needs in order to be a single atomic step.
    size_t tempnamelen = strlen(file) + 20;
    char *tempname = static_cast<char *>(omu_mem_allocate(mctx, tempnamelen));
    if (tempname == nullptr) return OMU_R_NOMEMORY;
    omu_result_t result = omu_file_mktemplate(file, tempname, tempnamelen);
    if (result != OMU_R_SUCCESS) {
        omu_mem_free(mctx, tempname);
        return result;
    }
    FILE *f = nullptr;
    result = omu_file_openunique(tempname, &f);
    // Both output pointers are set only on full success, so after a failure the caller has nothing
    // to close or free.
    if (result != OMU_R_SUCCESS) {
        log_error("dumping master file: %s: open: %s", tempname, result);
        omu_mem_free(mctx, tempname);
        return result;
    }
    *tempp = tempname;
    *fp = f;
    return OMU_R_SUCCESS;
}

// Ends a file dump. The target is replaced only after the whole dump was
// written, flushed, forced to disk and closed without error, by the one
// rename that makes the new file visible; the directory is then forced to
// disk so the rename itself is durable. On any failure the temporary file
// is removed and the target left as it was. Only the first failure that
// arises here is logged.
omu_result_t closeandrename(FILE *f, omu_result_t result, const char *temp, const char *file) {
    if (result == OMU_R_SUCCESS) {
        // Buffered data is not part of an fsync: flush it first.
        result = omu_stdio_flush(f);
        if (result == OMU_R_SUCCESS) result = omu_stdio_sync(f);
        if (result != OMU_R_SUCCESS) log_error("dumping master file: %s: fsync: %s", temp, result);
    }
    // The stream is closed even after an earlier error, so callers must not touch it again. A
    // close failure becomes the result only if nothing went wrong before it.
    omu_result_t tresult = omu_stdio_close(f);
    if (result == OMU_R_SUCCESS && tresult != OMU_R_SUCCESS) {
        result = tresult;
        log_error("dumping master file: %s: fclose: %s", temp, result);
    }
    if (result != OMU_R_SUCCESS) {
        (void)omu_file_remove(temp);
        return result;
    }
    result = omu_file_rename(temp, file);
    if (result != OMU_R_SUCCESS) {
        log_error("dumping master file: rename: %s: %s", file, result);
        (void)omu_file_remove(temp);
        return result;
    }
    // The new file is in place; a failure here means only that the rename
    // may not survive a crash, which the caller is told.
    result = sync_directory(file);
    if (result != OMU_R_SUCCESS)
        log_error("dumping master file: %s: directory fsync: %s", file, result);
    return result;
}

}  // namespace

// Picks the node budget of the next quantum so that one quantum lasts about 1000000 / pps
// microseconds. The target is scaled from the last run and then smoothed, one part new to seven
// parts old. With pps 100 the interval is 10000; if 100 nodes took 20000 microseconds the target
// is 50, and the result is (50 + 700) / 8 = 93.
unsigned int dns__master_nextbudget(unsigned int nodes, unsigned int pps, uint32_t elapsed) {
    // The floor also covers a rate of 0, the initial value of dns_pps, which would otherwise
    // divide by zero. It limits the interval to 10000 microseconds.
    if (pps < 100) pps = 100;
    unsigned int interval = 1000000 / pps;
    // Rates above one million round down to 0 and would push the target to its minimum regardless
    // of speed.
    if (interval == 0) interval = 1;
    // The run was too short to measure, so there is nothing to divide by; the budget doubles up to
    // the maximum.
    if (elapsed == 0) return nodes * 2 > DNS_DUMP_MAXNODES ? DNS_DUMP_MAXNODES : nodes * 2;
    uint64_t n = static_cast<uint64_t>(nodes) * interval / elapsed;
    // With n at least 1, a budget of 1 stays (1 + 7) / 8 = 1. The result must not reach 0 for a
    // running dump, because 0 nodes means no limit.
    if (n == 0) n = 1;
    if (n > DNS_DUMP_MAXNODES) n = DNS_DUMP_MAXNODES;
    return static_cast<unsigned int>((n + 7ULL * nodes) / 8);
}

// ---- References ----

void dns_dumpctx_attach(dns_dumpctx_t *source, dns_dumpctx_t **target) {
    REQUIRE(DNS_DCTX_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    LOCK(&source->lock);
    INSIST(source->references > 0);
    source->references++;
    // Catches a counter that has wrapped round to zero.
    INSIST(source->references != 0);
    UNLOCK(&source->lock);
    *target = source;
}

void dns_dumpctx_detach(dns_dumpctx_t **dctxp) {
    REQUIRE(dctxp != nullptr);
    dns_dumpctx_t *dctx = *dctxp;
    REQUIRE(DNS_DCTX_VALID(dctx));
    *dctxp = nullptr;
    LOCK(&dctx->lock);
    INSIST(dctx->references != 0);
    // The decision is made under the lock but acted on after it is released, because destroying
    // the context destroys the lock as well.
    bool last = --dctx->references == 0;
    UNLOCK(&dctx->lock);
    if (last) dumpctx_destroy(dctx);
}

// Only sets a flag, which dump_quantum reads at the start of each quantum. A quantum already
// running is finished, and if it was the last one the dump still completes normally.
void dns_dumpctx_cancel(dns_dumpctx_t *dctx) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    LOCK(&dctx->lock);
    dctx->canceled = omu_boolean_true;
    UNLOCK(&dctx->lock);
}

// No reference is taken for the caller: the version is good only while the caller holds the
// context. It is null for a cache dumped without a version.
dns_dbversion_t *dns_dumpctx_version(dns_dumpctx_t *dctx) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    return dctx->version;
}

dns_db_t *dns_dumpctx_db(dns_dumpctx_t *dctx) {
    REQUIRE(DNS_DCTX_VALID(dctx));
    return dctx->db;
}

// ---- Incremental dumps ----

namespace {

// Task action for one step of an incremental dump. The event carries the reference made at
// creation; it is sent again while nodes remain, and otherwise the file is finished, the callback
// told and the reference dropped.
void dump_quantum(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *dctx = static_cast<dns_dumpctx_t *>(event->ev_arg);
    REQUIRE(DNS_DCTX_VALID(dctx));

    LOCK(&dctx->lock);
    bool canceled = dctx->canceled != 0;
    UNLOCK(&dctx->lock);

    omu_result_t result = canceled ? OMU_R_CANCELED : dump_quantum_run(dctx);
    if (result == DNS_R_CONTINUE) {
        // The same event goes round again, so a dump in progress needs no further allocation. The
        // context must not be touched after this line, as the next quantum may already be running.
        omu_task_send(dctx->task, &event);
        return;
    }
    // Only file dumps are closed here; a stream given by the caller stays open for it. A cancelled
    // or failed dump passes its result in, which makes closeandrename discard the temporary file.
    if (dctx->file != nullptr) {
        omu_result_t tresult = closeandrename(dctx->f, result, dctx->tmpfile, dctx->file);
        dctx->f = nullptr;
        if (tresult != OMU_R_SUCCESS && result == OMU_R_SUCCESS) result = tresult;
    }
    (dctx->done)(dctx->done_arg, result);
    // The callback has run by now, while the event's reference still kept the context alive. The
    // caller's own reference, if still held, outlasts the detach below.
    omu_event_free(&event);
    dns_dumpctx_detach(&dctx);
}

// Starts the event chain. The caller's reference is taken before the
// first event is sent: the dump may finish, and drop the reference its
// event carries, before this function returns.
omu_result_t task_send(dns_dumpctx_t *dctx, omu_task_t *task, dns_dumpdonefunc_t done,
                       void *done_arg, dns_dumpctx_t **dctxp) {
    omu_task_attach(task, &dctx->task);
    dctx->done = done;
    dctx->done_arg = done_arg;
    dctx->nodes = DNS_DUMP_FIRSTNODES;
    omu_event_t *event = omu_event_allocate(dctx->mctx, nullptr, DNS_EVENT_DUMPQUANTUM,
                                            dump_quantum, dctx, sizeof(omu_event_t));
    // Nothing has been sent and *dctxp is still null, so the starting function keeps the only
    // reference and must release it. DNS_R_CONTINUE is the one result that means the dump is under
    // way.
    if (event == nullptr) return OMU_R_NOMEMORY;
    dns_dumpctx_attach(dctx, dctxp);
    omu_task_send(task, &event);
    return DNS_R_CONTINUE;
}

}  // namespace

omu_result_t dns_master_dumptostreaminc(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                        const dns_master_style_t *style, FILE *f, omu_task_t *task,
                                        dns_dumpdonefunc_t done, void *done_arg,
                                        dns_dumpctx_t **dctxp) {
    REQUIRE(f != nullptr && task != nullptr && done != nullptr);
    REQUIRE(dctxp != nullptr && *dctxp == nullptr);
    dns_dumpctx_t *dctx = nullptr;
    omu_result_t result = dumpctx_create(mctx, db, version, style, f, &dctx, dns_masterformat_text);
    if (result != OMU_R_SUCCESS) return result;
    result = task_send(dctx, task, done, done_arg, dctxp);
    // The callback is not called for a dump that failed to start; this return value is the only
    // report of it.
    if (result != DNS_R_CONTINUE) dns_dumpctx_detach(&dctx);
    return result;
}

// On DNS_R_CONTINUE the caller owns a reference in *dctxp and must detach it, and the outcome
// arrives through done. On any other result the temporary file has been removed, the target is
// untouched and done is not called.
omu_result_t dns_master_dumpinc2(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                 const dns_master_style_t *style, const char *filename,
                                 omu_task_t *task, dns_dumpdonefunc_t done, void *done_arg,
                                 dns_dumpctx_t **dctxp, dns_masterformat_t format) {
    REQUIRE(filename != nullptr && task != nullptr && done != nullptr);
    REQUIRE(dctxp != nullptr && *dctxp == nullptr);
    // Copied because the name is needed for the final rename, long after this call has returned.
    char *file = omu_mem_strdup(mctx, filename);
    if (file == nullptr) return OMU_R_NOMEMORY;
    char *tempname = nullptr;
    FILE *f = nullptr;
    omu_result_t result = opentmp(mctx, filename, &tempname, &f);
    if (result != OMU_R_SUCCESS) {
        omu_mem_free(mctx, file);
        return result;
    }
    dns_dumpctx_t *dctx = nullptr;
    result = dumpctx_create(mctx, db, version, style, f, &dctx, format);
    if (result != OMU_R_SUCCESS) {
        (void)omu_stdio_close(f);
        (void)omu_file_remove(tempname);
        omu_mem_free(mctx, tempname);
        omu_mem_free(mctx, file);
        return result;
    }
    // The names belong to the context from here on.
    dctx->file = file;
    dctx->tmpfile = tempname;
    result = task_send(dctx, task, done, done_arg, dctxp);
    // The stream and temporary file are disposed of before the detach, which frees the name.
    // Destroying the context releases only memory and references, not the file on disk.
    if (result != DNS_R_CONTINUE) {
        (void)omu_stdio_close(dctx->f);
        (void)omu_file_remove(dctx->tmpfile);
        dns_dumpctx_detach(&dctx);
    }
    return result;
}

omu_result_t dns_master_dumpinc(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                const dns_master_style_t *style, const char *filename,
                                omu_task_t *task, dns_dumpdonefunc_t done, void *done_arg,
                                dns_dumpctx_t **dctxp) {
    return dns_master_dumpinc2(mctx, db, version, style, filename, task, done, done_arg, dctxp,
                               dns_masterformat_text);
}

// ---- Synchronous dumps ----

omu_result_t dns_master_dumptostream2(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                      const dns_master_style_t *style, dns_masterformat_t format,
                                      FILE *f) {
    REQUIRE(f != nullptr);
    dns_dumpctx_t *dctx = nullptr;
    omu_result_t result = dumpctx_create(mctx, db, version, style, f, &dctx, format);
    if (result != OMU_R_SUCCESS) return result;
    result = dump_quantum_run(dctx);
    // The budget stays 0 in a synchronous dump, so a single run covers all nodes.
    INSIST(result != DNS_R_CONTINUE);
    dns_dumpctx_detach(&dctx);
    // Buffered output is pushed out now, so that a write failure is
    // reported by the dump and not lost at the caller's close.
    if (result == OMU_R_SUCCESS) {
        result = omu_stdio_flush(f);
        if (result != OMU_R_SUCCESS)
            UNEXPECTED_ERROR("master file write failed: %s", omu_result_totext(result));
    }
    return result;
}

omu_result_t dns_master_dumptostream(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                     const dns_master_style_t *style, FILE *f) {
    return dns_master_dumptostream2(mctx, db, version, style, dns_masterformat_text, f);
}

// Writes the whole dump to a temporary file in one call, then puts it in place of the target. The
// names stay local here instead of moving into the context, so the cleanup is done in this
// function.
omu_result_t dns_master_dump2(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                              const dns_master_style_t *style, const char *filename,
                              dns_masterformat_t format) {
    REQUIRE(filename != nullptr);
    char *tempname = nullptr;
    FILE *f = nullptr;
    omu_result_t result = opentmp(mctx, filename, &tempname, &f);
    if (result != OMU_R_SUCCESS) return result;

    dns_dumpctx_t *dctx = nullptr;
    result = dumpctx_create(mctx, db, version, style, f, &dctx, format);
    if (result != OMU_R_SUCCESS) {
        (void)omu_stdio_close(f);
        (void)omu_file_remove(tempname);
        omu_mem_free(mctx, tempname);
        return result;
    }
    result = dump_quantum_run(dctx);
    INSIST(result != DNS_R_CONTINUE);
    // Detached before the file is finished, so the version and iterator are not held during the
    // slow syncs to disk. The stream survives because the context does not own it.
    dns_dumpctx_detach(&dctx);
    result = closeandrename(f, result, tempname, filename);
    omu_mem_free(mctx, tempname);
    return result;
}

omu_result_t dns_master_dump(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                             const dns_master_style_t *style, const char *filename) {
    return dns_master_dump2(mctx, db, version, style, filename, dns_masterformat_text);
}

// ---- One node ----

omu_result_t dns_master_dumpnodetostream(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                         dns_dbnode_t *node, dns_name_t *name,
                                         const dns_master_style_t *style, FILE *f) {
    REQUIRE(f != nullptr && name != nullptr);
    dns_totext_ctx_t ctx;
    if (dns__totext_ctx_init(style, &ctx) != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("could not set master file style");
        return OMU_R_UNEXPECTED;
    }
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    void *mem = omu_mem_get(mctx, WORKBUF_SIZE);
    if (mem == nullptr) return OMU_R_NOMEMORY;
    omu_buffer_t buffer;
    omu__buffer_init(&buffer, mem, WORKBUF_SIZE);

    dns_rdatasetiter_t *rdsiter = nullptr;
    omu_result_t result = dns_db_allrdatasets(db, node, version, now, &rdsiter);
    if (result == OMU_R_SUCCESS) {
        result = dump_rdatasets_text(mctx, name, rdsiter, &ctx, &buffer, f);
        dns_rdatasetiter_destroy(&rdsiter);
    }
    omu_mem_put(mctx, buffer.base, buffer.length);
    return result;
}

// Opens the target itself for writing, so its old contents are gone at once and a failure can
// leave a partial file. This differs from the whole-database dumps, which go through a temporary
// file.
omu_result_t dns_master_dumpnode(omu_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                 dns_dbnode_t *node, dns_name_t *name,
                                 const dns_master_style_t *style, const char *filename) {
    REQUIRE(filename != nullptr);
    FILE *f = nullptr;
    omu_result_t result = omu_stdio_open(filename, "w", &f);
    if (result != OMU_R_SUCCESS) {
        log_error("dumping node to file: %s: open: %s", filename, result);
        return OMU_R_UNEXPECTED;
    }
    result = dns_master_dumpnodetostream(mctx, db, version, node, name, style, f);
    // Closed whatever the dump returned. A close failure takes the place of the dump's own result,
    // since buffered data may not have reached the file.
    omu_result_t cresult = omu_stdio_close(f);
    if (cresult != OMU_R_SUCCESS) {
        log_error("dumping master file: %s: close: %s", filename, cresult);
        return OMU_R_UNEXPECTED;
    }
    return result;
}

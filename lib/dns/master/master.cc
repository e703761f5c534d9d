// The zone-file load context and its entry points: creation and release,
// synchronous loads and incremental loads run as quantum events on a task,
// cancellation, and the commit step that hands pending records to the add
// callback.
#include <dns/callbacks.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/event.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/stdio.h>
#include <omu/task.h>

#include <cstring>
#include <new>

#include "db/db_p.h"
#include "master/master_p.h"

namespace {

// Runs zone loads from a file, stream, buffer or ready lexer, either to the end in one call or in
// slices on a task. The entry points describe their input in a small record and pass it to
// load_sync or load_inc, which create a context, open the input and call the reader chosen by the
// format. Sets of records that are ready go through dns__master_commit to the caller's add
// callback. The context is counted under its own lock: an incremental load has one reference for
// the travelling event and one for the caller, and the last one dropped frees it.
omu_result_t openfile_text(dns_loadctx_t *lctx, const char *filename) {
    return omu_lex_openfile(lctx->lex, filename);
}

// Runs when the last reference is dropped. The magic is cleared first, so that a stale pointer no
// longer passes the DNS_LCTX_VALID checks.
void loadctx_destroy(dns_loadctx_t *lctx) {
    lctx->magic = 0;
    if (lctx->inc != nullptr) dns__master_incctx_destroy(lctx->mctx, lctx->inc);
    if (lctx->f != nullptr) {
        // A failed close is only logged: the load's result has been delivered by now, and the rest
        // must still be released.
        omu_result_t result = omu_stdio_close(lctx->f);
        if (result != OMU_R_SUCCESS)
            UNEXPECTED_ERROR("omu_stdio_close() failed: %s", omu_result_totext(result));
    }
    if (lctx->rawfile != nullptr) omu_mem_free(lctx->mctx, lctx->rawfile);
    dns__master_rawstate_free(lctx);
    dns__master_textstate_free(lctx);
    // A lexer passed in by the caller stays the caller's; only one made by loadctx_create is
    // destroyed here.
    if (lctx->lex != nullptr && !lctx->keep_lex) omu_lex_destroy(&lctx->lex);
    if (lctx->task != nullptr) omu__task_detach(&lctx->task);
    // The pointer is copied out first because the context that holds it is destroyed before its
    // memory is given back. The final call returns that memory and drops the reference taken at
    // creation.
    omu_mem_t *mctx = lctx->mctx;
    lctx->~dns_loadctx();
    omu_mem_putanddetach(&mctx, lctx, sizeof(*lctx));
}

// Builds a context with one reference, owned by the creator. The steps that can fail come first
// and each undoes by hand what was made before it. From the lexer on, nothing returns an error,
// which is why the task and memory context are attached only near the end.
omu_result_t loadctx_create(dns_masterformat_t format, omu_mem_t *mctx, unsigned int options,
                            omu_uint32_t resign, dns_name_t *top, dns_rdataclass_t zclass,
                            dns_name_t *origin, dns_rdatacallbacks_t *callbacks, omu_task_t *task,
                            dns_loaddonefunc_t done, void *done_arg, omu_lex_t *lex,
                            dns_loadctx_t **lctxp) {
    REQUIRE(lctxp != nullptr && *lctxp == nullptr);
    REQUIRE(callbacks != nullptr);
    REQUIRE(callbacks->add != nullptr);
    REQUIRE(callbacks->error != nullptr);
    REQUIRE(callbacks->warn != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(top != nullptr && dns_name_isabsolute(top));
    REQUIRE(origin != nullptr && dns_name_isabsolute(origin));
    // A task and a done callback come together or not at all: both for an incremental load,
    // neither for a synchronous one.
    REQUIRE((task == nullptr && done == nullptr) || (task != nullptr && done != nullptr));
    REQUIRE(format == dns_masterformat_text || format == dns_masterformat_raw);

    void *mem = omu_mem_get(mctx, sizeof(dns_loadctx_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    dns_loadctx_t *lctx = new (mem) dns_loadctx_t();
    // loadctx_destroy tests these handles against null to learn what there is to release, so those
    // that the chosen format never fills must start out null.
    lctx->mctx = nullptr;
    lctx->inc = nullptr;
    lctx->lex = nullptr;
    lctx->task = nullptr;
    lctx->text = nullptr;
    lctx->f = nullptr;
    lctx->rawfile = nullptr;
    lctx->rawpos = 0;
    lctx->raw = master_rawstate{nullptr, 0, 0, false, OMU_R_SUCCESS};

    omu_result_t result = dns__master_incctx_create(mctx, origin, &lctx->inc);
    if (result != OMU_R_SUCCESS) {
        lctx->~dns_loadctx();
        // Uses the mctx argument and a plain put, since the context has not attached to the memory
        // context yet and there is no reference to drop.
        omu_mem_put(mctx, mem, sizeof(dns_loadctx_t));
        return result;
    }

    lctx->format = format;
    // The format fixes the opener and the reader as a pair, so that later code can call both
    // without looking at the format again.
    if (format == dns_masterformat_text) {
        lctx->openfile = openfile_text;
        lctx->load = dns__master_load_text;
    } else {
        lctx->openfile = dns__master_openfile_raw;
        lctx->load = dns__master_load_raw;
    }

    // A caller's lexer is used with the special characters and comment style it already has; only
    // a new one is set up below.
    if (lex != nullptr) {
        lctx->lex = lex;
        lctx->keep_lex = true;
    } else {
        lctx->keep_lex = false;
        result = omu_lex_create(mctx, 8192, &lctx->lex);
        if (result != OMU_R_SUCCESS) {
            dns__master_incctx_destroy(mctx, lctx->inc);
            lctx->~dns_loadctx();
            omu_mem_put(mctx, mem, sizeof(dns_loadctx_t));
            return result;
        }
        omu_lexspecials_t specials;
        // Parentheses and the double quote are made special because the zone-file syntax uses them
        // to continue a record over lines and to quote strings. A semicolon starts a comment.
        memset(specials, 0, sizeof(specials));
        specials[static_cast<unsigned char>('(')] = 1;
        specials[static_cast<unsigned char>(')')] = 1;
        specials[static_cast<unsigned char>('"')] = 1;
        omu_lex_setspecials(lctx->lex, specials);
        omu_lex_setcomments(lctx->lex, OMU_LEXCOMMENTS_SEMICOLON);
    }

    lctx->ttl_known = false;
    lctx->default_ttl_known = false;
    lctx->seen_include = false;
    lctx->ttl = 0;
    lctx->default_ttl = 0;
    lctx->warn_1035 = true;
    lctx->warn_tcr = true;
    lctx->warn_sigexpired = true;
    lctx->options = options;
    lctx->zclass = zclass;
    lctx->resign = resign;
    lctx->result = OMU_R_SUCCESS;
    // The name is copied into storage inside the context, so an incremental load does not depend
    // on the caller's top name after the entry point returns.
    lctx->top = dns_fixedname_initname(&lctx->fixed_top);
    RUNTIME_CHECK(dns_name_copy(top, lctx->top, nullptr) == OMU_R_SUCCESS);
    lctx->first = true;
    // Follows from the kind of load: 100 when there is a done callback, 0 when there is none.
    // load_sync insists that its reader never answers DNS_R_CONTINUE.
    lctx->loop_cnt = (done != nullptr) ? 100 : 0;
    lctx->callbacks = callbacks;
    lctx->done = done;
    lctx->done_arg = done_arg;
    if (task != nullptr) omu__task_attach(task, &lctx->task);
    lctx->canceled = false;
    lctx->date_seen = false;
    lctx->dateage = 0;
    omu_mem_attach(mctx, &lctx->mctx);
    // This reference belongs to the creator: load_sync drops it itself, while load_inc hands it to
    // the event that runs the load.
    lctx->references = 1;
    lctx->magic = DNS_LCTX_MAGIC;
    *lctxp = lctx;
    return OMU_R_SUCCESS;
}

// Runs one slice of an incremental load. While the reader answers DNS_R_CONTINUE, the same event
// is sent again and carries its reference along. With another result the done callback is called,
// once per load, and the event's reference ends.
void load_quantum(omu_task_t *task, omu_event_t *event) {
    dns_loadctx_t *lctx = static_cast<dns_loadctx_t *>(event->ev_arg);
    REQUIRE(DNS_LCTX_VALID(lctx));

    // The flag is copied under the lock and the lock let go before the reader runs. Holding it
    // would block dns_loadctx_cancel for a whole slice, and a callback that attached or detached
    // the context would lock the same mutex twice.
    bool canceled;
    {
        std::lock_guard<std::mutex> guard(lctx->lock);
        canceled = lctx->canceled;
    }
    // A cancelled load skips the reader and still reaches the done callback, with OMU_R_CANCELED
    // as its result.
    omu_result_t result = canceled ? OMU_R_CANCELED : lctx->load(lctx);
    if (result == DNS_R_CONTINUE) {
        event->ev_arg = lctx;
        // After the send neither the event nor the reference belongs to this call, so it returns
        // without touching the context again.
        omu__task_send(task, &event);
        return;
    }
    (lctx->done)(lctx->done_arg, result);
    // The reference is dropped only after done has run, so the context still exists throughout the
    // callback even if the caller let go of its own reference earlier.
    omu_event_free(&event);
    dns_loadctx_detach(&lctx);
}

// On success the caller's creation reference passes to the event. On OMU_R_NOMEMORY nothing was
// sent and the caller still has to drop it.
omu_result_t task_send(dns_loadctx_t *lctx) {
    omu_event_t *event = omu_event_allocate(lctx->mctx, nullptr, DNS_EVENT_MASTERQUANTUM,
                                            load_quantum, lctx, sizeof(omu_event_t));
    if (event == nullptr) return OMU_R_NOMEMORY;
    omu__task_send(lctx->task, &event);
    return OMU_R_SUCCESS;
}

// How each entry point finds its input.
enum class input { file, stream, buffer, lexer };

// Only the field that matches kind is read; the others are null. For a lexer all three are null,
// as the lexer travels as a separate argument.
struct source {
    input kind;
    const char *file;
    FILE *stream;
    omu_buffer_t *buffer;
};

// Only a file goes through the opener chosen by the format. Streams and buffers are handed
// straight to the lexer, which fits their entry points, as these always ask for the text format.
omu_result_t open_input(dns_loadctx_t *lctx, const source &src) {
    switch (src.kind) {
        case input::file:
            return (lctx->openfile)(lctx, src.file);
        case input::stream:
            return omu_lex_openstream(lctx->lex, src.stream);
        case input::buffer:
            return omu_lex_openbuffer(lctx->lex, src.buffer);
        // Nothing to open: the caller's lexer is expected to have its input already.
        case input::lexer:
            return OMU_R_SUCCESS;
    }
    return OMU_R_UNEXPECTED;
}

// Creates the context without a task or callback, so there is a single reference and the detach at
// the end frees everything, whether the input could be opened or not.
omu_result_t load_sync(const source &src, omu_lex_t *lex, dns_name_t *top, dns_name_t *origin,
                       dns_rdataclass_t zclass, unsigned int options, omu_uint32_t resign,
                       dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx,
                       dns_masterformat_t format) {
    dns_loadctx_t *lctx = nullptr;
    omu_result_t result = loadctx_create(format, mctx, options, resign, top, zclass, origin,
                                         callbacks, nullptr, nullptr, nullptr, lex, &lctx);
    if (result != OMU_R_SUCCESS) return result;
    result = open_input(lctx, src);
    if (result == OMU_R_SUCCESS) {
        result = (lctx->load)(lctx);
        // There is no event here to call the reader a second time, so an unfinished answer would
        // lose the rest of the zone.
        INSIST(result != DNS_R_CONTINUE);
    }
    dns_loadctx_detach(&lctx);
    return result;
}

// Returns DNS_R_CONTINUE once the load is under way. With any other result the done callback is
// never called and the caller's pointer is still null.
omu_result_t load_inc(const source &src, omu_lex_t *lex, dns_name_t *top, dns_name_t *origin,
                      dns_rdataclass_t zclass, unsigned int options, omu_uint32_t resign,
                      dns_rdatacallbacks_t *callbacks, omu_task_t *task, dns_loaddonefunc_t done,
                      void *done_arg, dns_loadctx_t **lctxp, omu_mem_t *mctx,
                      dns_masterformat_t format) {
    REQUIRE(task != nullptr);
    REQUIRE(done != nullptr);
    REQUIRE(lctxp != nullptr && *lctxp == nullptr);
    dns_loadctx_t *lctx = nullptr;
    omu_result_t result = loadctx_create(format, mctx, options, resign, top, zclass, origin,
                                         callbacks, task, done, done_arg, lex, &lctx);
    if (result != OMU_R_SUCCESS) return result;
    result = open_input(lctx, src);
    // Opening happens in the caller's thread, so a missing file, for instance, is reported by the
    // return value and not through done.
    if (result != OMU_R_SUCCESS) {
        dns_loadctx_detach(&lctx);
        return result;
    }
    // The caller's reference is taken before the first quantum is sent:
    // that event owns the creation reference, and another worker may run
    // the whole load and let go of it before task_send even returns.
    dns_loadctx_attach(lctx, lctxp);
    result = task_send(lctx);
    if (result != OMU_R_SUCCESS) {
        // Both references go: the caller's, which also sets its pointer back to null, and then the
        // creation reference, which no event took over. The second detach frees the context.
        dns_loadctx_detach(lctxp);
        dns_loadctx_detach(&lctx);
        return result;
    }
    // Means started, not finished; the outcome of the load arrives through done, possibly before
    // this returns.
    return DNS_R_CONTINUE;
}

}  // namespace

// ---- Shared with the readers ----

omu_result_t dns__master_incctx_create(omu_mem_t *mctx, dns_name_t *origin, dns_incctx_t **ictxp) {
    // Sets up the names and line numbers that go with one input. The four name slots are shared
    // between the origin, the current owner and the glue owner, with in_use telling which are
    // taken.
    REQUIRE(ictxp != nullptr && *ictxp == nullptr);
    void *mem = omu_mem_get(mctx, sizeof(dns_incctx_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    dns_incctx_t *ictx = new (mem) dns_incctx_t();
    for (int i = 0; i < 4; i++) {
        dns_fixedname_init(&ictx->fixed[i]);
        ictx->in_use[i] = false;
    }
    ictx->origin_in_use = 0;
    // The origin takes slot 0, so the flag, the index and the name pointer must all agree on it.
    // The copy makes the caller's origin name unnecessary afterwards.
    ictx->in_use[0] = true;
    ictx->origin = dns_fixedname_name(&ictx->fixed[0]);
    RUNTIME_CHECK(dns_name_copy(origin, ictx->origin, nullptr) == OMU_R_SUCCESS);
    ictx->current = nullptr;
    ictx->glue = nullptr;
    // An index of -1 says that no slot is held; 0 could not serve, as it is a real slot.
    ictx->current_in_use = -1;
    ictx->glue_in_use = -1;
    ictx->drop = false;
    ictx->glue_line = 0;
    ictx->current_line = 0;
    ictx->depth = 0;
    ictx->parent = nullptr;
    *ictxp = ictx;
    return OMU_R_SUCCESS;
}

// Frees the given context and every parent above it, so a load that stops inside nested inputs
// leaves none behind. Null is accepted and does nothing.
void dns__master_incctx_destroy(omu_mem_t *mctx, dns_incctx_t *ictx) {
    while (ictx != nullptr) {
        // Read before the memory is released, since the link lives inside it.
        dns_incctx_t *parent = ictx->parent;
        for (int i = 0; i < 4; i++) dns_fixedname_invalidate(&ictx->fixed[i]);
        ictx->~dns_incctx();
        omu_mem_put(mctx, ictx, sizeof(dns_incctx_t));
        ictx = parent;
    }
}

void dns__master_report(dns_loadctx_t *lctx, const char *source, unsigned long line,
                        omu_result_t result) {
    // Out of memory too names the place, so that every error of a load
    // can be found in its file.
    (*lctx->callbacks->error)(lctx->callbacks, "%s: %s:%lu: %s", "dns_master_load",
                              source != nullptr ? source : "(none)", line,
                              omu_result_totext(result));
}

void dns__master_limit_ttl(dns_rdatacallbacks_t *callbacks, const char *source, unsigned long line,
                           omu_uint32_t *ttlp) {
    if (*ttlp > 0x7fffffffu) {
        (*callbacks->warn)(callbacks, "%s: %s:%lu: $TTL %lu > MAXTTL, setting $TTL to 0",
                           "dns_master_load", source, line, static_cast<unsigned long>(*ttlp));
        *ttlp = 0;
    }
}

// Finds the earliest time at which a signature in the set needs renewal, that is, the smallest
// expiry minus the resign interval. With expiries 1000000 and 900000 and an interval of 3600 the
// result is 896400. The list must not be empty.
omu_uint32_t dns__master_resign_fromlist(dns_rdatalist_t *list, omu_uint32_t resign) {
    dns_rdata_t *rdata = OMU_LIST_HEAD(list->rdata);
    INSIST(rdata != nullptr);
    omu_uint32_t when = 0;
    // A separate flag is needed because when starts at 0, and no unsigned time is less than that,
    // so the first record has to be taken without comparing.
    bool first = true;
    for (; rdata != nullptr; rdata = OMU_LIST_NEXT(rdata, link)) {
        // The expiry field follows type covered (2), algorithm (1), labels
        // (1) and original TTL (4); the record was parsed as an RRSIG, so
        // it is there.
        if (rdata->length < 12) continue;
        // Four bytes in network order begin after the first eight (2 + 1 + 1 + 4), which is why a
        // record needs at least 12. Bytes 0, 0, 1, 0 give 256.
        const unsigned char *p = rdata->data + 8;
        omu_uint32_t expire = (static_cast<omu_uint32_t>(p[0]) << 24) |
                              (static_cast<omu_uint32_t>(p[1]) << 16) |
                              (static_cast<omu_uint32_t>(p[2]) << 8) | p[3];
        omu_uint32_t t = expire - resign;
        if (first || t < when) when = t;
        first = false;
    }
    // Still 0 if every record was too short to hold an expiry.
    return when;
}

// Reports a set that could not be added, then decides whether the load goes on. A recoverable
// failure is remembered in the context and turned into success; any other comes back unchanged and
// stops the caller.
omu_result_t dns__master_addfailed(dns_rdatacallbacks_t *callbacks, dns_loadctx_t *lctx,
                                   const dns_name_t *owner, const char *source,
                                   unsigned long line, omu_result_t result) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(owner, namebuf, sizeof(namebuf));
    if (source != nullptr)
        (*callbacks->error)(callbacks, "%s: %s:%lu: %s: %s", "dns_master_load", source, line,
                            namebuf, omu_result_totext(result));
    else
        (*callbacks->error)(callbacks, "%s: %s: %s", "dns_master_load", namebuf,
                            omu_result_totext(result));
    if (!master_recoverable(lctx, result)) return result;
    master_remember(lctx, result);
    return OMU_R_SUCCESS;
}

// Hands the pending sets to the add callback from the head on and unlinks each one after its turn.
// A set whose failure was recoverable is unlinked like an added one. On a fatal failure that set
// and those behind it stay on the list. The sets themselves are not freed here.
omu_result_t dns__master_commit(dns_rdatacallbacks_t *callbacks, dns_loadctx_t *lctx,
                                rdatalist_head_t *head, dns_name_t *owner, const char *source,
                                unsigned long line) {
    while (head->head != nullptr) {
        dns_rdatalist_t *list = head->head;
        const bool resign =
            list->type == dns_rdatatype_rrsig && (lctx->options & DNS_MASTER_RESIGN) != 0;
        // Starting with this value sends a set to the general path in two cases: when it fails the
        // test below, and when the direct load declines it.
        omu_result_t result = OMU_R_NOTIMPLEMENTED;
        dns_rdata_t *first = OMU_LIST_HEAD(list->rdata);
        // Most sets of a zone hold one record: the tree database's own load
        // takes it as it stands, without an rdataset in between.
        if (first != nullptr && OMU_LIST_NEXT(first, link) == nullptr &&
            first->type == list->type && first->rdclass == list->rdclass)
            result = dns__rbtdb_loadrecord(callbacks->add, callbacks->add_private, owner,
                                           list->ttl, list->covers, first, resign,
                                           resign ? dns__master_resign_fromlist(list, lctx->resign)
                                                  : 0);
        if (result == OMU_R_NOTIMPLEMENTED) {
            // The general path wraps the list in an rdataset, which is what the add callback
            // takes.
            dns_rdataset_t dataset;
            dns_rdataset_init(&dataset);
            RUNTIME_CHECK(dns_rdatalist_tordataset(list, &dataset) == OMU_R_SUCCESS);
            dataset.trust = dns_trust_ultimate;
            if (resign) {
                // The attribute and the time belong together: the time is set only along with the
                // flag that marks it as meaningful.
                dataset.attributes |= DNS_RDATASETATTR_RESIGN;
                dataset.resign = dns__master_resign_fromlist(list, lctx->resign);
            }
            result = (*callbacks->add)(callbacks->add_private, owner, &dataset);
            // Done whether or not the add succeeded, and before the list is unlinked, so the
            // dataset never outlasts its tie to the list.
            dns_rdataset_disassociate(&dataset);
        }
        // dns__master_addfailed may turn the failure into success, hence the second look at result
        // before giving up.
        if (result != OMU_R_SUCCESS) {
            result = dns__master_addfailed(callbacks, lctx, owner, source, line, result);
            if (result != OMU_R_SUCCESS) return result;
        }
        // Unlink the head.
        head->head = OMU_LIST_NEXT(list, link);
        // The tail has to be cleared along with the last set, or a later append would link to a
        // set that is no longer pending.
        if (head->head == nullptr)
            head->tail = nullptr;
        else
            head->head->link.prev = nullptr;
        // Leaves no pointers into the old chain, so the owner can put the set on another list.
        OMU_LINK_INIT(list, link);
    }
    return OMU_R_SUCCESS;
}

// ---- Entry points ----

omu_result_t dns_master_loadfile(const char *master_file, dns_name_t *top, dns_name_t *origin,
                                 dns_rdataclass_t zclass, unsigned int options,
                                 dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx) {
    // The shorter file forms all lead to the fullest one; this one fills in a resign interval of 0
    // and the text format.
    return dns_master_loadfile3(master_file, top, origin, zclass, options, 0, callbacks, mctx,
                                dns_masterformat_text);
}

omu_result_t dns_master_loadfile2(const char *master_file, dns_name_t *top, dns_name_t *origin,
                                  dns_rdataclass_t zclass, unsigned int options,
                                  dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx,
                                  dns_masterformat_t format) {
    return dns_master_loadfile3(master_file, top, origin, zclass, options, 0, callbacks, mctx,
                                format);
}

// The one synchronous file form that takes a resign interval. It takes effect for RRSIG sets when
// the options include DNS_MASTER_RESIGN.
omu_result_t dns_master_loadfile3(const char *master_file, dns_name_t *top, dns_name_t *origin,
                                  dns_rdataclass_t zclass, unsigned int options,
                                  omu_uint32_t resign, dns_rdatacallbacks_t *callbacks,
                                  omu_mem_t *mctx, dns_masterformat_t format) {
    REQUIRE(master_file != nullptr);
    source src{input::file, master_file, nullptr, nullptr};
    return load_sync(src, nullptr, top, origin, zclass, options, resign, callbacks, mctx, format);
}

omu_result_t dns_master_loadfileinc(const char *master_file, dns_name_t *top, dns_name_t *origin,
                                    dns_rdataclass_t zclass, unsigned int options,
                                    dns_rdatacallbacks_t *callbacks, omu_task_t *task,
                                    dns_loaddonefunc_t done, void *done_arg, dns_loadctx_t **lctxp,
                                    omu_mem_t *mctx) {
    // Same defaults as the synchronous short form: no resign interval and text input.
    return dns_master_loadfileinc3(master_file, top, origin, zclass, options, 0, callbacks, task,
                                   done, done_arg, lctxp, mctx, dns_masterformat_text);
}

omu_result_t dns_master_loadfileinc2(const char *master_file, dns_name_t *top, dns_name_t *origin,
                                     dns_rdataclass_t zclass, unsigned int options,
                                     dns_rdatacallbacks_t *callbacks, omu_task_t *task,
                                     dns_loaddonefunc_t done, void *done_arg, dns_loadctx_t **lctxp,
                                     omu_mem_t *mctx, dns_masterformat_t format) {
    return dns_master_loadfileinc3(master_file, top, origin, zclass, options, 0, callbacks, task,
                                   done, done_arg, lctxp, mctx, format);
}

// The source record lives on this call's stack, which is enough although the load goes on later,
// because load_inc opens the file before it returns.
omu_result_t dns_master_loadfileinc3(const char *master_file, dns_name_t *top, dns_name_t *origin,
                                     dns_rdataclass_t zclass, unsigned int options,
                                     omu_uint32_t resign, dns_rdatacallbacks_t *callbacks,
                                     omu_task_t *task, dns_loaddonefunc_t done, void *done_arg,
                                     dns_loadctx_t **lctxp, omu_mem_t *mctx,
                                     dns_masterformat_t format) {
    REQUIRE(master_file != nullptr);
    source src{input::file, master_file, nullptr, nullptr};
    return load_inc(src, nullptr, top, origin, zclass, options, resign, callbacks, task, done,
                    done_arg, lctxp, mctx, format);
}

// The stream is not stored in the context's own file field, so loadctx_destroy does not close it
// through that.
omu_result_t dns_master_loadstream(FILE *stream, dns_name_t *top, dns_name_t *origin,
                                   dns_rdataclass_t zclass, unsigned int options,
                                   dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx) {
    REQUIRE(stream != nullptr);
    source src{input::stream, nullptr, stream, nullptr};
    return load_sync(src, nullptr, top, origin, zclass, options, 0, callbacks, mctx,
                     dns_masterformat_text);
}

// The stream must stay open until done is called, since later slices go on reading from it.
omu_result_t dns_master_loadstreaminc(FILE *stream, dns_name_t *top, dns_name_t *origin,
                                      dns_rdataclass_t zclass, unsigned int options,
                                      dns_rdatacallbacks_t *callbacks, omu_task_t *task,
                                      dns_loaddonefunc_t done, void *done_arg,
                                      dns_loadctx_t **lctxp, omu_mem_t *mctx) {
    REQUIRE(stream != nullptr);
    source src{input::stream, nullptr, stream, nullptr};
    return load_inc(src, nullptr, top, origin, zclass, options, 0, callbacks, task, done, done_arg,
                    lctxp, mctx, dns_masterformat_text);
}

omu_result_t dns_master_loadbuffer(omu_buffer_t *buffer, dns_name_t *top, dns_name_t *origin,
                                   dns_rdataclass_t zclass, unsigned int options,
                                   dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx) {
    REQUIRE(OMU_BUFFER_VALID(buffer));
    source src{input::buffer, nullptr, nullptr, buffer};
    return load_sync(src, nullptr, top, origin, zclass, options, 0, callbacks, mctx,
                     dns_masterformat_text);
}

// The buffer has to stay valid until done is called, as its text is read in slices after this
// returns.
omu_result_t dns_master_loadbufferinc(omu_buffer_t *buffer, dns_name_t *top, dns_name_t *origin,
                                      dns_rdataclass_t zclass, unsigned int options,
                                      dns_rdatacallbacks_t *callbacks, omu_task_t *task,
                                      dns_loaddonefunc_t done, void *done_arg,
                                      dns_loadctx_t **lctxp, omu_mem_t *mctx) {
    REQUIRE(OMU_BUFFER_VALID(buffer));
    source src{input::buffer, nullptr, nullptr, buffer};
    return load_inc(src, nullptr, top, origin, zclass, options, 0, callbacks, task, done, done_arg,
                    lctxp, mctx, dns_masterformat_text);
}

// The caller's lexer is still there after the load, with whatever input position the reader left.
omu_result_t dns_master_loadlexer(omu_lex_t *lex, dns_name_t *top, dns_name_t *origin,
                                  dns_rdataclass_t zclass, unsigned int options,
                                  dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx) {
    REQUIRE(lex != nullptr);
    source src{input::lexer, nullptr, nullptr, nullptr};
    return load_sync(src, lex, top, origin, zclass, options, 0, callbacks, mctx,
                     dns_masterformat_text);
}

// The lexer is shared with the running load until done is called, and it is never destroyed by the
// context.
omu_result_t dns_master_loadlexerinc(omu_lex_t *lex, dns_name_t *top, dns_name_t *origin,
                                     dns_rdataclass_t zclass, unsigned int options,
                                     dns_rdatacallbacks_t *callbacks, omu_task_t *task,
                                     dns_loaddonefunc_t done, void *done_arg, dns_loadctx_t **lctxp,
                                     omu_mem_t *mctx) {
    REQUIRE(lex != nullptr);
    source src{input::lexer, nullptr, nullptr, nullptr};
    return load_inc(src, lex, top, origin, zclass, options, 0, callbacks, task, done, done_arg,
                    lctxp, mctx, dns_masterformat_text);
}

// The caller must already be covered by a reference, otherwise the context could be freed before
// the lock is taken. The target must be null, so that no reference it holds is overwritten and
// lost.
void dns_loadctx_attach(dns_loadctx_t *source, dns_loadctx_t **target) {
    REQUIRE(DNS_LCTX_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    {
        std::lock_guard<std::mutex> guard(source->lock);
        INSIST(source->references > 0);
        source->references++;
        // Zero after adding one means that the counter wrapped, which would let a later detach
        // free a context still in use.
        INSIST(source->references != 0);
    }
    *target = source;
}

// Clears the caller's pointer before giving up the reference, so it cannot be used again by
// accident.
void dns_loadctx_detach(dns_loadctx_t **lctxp) {
    REQUIRE(lctxp != nullptr);
    dns_loadctx_t *lctx = *lctxp;
    REQUIRE(DNS_LCTX_VALID(lctx));
    *lctxp = nullptr;
    bool last;
    {
        std::lock_guard<std::mutex> guard(lctx->lock);
        INSIST(lctx->references > 0);
        lctx->references--;
        // Decided under the lock, so when two threads drop the last two references, exactly one of
        // them sees zero.
        last = lctx->references == 0;
    }
    // Outside the locked block because the mutex is part of the context; destroying it while the
    // guard still held it would be undefined.
    if (last) loadctx_destroy(lctx);
}

// Only sets a flag and does not wait. load_quantum looks at it before each slice, so a slice
// already running may still add records. The caller needs a reference of its own for the call.
void dns_loadctx_cancel(dns_loadctx_t *lctx) {
    REQUIRE(DNS_LCTX_VALID(lctx));
    std::lock_guard<std::mutex> guard(lctx->lock);
    lctx->canceled = true;
}

// The zone signer's parallel signing: one iterator hands out names under
// `namelock`, worker tasks sign them (and check the result), render the
// signed names as text and hand it back to the master task, which alone
// writes the output file and hands out the next names.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/masterdump.h>
#include <dns/nsec3.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <omu/app.h>
#include <omu/assertions.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/result.h>
#include <omu/task.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "sealer.h"

namespace {

constexpr omu_eventtype_t SIGNER_EVENTCLASS = OMU_EVENTCLASS(0x4453);
constexpr omu_eventtype_t SIGNER_EVENT_WRITE = SIGNER_EVENTCLASS + 0;
constexpr omu_eventtype_t SIGNER_EVENT_SIGN = SIGNER_EVENTCLASS + 1;

// Names handed to a worker at once: one event per name would make the
// master task, which every name passes twice, the bottleneck.
constexpr unsigned int BATCH = 32;

// A batch of names in flight: owned by the worker while it signs, by the
// master while it writes.
struct signer_event {
    omu_event_t ev;
    unsigned int count;
    dns_fixedname_t fname[BATCH];
    dns_dbnode_t *node[BATCH];
    bool isdelegation[BATCH];  // for the check: only DS and NSEC count there
    bool verify[BATCH];        // false for names below a zone cut
};

// One worker: its task, its own memory (no lock shared with the others
// while it signs) and the text it rendered for the batch in flight, which
// only the master reads until the worker gets its next batch.
struct worker {
    omu_task_t *task = nullptr;
    omu_mem_t *mctx = nullptr;
    FILE *textfp = nullptr;
    std::string text;
};

std::vector<worker> workers;
omu_task_t *master = nullptr;
dns_dbiterator_t *gdbiter = nullptr;
omu_mutex_t namelock;
bool finished = false;
int ended = 0;
int nworkers = 0;
dns_fixedname_t fzonecut;
dns_name_t *zonecut = nullptr;

// Batches handed out and not yet written: an interrupted run waits for
// them to come back before it ends, so no worker is left in the middle of
// a name while the process exits.
std::mutex inflight_lock;
std::condition_variable inflight_done;
unsigned int inflight = 0;

ssize_t text_write(void *cookie, const char *buf, size_t size) {
    static_cast<std::string *>(cookie)->append(buf, size);
    return static_cast<ssize_t>(size);
}

void dumpnode(dns_name_t *name, dns_dbnode_t *node, FILE *out, omu_mem_t *m) {
    if (outputformat != dns_masterformat_text) return;
    check_result(dns_master_dumpnodetostream(m, gdb, gversion, node, name, masterstyle, out),
                 "dns_master_dumpnodetostream");
}

// With text output and no check to come, a written name's signatures are
// not needed in memory any more.
void cleannode(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node) {
    if (outputformat != dns_masterformat_text || !disable_zone_check) return;
    std::vector<dns_rdatatype_t> covers;
    dns_rdatasetiter_t *rdsiter = nullptr;
    check_result(dns_db_allrdatasets(db, node, version, 0, &rdsiter), "dns_db_allrdatasets");
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    omu_result_t result;
    for (result = dns_rdatasetiter_first(rdsiter); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(rdsiter)) {
        dns_rdatasetiter_current(rdsiter, &set);
        if (set.type == dns_rdatatype_rrsig) covers.push_back(set.covers);
        dns_rdataset_disassociate(&set);
    }
    if (result != OMU_R_NOMORE) fatal("rdataset iteration failed: %s", omu_result_totext(result));
    dns_rdatasetiter_destroy(&rdsiter);
    for (dns_rdatatype_t c : covers)
        check_result(dns_db_deleterdataset(db, node, version, dns_rdatatype_rrsig, c),
                     "dns_db_deleterdataset");
}

void lock(omu_mutex_t *m) {
    check_result(omu_mutex_lock(m), "omu_mutex_lock");
}
void unlock(omu_mutex_t *m) {
    check_result(omu_mutex_unlock(m), "omu_mutex_unlock");
}

// Under namelock: one more worker has no work; the last one ends the run.
void worker_ended(void) {
    if (++ended == nworkers) {
        omu_task_detach(&master);
        (void)omu_app_shutdown();
    }
}

void sign(omu_task_t *task, omu_event_t *event);

// Hands the next names that need signing to `w`, writing out the names
// passed over on the way.
void assignwork(omu_task_t *task, worker *w) {
    if (shuttingdown) return;
    lock(&namelock);
    // Checked again under the lock, which the interrupted main thread takes
    // to set it: after that no batch leaves.
    if (shuttingdown) {
        unlock(&namelock);
        return;
    }
    if (finished) {
        worker_ended();
        unlock(&namelock);
        return;
    }
    auto *sev = static_cast<signer_event *>(static_cast<void *>(
        omu_event_allocate(mctx, task, SIGNER_EVENT_SIGN, sign, w, sizeof(signer_event))));
    if (sev == nullptr) fatal("failed to allocate event\n");
    sev->count = 0;

    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    while (sev->count < BATCH) {
        dns_dbnode_t *node = nullptr;
        omu_result_t result = dns_dbiterator_current(gdbiter, &node, name);
        if (result == DNS_R_NEWORIGIN) result = OMU_R_SUCCESS;
        check_result(result, "dns_dbiterator_current()");
        bool found = false, isdel = false, below = false;
        if (!dns_name_equal(name, gorigin)) {
            // The hand-out follows the zone cuts for both chains: names
            // below one are not checked afterwards.
            if (dns_name_countlabels(zonecut) > 0 && dns_name_issubdomain(name, zonecut)) {
                below = true;
            } else if (delegation(name, node, nullptr)) {
                check_result(dns_name_copy(name, zonecut, nullptr), "dns_name_copy");
                isdel = true;
            }
            dns_rdataset_t set;
            dns_rdataset_init(&set);
            result = dns_db_findrdataset(gdb, node, gversion, nsec_datatype, 0, 0, &set, nullptr);
            if (result == OMU_R_SUCCESS) {
                dns_rdataset_disassociate(&set);
                found = true;
            } else if (nsec_datatype == dns_rdatatype_nsec3 &&
                       dns_name_issubdomain(name, gorigin) && !below) {
                if (isdel)
                    found = (nsec3flags & DNS_NSEC3FLAG_OPTOUT) == 0 || secure(name, node);
                else
                    found = true;
            }
        }
        if (found) {
            unsigned int i = sev->count++;
            dns_name_t *copy = dns_fixedname_initname(&sev->fname[i]);
            check_result(dns_name_copy(name, copy, nullptr), "dns_name_copy");
            sev->node[i] = node;
            sev->isdelegation[i] = isdel;
            sev->verify[i] = !below;
        } else {
            if (!dns_name_equal(name, gorigin)) dumpnode(name, node, fp, mctx);
            dns_db_detachnode(gdb, &node);
        }
        result = dns_dbiterator_next(gdbiter);
        if (result == OMU_R_NOMORE) {
            finished = true;
            break;
        }
        if (result != OMU_R_SUCCESS)
            fatal("failure iterating database: %s", omu_result_totext(result));
    }
    // Workers change the database between hand-outs.
    (void)dns_dbiterator_pause(gdbiter);

    if (sev->count > 0) {
        {
            std::lock_guard<std::mutex> hold(inflight_lock);
            inflight++;
        }
        omu_event_t *ev = &sev->ev;
        omu_task_send(w->task, &ev);
    } else {
        omu_event_t *ev = &sev->ev;
        omu_event_free(&ev);
        worker_ended();
    }
    unlock(&namelock);
}

void writenode(omu_task_t *task, omu_event_t *event) {
    auto *sev = reinterpret_cast<signer_event *>(event);
    auto *w = static_cast<worker *>(event->ev_arg);
    if (!w->text.empty() && fwrite(w->text.data(), 1, w->text.size(), fp) != w->text.size())
        fatal("failed to write the output file: %s", strerror(errno));
    for (unsigned int i = 0; i < sev->count; i++) dns_db_detachnode(gdb, &sev->node[i]);
    {
        std::lock_guard<std::mutex> hold(inflight_lock);
        if (--inflight == 0) inflight_done.notify_all();
    }
    assignwork(task, w);
    omu_event_free(&event);
}

void sign(omu_task_t *task, omu_event_t *event) {
    auto *sev = reinterpret_cast<signer_event *>(event);
    auto *w = static_cast<worker *>(event->ev_arg);
    w->text.clear();
    for (unsigned int i = 0; i < sev->count; i++) {
        dns_name_t *name = dns_fixedname_name(&sev->fname[i]);
        signname(sev->node[i], name, w->mctx);
        if (!disable_zone_check && sev->verify[i])
            verify_name(name, sev->node[i], sev->isdelegation[i], w->mctx);
        dumpnode(name, sev->node[i], w->textfp, w->mctx);
        // The text is made, so the signatures may go now; done here, not
        // by the master, which every name passes through.
        cleannode(gdb, gversion, sev->node[i]);
    }
    if (w->textfp != nullptr) (void)fflush(w->textfp);
    // The same event goes back to the master as the write event.
    event->ev_type = SIGNER_EVENT_WRITE;
    event->ev_action = writenode;
    event->ev_sender = task;
    omu_task_send(master, &event);
}

void startworker(omu_task_t *task, omu_event_t *event) {
    auto *w = static_cast<worker *>(event->ev_arg);
    assignwork(task, w);
    omu_event_free(&event);
}

void signapex(void) {
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    check_result(dns_dbiterator_seek(gdbiter, gorigin), "dns_dbiterator_seek()");
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_dbiterator_current(gdbiter, &node, name);
    if (result == DNS_R_NEWORIGIN) result = OMU_R_SUCCESS;
    check_result(result, "dns_dbiterator_current()");
    (void)dns_dbiterator_pause(gdbiter);
    signname(node, name, mctx);
    if (!disable_zone_check) {
        verify_prepare();
        verify_name(name, node, OMU_FALSE, mctx);
    }
    dumpnode(name, node, fp, mctx);
    cleannode(gdb, gversion, node);
    dns_db_detachnode(gdb, &node);
    result = dns_dbiterator_first(gdbiter);
    if (result == OMU_R_NOMORE)
        finished = true;
    else if (result != OMU_R_SUCCESS)
        fatal("failure iterating database: %s", omu_result_totext(result));
    (void)dns_dbiterator_pause(gdbiter);
}

}  // namespace

void signall(omu_taskmgr_t *taskmgr, int n) {
    nworkers = n;
    zonecut = dns_fixedname_initname(&fzonecut);
    if (omu_result_t r = omu_task_create(taskmgr, 0, &master); r != OMU_R_SUCCESS)
        fatal("failed to create task: %s", omu_result_totext(r));
    workers.resize(static_cast<size_t>(n));
    for (worker &w : workers) {
        if (omu_result_t r = omu_task_create(taskmgr, 0, &w.task); r != OMU_R_SUCCESS)
            fatal("failed to create task: %s", omu_result_totext(r));
        if (omu_mem_create(0, 0, &w.mctx) != OMU_R_SUCCESS) fatal("out of memory");
        if (outputformat == dns_masterformat_text) {
            cookie_io_functions_t io = {nullptr, text_write, nullptr, nullptr};
            w.textfp = fopencookie(&w.text, "w", io);
            if (w.textfp == nullptr) fatal("out of memory");
            (void)setvbuf(w.textfp, nullptr, _IOFBF, 65536);
        }
    }
    check_result(omu_mutex_init(&namelock), "omu_mutex_init");

    check_result(dns_db_createiterator(gdb, 0, &gdbiter), "dns_db_createiterator()");
    signapex();

    if (finished) {
        omu_task_detach(&master);
    } else {
        for (worker &w : workers) {
            if (omu_result_t r = omu_app_onrun(mctx, master, startworker, &w); r != OMU_R_SUCCESS)
                fatal("failed to start task: %s", omu_result_totext(r));
        }
        (void)omu_app_run();
        lock(&namelock);
        bool done = finished && ended == nworkers;
        // When interrupted: no more hand-outs; the names being signed are
        // finished and written before the run ends.
        if (!done) shuttingdown = true;
        unlock(&namelock);
        if (!done) {
            std::unique_lock<std::mutex> hold(inflight_lock);
            inflight_done.wait(hold, [] { return inflight == 0; });
            fatal("process aborted by user");
        }
    }

    shuttingdown = true;
    for (worker &w : workers) omu_task_detach(&w.task);
    (void)omu_mutex_destroy(&namelock);
    dns_dbiterator_destroy(&gdbiter);
}

// Releases what the workers kept; after the task manager is gone.
void signall_cleanup(void) {
    for (worker &w : workers) {
        if (w.textfp != nullptr) (void)fclose(w.textfp);
        omu_mem_destroy(&w.mctx);
    }
    workers.clear();
}

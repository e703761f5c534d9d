// The resolver cache: creation and release, the database it owns, its
// memory limit and water marks, loading from and dumping to its file,
// flushing, and the cleaner that walks the database in steps on its task.
#include <dns/cache.h>
#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <fcntl.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/random.h>
#include <omu/string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "db/cache_p.h"
#include "db/rbtdb_p.h"

namespace {

constexpr unsigned int CLEANER_INCREMENT = 1000;

void logit(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logit(int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_CACHE, level, fmt, ap);
    va_end(ap);
}

unsigned long inuse(dns_cache_t *cache) {
    return static_cast<unsigned long>(omu_mem_inuse(cache->mctx));
}

omu_result_t errresult(int e) {
    switch (e) {
        case EACCES:
        case EPERM:
        case EROFS:
            return OMU_R_NOPERM;
        case ENOENT:
        case ENOTDIR:
            return OMU_R_FILENOTFOUND;
        default:
            return OMU_R_IOERROR;
    }
}

// The cache's reference is the one that keeps its database while it is
// current: every answer attaches and detaches it (the view's lookups, the
// delegation's, the glue's), so the other references count per thread
// meanwhile, as a zone's do, instead of on one line all workers write.
omu_result_t cache_create_db(dns_cache_t *cache, dns_db_t **dbp) {
    omu_result_t result =
        dns_db_create(cache->mctx, cache->db_type, dns_rootname, dns_dbtype_cache,
                      cache->rdclass, static_cast<unsigned int>(cache->db_argc), cache->db_argv,
                      dbp);
    if (result == OMU_R_SUCCESS) dns__rbtdb::owned_begin(*dbp);
    return result;
}

// Lets the cache's own reference go: the per-thread counts are folded back
// first, so that the last release, wherever it is, sees the count reach 0.
void cache_release_db(dns_db_t **dbp) {
    dns__rbtdb::owned_end(*dbp);
    dns_db_detach(dbp);
}

void cleaning_timer_action(omu_task_t *task, omu_event_t *event);
void set_interval(dns_cache_t *cache, unsigned int t);
void incremental_cleaning_action(omu_task_t *task, omu_event_t *event);
void overmem_cleaning_action(omu_task_t *task, omu_event_t *event);
void cleaner_shutdown_action(omu_task_t *task, omu_event_t *event);

void free_argv(dns_cache_t *cache) {
    if (cache->db_argv == nullptr) return;
    for (int i = 0; i < cache->db_argc; i++)
        if (cache->db_argv[i] != nullptr) omu_mem_free(cache->mctx, cache->db_argv[i]);
    omu_mem_put(cache->mctx, cache->db_argv, static_cast<size_t>(cache->db_argc) * sizeof(char *));
    cache->db_argv = nullptr;
}

// Releases what cache_cleaner_init made (for its failure paths and for
// cache_free).
void cleaner_release(dns__cache_cleaner *cleaner, omu_mem_t *mctx) {
    if (cleaner->overmem_event != nullptr) omu_event_free(&cleaner->overmem_event);
    if (cleaner->resched_event != nullptr) omu_event_free(&cleaner->resched_event);
    if (cleaner->cleaning_timer != nullptr) omu_timer_detach(&cleaner->cleaning_timer);
    if (cleaner->task != nullptr) omu_task_detach(&cleaner->task);
    if (cleaner->iterator != nullptr) dns_dbiterator_destroy(&cleaner->iterator);
    DESTROYLOCK(&cleaner->lock);
    (void)mctx;
}

omu_result_t cache_cleaner_init(dns_cache_t *cache, omu_taskmgr_t *taskmgr,
                                omu_timermgr_t *timermgr, dns__cache_cleaner *cleaner) {
    omu_result_t result = omu_mutex_init(&cleaner->lock);
    if (result != OMU_R_SUCCESS) return result;
    cleaner->increment = CLEANER_INCREMENT;
    cleaner->state = cleaner_s_idle;
    cleaner->cache = cache;
    cleaner->iterator = nullptr;
    cleaner->task = nullptr;
    cleaner->cleaning_timer = nullptr;
    cleaner->resched_event = nullptr;
    cleaner->overmem_event = nullptr;
    cleaner->overmem = OMU_FALSE;
    cleaner->replaceiterator = OMU_FALSE;
    cleaner->cleaning_interval = 0;

    result = dns_db_createiterator(cache->db, 0, &cleaner->iterator);
    if (result != OMU_R_SUCCESS) goto cleanup;

    if (taskmgr != nullptr && timermgr != nullptr) {
        result = omu_task_create(taskmgr, 1, &cleaner->task);
        if (result != OMU_R_SUCCESS) {
            UNEXPECTED_ERROR("omu_task_create() failed: %s", omu_result_totext(result));
            result = OMU_R_UNEXPECTED;
            goto cleanup;
        }
        cache->live_tasks++;
        omu_task_setname(cleaner->task, "cachecleaner", cleaner);
        result = omu_timer_create(timermgr, omu_timertype_inactive, nullptr, nullptr, cleaner->task,
                                  cleaning_timer_action, cleaner, &cleaner->cleaning_timer);
        if (result != OMU_R_SUCCESS) {
            UNEXPECTED_ERROR("omu_timer_create() failed: %s", omu_result_totext(result));
            result = OMU_R_UNEXPECTED;
            goto cleanup;
        }
        cleaner->resched_event =
            omu_event_allocate(cache->mctx, cleaner, DNS_EVENT_CACHECLEAN,
                               incremental_cleaning_action, cleaner, sizeof(omu_event_t));
        if (cleaner->resched_event == nullptr) {
            result = OMU_R_NOMEMORY;
            goto cleanup;
        }
        cleaner->overmem_event =
            omu_event_allocate(cache->mctx, cleaner, DNS_EVENT_CACHEOVERMEM,
                               overmem_cleaning_action, cleaner, sizeof(omu_event_t));
        if (cleaner->overmem_event == nullptr) {
            result = OMU_R_NOMEMORY;
            goto cleanup;
        }
        // Registered last: a failure before this point releases a task
        // that has no shutdown action, which then never runs on a cache
        // that is already gone.
        result = omu_task_onshutdown(cleaner->task, cleaner_shutdown_action, cache);
        if (result != OMU_R_SUCCESS) {
            UNEXPECTED_ERROR("cache cleaner: omu_task_onshutdown() failed: %s",
                             omu_result_totext(result));
            goto cleanup;
        }
    }
    return OMU_R_SUCCESS;

cleanup:
    if (cleaner->task != nullptr) cache->live_tasks--;
    cleaner_release(cleaner, cache->mctx);
    return result;
}

void cache_free(dns_cache_t *cache) {
    REQUIRE(DNS_CACHE_VALID(cache));
    REQUIRE(cache->references == 0);

    omu_mem_setwater(cache->mctx, nullptr, nullptr, 0, 0);
    cleaner_release(&cache->cleaner, cache->mctx);
    if (cache->filename != nullptr) omu_mem_free(cache->mctx, cache->filename);
    if (cache->db != nullptr) cache_release_db(&cache->db);
    free_argv(cache);
    if (cache->db_type != nullptr) omu_mem_free(cache->mctx, cache->db_type);
    if (cache->name != nullptr) omu_mem_free(cache->mctx, cache->name);
    DESTROYLOCK(&cache->lock);
    DESTROYLOCK(&cache->filelock);
    cache->magic = 0;
    omu_mem_putanddetach(&cache->mctx, cache, sizeof(*cache));
}

// ---- The cleaner ----

dns__cache_cleanerstate_t getstate(dns__cache_cleaner *cleaner) {
    LOCK(&cleaner->lock);
    dns__cache_cleanerstate_t state = cleaner->state;
    UNLOCK(&cleaner->lock);
    return state;
}

bool getovermem(dns__cache_cleaner *cleaner) {
    LOCK(&cleaner->lock);
    bool overmem = cleaner->overmem;
    UNLOCK(&cleaner->lock);
    return overmem;
}

// Arms the timer with the interval stored now, in one hold of `lock`, so
// that an interval set meanwhile by another thread is never overwritten
// with an older one.
void rearm(dns_cache_t *cache) {
    LOCK(&cache->lock);
    set_interval(cache, cache->cleaner.cleaning_interval);
    UNLOCK(&cache->lock);
}

void set_state(dns__cache_cleaner *cleaner, dns__cache_cleanerstate_t state) {
    LOCK(&cleaner->lock);
    cleaner->state = state;
    UNLOCK(&cleaner->lock);
}

// Makes the iterator walk the cache's current database when a flush asked
// for it (or there is none). Runs on the cleaner's task with no lock held:
// making and destroying an iterator allocates from and frees to the cache's
// memory context, whose water callback takes the cleaner's lock.
void refresh_iterator(dns__cache_cleaner *cleaner) {
    dns_cache_t *cache = cleaner->cache;
    dns_db_t *db = nullptr;
    LOCK(&cache->lock);
    LOCK(&cleaner->lock);
    if (cleaner->replaceiterator || cleaner->iterator == nullptr) {
        cleaner->replaceiterator = OMU_FALSE;
        dns_db_attach(cache->db, &db);
    }
    UNLOCK(&cleaner->lock);
    UNLOCK(&cache->lock);
    if (db == nullptr) return;
    if (cleaner->iterator != nullptr) dns_dbiterator_destroy(&cleaner->iterator);
    omu_result_t result = dns_db_createiterator(db, 0, &cleaner->iterator);
    if (result != OMU_R_SUCCESS)
        logit(OMU_LOG_WARNING, "cache cleaner could not create iterator: %s",
              omu_result_totext(result));
    dns_db_detach(&db);
}

void begin_cleaning(dns__cache_cleaner *cleaner) {
    REQUIRE(cleaner->resched_event != nullptr);
    dns_cache_t *cache = cleaner->cache;

    // The run is claimed first: a flush from now on sees a busy cleaner
    // and leaves the iterator to it.
    LOCK(&cleaner->lock);
    bool idle = cleaner->state == cleaner_s_idle;
    if (idle) cleaner->state = cleaner_s_busy;
    UNLOCK(&cleaner->lock);
    if (!idle) return;

    refresh_iterator(cleaner);
    if (cleaner->iterator == nullptr) {
        set_state(cleaner, cleaner_s_idle);
        return;
    }
    dns_dbiterator_setcleanmode(cleaner->iterator, OMU_TRUE);
    omu_result_t result = dns_dbiterator_first(cleaner->iterator);
    if (result == OMU_R_NOMORE) {
        (void)dns_dbiterator_pause(cleaner->iterator);
        set_state(cleaner, cleaner_s_idle);
        return;
    }
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("cache cleaner: dns_dbiterator_first() failed: %s",
                         omu_result_totext(result));
        dns_dbiterator_destroy(&cleaner->iterator);
        set_state(cleaner, cleaner_s_idle);
        return;
    }
    RUNTIME_CHECK(dns_dbiterator_pause(cleaner->iterator) == OMU_R_SUCCESS);
    logit(OMU_LOG_DEBUG(1), "begin cache cleaning, mem inuse %lu", inuse(cache));
    omu_task_send(cleaner->task, &cleaner->resched_event);
}

void end_cleaning(dns__cache_cleaner *cleaner, omu_event_t *event) {
    REQUIRE(getstate(cleaner) == cleaner_s_busy);
    REQUIRE(cleaner->resched_event == nullptr);
    REQUIRE(event != nullptr);
    dns_cache_t *cache = cleaner->cache;
    if (cleaner->iterator != nullptr && dns_dbiterator_pause(cleaner->iterator) != OMU_R_SUCCESS)
        dns_dbiterator_destroy(&cleaner->iterator);
    rearm(cache);
    logit(OMU_LOG_DEBUG(1), "end cache cleaning, mem inuse %lu", inuse(cache));
    // A flush during the run left the iterator on the old database; the
    // next run walks the current one. Done at every end of a run, not only
    // after a "done" step: a flush can also meet the run's last step.
    refresh_iterator(cleaner);
    set_state(cleaner, cleaner_s_idle);
    cleaner->resched_event = event;
}

void cleaning_timer_action(omu_task_t *task, omu_event_t *event) {
    dns__cache_cleaner *cleaner = static_cast<dns__cache_cleaner *>(event->ev_arg);
    INSIST(task == cleaner->task);
    INSIST(event->ev_type == OMU_TIMEREVENT_TICK);
    dns__cache_cleanerstate_t state = getstate(cleaner);
    logit(OMU_LOG_DEBUG(1), "cache cleaning timer fired, cleaner state = %d",
          static_cast<int>(state));
    if (state == cleaner_s_idle) begin_cleaning(cleaner);
    omu_event_free(&event);
}

void overmem_cleaning_action(omu_task_t *task, omu_event_t *event) {
    dns__cache_cleaner *cleaner = static_cast<dns__cache_cleaner *>(event->ev_arg);
    INSIST(task == cleaner->task);
    INSIST(event->ev_type == DNS_EVENT_CACHEOVERMEM);
    bool want_cleaning = false;
    LOCK(&cleaner->lock);
    logit(OMU_LOG_DEBUG(1), "overmem_cleaning_action called, overmem = %d, state = %d",
          cleaner->overmem ? 1 : 0, static_cast<int>(cleaner->state));
    if (cleaner->overmem) {
        if (cleaner->state == cleaner_s_idle) want_cleaning = true;
    } else if (cleaner->state == cleaner_s_busy) {
        // Use fell below the low mark: the run ends at its next step.
        cleaner->state = cleaner_s_done;
    }
    INSIST(cleaner->overmem_event == nullptr);
    cleaner->overmem_event = event;
    UNLOCK(&cleaner->lock);
    if (want_cleaning && cleaner->resched_event != nullptr) begin_cleaning(cleaner);
}

void incremental_cleaning_action(omu_task_t *task, omu_event_t *event) {
    dns__cache_cleaner *cleaner = static_cast<dns__cache_cleaner *>(event->ev_arg);
    INSIST(task == cleaner->task);
    INSIST(event->ev_type == DNS_EVENT_CACHECLEAN);
    dns_cache_t *cache = cleaner->cache;

    LOCK(&cleaner->lock);
    bool done = cleaner->state == cleaner_s_done;
    if (done) cleaner->state = cleaner_s_busy;
    INSIST(cleaner->state == cleaner_s_busy);
    UNLOCK(&cleaner->lock);
    if (done) {
        end_cleaning(cleaner, event);
        return;
    }
    INSIST(cleaner->iterator != nullptr);

    dns_dbiterator_t *it = cleaner->iterator;
    for (unsigned int n = cleaner->increment; n > 0; n--) {
        dns_dbnode_t *node = nullptr;
        omu_result_t result = dns_dbiterator_current(it, &node, nullptr);
        if (result != OMU_R_SUCCESS) {
            UNEXPECTED_ERROR("cache cleaner: dns_dbiterator_current() failed: %s",
                             omu_result_totext(result));
            end_cleaning(cleaner, event);
            return;
        }
        // The node goes back to the database this iterator walks, which
        // a flush may have replaced as the cache's database meanwhile.
        dns_db_detachnode(it->db, &node);
        result = dns_dbiterator_next(it);
        if (result == OMU_R_SUCCESS) continue;
        if (result != OMU_R_NOMORE) {
            UNEXPECTED_ERROR("cache cleaner: dns_dbiterator_next() failed: %s",
                             omu_result_totext(result));
            end_cleaning(cleaner, event);
            return;
        }
        if (!getovermem(cleaner)) {
            end_cleaning(cleaner, event);
            return;
        }
        logit(OMU_LOG_DEBUG(1), "cache cleaner: still overmem, reset and try again");
        result = dns_dbiterator_first(it);
        if (result != OMU_R_SUCCESS) {
            end_cleaning(cleaner, event);
            return;
        }
    }
    RUNTIME_CHECK(dns_dbiterator_pause(it) == OMU_R_SUCCESS);
    logit(OMU_LOG_DEBUG(1), "cache cleaner: checked %u nodes, mem inuse %lu, sleeping",
          cleaner->increment, inuse(cache));
    // Re-queued, so that the task's other events run between steps.
    omu_task_send(task, &event);
}

void cleaner_shutdown_action(omu_task_t *task, omu_event_t *event) {
    dns_cache_t *cache = static_cast<dns_cache_t *>(event->ev_arg);
    dns__cache_cleaner *cleaner = &cache->cleaner;
    INSIST(task == cleaner->task);
    INSIST(event->ev_type == OMU_TASKEVENT_SHUTDOWN);

    if (getstate(cleaner) == cleaner_s_busy && cleaner->iterator != nullptr &&
        cleaner->resched_event == nullptr)
        end_cleaning(cleaner, event);
    else
        omu_event_free(&event);

    bool should_free = false;
    LOCK(&cache->lock);
    cache->live_tasks--;
    INSIST(cache->live_tasks == 0);
    if (cache->references == 0) should_free = true;
    // Detached here, on the task itself, so that no tick can follow.
    if (cleaner->cleaning_timer != nullptr) omu_timer_detach(&cleaner->cleaning_timer);
    (void)omu_task_purge(task, cleaner, DNS_EVENT_CACHECLEAN, nullptr);
    UNLOCK(&cache->lock);
    if (should_free) cache_free(cache);
}

void water(void *arg, int mark) {
    dns_cache_t *cache = static_cast<dns_cache_t *>(arg);
    REQUIRE(DNS_CACHE_VALID(cache));
    dns__cache_cleaner *cleaner = &cache->cleaner;
    omu_boolean_t overmem = mark == OMU_MEMWATER_HIGH ? OMU_TRUE : OMU_FALSE;

    LOCK(&cleaner->lock);
    if (overmem != cleaner->overmem) {
        dns_db_overmem(cache->db, overmem);
        cleaner->overmem = overmem;
    }
    // Acknowledged every time: the context calls again on every
    // allocation above the mark until it is.
    omu_mem_waterack(cache->mctx, mark);
    if (cleaner->overmem_event != nullptr) omu_task_send(cleaner->task, &cleaner->overmem_event);
    UNLOCK(&cleaner->lock);
}

// ---- Dump and load ----

// The add hook of a cache load: whatever trust the reader gave, data read
// from a file is never trusted above an answer received from a server, so
// a file (which anyone able to write the directory can change) cannot
// plant data that outranks what resolution later learns.
struct cacheload {
    dns_addrdatasetfunc_t add;
    void *add_private;
};

omu_result_t cacheload_add(void *arg, dns_name_t *name, dns_rdataset_t *rdataset) {
    cacheload *cl = static_cast<cacheload *>(arg);
    if (rdataset->trust > dns_trust_answer) rdataset->trust = dns_trust_answer;
    return (cl->add)(cl->add_private, name, rdataset);
}

// Forces the directory holding `path` to disk, so that the rename that
// put the new file in place survives a crash.
omu_result_t syncdir(const char *path) {
    const char *slash = strrchr(path, '/');
    char dir[4096];
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        size_t len = static_cast<size_t>(slash - path);
        if (len >= sizeof(dir)) return OMU_R_NOSPACE;
        memcpy(dir, path, len);
        dir[len] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errresult(errno);
    omu_result_t result = fsync(fd) == 0 ? OMU_R_SUCCESS : OMU_R_IOERROR;
    (void)close(fd);
    return result;
}

// Writes db to `filename`. A cache holds what clients asked for, so the
// file is readable by its owner only: the temporary file is created
// exclusively with mode 0600 (never through a link), filled, flushed and
// forced to disk, and only then renamed over the target. Any failure
// removes the temporary file and leaves the old dump as it was.
omu_result_t dumpfile(omu_mem_t *mctx, dns_db_t *db, const char *filename) {
    size_t len = strlen(filename) + 32;
    char *tmpname = static_cast<char *>(omu_mem_allocate(mctx, len));
    if (tmpname == nullptr) return OMU_R_NOMEMORY;
    int fd = -1;
    omu_result_t result = OMU_R_FAILURE;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        omu_uint32_t r = 0;
        omu_random_get(&r);
        snprintf(tmpname, len, "%s.tmp-%08x", filename, r);
        fd = open(tmpname, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            result = errresult(errno);
            break;
        }
    }
    if (fd < 0) {
        logit(OMU_LOG_ERROR, "dumping cache: %s: open: %s", tmpname, omu_result_totext(result));
        omu_mem_free(mctx, tmpname);
        return result;
    }
    // The creation mode only loses bits to the umask; this restores the
    // owner's own read and write bits if the umask took them.
    if (fchmod(fd, 0600) != 0) {
        result = errresult(errno);
        (void)close(fd);
        (void)unlink(tmpname);
        omu_mem_free(mctx, tmpname);
        return result;
    }
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        result = errresult(errno);
        (void)close(fd);
        (void)unlink(tmpname);
        omu_mem_free(mctx, tmpname);
        return result;
    }
    result = dns_master_dumptostream(mctx, db, nullptr, &dns_master_style_cache, f);
    if (result == OMU_R_SUCCESS && (fflush(f) != 0 || ferror(f))) result = OMU_R_IOERROR;
    if (result == OMU_R_SUCCESS && fsync(fileno(f)) != 0) result = OMU_R_IOERROR;
    if (fclose(f) != 0 && result == OMU_R_SUCCESS) result = OMU_R_IOERROR;
    if (result == OMU_R_SUCCESS && rename(tmpname, filename) != 0) result = errresult(errno);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_ERROR, "dumping cache: %s: %s", filename, omu_result_totext(result));
        (void)unlink(tmpname);
    } else if (syncdir(filename) != OMU_R_SUCCESS) {
        // The file is in place; only the durability of the rename is in
        // doubt, which is worth a line but not a failed dump.
        logit(OMU_LOG_WARNING, "dumping cache: %s: directory fsync failed", filename);
    }
    omu_mem_free(mctx, tmpname);
    return result;
}

// The dump of dns_cache_dump and of the last detach: needs only filelock
// and its own database reference, never `lock`.
omu_result_t dump_db(dns_cache_t *cache, dns_db_t *db) {
    LOCK(&cache->filelock);
    omu_result_t result = OMU_R_SUCCESS;
    if (cache->filename != nullptr) result = dumpfile(cache->mctx, db, cache->filename);
    UNLOCK(&cache->filelock);
    return result;
}

// `lock` held.
void set_interval(dns_cache_t *cache, unsigned int t) {
    if (cache->cleaner.cleaning_timer == nullptr) return;
    cache->cleaner.cleaning_interval = t;
    omu_result_t result;
    if (t == 0) {
        result = omu_timer_reset(cache->cleaner.cleaning_timer, omu_timertype_inactive, nullptr,
                                 nullptr, OMU_TRUE);
    } else {
        omu_interval_t interval;
        omu_interval_set(&interval, t, 0);
        result = omu_timer_reset(cache->cleaner.cleaning_timer, omu_timertype_ticker, nullptr,
                                 &interval, OMU_FALSE);
    }
    if (result != OMU_R_SUCCESS)
        logit(OMU_LOG_WARNING, "could not set cache cleaning interval: %s",
              omu_result_totext(result));
}

}  // namespace

// ---- Public functions ----

omu_result_t dns_cache_create(omu_mem_t *mctx, omu_taskmgr_t *taskmgr, omu_timermgr_t *timermgr,
                              dns_rdataclass_t rdclass, const char *db_type, unsigned int db_argc,
                              char **db_argv, dns_cache_t **cachep) {
    return dns_cache_create2(mctx, taskmgr, timermgr, rdclass, "", db_type, db_argc, db_argv,
                             cachep);
}

omu_result_t dns_cache_create2(omu_mem_t *mctx, omu_taskmgr_t *taskmgr, omu_timermgr_t *timermgr,
                               dns_rdataclass_t rdclass, const char *cachename, const char *db_type,
                               unsigned int db_argc, char **db_argv, dns_cache_t **cachep) {
    REQUIRE(mctx != nullptr);
    REQUIRE(cachename != nullptr);
    REQUIRE(db_type != nullptr);
    REQUIRE(cachep != nullptr && *cachep == nullptr);
    REQUIRE(db_argc == 0 || db_argv != nullptr);

    void *p = omu_mem_get(mctx, sizeof(dns_cache_t));
    if (p == nullptr) return OMU_R_NOMEMORY;
    dns_cache_t *cache = static_cast<dns_cache_t *>(p);
    memset(cache, 0, sizeof(*cache));
    cache->mctx = nullptr;
    omu_mem_attach(mctx, &cache->mctx);

    omu_result_t result;
    cache->name = omu_mem_strdup(mctx, cachename);
    if (cache->name == nullptr) {
        omu_mem_putanddetach(&cache->mctx, cache, sizeof(*cache));
        return OMU_R_NOMEMORY;
    }
    result = omu_mutex_init(&cache->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_free(mctx, cache->name);
        omu_mem_putanddetach(&cache->mctx, cache, sizeof(*cache));
        return result;
    }
    result = omu_mutex_init(&cache->filelock);
    if (result != OMU_R_SUCCESS) {
        DESTROYLOCK(&cache->lock);
        omu_mem_free(mctx, cache->name);
        omu_mem_putanddetach(&cache->mctx, cache, sizeof(*cache));
        return result;
    }
    cache->references = 1;
    cache->live_tasks = 0;
    cache->rdclass = rdclass;
    cache->db = nullptr;
    cache->db_argv = nullptr;
    cache->db_argc = static_cast<int>(db_argc);
    cache->size = 0;
    cache->filename = nullptr;

    cache->db_type = omu_mem_strdup(mctx, db_type);
    if (cache->db_type == nullptr) {
        result = OMU_R_NOMEMORY;
        goto cleanup;
    }
    if (db_argc != 0) {
        cache->db_argv = static_cast<char **>(omu_mem_get(mctx, db_argc * sizeof(char *)));
        if (cache->db_argv == nullptr) {
            result = OMU_R_NOMEMORY;
            goto cleanup;
        }
        for (unsigned int i = 0; i < db_argc; i++) cache->db_argv[i] = nullptr;
        for (unsigned int i = 0; i < db_argc; i++) {
            cache->db_argv[i] = omu_mem_strdup(mctx, db_argv[i]);
            if (cache->db_argv[i] == nullptr) {
                result = OMU_R_NOMEMORY;
                goto cleanup;
            }
        }
    }

    result = cache_create_db(cache, &cache->db);
    if (result != OMU_R_SUCCESS) goto cleanup;
    if (taskmgr != nullptr) {
        omu_task_t *dbtask = nullptr;
        result = omu_task_create(taskmgr, 1, &dbtask);
        if (result != OMU_R_SUCCESS) goto cleanup;
        dns_db_settask(cache->db, dbtask);
        omu_task_detach(&dbtask);
    }
    cache->magic = DNS_CACHE_MAGIC;

    // The tree database expires its own data as it goes; a cleaner task
    // would only repeat that work.
    if (strcmp(db_type, "rbt") == 0)
        result = cache_cleaner_init(cache, nullptr, nullptr, &cache->cleaner);
    else
        result = cache_cleaner_init(cache, taskmgr, timermgr, &cache->cleaner);
    if (result != OMU_R_SUCCESS) {
        cache->magic = 0;
        goto cleanup;
    }
    *cachep = cache;
    return OMU_R_SUCCESS;

cleanup:
    if (cache->db != nullptr) cache_release_db(&cache->db);
    free_argv(cache);
    if (cache->db_type != nullptr) omu_mem_free(mctx, cache->db_type);
    DESTROYLOCK(&cache->filelock);
    DESTROYLOCK(&cache->lock);
    omu_mem_free(mctx, cache->name);
    omu_mem_putanddetach(&cache->mctx, cache, sizeof(*cache));
    return result;
}

void dns_cache_attach(dns_cache_t *cache, dns_cache_t **targetp) {
    REQUIRE(DNS_CACHE_VALID(cache));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    LOCK(&cache->lock);
    REQUIRE(cache->references > 0);
    cache->references++;
    UNLOCK(&cache->lock);
    *targetp = cache;
}

void dns_cache_detach(dns_cache_t **cachep) {
    REQUIRE(cachep != nullptr);
    dns_cache_t *cache = *cachep;
    REQUIRE(DNS_CACHE_VALID(cache));
    *cachep = nullptr;

    bool last = false;
    dns_db_t *db = nullptr;
    LOCK(&cache->lock);
    REQUIRE(cache->references > 0);
    cache->references--;
    if (cache->references == 0) {
        last = true;
        LOCK(&cache->cleaner.lock);
        cache->cleaner.overmem = OMU_FALSE;
        UNLOCK(&cache->cleaner.lock);
        dns_db_attach(cache->db, &db);
    }
    UNLOCK(&cache->lock);
    if (!last) return;

    // The dump runs without `lock`: writing a large cache to disk must not
    // stall every thread that needs the cache's lock meanwhile (the
    // cleaner's task, the water callback of the shared memory context).
    omu_result_t result = dump_db(cache, db);
    if (result != OMU_R_SUCCESS)
        logit(OMU_LOG_WARNING, "error dumping cache: %s ", omu_result_totext(result));
    dns_db_detach(&db);

    // No more water calls: the database (and its memory context) may be
    // held by others after the cache is gone.
    omu_mem_setwater(cache->mctx, nullptr, nullptr, 0, 0);

    bool free_now = true;
    LOCK(&cache->lock);
    if (cache->live_tasks > 0) {
        omu_task_shutdown(cache->cleaner.task);
        free_now = false;
    }
    UNLOCK(&cache->lock);
    if (free_now) cache_free(cache);
}

void dns_cache_attachdb(dns_cache_t *cache, dns_db_t **dbp) {
    REQUIRE(DNS_CACHE_VALID(cache));
    REQUIRE(dbp != nullptr && *dbp == nullptr);
    LOCK(&cache->lock);
    REQUIRE(cache->db != nullptr);
    dns_db_attach(cache->db, dbp);
    UNLOCK(&cache->lock);
}

omu_result_t dns_cache_setfilename(dns_cache_t *cache, const char *filename) {
    REQUIRE(DNS_CACHE_VALID(cache));
    REQUIRE(filename != nullptr);
    char *newname = omu_mem_strdup(cache->mctx, filename);
    if (newname == nullptr) return OMU_R_NOMEMORY;
    LOCK(&cache->filelock);
    if (cache->filename != nullptr) omu_mem_free(cache->mctx, cache->filename);
    cache->filename = newname;
    UNLOCK(&cache->filelock);
    return OMU_R_SUCCESS;
}

omu_result_t dns_cache_load(dns_cache_t *cache) {
    REQUIRE(DNS_CACHE_VALID(cache));
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    LOCK(&cache->filelock);
    omu_result_t result = OMU_R_SUCCESS;
    if (cache->filename != nullptr) {
        dns_rdatacallbacks_t callbacks;
        dns_rdatacallbacks_init(&callbacks);
        cacheload cl = {nullptr, nullptr};
        result = dns_db_beginload(db, &cl.add, &cl.add_private);
        if (result == OMU_R_SUCCESS) {
            callbacks.add = cacheload_add;
            callbacks.add_private = &cl;
            // Entries keep only what is left of their TTL since the dump.
            result = dns_master_loadfile2(cache->filename, &db->origin, &db->origin, db->rdclass,
                                          DNS_MASTER_AGETTL, &callbacks, cache->mctx,
                                          dns_masterformat_text);
            omu_result_t eresult = dns_db_endload(db, &cl.add_private);
            if (eresult != OMU_R_SUCCESS &&
                (result == OMU_R_SUCCESS || result == DNS_R_SEENINCLUDE))
                result = eresult;
        }
    }
    UNLOCK(&cache->filelock);
    dns_db_detach(&db);
    return result;
}

omu_result_t dns_cache_dump(dns_cache_t *cache) {
    REQUIRE(DNS_CACHE_VALID(cache));
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    omu_result_t result = dump_db(cache, db);
    dns_db_detach(&db);
    return result;
}

void dns_cache_setcleaninginterval(dns_cache_t *cache, unsigned int t) {
    REQUIRE(DNS_CACHE_VALID(cache));
    LOCK(&cache->lock);
    set_interval(cache, t);
    UNLOCK(&cache->lock);
}

unsigned int dns_cache_getcleaninginterval(dns_cache_t *cache) {
    REQUIRE(DNS_CACHE_VALID(cache));
    LOCK(&cache->lock);
    unsigned int t = cache->cleaner.cleaning_interval;
    UNLOCK(&cache->lock);
    return t;
}

const char *dns_cache_getname(dns_cache_t *cache) {
    REQUIRE(DNS_CACHE_VALID(cache));
    return cache->name;
}

omu_result_t dns_cache_clean(dns_cache_t *cache, omu_stdtime_t now) {
    REQUIRE(DNS_CACHE_VALID(cache));
    dns_db_t *db = nullptr;
    dns_cache_attachdb(cache, &db);
    dns_dbiterator_t *it = nullptr;
    omu_result_t result = dns_db_createiterator(db, 0, &it);
    if (result != OMU_R_SUCCESS) {
        dns_db_detach(&db);
        return result;
    }
    result = dns_dbiterator_first(it);
    while (result == OMU_R_SUCCESS) {
        dns_dbnode_t *node = nullptr;
        result = dns_dbiterator_current(it, &node, nullptr);
        if (result != OMU_R_SUCCESS) break;
        // Paused while the node is expired: expiry takes the node's bucket
        // lock, and the tree lock comes before any bucket lock.
        result = dns_dbiterator_pause(it);
        if (result != OMU_R_SUCCESS) {
            dns_db_detachnode(db, &node);
            break;
        }
        omu_result_t eresult = dns_db_expirenode(db, node, now);
        if (eresult != OMU_R_SUCCESS)
            UNEXPECTED_ERROR("cache cleaner: dns_db_expirenode() failed: %s",
                             omu_result_totext(eresult));
        dns_db_detachnode(db, &node);
        result = dns_dbiterator_next(it);
    }
    dns_dbiterator_destroy(&it);
    dns_db_detach(&db);
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    return result;
}

void dns_cache_setcachesize(dns_cache_t *cache, omu_uint32_t size) {
    REQUIRE(DNS_CACHE_VALID(cache));
    if (size != 0 && size < DNS_CACHE_MINSIZE) size = DNS_CACHE_MINSIZE;
    LOCK(&cache->lock);
    cache->size = size;
    UNLOCK(&cache->lock);
    size_t hiwater = size - (size >> 3);
    size_t lowater = size - (size >> 2);
    if (size == 0 || hiwater == 0 || lowater == 0)
        omu_mem_setwater(cache->mctx, water, cache, 0, 0);
    else
        omu_mem_setwater(cache->mctx, water, cache, hiwater, lowater);
}

omu_uint32_t dns_cache_getcachesize(dns_cache_t *cache) {
    REQUIRE(DNS_CACHE_VALID(cache));
    LOCK(&cache->lock);
    omu_uint32_t size = cache->size;
    UNLOCK(&cache->lock);
    return size;
}

omu_result_t dns_cache_flush(dns_cache_t *cache) {
    REQUIRE(DNS_CACHE_VALID(cache));
    dns_db_t *db = nullptr;
    omu_result_t result = cache_create_db(cache, &db);
    if (result != OMU_R_SUCCESS) return result;
    // Made before any lock is taken: allocations and releases in the
    // cache's context may call the water callback, which takes the
    // cleaner's lock. A failure only leaves the cleaner to make its own.
    dns_dbiterator_t *newit = nullptr;
    (void)dns_db_createiterator(db, 0, &newit);
    dns_dbiterator_t *oldit = nullptr;

    LOCK(&cache->lock);
    LOCK(&cache->cleaner.lock);
    if (cache->cleaner.state == cleaner_s_idle) {
        oldit = cache->cleaner.iterator;
        cache->cleaner.iterator = newit;
        newit = nullptr;
    } else {
        if (cache->cleaner.state == cleaner_s_busy) cache->cleaner.state = cleaner_s_done;
        cache->cleaner.replaceiterator = OMU_TRUE;
    }
    // The new database carries on the memory-pressure mode of the old one;
    // swapped under the cleaner's lock too, which is all the water
    // callback takes before it reaches the database.
    if (cache->cleaner.overmem) dns_db_overmem(db, OMU_TRUE);
    dns_db_t *old = cache->db;
    cache->db = db;
    UNLOCK(&cache->cleaner.lock);
    UNLOCK(&cache->lock);
    if (oldit != nullptr) dns_dbiterator_destroy(&oldit);
    if (newit != nullptr) dns_dbiterator_destroy(&newit);
    cache_release_db(&old);
    return OMU_R_SUCCESS;
}

omu_result_t dns_cache_flushname(dns_cache_t *cache, const dns_name_t *name) {
    REQUIRE(DNS_CACHE_VALID(cache));
    REQUIRE(name != nullptr);
    dns_db_t *db = nullptr;
    LOCK(&cache->lock);
    if (cache->db != nullptr) dns_db_attach(cache->db, &db);
    UNLOCK(&cache->lock);
    if (db == nullptr) return OMU_R_SUCCESS;

    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(db, name, OMU_FALSE, &node);
    if (result == OMU_R_NOTFOUND) {
        dns_db_detach(&db);
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) {
        dns_db_detach(&db);
        return result;
    }
    dns_rdatasetiter_t *iter = nullptr;
    result = dns_db_allrdatasets(db, node, nullptr, 0, &iter);
    if (result == OMU_R_SUCCESS) {
        for (result = dns_rdatasetiter_first(iter); result == OMU_R_SUCCESS;
             result = dns_rdatasetiter_next(iter)) {
            dns_rdataset_t rdataset;
            dns_rdataset_init(&rdataset);
            dns_rdatasetiter_current(iter, &rdataset);
            dns_rdatatype_t type = rdataset.type, covers = rdataset.covers;
            dns_rdataset_disassociate(&rdataset);
            result = dns_db_deleterdataset(db, node, nullptr, type, covers);
            if (result != OMU_R_SUCCESS && result != DNS_R_UNCHANGED) break;
        }
        if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
        dns_rdatasetiter_destroy(&iter);
    }
    dns_db_detachnode(db, &node);
    dns_db_detach(&db);
    return result;
}

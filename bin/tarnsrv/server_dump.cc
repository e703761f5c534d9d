// The dump commands: "dumpdb" writes caches and zones as master-file text
// in steps on the server task, "recursing" the clients waiting for
// recursion, "stats" appends one statistics dump. Dumps that replace a
// file write a temporary file beside it and rename it only once complete.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <utility>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include <dns/adb.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/masterdump.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <omu/assertions.h>
#include <omu/file.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/stdio.h>
#include <omu/task.h>
#include <omu/util.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/statschannel.h>

#include "server_p.h"

using nsserver::logit;

namespace {

// The result for a failed file operation.
omu_result_t errno_result(int err) {
    // Codes outside this list, such as ENOSPC from a full disk, fall through to the general I/O
    // error.
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS: return OMU_R_NOPERM;
        case ENOENT:
        case ENOTDIR: return OMU_R_FILENOTFOUND;
        case EEXIST: return OMU_R_EXISTS;
        case ELOOP: return OMU_R_INVALIDFILE;  // a link where the file should be
        case EMFILE:
        case ENFILE: return OMU_R_TOOMANYOPENFILES;
        case ENOMEM: return OMU_R_NOMEMORY;
        default: return OMU_R_IOERROR;
    }
}

// A file that replaces `target` only when it is complete: written under a
// fresh name in the same directory, created exclusively (no link there is
// followed) with mode 0600, forced to disk and renamed over the target.
struct safefile {
    // Sized for a full path, because safefile_open derives the temporary name from the whole
    // target path, directory included.
    char tmpname[PATH_MAX];
    // Set only while the temporary file is open. safefile_close returns at once when it is null,
    // and dumpcontext_destroy tests it to learn whether an unfinished file must be discarded.
    FILE *fp = nullptr;
};

// On success the caller owns an open stream and must end it with safefile_close. When setting the
// mode fails, the stream is closed, the pointer cleared and the name removed here, so the caller
// has nothing to undo.
omu_result_t safefile_open(const char *target, safefile *sf) {
    omu_result_t result = omu_file_mktemplate(target, sf->tmpname, sizeof(sf->tmpname));
    if (result != OMU_R_SUCCESS) return result;
    result = omu_file_openunique(sf->tmpname, &sf->fp);
    if (result != OMU_R_SUCCESS) return result;
    // The mode is set through the open descriptor, so it reaches the file just created whatever
    // its name refers to by now, and the umask has no say in it.
    if (fchmod(fileno(sf->fp), 0600) != 0) {
        // The result is taken from errno before fclose and unlink run, since either may overwrite
        // it.
        result = errno_result(errno);
        (void)fclose(sf->fp);
        sf->fp = nullptr;
        (void)unlink(sf->tmpname);
    }
    return result;
}

// Ends the file: with success so far it is flushed, synced, closed and
// renamed; otherwise (or when one of those fails) it is removed and the
// target stays as it was. Returns the first failure.
omu_result_t safefile_close(const char *target, safefile *sf, omu_result_t result) {
    // With no open file the caller's result passes through unchanged, so a second call after a
    // finished one does nothing.
    if (sf->fp == nullptr) return result;
    // Each step runs only while the result is still success, which is how the first failure is the
    // one returned.
    if (result == OMU_R_SUCCESS) result = omu_stdio_flush(sf->fp);
    // The many fprintf calls that fill the file do not test their return values; a write that
    // failed in any of them shows up here through the stream's error flag.
    if (result == OMU_R_SUCCESS && ferror(sf->fp)) result = OMU_R_IOERROR;
    // The data must be on disk before the rename; otherwise a crash could leave the target name on
    // a file whose contents never arrived.
    if (result == OMU_R_SUCCESS) result = omu_stdio_sync(sf->fp);
    // The stream is closed even after a failure, or it would leak; its own error counts only if
    // nothing failed earlier.
    if (fclose(sf->fp) != 0 && result == OMU_R_SUCCESS) result = errno_result(errno);
    sf->fp = nullptr;
    // The rename replaces the target in one step, so a reader sees either the old dump or the
    // complete new one.
    if (result == OMU_R_SUCCESS) result = omu_file_rename(sf->tmpname, target);
    if (result != OMU_R_SUCCESS) (void)unlink(sf->tmpname);
    return result;
}

// One zone to dump. The entry holds its own reference, taken in add_zone_tolist and dropped in
// dumpcontext_destroy, so the zone outlives a dump that spans many task steps.
struct zonelistentry {
    dns_zone_t *zone;
    OMU_LINK(zonelistentry) link;
};

// One view to dump, also held by reference. Its zone list stays empty when zones were not asked
// for or the view has no zone table.
struct viewlistentry {
    dns_view_t *view;
    OMU_LINK(viewlistentry) link;
    OMU_LIST(zonelistentry) zonelist;
};

// The whole state of one running "dumpdb". ns_server_dumpdb allocates it and hands it to dumpdone,
// which receives it again as the callback argument after every partial dump. It is destroyed once:
// by ns_server_dumpdb if the setup fails, otherwise by dumpdone at the end.
struct dumpcontext {
    omu_mem_t *mctx;
    bool dumpcache;
    bool dumpzones;
    safefile file;                   // the temporary file being written
    char *target;                    // the dump file it replaces
    OMU_LIST(viewlistentry) viewlist;
    // Null until dumpdone picks the first view, which is how dumpdone recognizes its first call.
    viewlistentry *view;             // the view being dumped
    bool cachedone;                  // this view's cache part is written
    zonelistentry *zone;             // the zone being dumped
    dns_dumpctx_t *mdctx;            // the running master-file dump
    dns_db_t *db;                    // the current zone's database
    dns_db_t *cache;                 // the current view's cache database
    omu_task_t *task;                // the server task, attached
    dns_dbversion_t *version;        // the current zone's version
};

// Works on a partly built context too: each pointer is tested first, and the value-initialization
// in ns_server_dumpdb makes the unset ones null. The view list must have been initialized, even if
// it is empty.
void dumpcontext_destroy(dumpcontext *dctx) {
    while (!OMU_LIST_EMPTY(dctx->viewlist)) {
        viewlistentry *ve = OMU_LIST_HEAD(dctx->viewlist);
        OMU_LIST_UNLINK(dctx->viewlist, ve, link);
        while (!OMU_LIST_EMPTY(ve->zonelist)) {
            zonelistentry *ze = OMU_LIST_HEAD(ve->zonelist);
            OMU_LIST_UNLINK(ve->zonelist, ze, link);
            dns_zone_detach(&ze->zone);
            omu_mem_put(dctx->mctx, ze, sizeof(*ze));
        }
        dns_view_detach(&ve->view);
        omu_mem_put(dctx->mctx, ve, sizeof(*ve));
    }
    // The version belongs to the database and needs it to be closed, so it goes before the
    // database reference.
    if (dctx->version != nullptr) dns_db_closeversion(dctx->db, &dctx->version, OMU_FALSE);
    if (dctx->db != nullptr) dns_db_detach(&dctx->db);
    if (dctx->cache != nullptr) dns_db_detach(&dctx->cache);
    if (dctx->task != nullptr) omu_task_detach(&dctx->task);
    // Still open here means the dump did not finish. Passing a failure makes safefile_close remove
    // the temporary file and leave the old dump in place.
    if (dctx->file.fp != nullptr) (void)safefile_close(dctx->target, &dctx->file, OMU_R_FAILURE);
    if (dctx->mdctx != nullptr) dns_dumpctx_detach(&dctx->mdctx);
    if (dctx->target != nullptr) omu_mem_free(dctx->mctx, dctx->target);
    // The context pointer is copied out because the memory being returned contains the field
    // itself.
    omu_mem_t *mctx = dctx->mctx;
    dctx->~dumpcontext();
    omu_mem_putanddetach(&mctx, dctx, sizeof(*dctx));
}

// Called by dns_zt_apply for the zones of a table. The argument pair lives on the stack of
// add_view_tolist, so it must not be kept beyond the call.
omu_result_t add_zone_tolist(dns_zone_t *zone, void *uap) {
    auto *args = static_cast<std::pair<dumpcontext *, viewlistentry *> *>(uap);
    void *mem = omu_mem_get(args->first->mctx, sizeof(zonelistentry));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *ze = new (mem) zonelistentry{};
    OMU_LINK_INIT(ze, link);
    dns_zone_attach(zone, &ze->zone);
    OMU_LIST_APPEND(args->second->zonelist, ze, link);
    return OMU_R_SUCCESS;
}

omu_result_t add_view_tolist(dumpcontext *dctx, dns_view_t *view) {
    // A view already listed is accepted without a second entry, so "dumpdb -all internal internal"
    // dumps that view once.
    for (viewlistentry *ve = OMU_LIST_HEAD(dctx->viewlist); ve != nullptr;
         ve = OMU_LIST_NEXT(ve, link))
        if (ve->view == view) return OMU_R_SUCCESS;
    void *mem = omu_mem_get(dctx->mctx, sizeof(viewlistentry));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *ve = new (mem) viewlistentry{};
    OMU_LINK_INIT(ve, link);
    OMU_LIST_INIT(ve->zonelist);
    dns_view_attach(view, &ve->view);
    // The entry is linked before its zones are collected, so if that fails halfway,
    // dumpcontext_destroy finds and frees both it and the zones gathered so far.
    OMU_LIST_APPEND(dctx->viewlist, ve, link);
    if (!dctx->dumpzones || view->zonetable == nullptr) return OMU_R_SUCCESS;
    std::pair<dumpcontext *, viewlistentry *> args{dctx, ve};
    return dns_zt_apply(view->zonetable, OMU_TRUE, add_zone_tolist, &args);
}

void write_viewheader(dumpcontext *dctx) {
    fprintf(dctx->file.fp, ";\n; Start view %s\n;\n", dctx->view->view->name);
}

// Declared ahead because the functions below pass it as their completion callback, while dumpdone
// itself calls them.
void dumpdone(void *arg, omu_result_t result);

// The cache part of the current view. Returns DNS_R_CONTINUE while a dump
// of it runs, success once written, or a failure.
omu_result_t dump_cache(dumpcontext *dctx) {
    // A cache dumped in steps brings two calls. The first starts the dump and returns
    // DNS_R_CONTINUE; the second, made by dumpdone after completion, finds dctx->cache set and
    // writes what follows the records.
    dns_view_t *view = dctx->view->view;
    FILE *fp = dctx->file.fp;
    if (dctx->cache != nullptr) {
        // Its records are written: the address database and bad cache follow.
        if (view->adb != nullptr) dns_adb_dump(view->adb, fp);
        if (view->resolver != nullptr) dns_resolver_printbadcache(view->resolver, fp);
        dns_db_detach(&dctx->cache);
        dctx->cachedone = true;
        return OMU_R_SUCCESS;
    }
    // Set in advance for the paths that finish at once; only a dump still running takes it back
    // below.
    dctx->cachedone = true;
    // A shared cache gets just a line naming it, so its records are not written under this view.
    if (dns_view_iscacheshared(view)) {
        fprintf(fp, ";\n; Cache of view '%s' is shared as '%s'\n", view->name,
                view->cache != nullptr ? dns_cache_getname(view->cache) : "");
        return OMU_R_SUCCESS;
    }
    if (view->cachedb == nullptr) return OMU_R_SUCCESS;
    dns_db_attach(view->cachedb, &dctx->cache);
    fprintf(fp, ";\n; Cache dump of view '%s' (cache %s)\n;\n", view->name,
            view->cache != nullptr ? dns_cache_getname(view->cache) : "");
    omu_result_t result =
        dns_master_dumptostreaminc(dctx->mctx, dctx->cache, nullptr, &dns_master_style_cache, fp,
                                   dctx->task, dumpdone, dctx, &dctx->mdctx);
    if (result == DNS_R_CONTINUE) {
        dctx->cachedone = false;
        return result;
    }
    // A database that cannot be dumped leaves a remark in the file and the dump moves on; other
    // failures end the whole command in dumpdone.
    if (result == OMU_R_NOTIMPLEMENTED) {
        fprintf(fp, "; %s\n", omu_result_totext(result));
        dns_db_detach(&dctx->cache);
        return OMU_R_SUCCESS;
    }
    dns_db_detach(&dctx->cache);
    return result;
}

// The zones of the current view from the one after dctx->zone on.
omu_result_t dump_zones(dumpcontext *dctx) {
    FILE *fp = dctx->file.fp;
    // The zone written by the previous call is released first. With zones A, B and C, the call
    // that started A returned with A still open; this one closes A and goes on at B.
    if (dctx->version != nullptr) dns_db_closeversion(dctx->db, &dctx->version, OMU_FALSE);
    if (dctx->db != nullptr) dns_db_detach(&dctx->db);
    dctx->zone = dctx->zone == nullptr ? OMU_LIST_HEAD(dctx->view->zonelist)
                                       : OMU_LIST_NEXT(dctx->zone, link);
    for (; dctx->zone != nullptr; dctx->zone = OMU_LIST_NEXT(dctx->zone, link)) {
        char zonename[DNS_NAME_FORMATSIZE + 64];
        dns_zone_name(dctx->zone->zone, zonename, sizeof(zonename));
        fprintf(fp, ";\n; Zone dump of '%s'\n;\n", zonename);
        omu_result_t result = dns_zone_getdb(dctx->zone->zone, &dctx->db);
        // A zone without a usable database, for instance one not loaded, is noted in the file and
        // skipped.
        if (result != OMU_R_SUCCESS) {
            fprintf(fp, "; %s\n", omu_result_totext(result));
            continue;
        }
        // Holding one version open keeps the output consistent: changes committed to the zone
        // between the steps do not show up in it.
        dns_db_currentversion(dctx->db, &dctx->version);
        result = dns_master_dumptostreaminc(dctx->mctx, dctx->db, dctx->version,
                                            &dns_master_style_full, fp, dctx->task, dumpdone,
                                            dctx, &dctx->mdctx);
        // The database and version stay open for the running dump; the next call or
        // dumpcontext_destroy releases them.
        if (result == DNS_R_CONTINUE) return result;
        dns_db_closeversion(dctx->db, &dctx->version, OMU_FALSE);
        dns_db_detach(&dctx->db);
        if (result != OMU_R_NOTIMPLEMENTED) return result;
        fprintf(fp, "; %s\n", omu_result_totext(result));
    }
    return OMU_R_SUCCESS;
}

// Drives the whole dump. ns_server_dumpdb calls it once to start, and the master-file dumper calls
// it each time a cache or zone is finished. It does as much as it can, returns when another
// stepwise dump has been started, and otherwise ends the file and destroys the context.
void dumpdone(void *arg, omu_result_t result) {
    auto *dctx = static_cast<dumpcontext *>(arg);
    // The finished dump's handle is dropped first, because the next dump stores its own in the
    // same field.
    if (dctx->mdctx != nullptr) dns_dumpctx_detach(&dctx->mdctx);
    if (result == OMU_R_SUCCESS && dctx->view == nullptr) {
        dctx->view = OMU_LIST_HEAD(dctx->viewlist);
        if (dctx->view != nullptr) write_viewheader(dctx);
    }
    while (result == OMU_R_SUCCESS && dctx->view != nullptr) {
        if (dctx->dumpcache && !dctx->cachedone) {
            result = dump_cache(dctx);
            // The running dump still refers to the context and will call back with it, so it must
            // not be destroyed here.
            if (result == DNS_R_CONTINUE) return;
            if (result != OMU_R_SUCCESS) break;
            // Starting the loop again retests cachedone, which is now true, so the same view
            // continues with its zones.
            continue;
        }
        if (dctx->dumpzones) {
            result = dump_zones(dctx);
            if (result == DNS_R_CONTINUE) return;
            if (result != OMU_R_SUCCESS) break;
        }
        dctx->view = OMU_LIST_NEXT(dctx->view, link);
        // Position and cache flag belong to one view; without the reset the next view would
        // continue from a zone of another list.
        dctx->zone = nullptr;
        dctx->cachedone = false;
        if (dctx->view != nullptr) write_viewheader(dctx);
    }
    // If no view matched the names given, the loop never ran and the file holds this closing line
    // alone.
    if (result == OMU_R_SUCCESS) {
        fprintf(dctx->file.fp, "; Dump complete\n");
        result = safefile_close(dctx->target, &dctx->file, OMU_R_SUCCESS);
    }
    // ns_server_dumpdb does not pass this outcome back, so the log is where it shows.
    if (result == OMU_R_SUCCESS)
        logit(OMU_LOG_INFO, "dumpdb complete");
    else
        logit(OMU_LOG_ERROR, "dumpdb failed: %s", omu_result_totext(result));
    dumpcontext_destroy(dctx);
}

}  // namespace

omu_result_t ns_server_dumpdb(ns_server_t *server, char *args) {
    // strsep cuts the argument text up in place, so the caller's buffer is modified. The first
    // word is the command itself.
    char *input = args;
    char *word = strsep(&input, " \t");
    if (word == nullptr) return OMU_R_UNEXPECTEDEND;
    // The text after the command word, for the log line, before the
    // tokens below cut it up.
    char rest[1024] = "";
    if (input != nullptr) snprintf(rest, sizeof(rest), "%s", input);

    void *mem = omu_mem_get(server->mctx, sizeof(dumpcontext));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *dctx = new (mem) dumpcontext{};
    dctx->mctx = nullptr;
    omu_mem_attach(server->mctx, &dctx->mctx);
    dctx->dumpcache = true;
    dctx->dumpzones = false;
    OMU_LIST_INIT(dctx->viewlist);
    omu_task_attach(server->task, &dctx->task);
    // A private copy, because a reload may free and replace server->dumpfile while this dump is
    // still running.
    dctx->target = omu_mem_strdup(dctx->mctx, server->dumpfile);
    if (dctx->target == nullptr) {
        dumpcontext_destroy(dctx);
        return OMU_R_NOMEMORY;
    }
    omu_result_t result = safefile_open(server->dumpfile, &dctx->file);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_ERROR, "%s '%s': %s", "could not open dump file", server->dumpfile,
              omu_result_totext(result));
        dumpcontext_destroy(dctx);
        return result;
    }
    logit(OMU_LOG_INFO, "dumpdb started%s%s", rest[0] != '\0' ? ": " : "", rest);

    char *ptr = nullptr;
    // strsep returns an empty string between two adjacent blanks, so "dumpdb", two blanks and
    // "-all" first yields an empty token, which is skipped.
    do {
        ptr = strsep(&input, " \t");
    } while (ptr != nullptr && *ptr == '\0');
    // An option counts only as the first word. Once used, ptr is cleared so that a view name is
    // fetched next; a word that is no option stays in ptr as the first view name, with the
    // cache-only default.
    if (ptr != nullptr && strcmp(ptr, "-all") == 0) {
        dctx->dumpcache = dctx->dumpzones = true;
        ptr = nullptr;
    } else if (ptr != nullptr && strcmp(ptr, "-cache") == 0) {
        dctx->dumpcache = true;
        dctx->dumpzones = false;
        ptr = nullptr;
    } else if (ptr != nullptr && strcmp(ptr, "-zones") == 0) {
        dctx->dumpcache = false;
        dctx->dumpzones = true;
        ptr = nullptr;
    }
    auto next = [&input]() {
        char *t;
        do {
            t = strsep(&input, " \t");
        } while (t != nullptr && *t == '\0');
        return t;
    };
    if (ptr == nullptr) ptr = next();
    if (ptr == nullptr) {
        for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist);
             view != nullptr && result == OMU_R_SUCCESS; view = OMU_LIST_NEXT(view, link))
            result = add_view_tolist(dctx, view);
    } else {
        // All views are compared with each name, so several of the same name are all taken; a name
        // that matches none is passed over without an error.
        for (; ptr != nullptr && result == OMU_R_SUCCESS; ptr = next())
            for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist);
                 view != nullptr && result == OMU_R_SUCCESS; view = OMU_LIST_NEXT(view, link))
                if (strcmp(view->name, ptr) == 0) result = add_view_tolist(dctx, view);
    }
    if (result != OMU_R_SUCCESS) {
        dumpcontext_destroy(dctx);
        return result;
    }
    // From here dumpdone owns the context and may already have destroyed it on return, so dctx
    // must not be used again.
    dumpdone(dctx, OMU_R_SUCCESS);
    return OMU_R_SUCCESS;
}

// Unlike "dumpdb", this writes the whole file before returning, so the result covers the complete
// dump, rename included.
omu_result_t ns_server_dumprecursing(ns_server_t *server) {
    safefile sf;
    omu_result_t result = safefile_open(server->recfile, &sf);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_ERROR, "%s '%s': %s", "could not open dump file", server->recfile,
              omu_result_totext(result));
    } else {
        fprintf(sf.fp, ";\n; Recursing Queries\n;\n");
        // Without an interface manager the file still gets its header and closing line.
        if (server->interfacemgr != nullptr)
            ns_interfacemgr_dumprecursing(sf.fp, server->interfacemgr);
        fprintf(sf.fp, "; Dump complete\n");
        result = safefile_close(server->recfile, &sf, OMU_R_SUCCESS);
    }
    if (result == OMU_R_SUCCESS)
        logit(OMU_LOG_INFO, "dumprecursing complete");
    else
        logit(OMU_LOG_ERROR, "dumprecursing failed: %s", omu_result_totext(result));
    return result;
}

omu_result_t ns_server_dumpstats(ns_server_t *server) {
    // Appended to, never through a link planted at the name; a new file
    // is readable by the daemon's user only.
    omu_result_t result = OMU_R_SUCCESS;
    FILE *fp = nullptr;
    int fd = open(server->statsfile, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        result = errno_result(errno);
    } else {
        struct stat sb;
        // The check is made on the open descriptor, so it judges the very file that will be
        // written. Devices, pipes and the like are refused.
        if (fstat(fd, &sb) != 0)
            result = errno_result(errno);
        else if (!S_ISREG(sb.st_mode))
            result = OMU_R_INVALIDFILE;
        if (result == OMU_R_SUCCESS) {
            fp = fdopen(fd, "a");
            if (fp == nullptr) result = errno_result(errno);
        }
        // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only without a
        // stream must it be closed directly.
        if (fp == nullptr) close(fd);
    }
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_ERROR, "%s '%s': %s", "could not open statistics dump file",
              server->statsfile, omu_result_totext(result));
    } else {
        // A full disk shows in the writes, the flush or the close: each is
        // checked, so "stats" never reports a dump that was not written.
        result = ns_stats_dump(server, fp);
        if (result == OMU_R_SUCCESS) result = omu_stdio_flush(fp);
        if (result == OMU_R_SUCCESS && ferror(fp)) result = OMU_R_IOERROR;
        // The stream is closed after a failure as well, but the earlier error is the one reported.
        if (fclose(fp) != 0 && result == OMU_R_SUCCESS) result = errno_result(errno);
    }
    if (result == OMU_R_SUCCESS)
        logit(OMU_LOG_INFO, "dumpstats complete");
    else
        logit(OMU_LOG_ERROR, "dumpstats failed: %s", omu_result_totext(result));
    return result;
}

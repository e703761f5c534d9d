// The control commands that act on the server, its zones, views, caches
// and keys: reload, reconfig, refresh, retransfer, notify, sign, freeze and
// thaw, querylog, trace, validation, flush, flushname, status, tsig-list
// and tsig-delete, with the zone argument they share.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <dns/rbt.h>
#include <dns/rcode.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/rwlock.h>
#include <omu/task.h>
#include <omu/util.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include "server_p.h"

using nsserver::logit;

namespace {

constexpr const char *delims = " \t";

// The next non-empty field of *stringp split at blanks and tabs, cut out
// in place; null at the end.
char *next_token(char **stringp) {
    char *res;
    do {
        res = strsep(stringp, delims);
        if (res == nullptr) break;
    } while (*res == '\0');
    return res;
}

// Appends a message with its NUL when the whole of it fits; nothing
// otherwise.
void putmessage(omu_buffer_t *text, const char *msg) {
    size_t len = strlen(msg) + 1;
    if (len > omu_buffer_availablelength(text)) return;
    omu_buffer_putmem(text, reinterpret_cast<const unsigned char *>(msg),
                      static_cast<unsigned int>(len));
}

// Appends formatted text (its NUL written but not counted): "ran out of
// space" when it does not fit, and then nothing is appended.
omu_result_t putformat(omu_buffer_t *text, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
omu_result_t putformat(omu_buffer_t *text, const char *fmt, ...) {
    unsigned int avail = omu_buffer_availablelength(text);
    char *at = reinterpret_cast<char *>(omu_buffer_used(text));
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(at, avail, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<unsigned int>(n) >= avail) {
        if (avail > 0) *at = '\0';
        return OMU_R_NOSPACE;
    }
    omu_buffer_add(text, static_cast<unsigned int>(n));
    return OMU_R_SUCCESS;
}

// Task-exclusive mode for the commands that walk shared state; left on
// every path.
struct exclusive {
    ns_server_t *server;
    explicit exclusive(ns_server_t *s) : server(s) {
        RUNTIME_CHECK(omu_task_beginexclusive(server->task) == OMU_R_SUCCESS);
    }
    ~exclusive() { omu_task_endexclusive(server->task); }
    exclusive(const exclusive &) = delete;
    exclusive &operator=(const exclusive &) = delete;
};

// The zone named by "command zone [class [view]]": success with *zonep
// null when no zone is given.
omu_result_t zone_from_args(ns_server_t *server, char *args, dns_zone_t **zonep) {
    REQUIRE(zonep != nullptr && *zonep == nullptr);
    char *input = args;
    if (next_token(&input) == nullptr) return OMU_R_UNEXPECTEDEND;
    char *zonetxt = next_token(&input);
    if (zonetxt == nullptr) return OMU_R_SUCCESS;
    char *classtxt = next_token(&input);
    char *viewtxt = next_token(&input);

    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    omu_buffer_t b;
    unsigned int len = static_cast<unsigned int>(strlen(zonetxt));
    omu_buffer_init(&b, zonetxt, len);
    omu_buffer_add(&b, len);
    omu_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
    if (result != OMU_R_SUCCESS) return result;

    dns_rdataclass_t rdclass = nsserver::rdclass_in;
    if (classtxt != nullptr) {
        omu_textregion_t r = {classtxt, static_cast<unsigned int>(strlen(classtxt))};
        result = dns_rdataclass_fromtext(&rdclass, &r);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (viewtxt != nullptr) {
        dns_view_t *view = nullptr;
        result = dns_viewlist_find(&server->viewlist, viewtxt, rdclass, &view);
        if (result != OMU_R_SUCCESS) return result;
        result = dns_zt_find(view->zonetable, name, 0, nullptr, zonep);
        dns_view_detach(&view);
        if (result == DNS_R_PARTIALMATCH) {
            dns_zone_detach(zonep);
            result = OMU_R_NOTFOUND;
        }
    } else {
        result = dns_viewlist_findzone(&server->viewlist, name,
                                       classtxt == nullptr ? OMU_TRUE : OMU_FALSE, rdclass,
                                       zonep);
    }
    if (result != OMU_R_SUCCESS && *zonep != nullptr) dns_zone_detach(zonep);
    return result;
}

bool is_transferred(dns_zone_t *zone) {
    dns_zonetype_t type = dns_zone_gettype(zone);
    return type == dns_zone_slave || type == dns_zone_stub;
}

bool view_matches(dns_view_t *view, const char *name) {
    return name == nullptr || strcasecmp(name, view->name) == 0;
}

}  // namespace

omu_result_t ns_server_reloadcommand(ns_server_t *server, char *args, omu_buffer_t *text) {
    dns_zone_t *zone = nullptr;
    omu_result_t result = zone_from_args(server, args, &zone);
    if (result != OMU_R_SUCCESS) return result;
    if (zone == nullptr) {
        result = ns_server_reloadconfig(server);
        if (result == OMU_R_SUCCESS) putmessage(text, "server reload successful");
        return result;
    }
    if (is_transferred(zone)) {
        dns_zone_refresh(zone);
        dns_zone_detach(&zone);
        putmessage(text, "zone refresh queued");
        return OMU_R_SUCCESS;
    }
    result = dns_zone_load(zone);
    dns_zone_detach(&zone);
    switch (result) {
        case OMU_R_SUCCESS: putmessage(text, "zone reload successful"); break;
        case DNS_R_CONTINUE:
            putmessage(text, "zone reload queued");
            result = OMU_R_SUCCESS;
            break;
        case DNS_R_UPTODATE:
            putmessage(text, "zone reload up-to-date");
            result = OMU_R_SUCCESS;
            break;
        default: break;
    }
    return result;
}

omu_result_t ns_server_reconfigcommand(ns_server_t *server, char *args) {
    OMU_UNUSED(args);
    // The operator learns whether the new configuration took: a failed
    // load leaves the old one running and says so.
    return ns_server_reconfig(server);
}

omu_result_t ns_server_refreshcommand(ns_server_t *server, char *args, omu_buffer_t *text) {
    dns_zone_t *zone = nullptr;
    omu_result_t result = zone_from_args(server, args, &zone);
    if (result != OMU_R_SUCCESS) return result;
    if (zone == nullptr) return OMU_R_UNEXPECTEDEND;
    if (is_transferred(zone)) {
        dns_zone_refresh(zone);
        putmessage(text, "zone refresh queued");
    } else {
        putmessage(text, "not a slave or stub zone");
        result = OMU_R_FAILURE;
    }
    dns_zone_detach(&zone);
    return result;
}

omu_result_t ns_server_retransfercommand(ns_server_t *server, char *args) {
    dns_zone_t *zone = nullptr;
    omu_result_t result = zone_from_args(server, args, &zone);
    if (result != OMU_R_SUCCESS) return result;
    if (zone == nullptr) return OMU_R_UNEXPECTEDEND;
    if (is_transferred(zone))
        dns_zone_forcereload(zone);
    else
        result = OMU_R_NOTFOUND;
    dns_zone_detach(&zone);
    return result;
}

omu_result_t ns_server_notifycommand(ns_server_t *server, char *args, omu_buffer_t *text) {
    dns_zone_t *zone = nullptr;
    omu_result_t result = zone_from_args(server, args, &zone);
    if (result != OMU_R_SUCCESS) return result;
    if (zone == nullptr) return OMU_R_UNEXPECTEDEND;
    dns_zone_notify(zone);
    dns_zone_detach(&zone);
    putmessage(text, "zone notify queued");
    return OMU_R_SUCCESS;
}

omu_result_t ns_server_sign(ns_server_t *server, char *args) {
    dns_zone_t *zone = nullptr;
    omu_result_t result = zone_from_args(server, args, &zone);
    if (result != OMU_R_SUCCESS) return result;
    if (zone == nullptr) return OMU_R_UNEXPECTEDEND;
    if (dns_zone_gettype(zone) != dns_zone_master)
        result = DNS_R_NOTMASTER;
    else if ((dns_zone_getkeyopts(zone) & DNS_ZONEKEY_ALLOW) == 0)
        result = OMU_R_NOPERM;
    else
        dns_zone_rekey(zone);
    dns_zone_detach(&zone);
    return result;
}

omu_result_t ns_server_freeze(ns_server_t *server, omu_boolean_t freeze, char *args,
                              omu_buffer_t *text) {
    const char *verb = freeze ? "freezing" : "thawing";
    dns_zone_t *zone = nullptr;
    omu_result_t result = zone_from_args(server, args, &zone);
    if (result != OMU_R_SUCCESS) return result;
    if (zone == nullptr) {
        omu_result_t first = OMU_R_SUCCESS;
        {
            exclusive ex(server);
            for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
                 view = OMU_LIST_NEXT(view, link)) {
                result = dns_view_freezezones(view, freeze);
                if (result != OMU_R_SUCCESS && first == OMU_R_SUCCESS) first = result;
            }
        }
        logit(OMU_LOG_INFO, "%s all zones: %s", verb, omu_result_totext(first));
        return first;
    }
    if (dns_zone_gettype(zone) != dns_zone_master) {
        dns_zone_detach(&zone);
        return DNS_R_NOTMASTER;
    }
    const char *msg = nullptr;
    {
        exclusive ex(server);
        bool frozen = dns_zone_getupdatedisabled(zone);
        if (freeze) {
            if (frozen) {
                msg = "WARNING: The zone was already frozen.\n"
                      "Someone else may be editing it or it may still be re-loading.";
                result = DNS_R_FROZEN;
            }
            if (result == OMU_R_SUCCESS) {
                // The flush writes the file synchronously; only a file known
                // to hold every change makes the journal redundant. A flush
                // that failed or is still running keeps the journal, and the
                // zone keeps taking updates.
                result = dns_zone_flush(zone);
                if (result != OMU_R_SUCCESS) msg = "Flushing the zone updates to disk failed.";
            }
            if (result == OMU_R_SUCCESS) {
                const char *journal = dns_zone_getjournal(zone);
                if (journal != nullptr) (void)unlink(journal);
                dns_zone_setupdatedisabled(zone, OMU_TRUE);
            }
        } else if (frozen) {
            result = dns_zone_loadandthaw(zone);
            switch (result) {
                case OMU_R_SUCCESS:
                case DNS_R_UPTODATE:
                    msg = "The zone reload and thaw was successful.";
                    result = OMU_R_SUCCESS;
                    break;
                case DNS_R_CONTINUE:
                    msg = "A zone reload and thaw was started.\nCheck the logs to see the result.";
                    result = OMU_R_SUCCESS;
                    break;
                default: break;
            }
        }
    }
    if (msg != nullptr) putmessage(text, msg);

    char zonename[DNS_NAME_FORMATSIZE];
    dns_name_format(dns_zone_getorigin(zone), zonename, sizeof(zonename));
    size_t zl = strlen(zonename);
    if (zl > 1 && zonename[zl - 1] == '.') zonename[zl - 1] = '\0';
    char classtxt[DNS_RDATACLASS_FORMATSIZE];
    dns_rdataclass_format(dns_zone_getclass(zone), classtxt, sizeof(classtxt));
    dns_view_t *view = dns_zone_getview(zone);
    const char *vname = view != nullptr ? view->name : "_default";
    bool plain = strcmp(vname, "_default") == 0 || strcmp(vname, "_tarn") == 0;
    logit(OMU_LOG_INFO, "%s zone '%s/%s'%s%s: %s", verb, zonename, classtxt, plain ? "" : " ",
          plain ? "" : vname, omu_result_totext(result));
    dns_zone_detach(&zone);
    return result;
}

omu_result_t ns_server_togglequerylog(ns_server_t *server) {
    // The workers read it as they answer, without a lock.
    const omu_boolean_t on = server->log_queries ? OMU_FALSE : OMU_TRUE;
    std::atomic_ref<omu_boolean_t>(server->log_queries).store(on, std::memory_order_relaxed);
    logit(OMU_LOG_INFO, "query logging is now %s", on ? "on" : "off");
    return OMU_R_SUCCESS;
}

omu_result_t ns_server_setdebuglevel(ns_server_t *server, char *args) {
    OMU_UNUSED(server);
    char *input = args;
    if (next_token(&input) == nullptr) return OMU_R_UNEXPECTEDEND;
    char *level = next_token(&input);
    if (level == nullptr) {
        if (ns_g_debuglevel < 99) ns_g_debuglevel++;
    } else {
        char *end = nullptr;
        errno = 0;
        long n = strtol(level, &end, 10);
        if (errno != 0 || end == level || *end != '\0' || n < 0 || n > 99) return OMU_R_RANGE;
        ns_g_debuglevel = static_cast<unsigned int>(n);
    }
    omu_log_setdebuglevel(ns_g_lctx, ns_g_debuglevel);
    logit(OMU_LOG_INFO, "debug level is now %u", ns_g_debuglevel);
    return OMU_R_SUCCESS;
}

omu_result_t ns_server_validation(ns_server_t *server, char *args) {
    char *input = args;
    if (next_token(&input) == nullptr) return OMU_R_UNEXPECTEDEND;
    char *value = next_token(&input);
    if (value == nullptr) return OMU_R_UNEXPECTEDEND;
    omu_boolean_t enable;
    if (strcasecmp(value, "on") == 0 || strcasecmp(value, "yes") == 0 ||
        strcasecmp(value, "enable") == 0 || strcasecmp(value, "true") == 0)
        enable = OMU_TRUE;
    else if (strcasecmp(value, "off") == 0 || strcasecmp(value, "no") == 0 ||
             strcasecmp(value, "disable") == 0 || strcasecmp(value, "false") == 0)
        enable = OMU_FALSE;
    else
        return DNS_R_SYNTAX;
    const char *viewname = next_token(&input);
    exclusive ex(server);
    bool matched = false;
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
         view = OMU_LIST_NEXT(view, link)) {
        if (!view_matches(view, viewname)) continue;
        omu_result_t result = dns_view_flushcache(view);
        if (result != OMU_R_SUCCESS) return result;
        view->enablevalidation = enable;
        matched = true;
    }
    return matched ? OMU_R_SUCCESS : OMU_R_FAILURE;
}

omu_result_t ns_server_flushcache(ns_server_t *server, char *args) {
    char *input = args;
    if (next_token(&input) == nullptr) return OMU_R_UNEXPECTEDEND;
    const char *viewname = next_token(&input);
    bool matched = false, failed = false;
    {
        exclusive ex(server);
        if (viewname != nullptr) {
            for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
                 view = OMU_LIST_NEXT(view, link)) {
                if (strcasecmp(viewname, view->name) != 0) continue;
                matched = true;
                for (ns_cache_t *c = server->cachelist.head; c != nullptr;
                     c = OMU_LIST_NEXT(c, link))
                    if (c->cache == view->cache) c->needflush = OMU_TRUE;
            }
        }
        for (ns_cache_t *c = server->cachelist.head; c != nullptr; c = OMU_LIST_NEXT(c, link)) {
            if (viewname != nullptr && !c->needflush) continue;
            c->needflush = OMU_TRUE;
            omu_result_t result = dns_view_flushcache2(c->primaryview, OMU_FALSE);
            if (result != OMU_R_SUCCESS) {
                failed = true;
                logit(OMU_LOG_ERROR, "flushing cache in view '%s' failed: %s",
                      c->primaryview->name, omu_result_totext(result));
            }
        }
        // Views that use a cache another view made are brought up to date
        // with the emptied cache, which was flushed only once.
        for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
             view = OMU_LIST_NEXT(view, link)) {
            if (!dns_view_iscacheshared(view)) continue;
            for (ns_cache_t *c = server->cachelist.head; c != nullptr;
                 c = OMU_LIST_NEXT(c, link)) {
                if (c->cache != view->cache || !c->needflush) continue;
                omu_result_t result = dns_view_flushcache2(view, OMU_TRUE);
                if (result != OMU_R_SUCCESS) {
                    failed = true;
                    logit(OMU_LOG_ERROR, "fixing cache in view '%s' failed: %s", view->name,
                          omu_result_totext(result));
                }
            }
        }
        for (ns_cache_t *c = server->cachelist.head; c != nullptr; c = OMU_LIST_NEXT(c, link))
            c->needflush = OMU_FALSE;
    }
    if (!failed && (viewname == nullptr || matched)) {
        if (viewname != nullptr)
            logit(OMU_LOG_INFO, "flushing cache in view '%s' succeeded", viewname);
        else
            logit(OMU_LOG_INFO, "flushing caches in all views succeeded");
        return OMU_R_SUCCESS;
    }
    if (viewname != nullptr && !matched) {
        logit(OMU_LOG_ERROR, "flushing cache in view '%s' failed: view not found", viewname);
        return OMU_R_NOTFOUND;
    }
    return OMU_R_FAILURE;
}

omu_result_t ns_server_flushname(ns_server_t *server, char *args) {
    char *input = args;
    if (next_token(&input) == nullptr) return OMU_R_UNEXPECTEDEND;
    char *target = next_token(&input);
    if (target == nullptr) return OMU_R_UNEXPECTEDEND;
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    omu_buffer_t b;
    unsigned int len = static_cast<unsigned int>(strlen(target));
    omu_buffer_init(&b, target, len);
    omu_buffer_add(&b, len);
    omu_result_t result = dns_name_fromtext(name, &b, dns_rootname, 0, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    const char *viewname = next_token(&input);
    bool matched = false, failed = false;
    {
        exclusive ex(server);
        for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
             view = OMU_LIST_NEXT(view, link)) {
            if (!view_matches(view, viewname)) continue;
            matched = true;
            result = dns_view_flushname(view, name);
            if (result != OMU_R_SUCCESS) {
                failed = true;
                logit(OMU_LOG_ERROR, "flushing name '%s' in cache view '%s' failed: %s", target,
                      view->name, omu_result_totext(result));
            }
        }
    }
    if (matched && !failed) {
        if (viewname != nullptr)
            logit(OMU_LOG_INFO, "flushing name '%s' in cache view '%s' succeeded", target,
                  viewname);
        else
            logit(OMU_LOG_INFO, "flushing name '%s' in all cache views succeeded", target);
        return OMU_R_SUCCESS;
    }
    if (!matched)
        logit(OMU_LOG_ERROR, "flushing name '%s' in cache view '%s' failed: view not found",
              target, viewname != nullptr ? viewname : "");
    return OMU_R_FAILURE;
}

namespace {

int quota_value(omu_quota_t *q, int which) {
    RUNTIME_CHECK(omu_mutex_lock(&q->lock) == OMU_R_SUCCESS);
    int v = which == 0 ? q->used : which == 1 ? q->soft : q->max;
    RUNTIME_CHECK(omu_mutex_unlock(&q->lock) == OMU_R_SUCCESS);
    return v;
}

}  // namespace

omu_result_t ns_server_status(ns_server_t *server, omu_buffer_t *text) {
    unsigned int zonecount = dns_zonemgr_getcount(server->zonemgr, DNS_ZONESTATE_ANY);
    unsigned int xferrunning = dns_zonemgr_getcount(server->zonemgr, DNS_ZONESTATE_XFERRUNNING);
    unsigned int xferdeferred =
        dns_zonemgr_getcount(server->zonemgr, DNS_ZONESTATE_XFERDEFERRED);
    unsigned int soaqueries = dns_zonemgr_getcount(server->zonemgr, DNS_ZONESTATE_SOAQUERY);
    const char *ob = "", *alt = "", *cb = "";
    if (server->version_set) {
        ob = " (";
        alt = server->version != nullptr ? server->version : "version.tarn/txt/ch disabled";
        cb = ")";
    }
    return putformat(text,
                     "version: %s%s%s%s\n"
                     "CPUs found: %u\n"
                     "worker threads: %u\n"
                     "number of zones: %u\n"
                     "debug level: %d\n"
                     "xfers running: %u\n"
                     "xfers deferred: %u\n"
                     "soa queries in progress: %u\n"
                     "query logging is %s\n"
                     "recursive clients: %d/%d/%d\n"
                     "tcp clients: %d/%d\n"
                     "server is up and running",
                     ns_g_version, ob, alt, cb, ns_g_cpus_detected, ns_g_cpus, zonecount,
                     static_cast<int>(ns_g_debuglevel), xferrunning, xferdeferred, soaqueries,
                     server->log_queries ? "ON" : "OFF",
                     quota_value(&server->recursionquota, 0),
                     quota_value(&server->recursionquota, 1),
                     quota_value(&server->recursionquota, 2), quota_value(&server->tcpquota, 0),
                     quota_value(&server->tcpquota, 2));
}

namespace {

// The text of a name without its final dot (the root stays ".").
void name_text(const dns_name_t *name, char *buf, unsigned int size) {
    dns_name_format(name, buf, size);
    size_t len = strlen(buf);
    if (len > 1 && buf[len - 1] == '.') buf[len - 1] = '\0';
}

omu_result_t list_keyring(dns_view_t *view, dns_tsig_keyring_t *ring, omu_buffer_t *text,
                          unsigned int *foundkeys) {
    if (ring == nullptr) return OMU_R_SUCCESS;
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, ring->mctx);
    omu_result_t result = dns_rbtnodechain_first(&chain, ring->keys, nullptr, nullptr);
    if (result == OMU_R_NOTFOUND) {
        dns_rbtnodechain_invalidate(&chain);
        return OMU_R_SUCCESS;
    }
    for (;;) {
        if (result != OMU_R_SUCCESS && result != DNS_R_NEWORIGIN) break;
        dns_rbtnode_t *node = nullptr;
        result = dns_rbtnodechain_current(&chain, nullptr, nullptr, &node);
        if (result != OMU_R_SUCCESS) break;
        auto *key = static_cast<dns_tsigkey_t *>(node->data.load());
        if (key != nullptr) {
            (*foundkeys)++;
            char namestr[DNS_NAME_FORMATSIZE];
            name_text(&key->name, namestr, sizeof(namestr));
            if (key->generated) {
                char creatorstr[DNS_NAME_FORMATSIZE] = "";
                if (key->creator != nullptr)
                    name_text(key->creator, creatorstr, sizeof(creatorstr));
                result = putformat(text,
                                   "view \"%s\"; type \"dynamic\"; key \"%s\"; creator \"%s\";\n",
                                   view->name, namestr, creatorstr);
            } else {
                result = putformat(text, "view \"%s\"; type \"static\"; key \"%s\";\n",
                                   view->name, namestr);
            }
            if (result != OMU_R_SUCCESS) break;
        }
        result = dns_rbtnodechain_next(&chain, nullptr, nullptr);
        if (result == OMU_R_NOMORE) {
            result = OMU_R_SUCCESS;
            break;
        }
    }
    dns_rbtnodechain_invalidate(&chain);
    return result;
}

}  // namespace

omu_result_t ns_server_tsiglist(ns_server_t *server, omu_buffer_t *text) {
    unsigned int foundkeys = 0;
    omu_result_t result = OMU_R_SUCCESS;
    {
        exclusive ex(server);
        for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist);
             view != nullptr && result == OMU_R_SUCCESS; view = OMU_LIST_NEXT(view, link)) {
            dns_tsig_keyring_t *rings[2] = {view->statickeys, view->dynamickeys};
            for (dns_tsig_keyring_t *ring : rings) {
                if (ring == nullptr) continue;
                RWLOCK(&ring->lock, omu_rwlocktype_read);
                result = list_keyring(view, ring, text, &foundkeys);
                RWUNLOCK(&ring->lock, omu_rwlocktype_read);
                if (result != OMU_R_SUCCESS) break;
            }
        }
    }
    if (result != OMU_R_SUCCESS) return result;
    if (foundkeys == 0) return putformat(text, "no tsig keys found.\n");
    return OMU_R_SUCCESS;
}

namespace {

// Deletes the negotiated keys of that name from the ring (write-locked by
// the caller), restarting the walk after each deletion.
omu_result_t delete_keys(dns_tsig_keyring_t *ring, const char *target, unsigned int *count) {
    for (;;) {
        dns_rbtnodechain_t chain;
        dns_rbtnodechain_init(&chain, ring->mctx);
        omu_result_t result = dns_rbtnodechain_first(&chain, ring->keys, nullptr, nullptr);
        if (result == OMU_R_NOTFOUND) {
            dns_rbtnodechain_invalidate(&chain);
            return OMU_R_SUCCESS;
        }
        bool deleted = false;
        while (result == OMU_R_SUCCESS || result == DNS_R_NEWORIGIN) {
            dns_rbtnode_t *node = nullptr;
            result = dns_rbtnodechain_current(&chain, nullptr, nullptr, &node);
            if (result != OMU_R_SUCCESS) break;
            auto *key = static_cast<dns_tsigkey_t *>(node->data.load());
            if (key != nullptr && key->generated) {
                char namestr[DNS_NAME_FORMATSIZE];
                name_text(&key->name, namestr, sizeof(namestr));
                if (strcmp(namestr, target) == 0) {
                    dns_fixedname_t fname;
                    dns_name_t *name = dns_fixedname_initname(&fname);
                    if (dns_name_copy(&key->name, name, nullptr) != OMU_R_SUCCESS) {
                        dns_rbtnodechain_invalidate(&chain);
                        return OMU_R_NOSPACE;
                    }
                    dns_rbtnodechain_invalidate(&chain);
                    result = dns_rbt_deletename(ring->keys, name, OMU_FALSE);
                    if (result != OMU_R_SUCCESS) return result;
                    (*count)++;
                    deleted = true;
                    break;
                }
            }
            result = dns_rbtnodechain_next(&chain, nullptr, nullptr);
        }
        if (deleted) continue;
        dns_rbtnodechain_invalidate(&chain);
        return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
    }
}

}  // namespace

omu_result_t ns_server_tsigdelete(ns_server_t *server, char *args, omu_buffer_t *text) {
    char *input = args;
    if (next_token(&input) == nullptr) return OMU_R_UNEXPECTEDEND;
    char *target = next_token(&input);
    if (target == nullptr) return OMU_R_UNEXPECTEDEND;
    const char *viewname = next_token(&input);
    unsigned int count = 0;
    omu_result_t result = OMU_R_SUCCESS;
    {
        exclusive ex(server);
        for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist);
             view != nullptr && result == OMU_R_SUCCESS; view = OMU_LIST_NEXT(view, link)) {
            if (viewname != nullptr && strcmp(viewname, view->name) != 0) continue;
            dns_tsig_keyring_t *ring = view->dynamickeys;
            if (ring == nullptr) continue;
            RWLOCK(&ring->lock, omu_rwlocktype_write);
            result = delete_keys(ring, target, &count);
            RWUNLOCK(&ring->lock, omu_rwlocktype_write);
        }
    }
    if (result != OMU_R_SUCCESS) return result;
    return putformat(text, "%u tsig keys deleted.\n", count);
}

omu_result_t ns_smf_add_message(omu_buffer_t *text) {
    return putformat(text, "use svcadm(1M) to manage tarnsrv");
}

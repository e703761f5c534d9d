// The registry of dynamically loaded zone drivers, the driver instances
// made from it, the zone and transfer lookups made through an instance
// (a view's own are with the view),
// and the splitting of a driver's configuration text into arguments.
#include <dns/dlz.h>
#include <dns/log.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/rwlock.h>
#include <omu/thread.h>
#include <strings.h>

#include <cstdarg>
#include <cstring>

namespace {

OMU_LIST(dns_dlzimplementation_t) dlz_implementations;
omu_rwlock_t dlz_implock;
omu_once_t once = OMU_ONCE_INIT;

void initialize() {
    RUNTIME_CHECK(omu_rwlock_init(&dlz_implock, 0, 0) == OMU_R_SUCCESS);
    OMU_LIST_INIT(dlz_implementations);
}

void ensureinit() {
    RUNTIME_CHECK(omu_once_do(&once, initialize) == OMU_R_SUCCESS);
}

void logit(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logit(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DLZ, level, fmt, ap);
    va_end(ap);
}

// The first driver of that name in any letter case; the caller holds the
// registry lock.
dns_dlzimplementation_t *lookup(const char *name) {
    for (dns_dlzimplementation_t *imp = OMU_LIST_HEAD(dlz_implementations); imp != nullptr;
         imp = OMU_LIST_NEXT(imp, link))
        if (strcasecmp(name, imp->name) == 0) return imp;
    return nullptr;
}

bool isseparator(char c) {
    return c == ' ' || c == '\t';
}

// Splits s in place into arguments and returns their number; with argv,
// stores where each starts.
unsigned int split(char *s, char **argv) {
    unsigned int argc = 0;
    char *p = s;
    char *end = s + strlen(s);
    for (;;) {
        while (p < end && isseparator(*p)) p++;
        if (p >= end) break;
        char *start = p;
        if (argv != nullptr) argv[argc] = start;
        argc++;
        for (;;) {
            char *q = start;
            while (q < end && !isseparator(*q) && *q != '{' && *q != '\n') q++;
            if (q < end && *q == '\n') {
                // Newlines separate like blanks.
                *q = ' ';
                continue;
            }
            p = q;
            break;
        }
        if (p < end && *p == '{') {
            // The brace goes; the argument runs on to the closing brace.
            memmove(p, p + 1, static_cast<size_t>(end - p));  // the NUL moves too
            end--;
            char *close = p;
            while (close < end && *close != '}') close++;
            if (close < end) {
                *close = '\0';
                p = close + 1;
            } else {
                p = end;
            }
        } else if (p < end) {
            *p = '\0';
            p++;
        }
    }
    return argc;
}

}  // namespace

omu_result_t dns_dlzregister(const char *drivername, const dns_dlzmethods_t *methods,
                             void *driverarg, omu_mem_t *mctx, dns_dlzimplementation_t **dlzimp) {
    logit(OMU_LOG_DEBUG(2), "Registering DLZ driver '%s'", drivername);
    REQUIRE(drivername != nullptr);
    REQUIRE(methods != nullptr);
    REQUIRE(methods->create != nullptr);
    REQUIRE(methods->destroy != nullptr);
    REQUIRE(methods->findzone != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(dlzimp != nullptr && *dlzimp == nullptr);
    ensureinit();

    RWLOCK(&dlz_implock, omu_rwlocktype_write);
    if (lookup(drivername) != nullptr) {
        logit(OMU_LOG_DEBUG(2), "DLZ Driver '%s' already registered", drivername);
        RWUNLOCK(&dlz_implock, omu_rwlocktype_write);
        return OMU_R_EXISTS;
    }
    auto *imp =
        static_cast<dns_dlzimplementation_t *>(omu_mem_get(mctx, sizeof(dns_dlzimplementation_t)));
    if (imp == nullptr) {
        RWUNLOCK(&dlz_implock, omu_rwlocktype_write);
        return OMU_R_NOMEMORY;
    }
    memset(imp, 0, sizeof(*imp));
    imp->name = drivername;
    imp->methods = methods;
    imp->driverarg = driverarg;
    imp->mctx = nullptr;
    omu_mem_attach(mctx, &imp->mctx);
    OMU_LINK_INIT(imp, link);
    OMU_LIST_APPEND(dlz_implementations, imp, link);
    RWUNLOCK(&dlz_implock, omu_rwlocktype_write);
    *dlzimp = imp;
    return OMU_R_SUCCESS;
}

void dns_dlzunregister(dns_dlzimplementation_t **dlzimp) {
    logit(OMU_LOG_DEBUG(2), "Unregistering DLZ driver.");
    REQUIRE(dlzimp != nullptr && *dlzimp != nullptr);
    ensureinit();
    dns_dlzimplementation_t *imp = *dlzimp;
    RWLOCK(&dlz_implock, omu_rwlocktype_write);
    OMU_LIST_UNLINK(dlz_implementations, imp, link);
    omu_mem_putanddetach(&imp->mctx, imp, sizeof(dns_dlzimplementation_t));
    RWUNLOCK(&dlz_implock, omu_rwlocktype_write);
}

omu_result_t dns_dlzcreate(omu_mem_t *mctx, const char *dlzname, const char *drivername,
                           unsigned int argc, char *argv[], dns_dlzdb_t **dbp) {
    ensureinit();
    REQUIRE(dbp != nullptr && *dbp == nullptr);
    REQUIRE(dlzname != nullptr);
    REQUIRE(drivername != nullptr);
    REQUIRE(mctx != nullptr);

    logit(OMU_LOG_INFO, "Loading '%s' using driver %s", dlzname, drivername);
    RWLOCK(&dlz_implock, omu_rwlocktype_read);
    dns_dlzimplementation_t *imp = lookup(drivername);
    if (imp == nullptr) {
        RWUNLOCK(&dlz_implock, omu_rwlocktype_read);
        logit(OMU_LOG_ERROR, "unsupported DLZ database driver '%s'.  %s not loaded.", drivername,
              dlzname);
        return OMU_R_NOTFOUND;
    }
    auto *db = static_cast<dns_dlzdb_t *>(omu_mem_get(mctx, sizeof(dns_dlzdb_t)));
    if (db == nullptr) {
        RWUNLOCK(&dlz_implock, omu_rwlocktype_read);
        return OMU_R_NOMEMORY;
    }
    memset(db, 0, sizeof(*db));
    db->implementation = imp;
    // The driver's create runs under the read lock, so it must not register
    // or unregister drivers itself.
    omu_result_t result =
        imp->methods->create(mctx, dlzname, argc, argv, imp->driverarg, &db->dbdata);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_ERROR, "DLZ driver failed to load.");
        RWUNLOCK(&dlz_implock, omu_rwlocktype_read);
        omu_mem_put(mctx, db, sizeof(dns_dlzdb_t));
        *dbp = nullptr;
        return result;
    }
    RWUNLOCK(&dlz_implock, omu_rwlocktype_read);
    db->magic = DNS_DLZ_MAGIC;
    db->mctx = nullptr;
    omu_mem_attach(mctx, &db->mctx);
    logit(OMU_LOG_DEBUG(2), "DLZ driver loaded successfully.");
    *dbp = db;
    return OMU_R_SUCCESS;
}

void dns_dlzdestroy(dns_dlzdb_t **dbp) {
    logit(OMU_LOG_DEBUG(2), "Unloading DLZ driver.");
    REQUIRE(dbp != nullptr && DNS_DLZ_VALID(*dbp));
    dns_dlzdb_t *db = *dbp;
    *dbp = nullptr;
    dns_dlzimplementation_t *imp = db->implementation;
    imp->methods->destroy(imp->driverarg, db->dbdata);
    db->magic = 0;
    omu_mem_putanddetach(&db->mctx, db, sizeof(dns_dlzdb_t));
}

omu_result_t dns_dlzdb_findzone(dns_dlzdb_t *dlzdb, dns_rdataclass_t rdclass, dns_name_t *name,
                                unsigned int minlabels, dns_db_t **dbp) {
    REQUIRE(DNS_DLZ_VALID(dlzdb));
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(dbp != nullptr && *dbp == nullptr);

    dns_dlzimplementation_t *imp = dlzdb->implementation;
    dns_fixedname_t fixed;
    dns_name_t *suffix = dns_fixedname_initname(&fixed);
    // Longest suffix first; the root alone and suffixes of minlabels labels
    // or fewer are never asked for.
    unsigned int labels = dns_name_countlabels(name);
    for (unsigned int n = labels; n > minlabels && n > 1; n--) {
        dns_name_getlabelsequence(name, labels - n, n, suffix);
        omu_result_t result = imp->methods->findzone(imp->driverarg, dlzdb->dbdata, dlzdb->mctx,
                                                     rdclass, suffix, dbp);
        if (result != OMU_R_NOTFOUND) return result;
    }
    return OMU_R_NOTFOUND;
}

omu_result_t dns_dlzdb_allowzonexfr(dns_dlzdb_t *dlzdb, dns_rdataclass_t rdclass, dns_name_t *name,
                                    omu_sockaddr_t *clientaddr, dns_db_t **dbp) {
    REQUIRE(DNS_DLZ_VALID(dlzdb));
    REQUIRE(DNS_NAME_VALID(name));
    REQUIRE(dbp != nullptr && *dbp == nullptr);

    dns_dlzimplementation_t *imp = dlzdb->implementation;
    // A driver that offers no transfer decision refuses every transfer:
    // calling the empty slot would crash, and allowing would hand a zone
    // to anyone who asks.
    if (imp->methods->allowzonexfr == nullptr) return OMU_R_NOTFOUND;
    omu_result_t result = imp->methods->allowzonexfr(imp->driverarg, dlzdb->dbdata, dlzdb->mctx,
                                                     rdclass, name, clientaddr, dbp);
    if (result == OMU_R_NOTIMPLEMENTED) return OMU_R_NOTFOUND;
    return result;
}


omu_result_t dns_dlzstrtoargv(omu_mem_t *mctx, char *s, unsigned int *argcp, char ***argvp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(s != nullptr);
    REQUIRE(argcp != nullptr);
    REQUIRE(argvp != nullptr);

    // The splitting edits the text, so the count is taken on a copy and
    // the array filled from the real text afterwards; no recursion as deep
    // as the number of arguments.
    size_t len = strlen(s);
    auto *copy = static_cast<char *>(omu_mem_get(mctx, len + 1));
    if (copy == nullptr) return OMU_R_NOMEMORY;
    memcpy(copy, s, len + 1);
    unsigned int argc = split(copy, nullptr);
    omu_mem_put(mctx, copy, len + 1);

    *argcp = argc;
    if (argc == 0) {
        *argvp = nullptr;
        return OMU_R_SUCCESS;
    }
    auto **argv = static_cast<char **>(omu_mem_get(mctx, argc * sizeof(char *)));
    if (argv == nullptr) return OMU_R_NOMEMORY;
    unsigned int n = split(s, argv);
    INSIST(n == argc);
    *argvp = argv;
    return OMU_R_SUCCESS;
}

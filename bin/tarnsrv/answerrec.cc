// The thread's request recorder (tarnsrv/answermemo.h), apart from the
// memo itself: the query and client code that taints a request needs this
// alone, so their tests link without the memo's dependencies.
#include <tarnsrv/answermemo.h>

#include <dns/answergen.h>
#include <dns/rbtdb.h>

constinit thread_local ns_answerrec *ns__answerrec = nullptr;

void ns__answermemo_stop(ns_answerrec *rec) {
    // A request that counts or is tainted once its answer is kept: no
    // request does so today, and the answer it left must not be given out.
    if (rec->offered) dns_answergen_bump();
    ns__answerrec = nullptr;
}

void ns__answermemo_cachedep(dns_db_t *db) {
    ns_answerrec *rec = ns__answerrec;
    if (rec == nullptr) return;
    if (rec->cachedb == db) return;  // the first look's count holds
    const uint64_t changes = dns_rbtdb_cachechanges(db);
    if (rec->cachedb != nullptr || changes == 0 || rec->offered) {
        ns__answermemo_stop(rec);
        return;
    }
    rec->cachedb = db;
    rec->cachechanges = changes;
}

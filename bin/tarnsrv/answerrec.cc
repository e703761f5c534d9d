// The thread's request recorder (tarnsrv/answermemo.h), apart from the
// memo itself: the query and client code that taints a request needs this
// alone, so their tests link without the memo's dependencies.
#include <tarnsrv/answermemo.h>

#include <dns/rbtdb.h>

constinit thread_local ns_answerrec *ns__answerrec = nullptr;

void ns_answermemo_cachedep(dns_db_t *db) {
    ns_answerrec *rec = ns__answerrec;
    if (rec == nullptr || rec->tainted) return;
    if (rec->cachedb == db) return;  // the first look's count holds
    const uint64_t changes = dns_rbtdb_cachechanges(db);
    if (rec->cachedb != nullptr || changes == 0) {
        rec->tainted = true;
        return;
    }
    rec->cachedb = db;
    rec->cachechanges = changes;
}

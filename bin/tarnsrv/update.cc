// Dynamic update requests (RFC 2136): the zone section and zone lookup on
// the client's task, then one event on the zone's task that checks the
// prerequisites, the permissions and the policy and applies the update
// section; the updates queued together are journaled and committed as one
// group, and each answer goes back once the group is on disk.
#include <arpa/inet.h>
#include <dns/acl.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/message.h>
#include <dns/nsec3.h>
#include <dns/rcode.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/ssu.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <dst/dst.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/netaddr.h>
#include <omu/region.h>
#include <omu/task.h>
#include <omu/util.h>
#include <sys/stat.h>
#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/update.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "update_p.h"

using namespace ns_update;

namespace {
// The meta classes of update messages (RFC 2136).
constexpr dns_rdataclass_t dns_rdataclass_none = 254;
// Besides naming a class, these two values select the operation of a record. In the prerequisite
// section ANY asks that a name or RRset exists and NONE that it does not. In the update section
// ANY deletes a whole RRset or the RRsets of a name, and NONE deletes one exact record. A record
// in the zone's own class is a value to match in the first section and a record to add in the
// second.
constexpr dns_rdataclass_t dns_rdataclass_any = 255;
}  // namespace

// ---- Logging and counting ----

namespace ns_update {

// The zone may be null, in which case no per-zone statistics are handed over with the counter.
// Callers pass the counter before they give up their zone reference, as updatedone_action does.
void inc_stats(dns_zone_t *zone, omu_statscounter_t counter) {
    ns_stats_increment(static_cast<dns_nsstatscounter_t>(counter),
                       zone != nullptr ? dns_zone_getrequeststats(zone) : nullptr);
}

}  // namespace ns_update

namespace ns_update {

// The level is tested before any name is formatted, so debug lines that are switched off cost
// little. A null client or zone makes the call do nothing. The message is cut at 4095 characters
// by vsnprintf, which always terminates it.
void update_log(ns_client_t *client, dns_zone_t *zone, int level, const char *fmt, ...) {
    if (client == nullptr || zone == nullptr) return;
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    char namebuf[1024];
    char classbuf[11];
    char message[4096];
    dns_name_format(dns_zone_getorigin(zone), namebuf, sizeof(namebuf));
    dns_rdataclass_format(dns_zone_getclass(zone), classbuf, sizeof(classbuf));
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof(message), fmt, ap);
    va_end(ap);
    ns_client_log(client, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, level,
                  "updating zone '%s/%s': %s", namebuf, classbuf, message);
}

}  // namespace ns_update

namespace {

// The four results listed are answers about the zone's contents, the usual way for a prerequisite
// not to hold, so the log calls the update unsuccessful. Everything else, such as a format error
// or a refusal, is logged as failed.
const char *verdict_of(omu_result_t result) {
    return (result == DNS_R_NXDOMAIN || result == DNS_R_YXDOMAIN || result == DNS_R_YXRRSET ||
            result == DNS_R_NXRRSET)
               ? "unsuccessful"
               : "failed";
}

// The three failure line forms: message; name and message; name, type
// and message.
void fail_log(ns_client_t *client, dns_zone_t *zone, omu_result_t result, const char *msg) {
    update_log(client, zone, OMU_LOG_INFO, "update %s: %s (%s)", verdict_of(result), msg,
               omu_result_totext(result));
}

void fail_log_name(ns_client_t *client, dns_zone_t *zone, omu_result_t result, dns_name_t *name,
                   const char *msg) {
    // update_log makes the same test again, but by then the name would already have been
    // formatted. Testing here keeps that work out of servers that do not log at this level.
    if (!omu_log_wouldlog(ns_g_lctx, OMU_LOG_INFO)) return;
    char namebuf[1024];
    dns_name_format(name, namebuf, sizeof(namebuf));
    update_log(client, zone, OMU_LOG_INFO, "update %s: %s: %s (%s)", verdict_of(result), namebuf,
               msg, omu_result_totext(result));
}

void fail_log_nametype(ns_client_t *client, dns_zone_t *zone, omu_result_t result, dns_name_t *name,
                       dns_rdatatype_t type, const char *msg) {
    if (!omu_log_wouldlog(ns_g_lctx, OMU_LOG_INFO)) return;
    char namebuf[1024];
    char typebuf[11];
    dns_name_format(name, namebuf, sizeof(namebuf));
    dns_rdatatype_format(type, typebuf, sizeof(typebuf));
    update_log(client, zone, OMU_LOG_INFO, "update %s: %s/%s: %s (%s)", verdict_of(result), namebuf,
               typebuf, msg, omu_result_totext(result));
}

// ---- Permission checks ----

omu_result_t checkqueryacl(ns_client_t *client, dns_acl_t *queryacl, dns_name_t *zonename,
                           dns_acl_t *updateacl, dns_ssutable_t *ssutable) {
    // A request must pass two gates here: the zone's query ACL, and the existence of at least one
    // way to permit updates, an update ACL or a policy table. run_member calls this before the
    // prerequisites are evaluated, because their results tell the client which names and RRsets
    // exist. Passing here grants no update yet; check_permission and prescan decide that.
    char namebuf[1024];
    char classbuf[11];
    // The last argument is the default for a zone without a query ACL, here to allow.
    // checkupdateacl passes false for the same argument, so a missing update ACL denies.
    omu_result_t result = ns_client_checkaclsilent(client, nullptr, queryacl, true);
    if (result != OMU_R_SUCCESS) {
        dns_name_format(zonename, namebuf, sizeof(namebuf));
        dns_rdataclass_format(client->view->rdclass, classbuf, sizeof(classbuf));
        // A denial is logged as an error only where updates are configured by an ACL or a policy.
        // On a zone that takes no updates at all it is routine and logged as information.
        int level = (updateacl == nullptr && ssutable == nullptr) ? OMU_LOG_INFO : OMU_LOG_ERROR;
        ns_client_log(client, NS_LOGCATEGORY_UPDATE_SECURITY, NS_LOGMODULE_UPDATE, level,
                      "update '%s/%s' denied due to allow-query", namebuf, classbuf);
        return result;
    }
    if (updateacl == nullptr && ssutable == nullptr) {
        dns_name_format(zonename, namebuf, sizeof(namebuf));
        dns_rdataclass_format(client->view->rdclass, classbuf, sizeof(classbuf));
        ns_client_log(client, NS_LOGCATEGORY_UPDATE_SECURITY, NS_LOGMODULE_UPDATE, OMU_LOG_INFO,
                      "update '%s/%s' denied", namebuf, classbuf);
        return DNS_R_REFUSED;
    }
    return OMU_R_SUCCESS;
}

// Serves local updates and update forwarding alike, with `message` naming which in the log. The
// result, the log level and the verdict word are chosen together: a slave without a forwarding ACL
// gives NOTIMP and "disabled" at debug level, an ACL match gives "approved" at debug level, and a
// denial stays an error unless there is neither an ACL nor a policy table.
omu_result_t checkupdateacl(ns_client_t *client, dns_acl_t *acl, const char *message,
                            dns_name_t *zonename, omu_boolean_t slave, omu_boolean_t has_ssutable) {
    int level = OMU_LOG_ERROR;
    const char *verdict = "denied";
    omu_result_t result;
    if (slave && acl == nullptr) {
        result = DNS_R_NOTIMP;
        level = OMU_LOG_DEBUG(3);
        verdict = "disabled";
    } else {
        result = ns_client_checkaclsilent(client, nullptr, acl, false);
        if (result == OMU_R_SUCCESS) {
            level = OMU_LOG_DEBUG(3);
            verdict = "approved";
        } else if (acl == nullptr && !has_ssutable) {
            level = OMU_LOG_INFO;
        }
    }
    // The signer line is logged at information level whatever the verdict, so a signed request
    // leaves a trace even when the approval itself is logged at debug level.
    if (client->signer != nullptr) {
        char signerbuf[1024];
        dns_name_format(client->signer, signerbuf, sizeof(signerbuf));
        ns_client_log(client, NS_LOGCATEGORY_UPDATE_SECURITY, NS_LOGMODULE_UPDATE, OMU_LOG_INFO,
                      "signer \"%s\" %s", signerbuf, verdict);
    }
    char namebuf[1024];
    char classbuf[11];
    dns_name_format(zonename, namebuf, sizeof(namebuf));
    dns_rdataclass_format(client->view->rdclass, classbuf, sizeof(classbuf));
    ns_client_log(client, NS_LOGCATEGORY_UPDATE_SECURITY, NS_LOGMODULE_UPDATE, level,
                  "%s '%s/%s' %s", message, namebuf, classbuf, verdict);
    return result;
}

}  // namespace

// ---- Applying changes ----

namespace {

// Moves every tuple of `updates` into the version through do_one_tuple, which also records it in
// `diff`. Each tuple is unlinked first, since do_one_tuple takes it over by address. On failure
// `diff` is emptied although earlier tuples have already changed the version, so the caller must
// discard or rebuild that version; run_group does so for a member marked touched. Tuples left in
// `updates` remain the caller's to clear.
omu_result_t do_diff(dns_diff_t *updates, dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff) {
    while (!OMU_LIST_EMPTY(updates->tuples)) {
        dns_difftuple_t *t = OMU_LIST_HEAD(updates->tuples);
        OMU_LIST_UNLINK(updates->tuples, t, link);
        omu_result_t result = do_one_tuple(&t, db, ver, diff);
        if (result != OMU_R_SUCCESS) {
            dns_diff_clear(diff);
            return result;
        }
    }
    return OMU_R_SUCCESS;
}

}  // namespace

// ---- Iteration ----

namespace ns_update {

// Calls `action` once for each RRset at the name in the given version. A name with no node counts
// as success with no calls, so predicates built on this see an absent name as an empty one. An
// action stops the walk by returning something other than success, and that value comes back to
// the caller. An action must not return NOMORE, which would be read here as the normal end of the
// list.
omu_result_t foreach_rrset(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name, rrset_func action,
                           void *action_data) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(db, name, false, &node);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    dns_rdatasetiter_t *iter = nullptr;
    result = dns_db_allrdatasets(db, node, ver, 0, &iter);
    if (result != OMU_R_SUCCESS) {
        dns_db_detachnode(db, &node);
        return result;
    }
    for (result = dns_rdatasetiter_first(iter); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(iter)) {
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        dns_rdatasetiter_current(iter, &rdataset);
        result = action(action_data, &rdataset);
        // The rdataset is released before the result is tested, so that an action which stops the
        // walk early does not leave it associated.
        dns_rdataset_disassociate(&rdataset);
        if (result != OMU_R_SUCCESS) break;
    }
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    // The iterator was made from the node, so it is destroyed before the node is detached. Every
    // path that leaves after the iterator exists passes through here.
    dns_rdatasetiter_destroy(&iter);
    dns_db_detachnode(db, &node);
    return result;
}

}  // namespace ns_update

namespace {

// Carries a per-record callback through the per-RRset interface of foreach_rrset. foreach_rr also
// uses it directly when it has found a single RRset itself.
struct foreach_node_rr_ctx_t {
    rr_func rr_action;
    void *rr_action_data;
};

// Adapts an RRset to record callbacks: each record is handed over with the TTL of its RRset, since
// records do not carry one of their own. An early stop by the callback is returned as it is, so
// OMU_R_EXISTS from a predicate reaches hit() unchanged.
omu_result_t foreach_node_rr_action(void *data, dns_rdataset_t *rdataset) {
    auto *ctx = static_cast<foreach_node_rr_ctx_t *>(data);
    omu_result_t result;
    for (result = dns_rdataset_first(rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
        rr_t rr = {0, DNS_RDATA_INIT};
        dns_rdataset_current(rdataset, &rr.rdata);
        rr.ttl = rdataset->ttl;
        result = ctx->rr_action(ctx->rr_action_data, &rr);
        if (result != OMU_R_SUCCESS) return result;
    }
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

omu_result_t foreach_node_rr(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                             rr_func rr_action, void *rr_action_data) {
    foreach_node_rr_ctx_t ctx = {rr_action, rr_action_data};
    return foreach_rrset(db, ver, name, foreach_node_rr_action, &ctx);
}

}  // namespace

namespace ns_update {

// Visits the records of one type at a name, or of all types when the type is ANY. A missing node
// and a missing RRset are both success with no calls, which is why deleting something absent is a
// quiet no-op and a count of it is zero. The `covers` argument matters for RRSIG, where signatures
// over different types form separate RRsets.
omu_result_t foreach_rr(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name, dns_rdatatype_t type,
                        dns_rdatatype_t covers, rr_func rr_action, void *rr_action_data) {
    if (type == dns_rdatatype_any) return foreach_node_rr(db, ver, name, rr_action, rr_action_data);
    dns_dbnode_t *node = nullptr;
    omu_result_t result;
    // NSEC3 records and the signatures over them are looked up through their own node function,
    // apart from ordinary names. The ANY branch above goes through dns_db_findnode and so does not
    // take this path.
    if (type == dns_rdatatype_nsec3 ||
        (type == dns_rdatatype_rrsig && covers == dns_rdatatype_nsec3))
        result = dns_db_findnsec3node(db, name, false, &node);
    else
        result = dns_db_findnode(db, name, false, &node);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, ver, type, covers, 0, &rdataset, nullptr);
    if (result == OMU_R_NOTFOUND) {
        dns_db_detachnode(db, &node);
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) {
        dns_db_detachnode(db, &node);
        return result;
    }
    foreach_node_rr_ctx_t ctx = {rr_action, rr_action_data};
    result = foreach_node_rr_action(&ctx, &rdataset);
    dns_rdataset_disassociate(&rdataset);
    dns_db_detachnode(db, &node);
    return result;
}

}  // namespace ns_update

// ---- Predicates built on iteration ----

namespace {

// Returning EXISTS does two jobs: it stops the iteration at the first record, and it tells hit()
// that there was one. Finding out whether a large RRset exists therefore costs one record.
omu_result_t rrset_exists_action(void *, rr_t *) {
    return OMU_R_EXISTS;
}
omu_result_t name_exists_action(void *, dns_rdataset_t *) {
    return OMU_R_EXISTS;
}

// Used when a CNAME is about to be added. DNSSEC types may stand beside a CNAME, and a CNAME
// already there is no conflict because replaces_p will have it replaced; any other type is.
omu_result_t cname_compatibility_action(void *, dns_rdataset_t *rrset) {
    if (rrset->type != dns_rdatatype_cname && !dns_rdatatype_isdnssec(rrset->type))
        return OMU_R_EXISTS;
    return OMU_R_SUCCESS;
}

omu_result_t count_rr_action(void *data, rr_t *) {
    ++*static_cast<int *>(data);
    return OMU_R_SUCCESS;
}

// "already exists" from an action means a hit.
omu_result_t hit(omu_result_t result, omu_boolean_t *flag) {
    // Turns the early stop into a flag: EXISTS becomes true with success, a completed walk becomes
    // false with success. For any other result the flag is left as it was and the error is passed
    // on, so callers must test the result before they look at the flag.
    if (result == OMU_R_EXISTS) {
        *flag = true;
        return OMU_R_SUCCESS;
    }
    if (result == OMU_R_SUCCESS) *flag = false;
    return result;
}

omu_result_t cname_incompatible_rrset_exists(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                                             omu_boolean_t *exists) {
    return hit(foreach_rrset(db, ver, name, cname_compatibility_action, nullptr), exists);
}

omu_result_t rr_count(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name, dns_rdatatype_t type,
                      dns_rdatatype_t covers, int *countp) {
    *countp = 0;
    // The count is exact because count_rr_action never stops the walk. An absent name or RRset
    // leaves it at 0. If an error is returned, the count may cover just part of the RRset and must
    // not be used.
    return foreach_rr(db, ver, name, type, covers, count_rr_action, countp);
}

}  // namespace

namespace ns_update {

omu_result_t rrset_exists(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                          dns_rdatatype_t type, dns_rdatatype_t covers, omu_boolean_t *exists) {
    return hit(foreach_rr(db, ver, name, type, covers, rrset_exists_action, nullptr), exists);
}

omu_result_t name_exists(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                         omu_boolean_t *exists) {
    return hit(foreach_rrset(db, ver, name, name_exists_action, nullptr), exists);
}

// Asks whether a lookup would return this RRset as an authoritative answer, which is a narrower
// question than the one rrset_exists answers. A record stored below a delegation exists, but the
// lookup ends in DELEGATION and the flag becomes false. Wildcards are not expanded. Results
// outside the listed ones are treated as database errors and returned, with the flag untouched.
omu_result_t rrset_visible(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                           dns_rdatatype_t type, omu_boolean_t *visible) {
    dns_fixedname_t fixed;
    dns_name_t *foundname = dns_fixedname_initname(&fixed);
    omu_result_t result = dns_db_find(db, name, ver, type, DNS_DBFIND_NOWILDCARD, 0, nullptr,
                                      foundname, nullptr, nullptr);
    if (result == OMU_R_SUCCESS) {
        *visible = true;
        return OMU_R_SUCCESS;
    }
    if (result == DNS_R_DELEGATION || result == DNS_R_DNAME || result == DNS_R_CNAME ||
        result == DNS_R_EMPTYNAME || result == DNS_R_COVERINGNSEC || result == DNS_R_NXDOMAIN ||
        result == DNS_R_NXRRSET) {
        *visible = false;
        return OMU_R_SUCCESS;
    }
    return result;
}

}  // namespace ns_update

// ---- Update-policy check of a whole name ----

namespace {

struct ssu_check_t {
    dns_name_t *name;
    dns_name_t *signer;
    omu_netaddr_t *tcpaddr;
    dns_ssutable_t *table;
};

omu_result_t ssu_checkrule(void *data, dns_rdataset_t *rrset) {
    auto *ssuinfo = static_cast<ssu_check_t *>(data);
    // These two types are skipped because deleting all RRsets of a name leaves them in place, as
    // type_not_dnssec shows. Asking the policy about them would refuse a client for records its
    // request does not remove.
    if (rrset->type == dns_rdatatype_rrsig || rrset->type == dns_rdatatype_nsec)
        return OMU_R_SUCCESS;
    omu_boolean_t ok = dns_ssutable_checkrules(ssuinfo->table, ssuinfo->signer, ssuinfo->name,
                                               ssuinfo->tcpaddr, rrset->type);
    return ok ? OMU_R_SUCCESS : OMU_R_FAILURE;
}

// Decides whether a client may delete everything at a name: the policy must permit each RRset type
// found there. The first type refused stops the walk and gives false, and so does a database
// error. A name with no records gives true, as there is nothing to refuse and nothing that would
// be deleted.
omu_boolean_t ssu_checkall(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                           dns_ssutable_t *ssutable, dns_name_t *signer, omu_netaddr_t *tcpaddr) {
    ssu_check_t ssuinfo = {name, signer, tcpaddr, ssutable};
    return foreach_rrset(db, ver, name, ssu_checkrule, &ssuinfo) == OMU_R_SUCCESS;
}

// ---- Value-dependent prerequisites ----

omu_result_t temp_append(dns_diff_t *diff, dns_name_t *name, dns_rdata_t *rdata) {
    // Stores a record as an EXISTS tuple with TTL 0, so both the prerequisite's records and the
    // database's can be sorted and compared by the same code. The TTL plays no part in a
    // value-dependent prerequisite, and temp_check_rrset looks at the data alone.
    dns_difftuple_t *tuple = nullptr;
    omu_result_t result =
        dns_difftuple_create(diff->mctx, DNS_DIFFOP_EXISTS, name, 0, rdata, &tuple);
    if (result != OMU_R_SUCCESS) return result;
    OMU_LIST_APPEND(diff->tuples, tuple, link);
    return OMU_R_SUCCESS;
}

// Walks two sorted lists in step, which is enough to compare them as sets. They must already hold
// one owner name and one type, as the assertions insist. If a prerequisite lists two A records and
// the database has these two and a third, either a pair differs on the way or one list ends first;
// both give NXRRSET. Equality is required, not inclusion.
omu_result_t temp_check_rrset(dns_difftuple_t *a, dns_difftuple_t *b) {
    for (;;) {
        if (a == nullptr || b == nullptr) break;
        INSIST(a->op == DNS_DIFFOP_EXISTS && b->op == DNS_DIFFOP_EXISTS);
        INSIST(a->rdata.type == b->rdata.type);
        INSIST(dns_name_equal(&a->name, &b->name));
        if (dns_rdata_casecompare(&a->rdata, &b->rdata) != 0) return DNS_R_NXRRSET;
        a = OMU_LIST_NEXT(a, link);
        b = OMU_LIST_NEXT(b, link);
    }
    if (a != nullptr || b != nullptr) return DNS_R_NXRRSET;
    return OMU_R_SUCCESS;
}

// Compares the value-dependent prerequisites with the database, one RRset at a time. `temp` must
// be sorted by temp_order, so that the records of one name, and within it of one type, lie side by
// side. Compared tuples are moved out of `temp`; what remains after a failure is freed with the
// update's state. `tmpname` and `typep` always tell which RRset was reached last, so the caller
// can log it after the tuples are gone.
omu_result_t temp_check(omu_mem_t *mctx, dns_diff_t *temp, dns_db_t *db, dns_dbversion_t *ver,
                        dns_name_t *tmpname, dns_rdatatype_t *typep) {
    dns_diff_t trash;
    dns_diff_init(mctx, &trash);
    dns_difftuple_t *t = OMU_LIST_HEAD(temp->tuples);
    omu_result_t result = OMU_R_SUCCESS;
    while (t != nullptr) {
        dns_name_t *name = &t->name;
        (void)dns_name_copy(name, tmpname, nullptr);
        *typep = t->rdata.type;
        dns_dbnode_t *node = nullptr;
        result = dns_db_findnode(db, name, false, &node);
        // An absent name cannot hold the records asked for, so this is an unmet prerequisite and
        // not a database error. It shares its result with an absent RRset below.
        if (result == OMU_R_NOTFOUND) {
            dns_diff_clear(&trash);
            return DNS_R_NXRRSET;
        }
        if (result != OMU_R_SUCCESS) {
            dns_diff_clear(&trash);
            return result;
        }
        while (t != nullptr && dns_name_equal(&t->name, name)) {
            dns_rdatatype_t type = t->rdata.type;
            *typep = type;
            dns_rdatatype_t covers = 0;
            if (type == dns_rdatatype_rrsig || type == dns_rdatatype_sig)
                covers = dns_rdata_covers(&t->rdata);
            else if (type == dns_rdatatype_any) {
                dns_db_detachnode(db, &node);
                dns_diff_clear(&trash);
                return DNS_R_NXRRSET;
            }
            dns_rdataset_t rdataset;
            dns_rdataset_init(&rdataset);
            result = dns_db_findrdataset(db, node, ver, type, covers, 0, &rdataset, nullptr);
            if (result != OMU_R_SUCCESS) {
                dns_db_detachnode(db, &node);
                dns_diff_clear(&trash);
                return DNS_R_NXRRSET;
            }
            dns_diff_t d_rrs;  // the database's records
            dns_diff_t u_rrs;  // the prerequisite's
            dns_diff_init(mctx, &d_rrs);
            dns_diff_init(mctx, &u_rrs);
            // The database's records are collected as tuples and sorted by the same function as
            // the prerequisite's. Without one common order the pairwise comparison would report a
            // difference between equal sets.
            for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
                 result = dns_rdataset_next(&rdataset)) {
                dns_rdata_t rdata = DNS_RDATA_INIT;
                dns_rdataset_current(&rdataset, &rdata);
                result = temp_append(&d_rrs, name, &rdata);
                if (result != OMU_R_SUCCESS) break;
            }
            if (result == OMU_R_NOMORE) result = dns_diff_sort(&d_rrs, temp_order);
            if (result == OMU_R_SUCCESS) {
                // Takes the run of records with this name and type out of `temp`. The successor is
                // read before the unlink, because the links are rewritten when the tuple joins the
                // other list. Afterwards `t` stands on the first record of the next type or name,
                // or is null, and both enclosing loops go on from there.
                while (t != nullptr && dns_name_equal(&t->name, name) && t->rdata.type == type) {
                    dns_difftuple_t *next = OMU_LIST_NEXT(t, link);
                    OMU_LIST_UNLINK(temp->tuples, t, link);
                    OMU_LIST_APPEND(u_rrs.tuples, t, link);
                    t = next;
                }
                result = temp_check_rrset(OMU_LIST_HEAD(u_rrs.tuples), OMU_LIST_HEAD(d_rrs.tuples));
            }
            if (result != OMU_R_SUCCESS) {
                dns_diff_clear(&d_rrs);
                dns_diff_clear(&u_rrs);
                dns_diff_clear(&trash);
                dns_rdataset_disassociate(&rdataset);
                dns_db_detachnode(db, &node);
                return result;
            }
            // The loop's owner name lives in one of these tuples: keep them
            // until the node is done.
            OMU_LIST_APPENDLIST(trash.tuples, u_rrs.tuples, link);
            // The database's tuples go to the trash list as well, so that one clear at the end, or
            // on any failure, frees everything gathered so far.
            OMU_LIST_APPENDLIST(trash.tuples, d_rrs.tuples, link);
            dns_rdataset_disassociate(&rdataset);
            // `name` may point into a tuple now on trash; it stays valid.
        }
        dns_db_detachnode(db, &node);
    }
    dns_diff_clear(&trash);
    return OMU_R_SUCCESS;
}

// ---- Deletion predicates and the replacement rule ----

omu_boolean_t type_not_soa_nor_ns_p(dns_rdata_t *, dns_rdata_t *db_rr) {
    // What "delete all RRsets" removes at the zone apex. SOA and NS stay because a zone cannot be
    // served without them, and NSEC3PARAM, RRSIG and NSEC stay because the signing code looks
    // after them. At any other name type_not_dnssec is used instead, under which an NS RRset is
    // removed like the rest.
    return db_rr->type != dns_rdatatype_soa && db_rr->type != dns_rdatatype_ns &&
           db_rr->type != dns_rdatatype_nsec3param && db_rr->type != dns_rdatatype_rrsig &&
           db_rr->type != dns_rdatatype_nsec;
}

omu_boolean_t type_not_dnssec(dns_rdata_t *, dns_rdata_t *db_rr) {
    return db_rr->type != dns_rdatatype_rrsig && db_rr->type != dns_rdatatype_nsec;
}

omu_boolean_t rr_equal_p(dns_rdata_t *update_rr, dns_rdata_t *db_rr) {
    return dns_rdata_casecompare(update_rr, db_rr) == 0;
}

// Tells whether adding update_rr must push out the stored db_rr of the same type instead of
// standing beside it. CNAME, DNAME, SOA and NSEC are limited to one record per name. For the other
// listed types a match on identifying fields decides. Types not listed return false, so a second A
// or TXT record joins the RRset.
omu_boolean_t replaces_p(dns_rdata_t *update_rr, dns_rdata_t *db_rr) {
    if (db_rr->type != update_rr->type) return false;
    switch (db_rr->type) {
        case dns_rdatatype_cname:
        case dns_rdatatype_dname:
        case dns_rdatatype_soa:
        case dns_rdatatype_nsec:
            return true;
        case dns_rdatatype_rrsig: {
            dns_rdata_rrsig_t updatesig, dbsig;
            omu_result_t result = dns_rdata_tostruct(update_rr, &updatesig, nullptr);
            RUNTIME_CHECK(result == OMU_R_SUCCESS);
            result = dns_rdata_tostruct(db_rr, &dbsig, nullptr);
            RUNTIME_CHECK(result == OMU_R_SUCCESS);
            // A signature replaces an older one by the same key over the same type, whatever its
            // validity times and signature bytes. Signatures by other keys, or over other types,
            // are kept.
            return dbsig.covered == updatesig.covered && dbsig.keyid == updatesig.keyid &&
                   dbsig.algorithm == updatesig.algorithm;
        }
        case dns_rdatatype_wks:
            // A WKS record shorter than its fixed part does not parse; compare
            // what both have so that stored data can never stop the server.
            if (db_rr->length < 5 || update_rr->length < 5) return false;
            return std::memcmp(db_rr->data, update_rr->data, 5) == 0;
        case dns_rdatatype_nsec3param:
            if (db_rr->length != update_rr->length) return false;
            if (db_rr->length < 4) return false;
            // Compares everything but the flags octet at offset 1: octet 0, then the rest from
            // offset 2, which is length minus 2 bytes. Both records must carry the 0x20 pending
            // bit, so a pending request replaces an equal pending request but leaves an active
            // record alone. The length tests above keep the reads within both records.
            return db_rr->data[0] == update_rr->data[0] && (db_rr->data[1] & 0x20) != 0 &&
                   (update_rr->data[1] & 0x20) != 0 &&
                   std::memcmp(db_rr->data + 2, update_rr->data + 2, update_rr->length - 2) == 0;
        default:
            return false;
    }
}

// The arguments of delete_if, packed so that they fit through the single data pointer of
// foreach_rr. Everything is borrowed from the caller for the length of one walk.
struct conditional_delete_ctx_t {
    rr_predicate predicate;
    dns_db_t *db;
    dns_dbversion_t *ver;
    dns_diff_t *diff;
    dns_name_t *name;
    dns_rdata_t *update_rr;
};

omu_result_t delete_if_action(void *data, rr_t *rr) {
    auto *ctx = static_cast<conditional_delete_ctx_t *>(data);
    if (!ctx->predicate(ctx->update_rr, &rr->rdata)) return OMU_R_SUCCESS;
    // The delete is recorded with the stored TTL and the stored data, not with those of the
    // request, whose TTL is zero for deletions. The difference therefore names the record exactly
    // as the database held it, which is what the journal and group_rebuild work from.
    return update_one_rr(ctx->db, ctx->ver, ctx->diff, DNS_DIFFOP_DEL, ctx->name, rr->ttl,
                         &rr->rdata);
}

}  // namespace

namespace ns_update {

omu_boolean_t true_p(dns_rdata_t *, dns_rdata_t *) {
    return true;
}
omu_boolean_t rrsig_p(dns_rdata_t *, dns_rdata_t *db_rr) {
    return db_rr->type == dns_rdatatype_rrsig;
}

// Deletes those records of a name and type for which the predicate holds, and records each
// deletion in `diff`. The predicate gets the request's record and the stored one, in that order;
// `update_rr` may be null for predicates that ignore it, such as true_p in remove_orphaned_ds. If
// nothing matches, the call succeeds and `diff` is unchanged.
omu_result_t delete_if(rr_predicate predicate, dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                       dns_rdatatype_t type, dns_rdatatype_t covers, dns_rdata_t *update_rr,
                       dns_diff_t *diff) {
    conditional_delete_ctx_t ctx = {predicate, db, ver, diff, name, update_rr};
    return foreach_rr(db, ver, name, type, covers, delete_if_action, &ctx);
}

// A sort callback over an array of tuple pointers, hence the double indirection. It orders by
// name, then by type from high to low, then by data: for one name TXT (16) comes before A (1),
// since 1 - 16 is negative when TXT is the first argument. temp_check depends on names and types
// being grouped, not on the direction.
int temp_order(const void *av, const void *bv) {
    const dns_difftuple_t *a = *static_cast<const dns_difftuple_t *const *>(av);
    const dns_difftuple_t *b = *static_cast<const dns_difftuple_t *const *>(bv);
    int r = dns_name_compare(&a->name, &b->name);
    if (r != 0) return r;
    r = int(b->rdata.type) - int(a->rdata.type);
    if (r != 0) return r;
    return dns_rdata_casecompare(&a->rdata, &b->rdata);
}

}  // namespace ns_update

namespace {

// Collects what an addition implies for the records already there. Changes are gathered in
// del_diff and add_diff and applied by apply_update after the walk, so the RRset is not altered
// while it is being read. ignore_add says that the record is already present with the same TTL.
struct add_rr_prepare_ctx_t {
    dns_db_t *db;
    dns_dbversion_t *ver;
    dns_diff_t *diff;
    dns_name_t *name;
    dns_rdata_t *update_rr;
    omu_uint32_t update_rr_ttl;
    omu_boolean_t ignore_add;
    dns_diff_t del_diff;
    dns_diff_t add_diff;
};

// Looks at one stored record against the one being added. An identical record with the same TTL
// makes the addition redundant; apply_update then drops both lists along with it. A record that
// replaces_p names is deleted. Otherwise a differing TTL makes the stored record be deleted and
// re-added, because all records of an RRset share one TTL.
omu_result_t add_rr_prepare_action(void *data, rr_t *rr) {
    auto *ctx = static_cast<add_rr_prepare_ctx_t *>(data);
    omu_boolean_t equal = dns_rdata_casecompare(ctx->update_rr, &rr->rdata) == 0;
    if (equal && rr->ttl == ctx->update_rr_ttl) {
        ctx->ignore_add = true;
        return OMU_R_SUCCESS;
    }
    if (replaces_p(ctx->update_rr, &rr->rdata)) {
        dns_difftuple_t *tuple = nullptr;
        omu_result_t result = dns_difftuple_create(ctx->del_diff.mctx, DNS_DIFFOP_DEL, ctx->name,
                                                   rr->ttl, &rr->rdata, &tuple);
        if (result != OMU_R_SUCCESS) return result;
        dns_diff_append(&ctx->del_diff, &tuple);
        return OMU_R_SUCCESS;
    }
    // Suppose an A record is stored at TTL 300 and a different one is added at 600. The stored one
    // is queued for deletion at 300 and for addition at 600, and apply_update then adds the new
    // one at 600. If the data is equal and just the TTL differs, the deletion alone is queued,
    // since the addition of the request itself supplies the record again.
    if (rr->ttl != ctx->update_rr_ttl) {
        dns_difftuple_t *tuple = nullptr;
        omu_result_t result = dns_difftuple_create(ctx->del_diff.mctx, DNS_DIFFOP_DEL, ctx->name,
                                                   rr->ttl, &rr->rdata, &tuple);
        if (result != OMU_R_SUCCESS) return result;
        dns_diff_append(&ctx->del_diff, &tuple);
        if (!equal) {
            result = dns_difftuple_create(ctx->add_diff.mctx, DNS_DIFFOP_ADD, ctx->name,
                                          ctx->update_rr_ttl, &rr->rdata, &tuple);
            if (result != OMU_R_SUCCESS) return result;
            dns_diff_append(&ctx->add_diff, &tuple);
        }
    }
    return OMU_R_SUCCESS;
}

// ---- Message access and SOA ----

void get_current_rr(dns_message_t *msg, dns_section_t section, dns_rdataclass_t zoneclass,
                    dns_name_t **name, dns_rdata_t *rdata, dns_rdatatype_t *covers, dns_ttl_t *ttl,
                    dns_rdataclass_t *update_class) {
    // Reads the single record at the section's current position. Requests must be parsed so that
    // each name entry carries one RRset with one record, in the order sent; the assertions stop
    // the server if that does not hold. The order matters because each update record is applied to
    // the outcome of those before it.
    dns_message_currentname(msg, section, name);
    dns_rdataset_t *rdataset = OMU_LIST_HEAD((*name)->list);
    INSIST(rdataset != nullptr);
    INSIST(OMU_LIST_NEXT(rdataset, link) == nullptr);
    *covers = rdataset->covers;
    *ttl = rdataset->ttl;
    omu_result_t result = dns_rdataset_first(rdataset);
    INSIST(result == OMU_R_SUCCESS);
    dns_rdataset_current(rdataset, rdata);
    INSIST(dns_rdataset_next(rdataset) == OMU_R_NOMORE);
    *update_class = rdata->rdclass;
    // The caller gets the operation class through `update_class`, while the record itself takes on
    // the zone's class. From here on it can be stored or compared like a record of the zone, with
    // no meta class left in it.
    rdata->rdclass = zoneclass;
}

omu_result_t check_soa_increment(dns_db_t *db, dns_dbversion_t *ver, dns_rdata_t *update_rdata,
                                 omu_boolean_t *ok) {
    // Serial numbers wrap, so they are compared by the sign of their 32-bit difference. Stored 10
    // against offered 11 gives -1 and is accepted; equal serials give 0 and are not; stored
    // 4294967295 against offered 0 also gives -1 and is accepted. The subtraction is done
    // unsigned, where wrapping is well defined, and converted afterwards.
    omu_uint32_t db_serial = 0;
    omu_result_t result = dns_db_getsoaserial(db, ver, &db_serial);
    if (result != OMU_R_SUCCESS) return result;
    omu_uint32_t update_serial = dns_soa_getserial(update_rdata);
    *ok = static_cast<omu_int32_t>(db_serial - update_serial) < 0;
    return OMU_R_SUCCESS;
}

// ---- Checks after the update ----

omu_result_t check_mx(ns_client_t *client, dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *newver,
                      dns_diff_t *diff) {
    // Looks only at MX records that the update added, but resolves their targets in the new
    // version, so an address record added by the same request counts. The loop goes on after a
    // failure, so that every bad record is logged before the update is refused.
    omu_boolean_t ok = true;
    unsigned int options = dns_zone_getoptions(zone);
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        if (t->op != DNS_DIFFOP_ADD || t->rdata.type != dns_rdatatype_mx) continue;
        dns_rdata_mx_t mx;
        omu_result_t result = dns_rdata_tostruct(&t->rdata, &mx, nullptr);
        RUNTIME_CHECK(result == OMU_R_SUCCESS);
        char tmp[1024];
        char ownerbuf[1024];
        dns_name_format(&mx.mx, tmp, sizeof(tmp));
        dns_name_format(&t->name, ownerbuf, sizeof(ownerbuf));
        if ((options & DNS_ZONEOPT_CHECKMX) != 0) {
            char addr[1024];
            std::snprintf(addr, sizeof(addr), "%s", tmp);
            size_t len = std::strlen(addr);
            // dns_name_format may leave the dot of an absolute name at the end, and inet_pton
            // rejects text with such a dot. A copy is trimmed so that the log still shows the name
            // as it was formatted.
            if (len > 0 && addr[len - 1] == '.') addr[--len] = '\0';
            unsigned char buf[16];
            bool isaddr = inet_pton(AF_INET, addr, buf) == 1 ||
                          (len < 46 && inet_pton(AF_INET6, addr, buf) == 1);
            if (isaddr) {
                // An address used as a target is fatal only with CHECKMXFAIL; with CHECKMX alone
                // it is a warning. In the second case `ok` is kept, though the integrity check
                // below may still refuse the same record.
                if ((options & DNS_ZONEOPT_CHECKMXFAIL) != 0) {
                    update_log(client, zone, OMU_LOG_ERROR, "%s/MX: '%s': %s", ownerbuf, tmp,
                               "MX is an address");
                    ok = false;
                } else {
                    update_log(client, zone, OMU_LOG_WARNING, "%s/MX: warning: '%s': %s", ownerbuf,
                               tmp, "MX is an address");
                }
            }
        }
        if ((options & DNS_ZONEOPT_CHECKINTEGRITY) == 0) continue;
        dns_fixedname_t fixed;
        dns_name_t *foundname = dns_fixedname_initname(&fixed);
        result = dns_db_find(db, &mx.mx, newver, dns_rdatatype_a, 0, 0, nullptr, foundname, nullptr,
                             nullptr);
        if (result == OMU_R_SUCCESS) continue;
        // NXRRSET means that the name exists without an A record, so AAAA is tried before the
        // target is judged to have no address. NXDOMAIN needs no second lookup. Results not named
        // below, a delegation for example, pass without complaint, because the zone cannot tell
        // what lies on the other side.
        if (result == DNS_R_NXRRSET) {
            result = dns_db_find(db, &mx.mx, newver, dns_rdatatype_aaaa, 0, 0, nullptr, foundname,
                                 nullptr, nullptr);
            if (result == OMU_R_SUCCESS) continue;
        }
        if (result == DNS_R_NXRRSET || result == DNS_R_NXDOMAIN) {
            update_log(client, zone, OMU_LOG_ERROR, "%s/MX '%s' has no address records (A or AAAA)",
                       ownerbuf, tmp);
            ok = false;
        } else if (result == DNS_R_CNAME) {
            update_log(client, zone, OMU_LOG_ERROR, "%s/MX '%s' is a CNAME (illegal)", ownerbuf,
                       tmp);
            ok = false;
        } else if (result == DNS_R_DNAME) {
            char dnamebuf[1024];
            dns_name_format(foundname, dnamebuf, sizeof(dnamebuf));
            update_log(client, zone, OMU_LOG_ERROR, "%s/MX '%s' is below a DNAME '%s' (illegal)",
                       ownerbuf, tmp, dnamebuf);
            ok = false;
        }
    }
    return ok ? OMU_R_SUCCESS : DNS_R_REFUSED;
}

// A DS record belongs beside the NS records of a delegation. Two kinds of change can leave one
// alone: deleting NS records, and adding a DS where there are none. For each such name the DS
// RRset is removed unless NS records remain there and the name is not the apex. Deleting one of
// two NS records therefore keeps the DS, and deleting both removes it.
omu_result_t remove_orphaned_ds(dns_db_t *db, dns_dbversion_t *newver, dns_diff_t *diff) {
    dns_diff_t temp_diff;
    dns_diff_init(diff->mctx, &temp_diff);
    omu_result_t result = OMU_R_SUCCESS;
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        if (!((t->op == DNS_DIFFOP_DEL && t->rdata.type == dns_rdatatype_ns) ||
              (t->op == DNS_DIFFOP_ADD && t->rdata.type == dns_rdatatype_ds)))
            continue;
        omu_boolean_t ns_exists = false;
        result = rrset_exists(db, newver, &t->name, dns_rdatatype_ns, 0, &ns_exists);
        if (result != OMU_R_SUCCESS) break;
        if (ns_exists && !dns_name_equal(&t->name, dns_db_origin(db))) continue;
        // Deletions go to a separate difference because the loop is walking `diff`; appending to
        // that list here would have the loop visit its own output.
        result = delete_if(true_p, db, newver, &t->name, dns_rdatatype_ds, 0, nullptr, &temp_diff);
        if (result != OMU_R_SUCCESS) break;
    }
    // This runs after a break too. The deletions listed have already been made in the version, so
    // `diff` has to learn of them whatever the result is.
    while (!OMU_LIST_EMPTY(temp_diff.tuples)) {
        dns_difftuple_t *t = OMU_LIST_HEAD(temp_diff.tuples);
        OMU_LIST_UNLINK(temp_diff.tuples, t, link);
        dns_diff_appendminimal(diff, &t);
    }
    return result;
}

// ---- The event ----

}  // namespace

namespace ns_update {

// The zone section of a well-formed request: one name with one SOA
// question.
static bool zone_of_request(dns_message_t *msg, dns_name_t *zone, dns_rdataclass_t *rdclass) {
    // Makes the same checks as ns_update_start, so a request rejected there for its zone section
    // yields false here and is answered without an echo. The name is copied out because the caller
    // turns the message into its reply before using it.
    if (dns_message_firstname(msg, DNS_SECTION_ZONE) != OMU_R_SUCCESS) return false;
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ZONE, &name);
    dns_rdataset_t *rds = OMU_LIST_HEAD(name->list);
    if (rds == nullptr || rds->type != dns_rdatatype_soa || OMU_LIST_NEXT(rds, link) != nullptr)
        return false;
    if (dns_message_nextname(msg, DNS_SECTION_ZONE) != OMU_R_NOMORE) return false;
    *rdclass = rds->rdclass;
    return dns_name_copy(name, zone, nullptr) == OMU_R_SUCCESS;
}

// The reply repeats the request's zone section (RFC 2136 lets it go
// either way). Clients that match an unsigned answer to its request by
// the question, our own update client among them, would otherwise drop
// the answer to every unsigned or SIG(0)-signed update. Without memory
// for it the reply simply goes out without the section.
static void echo_zone(dns_message_t *msg, dns_name_t *zone, dns_rdataclass_t rdclass) {
    dns_name_t *name = nullptr;
    dns_rdataset_t *rds = nullptr;
    omu_buffer_t *b = nullptr;
    if (dns_message_gettempname(msg, &name) != OMU_R_SUCCESS) return;
    if (dns_message_gettemprdataset(msg, &rds) != OMU_R_SUCCESS ||
        omu_buffer_allocate(msg->mctx, &b, DNS_NAME_MAXWIRE) != OMU_R_SUCCESS) {
        if (rds != nullptr) dns_message_puttemprdataset(msg, &rds);
        dns_message_puttempname(msg, &name);
        return;
    }
    dns_name_init(name, nullptr);
    omu_result_t result = dns_name_copy(zone, name, b);
    // The message takes the buffer over before the copy's result is looked at. The name's bytes
    // lie in that buffer and must live as long as the message does, and the failure path below
    // then has only the two temporary objects to give back.
    dns_message_takebuffer(msg, &b);
    if (result != OMU_R_SUCCESS) {
        dns_message_puttemprdataset(msg, &rds);
        dns_message_puttempname(msg, &name);
        return;
    }
    dns_rdataset_makequestion(rds, rdclass, dns_rdatatype_soa);
    OMU_LIST_APPEND(name->list, rds, link);
    dns_message_addname(msg, name, DNS_SECTION_ZONE);
}

// Ends a request with the given result as its rcode. The zone section is read before
// dns_message_reply, which turns the request into the answer, and is put back after it. If no
// reply can be built, the client is finished with ns_client_next and nothing is sent. Must run on
// the client's own task, which is why results from the zone's task travel back as an event.
void respond(ns_client_t *client, omu_result_t result) {
    dns_fixedname_t fzone;
    dns_name_t *zone = dns_fixedname_initname(&fzone);
    dns_rdataclass_t zoneclass = 0;
    bool have_zone = zone_of_request(client->message, zone, &zoneclass);
    omu_result_t msg_result = dns_message_reply(client->message, true);
    if (msg_result != OMU_R_SUCCESS) {
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, OMU_LOG_ERROR,
                      "could not create update response message: %s",
                      omu_result_totext(msg_result));
        ns_client_next(client, msg_result);
        return;
    }
    if (have_zone) echo_zone(client->message, zone, zoneclass);
    client->message->rcode = dns_result_torcode(result);
    ns_client_send(client);
}

}  // namespace ns_update

namespace {

// The last step of an update, back on the client's task. The outcome is counted while the event
// still holds the zone, then the zone reference taken by ns_update_start is released. respond
// reads the result from the event, so the event is freed after it. The client goes last: the
// reference taken by send_update_event keeps it alive until then.
void updatedone_action(omu_task_t *task, omu_event_t *event) {
    auto *uev = reinterpret_cast<update_event_t *>(event);
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    INSIST(event->ev_type == DNS_EVENT_UPDATEDONE);
    INSIST(task == client->task);
    INSIST(client->nupdates > 0);
    switch (uev->result) {
        case OMU_R_SUCCESS:
            inc_stats(uev->zone, dns_nsstatscounter_updatedone);
            break;
        case DNS_R_REFUSED:
            inc_stats(uev->zone, dns_nsstatscounter_updaterej);
            break;
        default:
            inc_stats(uev->zone, dns_nsstatscounter_updatefail);
            break;
    }
    if (uev->zone != nullptr) dns_zone_detach(&uev->zone);
    client->nupdates--;
    respond(client, uev->result);
    omu_event_free(&event);
    ns_client_detach(&client);
}

void update_action(omu_task_t *task, omu_event_t *event);

// Hands the zone reference and a new client reference to an event for the zone's task. The only
// failure comes before either is given away, so on NOMEMORY the caller still owns its zone
// reference and must detach it.
omu_result_t send_update_event(ns_client_t *client, dns_zone_t *zone) {
    // The zone is the sender, so that the zone's task can take the
    // zone's other queued updates into the same group commit.
    omu_event_t *event = omu_event_allocate(client->mctx, zone, DNS_EVENT_UPDATE, update_action,
                                            nullptr, sizeof(update_event_t));
    if (event == nullptr) return OMU_R_NOMEMORY;
    auto *uev = reinterpret_cast<update_event_t *>(event);
    uev->zone = zone;
    uev->result = OMU_R_SUCCESS;
    uev->answer = nullptr;
    ns_client_t *evclient = nullptr;
    ns_client_attach(client, &evclient);
    // A client may have one update outstanding at a time. The counter and the event's argument are
    // set before the send, because the zone's task may start on the event at once.
    INSIST(client->nupdates == 0);
    client->nupdates++;
    event->ev_arg = evclient;
    omu_task_t *zonetask = nullptr;
    dns_zone_gettask(zone, &zonetask);
    omu_task_send(zonetask, &event);
    // The zone keeps its task for as long as the event holds the zone.
    omu_task_detach(&zonetask);
    return OMU_R_SUCCESS;
}

// What the update event holds while it runs on the zone's task.
struct update_state {
    // The client and the zone are kept alive by references that belong to the event, not to this
    // state. Neither may be used after send_done has passed the event on.
    ns_client_t *client;
    dns_zone_t *zone;
    dns_db_t *db = nullptr;
    dns_dbversion_t *oldver = nullptr;
    dns_dbversion_t *ver = nullptr;
    dns_ssutable_t *ssutable = nullptr;
    // Set by run_member to the database's own origin name, so it is valid only while the group
    // holds the database.
    dns_name_t *zonename = nullptr;
    dns_rdataclass_t zoneclass = 0;
    // `diff` lists what this update changed in the group's version; it is the source for the
    // journal, for group_rebuild and for after_commit. `temp` holds the value-dependent
    // prerequisites. Both use the client's memory context and must be cleared by free_state before
    // the client is answered.
    dns_diff_t diff;
    dns_diff_t temp;
    omu_event_t *event = nullptr;  // the update's event, answered when the group is done
    omu_result_t result = OMU_R_SUCCESS;
    bool first = false;    // the first update of its group
    bool touched = false;  // the update may have changed the group's version
    bool defer = false;    // must run at the start of a group of its own
    bool ends_group = false;
};

// Outcome of one stage: success to go on, or the result to fail with.
omu_result_t check_prerequisites(update_state &s) {
    dns_message_t *request = s.client->message;
    omu_result_t result;
    for (result = dns_message_firstname(request, DNS_SECTION_PREREQUISITE); result == OMU_R_SUCCESS;
         result = dns_message_nextname(request, DNS_SECTION_PREREQUISITE)) {
        dns_name_t *name = nullptr;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_ttl_t ttl;
        dns_rdataclass_t update_class;
        dns_rdatatype_t covers;
        get_current_rr(request, DNS_SECTION_PREREQUISITE, s.zoneclass, &name, &rdata, &covers, &ttl,
                       &update_class);
        // Counts an unmet or malformed prerequisite and passes its result through. Database errors
        // return without it, so the counter reflects what clients asked and not the server's own
        // trouble.
        auto badprereq = [&](omu_result_t r) {
            inc_stats(s.zone, dns_nsstatscounter_updatebadprereq);
            return r;
        };
        if (ttl != 0) {
            fail_log(s.client, s.zone, DNS_R_FORMERR, "prerequisite TTL is not zero");
            return badprereq(DNS_R_FORMERR);
        }
        if (!dns_name_issubdomain(name, s.zonename)) {
            fail_log_name(s.client, s.zone, DNS_R_NOTZONE, name,
                          "prerequisite name is out of zone");
            return badprereq(DNS_R_NOTZONE);
        }
        if (update_class == dns_rdataclass_any) {
            if (rdata.length != 0) {
                fail_log(s.client, s.zone, DNS_R_FORMERR,
                         "class ANY prerequisite RDATA is not empty");
                return badprereq(DNS_R_FORMERR);
            }
            omu_boolean_t flag = false;
            if (rdata.type == dns_rdatatype_any) {
                result = name_exists(s.db, s.ver, name, &flag);
                if (result != OMU_R_SUCCESS) return result;
                if (!flag) {
                    fail_log_name(s.client, s.zone, DNS_R_NXDOMAIN, name,
                                  "'name in use' prerequisite not satisfied");
                    return badprereq(DNS_R_NXDOMAIN);
                }
            } else {
                result = rrset_exists(s.db, s.ver, name, rdata.type, covers, &flag);
                if (result != OMU_R_SUCCESS) return result;
                if (!flag) {
                    fail_log_nametype(
                        s.client, s.zone, DNS_R_NXRRSET, name, rdata.type,
                        "'rrset exists (value independent)' prerequisite not satisfied");
                    return badprereq(DNS_R_NXRRSET);
                }
            }
        } else if (update_class == dns_rdataclass_none) {
            if (rdata.length != 0) {
                fail_log(s.client, s.zone, DNS_R_FORMERR,
                         "class NONE prerequisite RDATA is not empty");
                return badprereq(DNS_R_FORMERR);
            }
            omu_boolean_t flag = false;
            if (rdata.type == dns_rdatatype_any) {
                result = name_exists(s.db, s.ver, name, &flag);
                if (result != OMU_R_SUCCESS) return result;
                if (flag) {
                    fail_log_name(s.client, s.zone, DNS_R_YXDOMAIN, name,
                                  "'name not in use' prerequisite not satisfied");
                    return badprereq(DNS_R_YXDOMAIN);
                }
            } else {
                result = rrset_exists(s.db, s.ver, name, rdata.type, covers, &flag);
                if (result != OMU_R_SUCCESS) return result;
                if (flag) {
                    fail_log_nametype(s.client, s.zone, DNS_R_YXRRSET, name, rdata.type,
                                      "'rrset does not exist' prerequisite not satisfied");
                    return badprereq(DNS_R_YXRRSET);
                }
            }
        } else if (update_class == s.zoneclass) {
            result = temp_append(&s.temp, name, &rdata);
            if (result != OMU_R_SUCCESS) {
                UNEXPECTED_ERROR("temp entry creation failed: %s", omu_result_totext(result));
                return OMU_R_UNEXPECTED;
            }
        } else {
            fail_log(s.client, s.zone, DNS_R_FORMERR, "malformed prerequisite");
            return badprereq(DNS_R_FORMERR);
        }
    }
    if (result != OMU_R_NOMORE) return result;

    if (!OMU_LIST_EMPTY(s.temp.tuples)) {
        // Groups the collected records by name and type, as temp_check requires. The client may
        // have sent them in any order, with the records of one RRset far apart.
        result = dns_diff_sort(&s.temp, temp_order);
        if (result != OMU_R_SUCCESS) {
            fail_log(s.client, s.zone, result,
                     "'RRset exists (value dependent)' prerequisite not satisfied");
            return result;
        }
        dns_fixedname_t tmpnamefixed;
        dns_name_t *tmpname = dns_fixedname_initname(&tmpnamefixed);
        dns_rdatatype_t type = 0;
        result = temp_check(s.client->mctx, &s.temp, s.db, s.ver, tmpname, &type);
        if (result != OMU_R_SUCCESS) {
            fail_log_nametype(s.client, s.zone, result, tmpname, type,
                              "'RRset exists (value dependent)' prerequisite not satisfied");
            // Value-dependent failures are prerequisite failures as much as
            // the others are: count them too.
            if (result == DNS_R_NXRRSET) inc_stats(s.zone, dns_nsstatscounter_updatebadprereq);
            return result;
        }
    }
    update_log(s.client, s.zone, OMU_LOG_DEBUG(8), "prerequisites are OK");
    return OMU_R_SUCCESS;
}

// Without a policy table the update ACL decides for the whole request. With a table the decision
// is made per record in prescan, but a request that is neither signed nor sent over TCP has no
// identity the table could match and is refused here. Freezing is tested last, so a client without
// permission is not told about it.
omu_result_t check_permission(update_state &s) {
    omu_result_t result;
    if (s.ssutable == nullptr) {
        result = checkupdateacl(s.client, dns_zone_getupdateacl(s.zone), "update", s.zonename,
                                false, false);
        if (result != OMU_R_SUCCESS) return result;
    } else if (s.client->signer == nullptr && (s.client->attributes & NS_CLIENTATTR_TCP) == 0) {
        // Called for its log lines, with no ACL to match. Whatever it returns, the request does
        // not get past this branch.
        result = checkupdateacl(s.client, nullptr, "update", s.zonename, false, true);
        if (result != OMU_R_SUCCESS) return result;
        return DNS_R_REFUSED;
    }
    if (dns_zone_getupdatedisabled(s.zone)) {
        fail_log(s.client, s.zone, DNS_R_REFUSED,
                 "dynamic update temporarily disabled because the zone is frozen.  Use "
                 "'tarnctl thaw' to re-enable updates.");
        return DNS_R_REFUSED;
    }
    return OMU_R_SUCCESS;
}

// Checks every record of the update section before the first one is applied, so a malformed or
// forbidden record refuses the request as a whole and leaves the version untouched. apply_update
// relies on this: it does not test the class, meta types or policy again.
omu_result_t prescan(update_state &s) {
    dns_message_t *request = s.client->message;
    omu_netaddr_t netaddr;
    omu_netaddr_t *tcpaddr = nullptr;
    // The peer address is given to the policy only for TCP, where the handshake has confirmed it.
    // For UDP the pointer stays null, so rules cannot be matched on an address that could be
    // forged.
    if ((s.client->attributes & NS_CLIENTATTR_TCP) != 0) {
        omu_netaddr_fromsockaddr(&netaddr, &s.client->peeraddr);
        tcpaddr = &netaddr;
    }
    omu_result_t result;
    for (result = dns_message_firstname(request, DNS_SECTION_UPDATE); result == OMU_R_SUCCESS;
         result = dns_message_nextname(request, DNS_SECTION_UPDATE)) {
        dns_name_t *name = nullptr;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_ttl_t ttl;
        dns_rdataclass_t update_class;
        dns_rdatatype_t covers;
        get_current_rr(request, DNS_SECTION_UPDATE, s.zoneclass, &name, &rdata, &covers, &ttl,
                       &update_class);
        if (!dns_name_issubdomain(name, s.zonename)) {
            fail_log(s.client, s.zone, DNS_R_NOTZONE, "update RR is outside zone");
            return DNS_R_NOTZONE;
        }
        if (update_class == s.zoneclass) {
            if (dns_rdatatype_ismeta(rdata.type)) {
                fail_log(s.client, s.zone, DNS_R_FORMERR, "meta-RR in update");
                return DNS_R_FORMERR;
            }
            result = dns_zone_checknames(s.zone, name, &rdata);
            if (result != OMU_R_SUCCESS) return DNS_R_REFUSED;
        } else if (update_class == dns_rdataclass_any) {
            // A class ANY record names what to delete and carries no data, so it must have TTL 0
            // and empty data. ANY is the one meta type allowed, meaning all RRsets of the name.
            // Class NONE below carries the data of the record to delete, so its length is not
            // tested, and its type must be a real one.
            if (ttl != 0 || rdata.length != 0 ||
                (dns_rdatatype_ismeta(rdata.type) && rdata.type != dns_rdatatype_any)) {
                fail_log(s.client, s.zone, DNS_R_FORMERR, "meta-RR in update");
                return DNS_R_FORMERR;
            }
        } else if (update_class == dns_rdataclass_none) {
            if (ttl != 0 || dns_rdatatype_ismeta(rdata.type)) {
                fail_log(s.client, s.zone, DNS_R_FORMERR, "meta-RR in update");
                return DNS_R_FORMERR;
            }
        } else {
            update_log(s.client, s.zone, OMU_LOG_WARNING, "update RR has incorrect class %d",
                       int(update_class));
            return DNS_R_FORMERR;
        }
        if (rdata.type == dns_rdatatype_nsec3) {
            fail_log(s.client, s.zone, DNS_R_REFUSED,
                     "explicit NSEC3 updates are not allowed in secure zones");
            return DNS_R_REFUSED;
        }
        if (rdata.type == dns_rdatatype_nsec) {
            fail_log(s.client, s.zone, DNS_R_REFUSED,
                     "explicit NSEC updates are not allowed in secure zones");
            return DNS_R_REFUSED;
        }
        if (rdata.type == dns_rdatatype_rrsig && !dns_name_equal(name, s.zonename)) {
            fail_log(s.client, s.zone, DNS_R_REFUSED,
                     "explicit RRSIG updates are currently not supported in secure zones "
                     "except at the apex");
            return DNS_R_REFUSED;
        }
        if (s.ssutable != nullptr) {
            omu_boolean_t ok;
            if (rdata.type != dns_rdatatype_any)
                ok = dns_ssutable_checkrules(s.ssutable, s.client->signer, name, tcpaddr,
                                             rdata.type);
            else
                ok = ssu_checkall(s.db, s.ver, name, s.ssutable, s.client->signer, tcpaddr);
            if (!ok) {
                fail_log(s.client, s.zone, DNS_R_REFUSED, "rejected by secure update");
                return DNS_R_REFUSED;
            }
        }
    }
    if (result != OMU_R_NOMORE) return result;
    update_log(s.client, s.zone, OMU_LOG_DEBUG(8), "update section prescan OK");
    return OMU_R_SUCCESS;
}

// Applies the records in order, each to the version left by the one before. Records that would
// break a zone rule, such as a second SOA or data beside a CNAME, are logged and skipped while the
// rest of the request goes on; only database errors end it. `soa_serial_changed` is set when the
// client raised the serial itself. After an error the version may hold part of the changes.
omu_result_t apply_update(update_state &s, omu_boolean_t *soa_serial_changed) {
    dns_message_t *request = s.client->message;
    unsigned int options = dns_zone_getoptions(s.zone);
    dns_rdatatype_t privatetype = dns_zone_getprivatetype(s.zone);
    char namebuf[DNS_NAME_FORMATSIZE];
    char typebuf[DNS_RDATATYPE_FORMATSIZE];
    omu_result_t result;
    for (result = dns_message_firstname(request, DNS_SECTION_UPDATE); result == OMU_R_SUCCESS;
         result = dns_message_nextname(request, DNS_SECTION_UPDATE)) {
        dns_name_t *name = nullptr;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_ttl_t ttl;
        dns_rdataclass_t update_class;
        dns_rdatatype_t covers;
        omu_boolean_t flag = false;
        get_current_rr(request, DNS_SECTION_UPDATE, s.zoneclass, &name, &rdata, &covers, &ttl,
                       &update_class);
        const bool logging = omu_log_wouldlog(ns_g_lctx, OMU_LOG_INFO);
        auto fmt = [&]() {
            dns_name_format(name, namebuf, sizeof(namebuf));
            dns_rdatatype_format(rdata.type, typebuf, sizeof(typebuf));
        };
        if (update_class == s.zoneclass) {
            if (rdata.type == dns_rdatatype_md || rdata.type == dns_rdatatype_mf) {
                if (logging) fmt();
                update_log(s.client, s.zone, OMU_LOG_INFO, "attempt to add %s ignored", typebuf);
                continue;
            }
            if ((rdata.type == dns_rdatatype_ns || rdata.type == dns_rdatatype_dname) &&
                dns_name_iswildcard(name)) {
                if (logging) fmt();
                update_log(s.client, s.zone, OMU_LOG_INFO,
                           "attempt to add wildcard %s record ignored", typebuf);
                continue;
            }
            if (rdata.type == dns_rdatatype_cname) {
                // Data already at the name blocks a CNAME, and a CNAME already there blocks other
                // data except DNSSEC types. Because the version is examined again for every
                // record, a request that first deletes the old data and then adds the CNAME
                // succeeds, while the opposite order has its addition skipped.
                result = cname_incompatible_rrset_exists(s.db, s.ver, name, &flag);
                if (result != OMU_R_SUCCESS) return result;
                if (flag) {
                    update_log(s.client, s.zone, OMU_LOG_INFO,
                               "attempt to add CNAME alongside non-CNAME ignored");
                    continue;
                }
            } else {
                result = rrset_exists(s.db, s.ver, name, dns_rdatatype_cname, 0, &flag);
                if (result != OMU_R_SUCCESS) return result;
                if (flag && !dns_rdatatype_isdnssec(rdata.type)) {
                    update_log(s.client, s.zone, OMU_LOG_INFO,
                               "attempt to add non-CNAME alongside CNAME ignored");
                    continue;
                }
            }
            if (rdata.type == dns_rdatatype_soa) {
                // Only the apex has an SOA, so an SOA added at another name finds none and is
                // skipped. At the apex the offered serial must be ahead of the stored one, and the
                // old record is then replaced through replaces_p.
                result = rrset_exists(s.db, s.ver, name, dns_rdatatype_soa, 0, &flag);
                if (result != OMU_R_SUCCESS) return result;
                if (!flag) {
                    update_log(s.client, s.zone, OMU_LOG_INFO, "attempt to create 2nd SOA ignored");
                    continue;
                }
                omu_boolean_t ok = false;
                result = check_soa_increment(s.db, s.ver, &rdata, &ok);
                if (result != OMU_R_SUCCESS) return result;
                if (!ok) {
                    update_log(s.client, s.zone, OMU_LOG_INFO,
                               "SOA update failed to increment serial, ignoring it");
                    continue;
                }
                *soa_serial_changed = true;
            }
            if (privatetype != 0 && rdata.type == privatetype) {
                update_log(s.client, s.zone, OMU_LOG_INFO,
                           "attempt to add a private type (%u) record rejected internal use only",
                           unsigned(privatetype));
                continue;
            }
            // Declared outside the branch below because rdata.data is pointed at it and stays in
            // use until the record has been added at the end of this iteration.
            unsigned char nsec3parambuf[DNS_NSEC3PARAM_BUFFERSIZE];
            if (rdata.type == dns_rdatatype_nsec3param) {
                // A parsed NSEC3PARAM has its fixed part and at most 255
                // bytes of salt.
                if (rdata.length < 2 || rdata.length > sizeof(nsec3parambuf) ||
                    (rdata.data[1] & ~0x01) != 0) {
                    update_log(s.client, s.zone, OMU_LOG_INFO,
                               "attempt to add NSEC3PARAM record with non OPTOUT flag");
                    continue;
                }
                std::memcpy(nsec3parambuf, rdata.data, rdata.length);
                // The record is stored with a mark, not as an active parameter set. A client's
                // flags octet of 0 becomes 0x20 and one of 1 becomes 0x21; one with any other bit
                // set has been skipped above. add_nsec3param_records deals with the marked records
                // during finish_update.
                nsec3parambuf[1] |= 0x20;  // pending: handled once the update is applied
                rdata.data = nsec3parambuf;
                ttl = 0;
            }
            if ((options & DNS_ZONEOPT_CHECKWILDCARD) != 0 && dns_name_internalwildcard(name)) {
                if (logging) fmt();
                update_log(s.client, s.zone, OMU_LOG_INFO,
                           "warning: ownername '%s' contains a non-terminal wildcard", namebuf);
            }
            if (logging) fmt();
            update_log(s.client, s.zone, OMU_LOG_INFO, "adding an RR at '%s' %s", namebuf, typebuf);

            add_rr_prepare_ctx_t ctx;
            ctx.db = s.db;
            ctx.ver = s.ver;
            ctx.diff = &s.diff;
            ctx.name = name;
            ctx.update_rr = &rdata;
            ctx.update_rr_ttl = ttl;
            ctx.ignore_add = false;
            dns_diff_init(s.client->mctx, &ctx.del_diff);
            dns_diff_init(s.client->mctx, &ctx.add_diff);
            // First look, then change: the walk over the existing RRset fills the two lists, and
            // the version is altered afterwards. Deletions come before re-additions, and the new
            // record comes last, so the RRset does not hold two TTLs once this is finished.
            result = foreach_rr(s.db, s.ver, name, rdata.type, covers, add_rr_prepare_action, &ctx);
            if (result == OMU_R_SUCCESS && !ctx.ignore_add) {
                result = do_diff(&ctx.del_diff, s.db, s.ver, &s.diff);
                if (result == OMU_R_SUCCESS) result = do_diff(&ctx.add_diff, s.db, s.ver, &s.diff);
                if (result == OMU_R_SUCCESS)
                    result = update_one_rr(s.db, s.ver, &s.diff, DNS_DIFFOP_ADD, name, ttl, &rdata);
            }
            // Needed on every path: the lists are unused when the addition is redundant, and may
            // still hold tuples when do_diff stopped early.
            dns_diff_clear(&ctx.del_diff);
            dns_diff_clear(&ctx.add_diff);
            if (result != OMU_R_SUCCESS) return result;
        } else if (update_class == dns_rdataclass_any) {
            if (rdata.type == dns_rdatatype_any) {
                if (logging) fmt();
                update_log(s.client, s.zone, OMU_LOG_INFO, "delete all rrsets from name '%s'",
                           namebuf);
                // The apex keeps its SOA and NS records when everything else is deleted. Elsewhere
                // just the DNSSEC types that the server maintains are spared.
                if (dns_name_equal(name, s.zonename))
                    result = delete_if(type_not_soa_nor_ns_p, s.db, s.ver, name, dns_rdatatype_any,
                                       0, &rdata, &s.diff);
                else
                    result = delete_if(type_not_dnssec, s.db, s.ver, name, dns_rdatatype_any, 0,
                                       &rdata, &s.diff);
            } else if (dns_name_equal(name, s.zonename) &&
                       (rdata.type == dns_rdatatype_soa || rdata.type == dns_rdatatype_ns)) {
                update_log(s.client, s.zone, OMU_LOG_INFO,
                           "attempt to delete all SOA or NS records ignored");
                continue;
            } else {
                if (logging) fmt();
                update_log(s.client, s.zone, OMU_LOG_INFO, "deleting rrset at '%s' %s", namebuf,
                           typebuf);
                result = delete_if(true_p, s.db, s.ver, name, rdata.type, covers, &rdata, &s.diff);
            }
            if (result != OMU_R_SUCCESS) return result;
        } else if (update_class == dns_rdataclass_none) {
            if (dns_name_equal(name, s.zonename)) {
                if (rdata.type == dns_rdatatype_soa) {
                    update_log(s.client, s.zone, OMU_LOG_INFO, "attempt to delete SOA ignored");
                    continue;
                }
                if (rdata.type == dns_rdatatype_ns) {
                    // Counts the NS records in the version as changed so far. If the apex has two
                    // and the request deletes both one by one, the first deletion finds 2 and is
                    // done, and the second finds 1 and is ignored. The zone thus keeps one NS
                    // record whatever the request lists.
                    int count = 0;
                    result = rr_count(s.db, s.ver, name, dns_rdatatype_ns, 0, &count);
                    if (result != OMU_R_SUCCESS) return result;
                    if (count == 1) {
                        update_log(s.client, s.zone, OMU_LOG_INFO,
                                   "attempt to delete last NS ignored");
                        continue;
                    }
                }
            }
            fmt();
            update_log(s.client, s.zone, OMU_LOG_INFO, "deleting an RR at %s %s", namebuf, typebuf);
            // Deletes the record whose data equals the request's, apart from letter case in names.
            // The TTL is not compared. If there is no such record the step succeeds without a
            // change, as RFC 2136 wants.
            result = delete_if(rr_equal_p, s.db, s.ver, name, rdata.type, covers, &rdata, &s.diff);
            if (result != OMU_R_SUCCESS) return result;
        }
    }
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// The zone keys usable for signing: owner bits and the no-authentication
// bit clear, the zone-key bit set.
bool signing_key_tuple(dns_difftuple_t *t, dns_secalg_t *alg, dns_keytag_t *tag) {
    if (t->rdata.type != dns_rdatatype_dnskey || t->rdata.length < 4) return false;
    // The flags are the first two octets, high octet first. The usual values 256 (0x0100) and 257
    // (0x0101) both leave 0x0100 under the mask and pass, while 0 and 0x0300 do not. The length
    // test above covers the four octets read here and the algorithm at offset 3.
    unsigned int flags = (unsigned(t->rdata.data[0]) << 8) | t->rdata.data[1];
    if ((flags & 0x8300) != 0x0100) return false;
    omu_region_t r;
    dns_rdata_toregion(&t->rdata, &r);
    *alg = t->rdata.data[3];
    *tag = dst_region_computeid(&r, *alg);
    return true;
}

// Completes an update that changed something, in an order that matters: the serial and the removal
// of stray DS records come first because they add to the difference, and the signatures come last
// so that they cover all of it. The result may be a request to defer, shown by s.defer and not by
// the result value, which is a plain failure in that case.
omu_result_t finish_update(update_state &s, omu_boolean_t soa_serial_changed) {
    omu_result_t result;
    // A client that set a higher serial itself keeps it. Otherwise the server raises it, as every
    // change needs a new serial for secondaries and the journal to notice it.
    if (!soa_serial_changed) {
        result = increment_soa_serial(s.db, s.ver, &s.diff, s.client->mctx);
        if (result != OMU_R_SUCCESS) return result;
    }
    result = check_mx(s.client, s.zone, s.db, s.ver, &s.diff);
    if (result != OMU_R_SUCCESS) return result;
    result = remove_orphaned_ds(s.db, s.ver, &s.diff);
    if (result != OMU_R_SUCCESS) return result;

    omu_boolean_t has_dnskey = false;
    result = rrset_exists(s.db, s.ver, s.zonename, dns_rdatatype_dnskey, 0, &has_dnskey);
    if (result != OMU_R_SUCCESS) return result;
    if (has_dnskey) {
        // Re-signing and the DNSSEC checks compare the update's version
        // with the one before it, which must then be the update's own
        // starting point: such an update starts a group and ends it.
        if (!s.first) {
            s.defer = true;
            return OMU_R_FAILURE;
        }
        s.ends_group = true;
    }
    // s.oldver is the version before the group, not before this member. The comparison still holds
    // for later members: a base with DNSKEYs admits one member only, and without such keys
    // had_dnskey is false for all.
    if ((dns_zone_getoptions(s.zone) & DNS_ZONEOPT_SECURETOINSECURE) == 0) {
        omu_boolean_t had_dnskey = false;
        result = rrset_exists(s.db, s.oldver, s.zonename, dns_rdatatype_dnskey, 0, &had_dnskey);
        if (result != OMU_R_SUCCESS) return result;
        if (had_dnskey && !has_dnskey) {
            update_log(s.client, s.zone, OMU_LOG_INFO,
                       "update rejected: all DNSKEY records removed and "
                       "'dnssec-secure-to-insecure' not set");
            return DNS_R_REFUSED;
        }
    }

    dns_rdatatype_t privatetype = dns_zone_getprivatetype(s.zone);
    result = rollback_private(s.db, privatetype, s.ver, &s.diff);
    if (result != OMU_R_SUCCESS) return result;
    result = add_signing_records(s.db, privatetype, s.ver, &s.diff);
    if (result != OMU_R_SUCCESS) return result;
    result = add_nsec3param_records(s.client, s.zone, s.db, s.ver, &s.diff);
    if (result != OMU_R_SUCCESS) return result;

    // Without keys at the apex the zone is no longer signed, so leftover NSEC3 chains are taken
    // away. With keys, isdnssec decides whether signatures are to be made now; a failure there
    // fails the update, since committing it would leave the new data unsigned.
    if (!has_dnskey) {
        result = dns_nsec3param_deletechains(s.db, s.ver, s.zone, &s.diff);
        if (result != OMU_R_SUCCESS) return result;
    } else {
        omu_boolean_t resign = false;
        result = isdnssec(s.db, s.ver, privatetype, &resign);
        if (result == OMU_R_SUCCESS && resign)
            result = update_signatures(s.client, s.zone, s.db, s.oldver, s.ver, &s.diff,
                                       dns_zone_getsigvalidityinterval(s.zone));
        if (result != OMU_R_SUCCESS) {
            update_log(s.client, s.zone, OMU_LOG_ERROR, "RRSIG/NSEC/NSEC3 update failed: %s",
                       omu_result_totext(result));
            return result;
        }
    }

    return OMU_R_SUCCESS;
}

// After the group's commit: the signing work the update's key and chain
// changes start.
void after_commit(update_state &s) {
    dns_rdatatype_t privatetype = dns_zone_getprivatetype(s.zone);
    omu_result_t result;
    for (dns_difftuple_t *t = OMU_LIST_HEAD(s.diff.tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        dns_secalg_t alg;
        dns_keytag_t tag;
        if (!signing_key_tuple(t, &alg, &tag)) continue;
        // The last argument tells whether the key was deleted, in which case its signatures are to
        // be removed instead of created.
        result = dns_zone_signwithkey(s.zone, alg, tag, t->op == DNS_DIFFOP_DEL);
        if (result != OMU_R_SUCCESS)
            update_log(s.client, s.zone, OMU_LOG_ERROR, "dns_zone_signwithkey failed: %s",
                       omu_result_totext(result));
    }
    for (dns_difftuple_t *t = OMU_LIST_HEAD(s.diff.tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        // Chain requests sit in the difference as records of the zone's private type. Those that
        // do not decode to NSEC3PARAM data belong to other signing work and are passed over, as
        // are those whose flags are zero.
        if (privatetype == 0 || t->rdata.type != privatetype || t->op != DNS_DIFFOP_ADD) continue;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
        if (!dns_nsec3param_fromprivate(&t->rdata, &rdata, buf, sizeof(buf))) continue;
        dns_rdata_nsec3param_t nsec3param;
        if (dns_rdata_tostruct(&rdata, &nsec3param, nullptr) != OMU_R_SUCCESS) continue;
        if (nsec3param.flags == 0) continue;
        result = dns_zone_addnsec3chain(s.zone, &nsec3param);
        if (result != OMU_R_SUCCESS)
            update_log(s.client, s.zone, OMU_LOG_ERROR, "dns_zone_addnsec3chain failed: %s",
                       omu_result_totext(result));
    }
}

// One update on the group's version (s.db, s.oldver and s.ver are the
// group's): everything up to the journal. The journal write and the
// commit are the group's.
omu_result_t run_member(update_state &s) {
    s.zonename = dns_db_origin(s.db);
    s.zoneclass = dns_db_class(s.db);
    dns_zone_getssutable(s.zone, &s.ssutable);

    omu_result_t result = checkqueryacl(s.client, dns_zone_getqueryacl(s.zone), s.zonename,
                                        dns_zone_getupdateacl(s.zone), s.ssutable);
    if (result != OMU_R_SUCCESS) return result;

    result = check_prerequisites(s);
    if (result != OMU_R_SUCCESS) return result;
    result = check_permission(s);
    if (result != OMU_R_SUCCESS) return result;
    result = prescan(s);
    if (result != OMU_R_SUCCESS) return result;
    omu_boolean_t soa_serial_changed = false;
    // Set before apply_update and not after it, because that function can fail with some records
    // already changed. Failures up to this point leave the version as it was, and run_group then
    // avoids the cost of a rebuild.
    s.touched = true;
    result = apply_update(s, &soa_serial_changed);
    if (result != OMU_R_SUCCESS) return result;

    // These checks look at the zone with the whole update applied. A request may pass through a
    // state that would not be acceptable, such as one with its old name servers gone and the new
    // ones not yet added.
    if (!OMU_LIST_EMPTY(s.diff.tuples)) {
        result = check_dnssec(s.client, s.zone, s.db, s.ver, &s.diff);
        if (result != OMU_R_SUCCESS) return result;
        omu_uint32_t numns = 0, errors = 0;
        result = dns_zone_nscheck(s.zone, s.db, s.ver, &numns, &errors);
        if (result != OMU_R_SUCCESS) return result;
        if (errors != 0) {
            update_log(s.client, s.zone, OMU_LOG_INFO,
                       "update rejected: post update name server sanity check failed");
            return DNS_R_REFUSED;
        }
    }
    // An update that changed nothing succeeds here without a new serial, a journal entry or a
    // commit. run_group tells it from a real change by its empty difference.
    if (OMU_LIST_EMPTY(s.diff.tuples)) {
        update_log(s.client, s.zone, OMU_LOG_DEBUG(8), "redundant request");
        return OMU_R_SUCCESS;
    }
    return finish_update(s, soa_serial_changed);
}

// ---- The group commit ----
//
// The zone's task takes every update queued for the zone when it starts
// on one (up to GROUP_MAX at a time, never waiting for more) and runs them
// in arrival order on one write version: each update's prerequisites see
// the updates before it, as one at a time they would see them committed.
// Each update's changes go to the journal as its own transaction, written
// but not synced; then the journal is synced once, the version committed
// and every answer of the group sent, none before the sync returned. The
// journal therefore holds exactly the transactions, serials and bytes that
// one-at-a-time processing writes for the same updates in the same order.
//
// A failed journal write or sync fails the whole group: the journal is cut
// back to its bytes before the group, the version rolled back, and every
// update of the group answers SERVFAIL (an answer that may have rested on
// an earlier update of the group cannot stand once that one is undone).
// An update that fails on its own after it began changing the version is
// taken off it by rebuilding the version from the earlier updates'
// differences; the others go on.

constexpr unsigned int GROUP_MAX = 64;

struct update_group {
    dns_zone_t *zone;
    omu_mem_t *mctx = nullptr;  // the first update's client's: the journal lives as long
    dns_db_t *db = nullptr;
    dns_dbversion_t *base = nullptr;  // the current version when the group began
    dns_dbversion_t *ver = nullptr;   // the group's write version
    // Needed besides ends_group: an update that removes the last DNSKEY leaves has_dnskey false in
    // finish_update and would not end the group by itself, though its base was signed.
    bool signed_base = false;         // the base has apex DNSKEYs: one update per group
    const char *journalfile = nullptr;
    dns_journal_t *journal = nullptr;
    // Taken before the journal is opened, together with the size, and used by group_journal_undo
    // to decide between removing the file and cutting it back.
    bool journal_existed = false;
    off_t journal_size = 0;                        // its size before the group
    std::vector<std::unique_ptr<update_state>> members;  // in arrival order
    bool changed = false;                           // some member changed the zone
};

// Gives back what the state owns: the two differences and the policy table reference. It must run
// while the client is still held, since the differences were allocated from the client's memory
// context. The event is not touched; it is answered by send_done or put back on the queue.
void free_state(update_state &s) {
    dns_diff_clear(&s.temp);
    dns_diff_clear(&s.diff);
    if (s.ssutable != nullptr) dns_ssutable_detach(&s.ssutable);
    // The versions and the database are the group's.
    s.ver = nullptr;
    s.oldver = nullptr;
    s.db = nullptr;
}

// Hands the answer back to the client's task.
void send_done(update_state &s) {
    omu_event_t *event = s.event;
    s.event = nullptr;
    auto *uev = reinterpret_cast<update_event_t *>(event);
    uev->result = s.result;
    event->ev_type = DNS_EVENT_UPDATEDONE;
    event->ev_action = updatedone_action;
    event->ev_sender = s.zone;
    omu_task_send(s.client->task, &event);
}

// Opens the two versions all members work with: the current one to compare against and a new one
// to write. On failure some of the pointers may be set and others null; group_finish tests each
// before it closes or detaches it.
omu_result_t group_begin(update_group &g) {
    omu_result_t result = dns_zone_getdb(g.zone, &g.db);
    if (result != OMU_R_SUCCESS) return result;
    dns_db_currentversion(g.db, &g.base);
    result = dns_db_newversion(g.db, &g.ver);
    if (result != OMU_R_SUCCESS) return result;
    omu_boolean_t has = false;
    result = rrset_exists(g.db, g.base, dns_db_origin(g.db), dns_rdatatype_dnskey, 0, &has);
    g.signed_base = has;
    return result;
}

// A new write version holding the changes of the members with journaled
// differences, for when a later member's partial changes must go.
omu_result_t group_rebuild(update_group &g) {
    dns_db_closeversion(g.db, &g.ver, false);
    omu_result_t result = dns_db_newversion(g.db, &g.ver);
    if (result != OMU_R_SUCCESS) return result;
    for (auto &m : g.members) {
        if (m->result != OMU_R_SUCCESS || OMU_LIST_EMPTY(m->diff.tuples)) continue;
        result = dns_diff_apply(&m->diff, g.db, g.ver);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Writes the member's transaction, unsynced.
omu_result_t group_journal(update_group &g, update_state &s) {
    if (g.journalfile == nullptr) return OMU_R_SUCCESS;
    update_log(s.client, s.zone, OMU_LOG_DEBUG(8), "writing journal %s", g.journalfile);
    omu_result_t result;
    if (g.journal == nullptr) {
        // The journal is opened once for the group: the zone's other
        // writers (transfers in, the database difference after a reload,
        // compaction, which renames the file) open it by name on their own
        // tasks, so a handle kept across groups could write to a file
        // that is no longer the zone's journal.
        struct stat st;
        // Done before dns_journal_open, which may create the file; afterwards a new journal could
        // not be told from an old one.
        g.journal_existed = stat(g.journalfile, &st) == 0;
        g.journal_size = g.journal_existed ? st.st_size : 0;
        result = dns_journal_open(g.mctx, g.journalfile, true, &g.journal);
        if (result != OMU_R_SUCCESS) {
            update_log(s.client, s.zone, OMU_LOG_INFO, "error: %s: %s", "journal open failed",
                       omu_result_totext(result));
            return result;
        }
    }
    // Each step runs only if the one before succeeded. The transaction is complete in the file
    // after dns_journal_commit_write but not yet forced to disk; dns_journal_sync in group_finish
    // does that once for all members. Any failure here makes run_group give up the whole group.
    result = dns_journal_sortdiff(&s.diff);
    if (result == OMU_R_SUCCESS) result = dns_journal_begin_transaction(g.journal);
    if (result == OMU_R_SUCCESS) result = dns_journal_writediff(g.journal, &s.diff);
    if (result == OMU_R_SUCCESS) result = dns_journal_commit_write(g.journal);
    if (result != OMU_R_SUCCESS)
        update_log(s.client, s.zone, OMU_LOG_INFO, "error: %s: %s", "journal write failed",
                   omu_result_totext(result));
    return result;
}

// Cuts the journal back to what it was before the group (a journal the
// group created is removed) and closes it.
void group_journal_undo(update_group &g) {
    if (g.journal == nullptr) return;
    omu_result_t result = dns_journal_rollback(g.journal);
    dns_journal_destroy(&g.journal);
    int rc = 0;
    if (!g.journal_existed)
        rc = unlink(g.journalfile);
    else if (result != OMU_R_SUCCESS)
        rc = truncate(g.journalfile, g.journal_size);
    // A file that is already gone is as good as removed. `rc` starts at 0, so errno is read only
    // after a call that failed.
    if (rc != 0 && errno != ENOENT) {
        omu_log_write(ns_g_lctx, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, OMU_LOG_ERROR,
                      "error: could not restore journal %s: %s", g.journalfile,
                      std::strerror(errno));
    }
}

// Syncs, commits and answers the group; or, after a failure (failure not
// success), undoes it and answers every member with that failure.
void group_finish(update_group &g, omu_result_t failure) {
    omu_result_t result = failure;
    if (result == OMU_R_SUCCESS && g.journal != nullptr) {
        unsigned int n = dns_journal_pending(g.journal);
        result = dns_journal_sync(g.journal);
        if (result != OMU_R_SUCCESS) {
            omu_log_write(ns_g_lctx, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE, OMU_LOG_INFO,
                          "journal sync failed: %s", omu_result_totext(result));
        } else {
            omu_log_write(ns_g_lctx, NS_LOGCATEGORY_UPDATE, NS_LOGMODULE_UPDATE,
                          OMU_LOG_DEBUG(1), "journal synced once for %u updates", n);
        }
    }
    if (result != OMU_R_SUCCESS) {
        // Undone before the version is closed, so that the journal no longer lists changes the
        // database is about to lose.
        group_journal_undo(g);
        for (auto &m : g.members) {
            if (g.ver != nullptr)
                update_log(m->client, m->zone, OMU_LOG_DEBUG(8), "rolling back");
            m->result = result;
        }
        if (g.ver != nullptr) dns_db_closeversion(g.db, &g.ver, false);
    } else {
        // The journal was opened with the first member's memory context, so it must be closed
        // before the loop below lets that client go.
        if (g.journal != nullptr) dns_journal_destroy(&g.journal);
        if (g.ver != nullptr) {
            for (auto &m : g.members)
                if (m->result == OMU_R_SUCCESS && !OMU_LIST_EMPTY(m->diff.tuples))
                    update_log(m->client, m->zone, OMU_LOG_DEBUG(8),
                               "committing update transaction");
            // Commits only if some member changed the zone. A group of redundant or failed updates
            // closes its version without effect, and no notify is sent.
            dns_db_closeversion(g.db, &g.ver, g.changed);
        }
        if (g.changed) {
            dns_zone_markdirty(g.zone);
            dns_zone_notify(g.zone);
        }
        for (auto &m : g.members)
            if (m->result == OMU_R_SUCCESS && !OMU_LIST_EMPTY(m->diff.tuples)) after_commit(*m);
    }
    if (g.base != nullptr) dns_db_closeversion(g.db, &g.base, false);
    if (g.db != nullptr) dns_db_detach(&g.db);
    // Each state is released before its answer is sent, since sending gives up the client whose
    // memory the state uses. The versions and the database were closed above and are no longer
    // needed by any member.
    for (auto &m : g.members) {
        free_state(*m);
        send_done(*m);
    }
    g.members.clear();
}

// Wraps a queued event in a fresh state. The structure has no destructor that frees its contents,
// so each state must pass through free_state, and its event must either be sent by send_done or be
// returned to the queue. A deferred update gets a new state here when its event is taken up again.
std::unique_ptr<update_state> make_state(omu_event_t *event) {
    auto s = std::make_unique<update_state>();
    s->client = static_cast<ns_client_t *>(event->ev_arg);
    s->zone = reinterpret_cast<update_event_t *>(event)->zone;
    s->event = event;
    dns_diff_init(s->client->mctx, &s->diff);
    dns_diff_init(s->client->mctx, &s->temp);
    return s;
}

// Runs one group from the head of `queue`, leaving the rest there.
void run_group(dns_zone_t *zone, std::deque<omu_event_t *> &queue) {
    update_group g;
    g.zone = zone;
    g.journalfile = dns_zone_getjournal(zone);
    std::unique_ptr<update_state> s = make_state(queue.front());
    queue.pop_front();
    g.mctx = s->client->mctx;
    omu_result_t result = group_begin(g);
    if (result != OMU_R_SUCCESS) {
        // The failure is stored as the member's own result, so group_finish is called with
        // success: there is nothing to undo, and it closes whatever group_begin managed to open
        // and sends the answer.
        s->result = result;
        g.members.push_back(std::move(s));
        group_finish(g, OMU_R_SUCCESS);
        return;
    }
    // finish_update defers only a member without this mark. A deferred update comes back as the
    // first of the next group, so it is not deferred a second time.
    s->first = true;
    for (;;) {
        s->db = g.db;
        s->oldver = g.base;
        // Read again for every member, as group_rebuild may have replaced the version since the
        // last one.
        s->ver = g.ver;
        s->result = run_member(*s);
        if (s->defer) {
            // Back to the head of the queue: it starts the next group.
            queue.push_front(s->event);
            s->event = nullptr;
            bool touched = s->touched;
            free_state(*s);
            s.reset();
            // The deferred update was run almost to its end before it was put off, so its changes
            // must be taken out again before the earlier members are committed. It is not in
            // g.members, and so gets no answer from this group.
            if (touched) result = group_rebuild(g);
            break;
        }
        // A member's own failure does not stop the group: it is still added below for its answer,
        // and the next update is tried on the rebuilt version. Only a failed rebuild ends the
        // group.
        if (s->result != OMU_R_SUCCESS) {
            if (s->touched) {
                update_log(s->client, s->zone, OMU_LOG_DEBUG(8), "rolling back");
                result = group_rebuild(g);
            }
        } else if (!OMU_LIST_EMPTY(s->diff.tuples)) {
            result = group_journal(g, *s);
            g.changed = true;
        }
        // Copied out first, because the state moves into the group on the next line and `s` is
        // empty after that.
        bool ends = s->ends_group;
        g.members.push_back(std::move(s));
        if (result != OMU_R_SUCCESS || ends || g.signed_base || g.members.size() >= GROUP_MAX ||
            queue.empty())
            break;
        s = make_state(queue.front());
        queue.pop_front();
    }
    group_finish(g, result);
}

// Runs on the zone's task, so no other update of the zone runs at the same time. The events sent
// by send_update_event name the zone as their sender, which is how those of this zone are picked
// out. The event in hand goes first, then the rest in order of arrival. Each event still queued
// holds a zone reference, so `zone` stays valid until the last group is done.
void update_action(omu_task_t *task, omu_event_t *event) {
    auto *uev = reinterpret_cast<update_event_t *>(event);
    INSIST(event->ev_type == DNS_EVENT_UPDATE);
    dns_zone_t *zone = uev->zone;
    // What else is queued for the zone now joins; later arrivals wait
    // for the next turn of the task.
    omu_eventlist_t queued;
    OMU_LIST_INIT(queued);
    (void)omu_task_unsend(task, zone, DNS_EVENT_UPDATE, nullptr, &queued);
    std::deque<omu_event_t *> queue;
    queue.push_back(event);
    while (omu_event_t *e = OMU_LIST_HEAD(queued)) {
        OMU_LIST_UNLINK(queued, e, ev_link);
        queue.push_back(e);
    }
    while (!queue.empty()) run_group(zone, queue);
}

}  // namespace

// Entry point, on the client's task. It validates the zone section, finds the zone and passes the
// request on, to the zone's task for a master or to forwarding for a slave. After a successful
// hand-over the zone reference belongs to the receiver and the function returns at once. Every
// other path goes to the failure label, which answers the client and drops the reference.
void ns_update_start(ns_client_t *client, omu_result_t sigresult) {
    dns_message_t *request = client->message;
    dns_zone_t *zone = nullptr;
    dns_name_t *zonename = nullptr;
    // Declared without an initialiser up here because the jumps to the failure label may not cross
    // an initialised declaration.
    dns_rdataset_t *zone_rdataset;
    omu_result_t result = dns_message_firstname(request, DNS_SECTION_ZONE);
    if (result != OMU_R_SUCCESS) {
        result = DNS_R_FORMERR;
        goto failure;
    }
    dns_message_currentname(request, DNS_SECTION_ZONE, &zonename);
    zone_rdataset = OMU_LIST_HEAD(zonename->list);
    if (zone_rdataset == nullptr || zone_rdataset->type != dns_rdatatype_soa ||
        OMU_LIST_NEXT(zone_rdataset, link) != nullptr) {
        result = DNS_R_FORMERR;
        goto failure;
    }
    if (dns_message_nextname(request, DNS_SECTION_ZONE) != OMU_R_NOMORE) {
        result = DNS_R_FORMERR;
        goto failure;
    }

    result = dns_zt_find(client->view->zonetable, zonename, 0, nullptr, &zone);
    if (result != OMU_R_SUCCESS) {
        // A partial match means that only a parent of the named zone is served, for example when
        // the request names sub.example and the server has example. The lookup has then set
        // `zone`, which is good for the log line but not for the update; the reference is released
        // at the end.
        if (result == DNS_R_PARTIALMATCH && zone != nullptr) {
            // Logged in the name of the enclosing zone.
            fail_log(client, zone, DNS_R_NOTAUTH, "not authoritative for update zone");
        }
        result = DNS_R_NOTAUTH;
        goto failure;
    }

    switch (dns_zone_gettype(zone)) {
        case dns_zone_master:
            // For a master a bad signature ends the request here. The slave branch goes by its
            // forwarding ACL instead.
            if (sigresult != OMU_R_SUCCESS) {
                result = sigresult;
                goto failure;
            }
            result = send_update_event(client, zone);
            if (result != OMU_R_SUCCESS) goto failure;
            return;  // the event holds the zone reference now
        case dns_zone_slave:
            result = checkupdateacl(client, dns_zone_getforwardacl(zone), "update forwarding",
                                    dns_zone_getorigin(zone), true, false);
            if (result != OMU_R_SUCCESS) goto failure;
            result = send_forward_event(client, zone);
            if (result != OMU_R_SUCCESS) goto failure;
            return;
        default:
            fail_log(client, zone, DNS_R_NOTAUTH, "not authoritative for update zone");
            result = DNS_R_NOTAUTH;
            goto failure;
    }

failure:
    // Refusals met on this side are counted here. Those found on the zone's task are counted by
    // updatedone_action, so a refusal is not counted twice.
    if (result == DNS_R_REFUSED) inc_stats(zone, dns_nsstatscounter_updaterej);
    respond(client, result);
    if (zone != nullptr) dns_zone_detach(&zone);
}

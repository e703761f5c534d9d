// The address database's listings: the whole database for the view's
// dump file (after expiring what is out of date), and one find for
// debugging.
#include <arpa/inet.h>
#include <dns/rdatatype.h>
#include <omu/netaddr.h>

#include "resolver/adb_p.h"

using namespace adb;

namespace {

// Indexed by a name's fetch_err and fetch6_err, so the order must match the status codes and
// find_err_map: slot 3 is "nxdomain" here and DNS_R_NXDOMAIN there.
const char *const errnames[FIND_ERR_MAX] = {"success", "canceled",   "failure",  "nxdomain",
                                            "nxrrset", "unexpected", "not_found"};

// Writes no newline or separator, because callers build one output line from several pieces.
void print_dns_name(FILE *f, const dns_name_t *name) {
    char buf[1024];
    dns_name_format(name, buf, sizeof(buf));
    fprintf(f, "%s", buf);
}

// Prints the time left rather than the stored absolute time: a value of 1060 at now 1000 gives 60.
// An unset expiry prints nothing.
void dump_ttl(FILE *f, const char *legend, omu_stdtime_t value, omu_stdtime_t now) {
    if (value == DNS_ADB_INVALIDTIME) return;
    fprintf(f, " [%s TTL %d]", legend, static_cast<int>(value - now));
}

void dump_entry(FILE *f, dns_adbentry_t *entry, omu_stdtime_t now) {
    char addrbuf[OMU_NETADDR_TEXTSIZE];
    omu_netaddr_t netaddr;
    omu_netaddr_fromsockaddr(&netaddr, &entry->sockaddr);
    omu_netaddr_format(&netaddr, addrbuf, sizeof(addrbuf));
    fprintf(f, ";\t%s [srtt %u] [flags %08x]", addrbuf, entry_srtt(entry), entry->flags);
    // Zero means the entry has no expiry of its own, so the ttl field is left out instead of being
    // shown as a large negative number.
    omu_stdtime_t expires = entry_expires(entry);
    if (expires != 0) fprintf(f, " [ttl %d]", static_cast<int>(expires - now));
    fprintf(f, "\n");
    for (dns_adblameinfo *li = OMU_LIST_HEAD(entry->lameinfo); li != nullptr;
         li = OMU_LIST_NEXT(li, plink)) {
        fprintf(f, ";\t\t");
        print_dns_name(f, &li->qname);
        char typebuf[11];
        dns_rdatatype_format(li->qtype, typebuf, sizeof(typebuf));
        // The signed cast lets a lame record whose timer has already passed show as negative: a
        // timer of 990 at now 1000 prints -10.
        fprintf(f, " %s [lame TTL %d]\n", typebuf, static_cast<int>(li->lame_timer - now));
    }
}

void print_namehook_list(FILE *f, dns_adbnamehooklist_t *list, omu_stdtime_t now) {
    for (dns_adbnamehook *nh = OMU_LIST_HEAD(*list); nh != nullptr; nh = OMU_LIST_NEXT(nh, plink))
        dump_entry(f, nh->entry, now);
}

// Prints each name with its A and AAAA entries beneath it, then the entries that have no
// references. An entry hooked to several names is printed under each of them.
void dump_adb(dns_adb_t *adb, FILE *f, omu_stdtime_t now) {
    fprintf(f, ";\n; Address database dump\n;\n");
    // Name locks come before entry locks, the same order import_rdataset uses when it runs under a
    // name lock; reversing it here could deadlock. All entry buckets are needed at once because a
    // name's hooks can lead to entries in any of them.
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++) LOCK(&adb->namelocks[i]);
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++) LOCK(&adb->entrylocks[i]);

    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++) {
        for (dns_adbname_t *name = OMU_LIST_HEAD(adb->names[i]); name != nullptr;
             name = OMU_LIST_NEXT(name, plink)) {
            fprintf(f, "; ");
            print_dns_name(f, &name->name);
            // A target with zero labels means no alias is cached; clean_target leaves the name in
            // that state.
            if (dns_name_countlabels(&name->target) > 0) {
                fprintf(f, " alias ");
                print_dns_name(f, &name->target);
            }
            dump_ttl(f, "v4", name->expire_v4, now);
            dump_ttl(f, "v6", name->expire_v6, now);
            dump_ttl(f, "target", name->expire_target, now);
            fprintf(f, " [v4 %s] [v6 %s]", errnames[name->fetch_err], errnames[name->fetch6_err]);
            fprintf(f, "\n");
            print_namehook_list(f, &name->v4, now);
            print_namehook_list(f, &name->v6, now);
        }
    }

    fprintf(f, ";\n; Unassociated entries\n;\n");
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++) {
        // Entries with a nonzero refcnt are skipped, so this part shows just those that nothing
        // refers to.
        for (dns_adbentry_t *entry = OMU_LIST_HEAD(adb->entries[i]); entry != nullptr;
             entry = OMU_LIST_NEXT(entry, plink))
            if (entry->refcnt == 0) dump_entry(f, entry, now);
    }

    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++) UNLOCK(&adb->entrylocks[i]);
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++) UNLOCK(&adb->namelocks[i]);
}

}  // namespace

// Expires old names and entries before printing, all under the database lock. The bucket locks are
// taken inside dump_adb, after this one.
void dns_adb_dump(dns_adb_t *adb, FILE *f) {
    REQUIRE(DNS_ADB_VALID(adb));
    REQUIRE(f != nullptr);
    LOCK(&adb->lock);
    // One timestamp serves both the cleanup and the printing, so the listed TTLs are all relative
    // to the same moment.
    omu_stdtime_t now = adb::now(adb);
    // Names are cleaned before entries. Both cleanup calls must report false here; a true result
    // stops the process.
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++)
        RUNTIME_CHECK(!cleanup_names(adb, static_cast<int>(i), now));
    for (unsigned int i = 0; i < DNS_ADB_NBUCKETS; i++)
        RUNTIME_CHECK(!cleanup_entries(adb, static_cast<int>(i), now));
    dump_adb(adb, f, now);
    UNLOCK(&adb->lock);
}

// Holds the find's lock throughout, so its flags and address list stay consistent while they are
// printed.
void dns_adb_dumpfind(dns_adbfind_t *find, FILE *f) {
    REQUIRE(DNS_ADBFIND_VALID(find));
    REQUIRE(f != nullptr);
    LOCK(&find->lock);
    fprintf(f, ";Find %p\n", static_cast<void *>(find));
    fprintf(f, ";\tqpending %08x partial %08x options %08x flags %08x\n", find->query_pending,
            find->partial_result, find->options, find->flags);
    // The event sender is the waiting task until send_find_event runs, and the find itself
    // afterwards.
    fprintf(f, ";\tname_bucket %d, name %p, event sender %p\n", find->name_bucket,
            static_cast<void *>(find->adbname), find->event.ev_sender);
    dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(find->list);
    if (ai != nullptr) fprintf(f, "\tAddresses:\n");
    for (; ai != nullptr; ai = OMU_LIST_NEXT(ai, publink)) {
        char buf[512];
        // Stays null for a family other than IPv4 or IPv6, which selects the "UnkFamily" text
        // below and keeps inet_ntop from being called.
        const void *src = nullptr;
        int family = ai->sockaddr.type.sa.sa_family;
        if (family == AF_INET)
            src = &ai->sockaddr.type.sin.sin_addr;
        else if (family == AF_INET6)
            src = &ai->sockaddr.type.sin6.sin6_addr;
        const char *text;
        if (src == nullptr)
            text = "UnkFamily";
        else
            text = inet_ntop(family, src, buf, sizeof(buf)) != nullptr ? buf : "BadAddress";
        fprintf(f, "\t\tentry %p, flags %08x srtt %u addr %s\n", static_cast<void *>(ai->entry),
                ai->flags, ai->srtt, text);
    }
    UNLOCK(&find->lock);
}

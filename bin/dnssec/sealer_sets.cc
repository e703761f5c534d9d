// The zone signer's set files for the parent: the DS set, the key set and
// the DLV set of the zone, and the DS RRsets of its delegations refreshed
// from the children's set files (-g).
#include <dns/db.h>
#include <dns/diff.h>
#include <dns/ds.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstring>

#include "sealer.h"

namespace {

bool revoked(const dst_key_t *key) {
    return (dst_key_flags(key) & DST_KEYFLAG_REVOKE) != 0;
}

// Whether a key goes into the set files: not revoked, and a key-signing
// key whenever its algorithm has one that is not revoked.
bool setkey(const dns_dnsseckey_t *key) {
    // A revoked key is refused before its key-signing flag is looked at, so a revoked key-signing
    // key enters no set.
    if (revoked(key->key)) return false;
    if (key->ksk) return true;
    // Reached only by keys without the key-signing flag. With a live key-signing key and a zone
    // key of algorithm 8 plus a lone zone key of algorithm 13, the first zone key is refused and
    // the lone one is kept, so each algorithm in the list with an unrevoked key is represented in
    // the set.
    for (const dns_dnsseckey_t *k = OMU_LIST_HEAD(keylist); k != nullptr;
         k = OMU_LIST_NEXT(k, link)) {
        if (dst_key_alg(k->key) == dst_key_alg(key->key) && k->ksk && !revoked(k->key))
            return false;
    }
    return true;
}

// Callers pass rdata that lies in buffers local to their loops and apply the diff only after the
// loop, so this relies on the tuple holding its own copy of the name and data. Appending hands the
// tuple over to the diff, and dns_diff_clear later frees it.
void adddiff(dns_diff_t *diff, dns_name_t *owner, dns_ttl_t ttl, dns_rdata_t *rdata) {
    dns_difftuple_t *tuple = nullptr;
    check_result(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, owner, ttl, rdata, &tuple),
                 "dns_difftuple_create");
    dns_diff_append(diff, &tuple);
}

// Loads a child's set file into a fresh database; none when it does not
// load (a missing file is no error).
void opendb(const char *prefix, dns_name_t *name, dns_rdataclass_t rdclass, dns_db_t **dbp) {
    char filename[1024];
    omu_buffer_t b;
    omu_buffer_init(&b, filename, sizeof(filename));
    if (dsdir != nullptr) {
        size_t len = strlen(dsdir);
        bool slash = len > 0 && dsdir[len - 1] == '/';
        // The comparison is >= so that at least one byte stays free after the directory and the
        // slash that may have to be added.
        if (len + (slash ? 0 : 1) >= omu_buffer_availablelength(&b))
            fatal("path '%s' is too long", dsdir);
        omu_buffer_putstr(&b, dsdir);
        if (!slash) omu_buffer_putstr(&b, "/");
    }
    if (strlen(prefix) >= omu_buffer_availablelength(&b)) fatal("path '%s' is too long", dsdir);
    omu_buffer_putstr(&b, prefix);
    // The final dot is kept, matching the names writeset produces: directory "sets", prefix
    // "dsset-" and child.example. give "sets/dsset-child.example.".
    check_result(dns_name_tofilenametext(name, OMU_FALSE, &b), "dns_name_tofilenametext()");
    // One byte must be left for the terminating zero; a name that exactly fills the buffer is
    // refused as too long.
    if (omu_buffer_availablelength(&b) == 0) {
        char namestr[DNS_NAME_FORMATSIZE];
        dns_name_format(name, namestr, sizeof(namestr));
        fatal("name '%s' is too long", namestr);
    }
    omu_buffer_putuint8(&b, 0);

    // The root is the database's origin, so whatever owner name the file holds lies inside it.
    check_result(
        dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, rdclass, 0, nullptr, dbp),
        "dns_db_create()");
    omu_result_t result = dns_db_load3(*dbp, filename, inputformat, DNS_MASTER_HINT);
    // DNS_R_SEENINCLUDE also means the file was loaded, with an $INCLUDE in it. On other results
    // the detach resets *dbp to null, which is how callers recognise that there is no set.
    if (result != OMU_R_SUCCESS && result != DNS_R_SEENINCLUDE) dns_db_detach(dbp);
}

// The child's DS RRset: from its DS set file, else made from the DNSKEY
// records of its key set file.
omu_result_t loadds(dns_name_t *name, omu_uint32_t ttl, dns_rdataset_t *dsset) {
    dns_db_t *db = nullptr;
    dns_dbnode_t *node = nullptr;
    opendb("dsset-", name, gclass, &db);
    if (db != nullptr) {
        omu_result_t result = dns_db_findnode(db, name, OMU_FALSE, &node);
        if (result == OMU_R_SUCCESS) {
            dns_rdataset_init(dsset);
            result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_ds, 0, 0, dsset, nullptr);
            dns_db_detachnode(db, &node);
            if (result == OMU_R_SUCCESS) {
                vbprintf(2, "found DS records\n");
                // The TTL in the file is dropped for the caller's, which add_ds takes from its
                // nsttl argument; writeset writes DS records with TTL 0.
                dsset->ttl = ttl;
                dns_db_detach(&db);
                return result;
            }
        }
        // A DS set file that loads but has no DS at this name ends up here too, and the key set
        // file is tried next.
        dns_db_detach(&db);
    }

    opendb("keyset-", name, gclass, &db);
    if (db == nullptr) return OMU_R_NOTFOUND;
    omu_result_t result = dns_db_findnode(db, name, OMU_FALSE, &node);
    if (result != OMU_R_SUCCESS) {
        dns_db_detach(&db);
        return result;
    }
    dns_rdataset_t keyset;
    dns_rdataset_init(&keyset);
    result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, 0, &keyset, nullptr);
    if (result != OMU_R_SUCCESS) {
        dns_db_detachnode(db, &node);
        dns_db_detach(&db);
        return result;
    }
    vbprintf(2, "found DNSKEY records\n");

    dns_dbversion_t *ver = nullptr;
    check_result(dns_db_newversion(db, &ver), "dns_db_newversion");
    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    for (result = dns_rdataset_first(&keyset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&keyset)) {
        dns_rdata_t key = DNS_RDATA_INIT;
        dns_rdataset_current(&keyset, &key);
        // Two DS records per key, one for each digest type: a key set of two keys yields four, all
        // in one RRset under the child's name.
        for (unsigned int digest : {DNS_DSDIGEST_SHA1, DNS_DSDIGEST_SHA256}) {
            unsigned char dsbuf[DNS_DS_BUFFERSIZE];
            dns_rdata_t ds = DNS_RDATA_INIT;
            check_result(dns_ds_buildrdata(name, &key, digest, dsbuf, &ds), "dns_ds_buildrdata");
            adddiff(&diff, name, ttl, &ds);
        }
    }
    check_result(dns_diff_apply(&diff, db, ver), "dns_diff_apply");
    dns_diff_clear(&diff);
    // Committing has to come before the lookup below, which passes no version and so reads the
    // current one; the new DS records would not be found there otherwise.
    dns_db_closeversion(db, &ver, OMU_TRUE);
    dns_rdataset_disassociate(&keyset);
    dns_rdataset_init(dsset);
    // On success dsset is left associated, and the caller has to disassociate it.
    result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_ds, 0, 0, dsset, nullptr);
    check_result(result, "dns_db_findrdataset");
    dns_db_detachnode(db, &node);
    dns_db_detach(&db);
    return result;
}

}  // namespace

void add_ds(dns_name_t *name, dns_dbnode_t *node, dns_ttl_t nsttl) {
    dns_rdataset_t dsset, sigdsset;
    dns_rdataset_init(&dsset);
    dns_rdataset_init(&sigdsset);
    omu_result_t result =
        dns_db_findrdataset(gdb, node, gversion, dns_rdatatype_ds, 0, 0, &dsset, &sigdsset);
    if (result == OMU_R_SUCCESS) {
        // Only the presence of the old DS matters. It is deleted before the set files are
        // consulted, so a stale DS does not survive when the child has none.
        dns_rdataset_disassociate(&dsset);
        result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_ds, 0);
        check_result(result, "dns_db_deleterdataset");
    }
    if (dns_rdataset_isassociated(&sigdsset)) dns_rdataset_disassociate(&sigdsset);
    if (loadds(name, nsttl, &dsset) == OMU_R_SUCCESS) {
        result = dns_db_addrdataset(gdb, node, gversion, 0, &dsset, 0, nullptr);
        check_result(result, "dns_db_addrdataset");
        dns_rdataset_disassociate(&dsset);
    } else {
        // A child without set files: its delegation is left without DS,
        // and so without the signature over it.
        result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_rrsig, dns_rdatatype_ds);
        // DNS_R_UNCHANGED means there was no signature over a DS to delete, the normal case for a
        // delegation that never had one.
        if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
        check_result(result, "dns_db_deleterdataset");
    }
}

// Chosen keys are collected in a diff, applied to a scratch database and dumped from there, which
// leaves the zone database untouched. When setkey accepts no key, the dump still runs, on an empty
// database.
void writeset(const char *prefix, dns_rdatatype_t type) {
    char namestr[1024];
    omu_buffer_t namebuf;
    // The buffer is told of one byte less than the array has, which keeps room for the terminating
    // zero written below.
    omu_buffer_init(&namebuf, namestr, sizeof(namestr) - 1);
    check_result(dns_name_tofilenametext(gorigin, OMU_FALSE, &namebuf), "dns_name_tofilenametext");
    namestr[omu_buffer_usedlength(&namebuf)] = '\0';

    // The 1 is for the terminating zero, the one added below for the slash: "sets", "dsset-" and
    // "example." need 6 + 8 + 1 + 4 + 1 = 20 bytes. The same length must be given to omu_mem_put
    // at the end.
    size_t filenamelen = strlen(prefix) + strlen(namestr) + 1;
    if (dsdir != nullptr) filenamelen += strlen(dsdir) + 1;
    char *filename = static_cast<char *>(omu_mem_get(mctx, filenamelen));
    if (filename == nullptr) fatal("out of memory");
    if (dsdir != nullptr)
        snprintf(filename, filenamelen, "%s/%s%s", dsdir, prefix, namestr);
    else
        snprintf(filename, filenamelen, "%s%s", prefix, namestr);

    dns_fixedname_t fowner;
    dns_name_t *owner = gorigin;
    if (type == dns_rdatatype_dlv) {
        owner = dns_fixedname_initname(&fowner);
        dns_name_t prefixname;
        dns_name_init(&prefixname, nullptr);
        // The last label is the root, and dropping it makes the name relative so that the DLV
        // domain can follow: example.com. under dlv.example.net. becomes
        // example.com.dlv.example.net. This branch needs dlv to be set.
        unsigned int labels = dns_name_countlabels(gorigin);
        dns_name_getlabelsequence(gorigin, 0, labels - 1, &prefixname);
        check_result(dns_name_concatenate(&prefixname, dlv, owner, nullptr),
                     "dns_name_concatenate");
    }

    dns_diff_t diff;
    dns_diff_init(mctx, &diff);
    for (dns_dnsseckey_t *key = OMU_LIST_HEAD(keylist); key != nullptr;
         key = OMU_LIST_NEXT(key, link)) {
        if (!setkey(key)) continue;
        unsigned char keybuf[1280];
        omu_buffer_t b;
        omu_buffer_init(&b, keybuf, sizeof(keybuf));
        check_result(dst_key_todns(key->key, &b), "dst_key_todns");
        omu_region_t r;
        omu_buffer_usedregion(&b, &r);
        dns_rdata_t rdata = DNS_RDATA_INIT;
        // The rdata points into keybuf, which must therefore stay unchanged until the DS records
        // of this key are built.
        dns_rdata_fromregion(&rdata, gclass, dns_rdatatype_dnskey, &r);
        if (type == dns_rdatatype_dnskey) {
            adddiff(&diff, gorigin, zone_soa_min_ttl, &rdata);
            continue;
        }
        for (unsigned int digest : {DNS_DSDIGEST_SHA1, DNS_DSDIGEST_SHA256}) {
            unsigned char dsbuf[DNS_DS_BUFFERSIZE];
            dns_rdata_t ds = DNS_RDATA_INIT;
            // The digest covers the name of the key's owner, so it is made with gorigin even for a
            // DLV set, where the record itself is stored under another name.
            check_result(dns_ds_buildrdata(gorigin, &rdata, digest, dsbuf, &ds),
                         "dns_ds_buildrdata");
            // DLV and DS share one rdata format, so changing the type is enough.
            if (type == dns_rdatatype_dlv) ds.type = dns_rdatatype_dlv;
            adddiff(&diff, owner, 0, &ds);
        }
    }

    dns_db_t *db = nullptr;
    check_result(dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, gclass, 0, nullptr, &db),
                 "dns_db_create");
    dns_dbversion_t *ver = nullptr;
    check_result(dns_db_newversion(db, &ver), "dns_db_newversion");
    check_result(dns_diff_apply(&diff, db, ver), "dns_diff_apply");
    dns_diff_clear(&diff);
    // The dump names the still open version explicitly, because the records are never committed:
    // the version is closed without commit and the database dropped.
    check_result(dns_master_dump(mctx, db, ver,
                                 type == dns_rdatatype_dnskey ? masterstyle : dsstyle, filename),
                 "dns_master_dump");
    dns_db_closeversion(db, &ver, OMU_FALSE);
    dns_db_detach(&db);
    omu_mem_put(mctx, filename, filenamelen);
}

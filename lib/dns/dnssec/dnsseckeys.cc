// Signing-key lists: entries from the key directory and from the zone's
// DNSKEY set, timing hints, and the merge of a directory scan into a zone's
// list as a difference of DNSKEY records.
#include <dns/dnssec.h>
#include <dns/dnsseckeys.h>
#include <dns/log.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/dir.h>
#include <omu/log.h>
#include <omu/time.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "dst/dst_internal.h"

namespace {

constexpr unsigned int ZONEKEY_MASK = DST_KEYFLAG_OWNERMASK | DST_KEYFLAG_NOAUTH;

bool iszonekey_flags(uint32_t flags) {
    return (flags & ZONEKEY_MASK) == DST_KEYFLAG_OWNERZONE;
}

bool legacy_format(const dst_key_t *key) {
    int major = 0, minor = 0;
    (void)dst_key_getprivateformat(key, &major, &minor);
    return major == 1 && minor <= 2;
}

bool isrevoked(const dst_key_t *key) {
    return (dst_key_flags(key) & DST_KEYFLAG_REVOKE) != 0;
}

void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_DNSSEC, OMU_LOG_WARNING, format,
                   ap);
    va_end(ap);
}

// ---- Hints from timing metadata ----

// What a key of the key directory should be doing now. A time entry is
// reached when it is set and not after now.
void get_hints(dns_dnsseckey_t *key, omu_stdtime_t now) {
    omu_stdtime_t publish = 0, active = 0, revoke = 0, inactive = 0, remove = 0;
    bool pubset = dst_key_gettime(key->key, DST_TIME_PUBLISH, &publish) == OMU_R_SUCCESS;
    bool actset = dst_key_gettime(key->key, DST_TIME_ACTIVATE, &active) == OMU_R_SUCCESS;
    bool revset = dst_key_gettime(key->key, DST_TIME_REVOKE, &revoke) == OMU_R_SUCCESS;
    bool inactset = dst_key_gettime(key->key, DST_TIME_INACTIVE, &inactive) == OMU_R_SUCCESS;
    bool delset = dst_key_gettime(key->key, DST_TIME_DELETE, &remove) == OMU_R_SUCCESS;

    if (pubset && publish <= now) key->hint_publish = OMU_TRUE;
    if (actset && active <= now) {
        key->hint_sign = OMU_TRUE;
        key->hint_publish = OMU_TRUE;
    }
    // A key with an activation time but no publication time is published
    // at once.
    if (actset && !pubset) key->hint_publish = OMU_TRUE;
    if (key->hint_publish && actset && active > now) key->prepublish = active - now;
    if (key->hint_publish && inactset && inactive <= now) key->hint_sign = OMU_FALSE;
    if (key->hint_publish && revset && revoke <= now) {
        // A revoked key still signs the DNSKEY set, so that validators
        // see the revocation (RFC 5011 section 2.1).
        key->hint_sign = OMU_TRUE;
        uint32_t flags = dst_key_flags(key->key);
        if ((flags & DST_KEYFLAG_REVOKE) == 0) {
            // Setting the flag recomputes the tag; a key whose DNS form
            // cannot be rendered keeps its flags and is published as it is.
            (void)dst_key_setflags(key->key, flags | DST_KEYFLAG_REVOKE);
        }
    }
    if (delset && remove <= now) {
        key->hint_publish = OMU_FALSE;
        key->hint_sign = OMU_FALSE;
        key->hint_remove = OMU_TRUE;
    }
}

// ---- The key directory's trust ----

// A key directory, or a key file in it, that someone other than the running
// user can change could slip a key into the zone that nobody meant to
// publish, and have it sign: such a directory or file is refused. Checking
// the directory through its open stream, and the files relative to it,
// means the directory checked is the one read; as only its owner can change
// its entries, the files checked are the files then read.
bool trusted(const struct stat &st, const char *what, const char *dir, const char *file) {
    const char *sep = file != nullptr ? "/" : "";
    if (file == nullptr) file = "";
    if (st.st_uid != geteuid()) {
        warn(
            "dns_dnssec_findmatchingkeys: %s %s%s%s is owned by uid %u, not by the running "
            "user: skipped",
            what, dir, sep, file, static_cast<unsigned int>(st.st_uid));
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        warn(
            "dns_dnssec_findmatchingkeys: %s %s%s%s is writable by group or others "
            "(mode %04o): skipped",
            what, dir, sep, file, static_cast<unsigned int>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// Asked about each file of a key pair once it is open, before it is read:
// a regular file (a pipe of that name would block the reader for ever)
// that the running user owns and only it can write.
struct pair_check {
    const char *dirname;
    bool refused = false;  // set when a file was refused (and the refusal logged)
};
bool trusted_file(int fd, const char *name, void *arg) {
    auto *pc = static_cast<pair_check *>(arg);
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        warn("dns_dnssec_findmatchingkeys: key file %s/%s is not a regular file: skipped",
             pc->dirname, name);
        pc->refused = true;
        return false;
    }
    if (!trusted(st, "key file", pc->dirname, name)) pc->refused = true;
    return !pc->refused;
}

void freelist(omu_mem_t *mctx, dns_dnsseckeylist_t *list) {
    dns_dnsseckey_t *key;
    while ((key = OMU_LIST_HEAD(*list)) != nullptr) {
        OMU_LIST_UNLINK(*list, key, link);
        dns_dnsseckey_destroy(mctx, &key);
    }
}

// ---- Lists from the DNSKEY set ----

// Adds *newkey (taken over, *newkey cleared) to keylist, or merges it into
// the entry of the same tag, algorithm and owner, keeping a private key
// over a public one.
void addkey(dns_dnsseckeylist_t *keylist, dst_key_t **newkey, omu_boolean_t savekeys,
            omu_mem_t *mctx) {
    for (dns_dnsseckey_t *key = OMU_LIST_HEAD(*keylist); key != nullptr;
         key = OMU_LIST_NEXT(key, link)) {
        if (dst_key_id(key->key) != dst_key_id(*newkey) ||
            dst_key_alg(key->key) != dst_key_alg(*newkey) ||
            !dns_name_equal(dst_key_name(key->key), dst_key_name(*newkey)))
            continue;
        if (!dst_key_isprivate(key->key) && dst_key_isprivate(*newkey)) {
            dst_key_free(&key->key);
            key->key = *newkey;
            *newkey = nullptr;
        } else {
            dst_key_free(newkey);
        }
        key->source = dns_keysource_zoneapex;
        return;
    }

    dns_dnsseckey_t *key = nullptr;
    if (dns_dnsseckey_create(mctx, newkey, &key) != OMU_R_SUCCESS) {
        // Out of memory: the key is dropped rather than leaked; the list
        // simply lacks it, as if its record were not there.
        dst_key_free(newkey);
        return;
    }
    if (key->legacy || savekeys) {
        key->force_publish = OMU_TRUE;
        key->force_sign = dst_key_isprivate(key->key);
    }
    key->source = dns_keysource_zoneapex;
    OMU_LIST_APPEND(*keylist, key, link);
}

// Sets is_active on every entry whose tag and algorithm made a signature
// in sigs.
void mark_active(dns_dnsseckeylist_t *keylist, dns_rdataset_t *sigs) {
    dns_rdataset_t sigset;
    dns_rdataset_init(&sigset);
    dns_rdataset_clone(sigs, &sigset);
    for (dns_dnsseckey_t *key = OMU_LIST_HEAD(*keylist); key != nullptr;
         key = OMU_LIST_NEXT(key, link)) {
        dns_keytag_t tag = dst_key_id(key->key);
        unsigned int alg = dst_key_alg(key->key);
        for (omu_result_t r = dns_rdataset_first(&sigset); r == OMU_R_SUCCESS;
             r = dns_rdataset_next(&sigset)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&sigset, &rdata);
            dns_rdata_rrsig_t sig;
            if (dns_rdata_tostruct(&rdata, &sig, nullptr) != OMU_R_SUCCESS) continue;
            if (sig.keyid == tag && sig.algorithm == alg) {
                key->is_active = OMU_TRUE;
                break;
            }
        }
    }
    dns_rdataset_disassociate(&sigset);
}

// ---- Publishing and removing ----

omu_result_t make_dnskey(dst_key_t *key, unsigned char *buf, unsigned int size,
                         dns_rdata_t *rdata) {
    omu_buffer_t b;
    omu_buffer_init(&b, buf, size);
    omu_result_t result = dst_key_todns(key, &b);
    if (result != OMU_R_SUCCESS) return result;
    omu_region_t r;
    omu_buffer_usedregion(&b, &r);
    dns_rdata_fromregion(rdata, dst_key_class(key), dns_rdatatype_dnskey, &r);
    return OMU_R_SUCCESS;
}

omu_result_t append_tuple(dns_diff_t *diff, omu_mem_t *mctx, dns_diffop_t op,
                          const dns_name_t *origin, dns_ttl_t ttl, dst_key_t *key) {
    unsigned char buf[1280];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result = make_dnskey(key, buf, sizeof(buf), &rdata);
    if (result != OMU_R_SUCCESS) return result;
    dns_difftuple_t *tuple = nullptr;
    result = dns_difftuple_create(mctx, op, origin, ttl, &rdata, &tuple);
    if (result != OMU_R_SUCCESS) return result;
    dns_diff_appendminimal(diff, &tuple);
    return OMU_R_SUCCESS;
}

omu_result_t publish_key(dns_diff_t *diff, dns_dnsseckey_t *key, const dns_name_t *origin,
                         dns_ttl_t ttl, omu_mem_t *mctx, omu_boolean_t allzsk,
                         dns_dnsseckey_report_t report, omu_stdtime_t now) {
    char alg[DNS_SECALG_FORMATSIZE];
    dns_secalg_format(static_cast<dns_secalg_t>(dst_key_alg(key->key)), alg, sizeof(alg));
    const char *kind = key->ksk ? (allzsk ? "KSK/ZSK" : "KSK") : "ZSK";
    report("Fetching %s %d/%s from key %s.", kind, static_cast<int>(dst_key_id(key->key)), alg,
           key->source == dns_keysource_user ? "file" : "repository");

    if (key->prepublish != 0 && ttl > key->prepublish) {
        // A key must not sign before its DNSKEY has had a full TTL to reach
        // every cache, or validators holding the old set fail its
        // signatures.
        char keystr[DST_KEY_FORMATSIZE];
        dst_key_format(key->key, keystr, sizeof(keystr));
        report("Key %s: Delaying activation to match the DNSKEY TTL.\n", keystr);
        dst_key_settime(key->key, DST_TIME_ACTIVATE, now + ttl);
    }
    return append_tuple(diff, mctx, DNS_DIFFOP_ADD, origin, ttl, key->key);
}

omu_result_t remove_key(dns_diff_t *diff, dns_dnsseckey_t *key, const dns_name_t *origin,
                        dns_ttl_t ttl, omu_mem_t *mctx, const char *reason,
                        dns_dnsseckey_report_t report) {
    char alg[DNS_SECALG_FORMATSIZE];
    dns_secalg_format(static_cast<dns_secalg_t>(dst_key_alg(key->key)), alg, sizeof(alg));
    report("Removing %s key %d/%s from DNSKEY RRset.", reason,
           static_cast<int>(dst_key_id(key->key)), alg);
    return append_tuple(diff, mctx, DNS_DIFFOP_DEL, origin, ttl, key->key);
}

void retire(dns_dnsseckeylist_t *keys, dns_dnsseckeylist_t *removed, dns_dnsseckey_t *key,
            omu_mem_t *mctx) {
    OMU_LIST_UNLINK(*keys, key, link);
    if (removed != nullptr)
        OMU_LIST_APPEND(*removed, key, link);
    else
        dns_dnsseckey_destroy(mctx, &key);
}

}  // namespace

// ---- Entries ----

omu_result_t dns_dnsseckey_create(omu_mem_t *mctx, dst_key_t **dstkey, dns_dnsseckey_t **dkp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(dstkey != nullptr && *dstkey != nullptr);
    REQUIRE(dkp != nullptr && *dkp == nullptr);

    void *mem = omu_mem_get(mctx, sizeof(dns_dnsseckey_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *dk = new (mem) dns_dnsseckey_t{};
    dk->key = *dstkey;
    *dstkey = nullptr;
    dk->hint_publish = OMU_FALSE;
    dk->force_publish = OMU_FALSE;
    dk->hint_sign = OMU_FALSE;
    dk->force_sign = OMU_FALSE;
    dk->hint_remove = OMU_FALSE;
    dk->is_active = OMU_FALSE;
    dk->first_sign = OMU_FALSE;
    dk->prepublish = 0;
    dk->source = dns_keysource_unknown;
    dk->ksk = (dst_key_flags(dk->key) & DST_KEYFLAG_KSK) != 0 ? OMU_TRUE : OMU_FALSE;
    dk->legacy = legacy_format(dk->key) ? OMU_TRUE : OMU_FALSE;
    dk->index = 0;
    OMU_LINK_INIT(dk, link);
    *dkp = dk;
    return OMU_R_SUCCESS;
}

void dns_dnsseckey_destroy(omu_mem_t *mctx, dns_dnsseckey_t **dkp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(dkp != nullptr && *dkp != nullptr);
    dns_dnsseckey_t *dk = *dkp;
    if (dk->key != nullptr) dst_key_free(&dk->key);
    dk->~dns_dnsseckey_t();
    omu_mem_put(mctx, dk, sizeof(*dk));
    *dkp = nullptr;
}

// ---- The key-directory scan ----

omu_result_t dns_dnssec_findmatchingkeys(const dns_name_t *origin, const char *directory,
                                         omu_mem_t *mctx, dns_dnsseckeylist_t *keylist) {
    REQUIRE(origin != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(keylist != nullptr);

    if (directory == nullptr) directory = ".";

    // Key files are named by the file-name form of the owner (the form the
    // key writer uses): matching the plain text form would never find the
    // keys of a zone whose name holds a space, a slash or other bytes that
    // form escapes.
    char namebuf[1024];
    omu_buffer_t b;
    omu_buffer_init(&b, namebuf, sizeof(namebuf) - 1);
    omu_result_t result = dns_name_tofilenametext(origin, OMU_FALSE, &b);
    if (result != OMU_R_SUCCESS) return result;
    unsigned int len = omu_buffer_usedlength(&b);
    namebuf[len] = '\0';

    omu_dir_t dir;
    omu_dir_init(&dir);
    result = omu_dir_open(&dir, directory);
    if (result != OMU_R_SUCCESS) return result;

    int dfd = dirfd(dir.handle);
    struct stat st;
    if (dfd < 0 || fstat(dfd, &st) != 0) {
        omu_dir_close(&dir);
        return OMU_R_UNEXPECTED;
    }
    if (!trusted(st, "key directory", directory, nullptr)) {
        omu_dir_close(&dir);
        return OMU_R_NOPERM;
    }

    dns_dnsseckeylist_t list;
    OMU_LIST_INIT(list);
    omu_stdtime_t now;
    omu_stdtime_get(&now);

    while (omu_dir_read(&dir) == OMU_R_SUCCESS) {
        const char *entry = dir.entry.name;
        if (entry[0] != 'K' || dir.entry.length <= len + 1 || entry[len + 1] != '+' ||
            strncasecmp(entry + 1, namebuf, len) != 0)
            continue;
        const char *dot = strrchr(entry, '.');
        if (dot == nullptr || strcmp(dot, ".private") != 0) continue;

        // What is plainly not a key file is named before the pair is read;
        // the check that counts is made on the opened files below.
        struct stat lst;
        if (fstatat(dfd, entry, &lst, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(lst.st_mode)) {
            warn("dns_dnssec_findmatchingkeys: key file %s/%s is not a regular file: skipped",
                 directory, entry);
            continue;
        }
        // The pair is opened relative to the directory handle checked above
        // and never through a link, so a directory or file swapped in after
        // the check is never read.
        dst_key_t *dstkey = nullptr;
        pair_check pc{directory};
        result = dst__key_fromnamedfileat(dfd, entry, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE,
                                          trusted_file, &pc, mctx, &dstkey);
        if (pc.refused) continue;  // the check said why
        if (result != OMU_R_SUCCESS) {
            warn("dns_dnssec_findmatchingkeys: error reading key file %s: %s", entry,
                 dns_result_totext(result));
            continue;
        }
        // The file name is only a claim: a key whose record names another
        // owner would be published at the apex with a signer name that is
        // not the zone's.
        if (!dns_name_equal(dst_key_name(dstkey), origin)) {
            warn(
                "dns_dnssec_findmatchingkeys: key file %s holds a key of another owner: "
                "skipped",
                entry);
            dst_key_free(&dstkey);
            continue;
        }

        dns_dnsseckey_t *key = nullptr;
        result = dns_dnsseckey_create(mctx, &dstkey, &key);
        if (result != OMU_R_SUCCESS) {
            dst_key_free(&dstkey);
            freelist(mctx, &list);
            omu_dir_close(&dir);
            return result;
        }
        key->source = dns_keysource_repository;
        get_hints(key, now);
        if (key->legacy) {
            // Keys without timing metadata are not managed.
            dns_dnsseckey_destroy(mctx, &key);
            continue;
        }
        OMU_LIST_APPEND(list, key, link);
    }
    omu_dir_close(&dir);

    if (OMU_LIST_EMPTY(list)) return OMU_R_NOTFOUND;
    OMU_LIST_APPENDLIST(*keylist, list, link);
    return OMU_R_SUCCESS;
}

// ---- Keys from the DNSKEY set ----

omu_result_t dns_dnssec_keylistfromrdataset(const dns_name_t *origin, const char *directory,
                                            omu_mem_t *mctx, dns_rdataset_t *keyset,
                                            dns_rdataset_t *keysigs, dns_rdataset_t *soasigs,
                                            omu_boolean_t savekeys, omu_boolean_t pub,
                                            dns_dnsseckeylist_t *keylist) {
    REQUIRE(origin != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(keyset != nullptr && dns_rdataset_isassociated(keyset));
    REQUIRE(keylist != nullptr);

    dns_rdataset_t keys;
    dns_rdataset_init(&keys);
    dns_rdataset_clone(keyset, &keys);

    omu_result_t result = OMU_R_SUCCESS;
    dst_key_t *pubkey = nullptr, *privkey = nullptr;
    for (omu_result_t r = dns_rdataset_first(&keys); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(&keys)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&keys, &rdata);
        result = dns_dnssec_keyfromrdata(origin, &rdata, mctx, &pubkey);
        if (result != OMU_R_SUCCESS) goto done;

        if (!iszonekey_flags(dst_key_flags(pubkey)) ||
            !dns_name_equal(origin, dst_key_name(pubkey))) {
            dst_key_free(&pubkey);
            continue;
        }
        if (pub) {
            addkey(keylist, &pubkey, savekeys, mctx);
            continue;
        }

        result = dst_key_fromfile(dst_key_name(pubkey), dst_key_id(pubkey), dst_key_alg(pubkey),
                                  DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx, &privkey);
        if (result == OMU_R_FILENOTFOUND && isrevoked(pubkey)) {
            // A revoked key's files are usually still named by the tag it
            // had before the REVOKE flag changed it.
            uint32_t flags = dst_key_flags(pubkey);
            omu_result_t r2 = dst_key_setflags(pubkey, flags & ~DST_KEYFLAG_REVOKE);
            if (r2 == OMU_R_SUCCESS) {
                result =
                    dst_key_fromfile(dst_key_name(pubkey), dst_key_id(pubkey), dst_key_alg(pubkey),
                                     DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, directory, mctx, &privkey);
                if (result == OMU_R_SUCCESS && !dst_key_pubcompare(pubkey, privkey, OMU_FALSE)) {
                    // Another key that happens to carry the old tag: it is
                    // not this record's private key, and must not sign in
                    // its place.
                    dst_key_free(&privkey);
                    result = OMU_R_FILENOTFOUND;
                } else if (result == OMU_R_SUCCESS) {
                    r2 = dst_key_setflags(privkey, flags);
                    if (r2 != OMU_R_SUCCESS) {
                        dst_key_free(&privkey);
                        result = r2;
                    }
                }
                omu_result_t r3 = dst_key_setflags(pubkey, flags);
                if (r3 != OMU_R_SUCCESS && result == OMU_R_SUCCESS) result = r3;
            }
        }
        if (result != OMU_R_SUCCESS) {
            char namestr[DNS_NAME_FORMATSIZE], alg[DNS_SECALG_FORMATSIZE];
            dns_name_format(dst_key_name(pubkey), namestr, sizeof(namestr));
            dns_secalg_format(static_cast<dns_secalg_t>(dst_key_alg(pubkey)), alg, sizeof(alg));
            warn("dns_dnssec_keylistfromrdataset: error reading private key file %s/%s/%d: %s",
                 namestr, alg, static_cast<int>(dst_key_id(pubkey)), dns_result_totext(result));
        }
        if (result == OMU_R_FILENOTFOUND || result == OMU_R_NOPERM) {
            addkey(keylist, &pubkey, savekeys, mctx);
            result = OMU_R_SUCCESS;
            continue;
        }
        if (result != OMU_R_SUCCESS) goto done;

        // A key marked not for authentication never signs.
        if ((dst_key_flags(privkey) & DST_KEYFLAG_NOAUTH) != 0)
            dst_key_free(&privkey);
        else
            addkey(keylist, &privkey, savekeys, mctx);
        dst_key_free(&pubkey);
    }

    if (keysigs != nullptr && dns_rdataset_isassociated(keysigs)) mark_active(keylist, keysigs);
    if (soasigs != nullptr && dns_rdataset_isassociated(soasigs)) mark_active(keylist, soasigs);
    result = OMU_R_SUCCESS;

done:
    if (pubkey != nullptr) dst_key_free(&pubkey);
    if (privkey != nullptr) dst_key_free(&privkey);
    dns_rdataset_disassociate(&keys);
    return result;
}

// ---- The merge ----

omu_result_t dns_dnssec_updatekeys(dns_dnsseckeylist_t *keys, dns_dnsseckeylist_t *newkeys,
                                   dns_dnsseckeylist_t *removed, const dns_name_t *origin,
                                   dns_ttl_t ttl, dns_diff_t *diff, omu_boolean_t allzsk,
                                   omu_mem_t *mctx, dns_dnsseckey_report_t report) {
    REQUIRE(keys != nullptr);
    REQUIRE(newkeys != nullptr);
    REQUIRE(origin != nullptr);
    REQUIRE(DNS_DIFF_VALID(diff));
    REQUIRE(mctx != nullptr);
    REQUIRE(report != nullptr);

    omu_stdtime_t now;
    omu_stdtime_get(&now);
    omu_result_t result;

    // Keys the user gave that are due are published first.
    for (dns_dnsseckey_t *key = OMU_LIST_HEAD(*keys); key != nullptr;
         key = OMU_LIST_NEXT(key, link)) {
        if (key->source == dns_keysource_user && (key->hint_publish || key->force_publish)) {
            result = publish_key(diff, key, origin, ttl, mctx, allzsk, report, now);
            if (result != OMU_R_SUCCESS) return result;
        }
    }

    dns_dnsseckey_t *next;
    for (dns_dnsseckey_t *key1 = OMU_LIST_HEAD(*newkeys); key1 != nullptr; key1 = next) {
        next = OMU_LIST_NEXT(key1, link);

        dns_dnsseckey_t *key2 = nullptr;
        bool key_revoked = false;
        for (key2 = OMU_LIST_HEAD(*keys); key2 != nullptr; key2 = OMU_LIST_NEXT(key2, link)) {
            if (dst_key_pubcompare(key1->key, key2->key, OMU_TRUE)) {
                key_revoked = isrevoked(key1->key) != isrevoked(key2->key);
                break;
            }
        }

        if (key2 == nullptr) {
            // A key the zone does not have yet.
            OMU_LIST_UNLINK(*newkeys, key1, link);
            OMU_LIST_APPEND(*keys, key1, link);
            if (key1->source != dns_keysource_zoneapex &&
                (key1->hint_publish || key1->force_publish)) {
                result = publish_key(diff, key1, origin, ttl, mctx, allzsk, report, now);
                if (result != OMU_R_SUCCESS) return result;
                if (key1->hint_sign || key1->force_sign) key1->first_sign = OMU_TRUE;
            }
            continue;
        }

        if (key1->hint_remove) {
            result = remove_key(diff, key2, origin, ttl, mctx, "expired", report);
            if (result != OMU_R_SUCCESS) return result;
            retire(keys, removed, key2, mctx);
            continue;
        }

        if (key_revoked && isrevoked(key1->key)) {
            // The revoked form replaces the published one.
            result = remove_key(diff, key2, origin, ttl, mctx, "revoked", report);
            if (result != OMU_R_SUCCESS) return result;
            retire(keys, removed, key2, mctx);
            result = publish_key(diff, key1, origin, ttl, mctx, allzsk, report, now);
            if (result != OMU_R_SUCCESS) return result;
            OMU_LIST_UNLINK(*newkeys, key1, link);
            OMU_LIST_APPEND(*keys, key1, link);
            key1->ksk = OMU_TRUE;
            continue;
        }

        if (!key2->is_active && (key1->hint_sign || key1->force_sign)) key2->first_sign = OMU_TRUE;
        key2->hint_sign = key1->hint_sign;
        key2->hint_publish = key1->hint_publish;
    }

    freelist(mctx, newkeys);
    return OMU_R_SUCCESS;
}

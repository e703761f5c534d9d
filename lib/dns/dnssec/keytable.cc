// The trust-anchor table: chains of key nodes filed by owner name in a
// tree of names, with reference-counted nodes that callers may hold past
// the removal of their name.
#include <dns/keytable.h>
#include <dns/rbt.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/error.h>

namespace {

// The tree's deleter: a name leaving the tree drops its whole chain.
void free_keynode(void *node, void *arg) {
    dns_keynode_t *keynode = static_cast<dns_keynode_t *>(node);
    omu_mem_t *mctx = static_cast<omu_mem_t *>(arg);
    dns_keynode_detachall(mctx, &keynode);
}

void destroy(dns_keytable_t *keytable) {
    INSIST(keytable->references == 0 && keytable->active_nodes == 0);
    dns_rbt_destroy(&keytable->table);
    omu_rwlock_destroy(&keytable->rwlock);
    DESTROYLOCK(&keytable->lock);
    keytable->magic = 0;
    omu_mem_putanddetach(&keytable->mctx, keytable, sizeof(*keytable));
}

// Hands out a reference to a node and counts it as active.
void handout(dns_keytable_t *keytable, dns_keynode_t *node, dns_keynode_t **target) {
    LOCK(&keytable->lock);
    keytable->active_nodes++;
    UNLOCK(&keytable->lock);
    dns_keynode_attach(node, target);
}

// Shared by dns_keytable_add (with a key) and dns_keytable_marksecure
// (without one). The key, when given, is always consumed.
omu_result_t insert(dns_keytable_t *keytable, omu_boolean_t managed, const dns_name_t *keyname,
                    dst_key_t **keyp) {
    dst_key_t *key = keyp != nullptr ? *keyp : nullptr;
    if (keyp != nullptr) *keyp = nullptr;

    dns_keynode_t *knode = nullptr;
    omu_result_t result = dns_keynode_create(keytable->mctx, &knode);
    if (result != OMU_R_SUCCESS) {
        if (key != nullptr) dst_key_free(&key);
        return result;
    }
    knode->managed = key == nullptr ? OMU_TRUE : managed;

    RWLOCK(&keytable->rwlock, omu_rwlocktype_write);

    dns_rbtnode_t *node = nullptr;
    result = dns_rbt_addnode(keytable->table, keyname, &node);
    if (result == OMU_R_SUCCESS || result == OMU_R_EXISTS) {
        dns_keynode_t *head = static_cast<dns_keynode_t *>(node->data.load());
        // A tree node without data (an interior name) is a new name here.
        bool linked_or_done = false;
        if (head != nullptr && key == nullptr) {
            // The name has nodes already: marking it adds nothing.
            linked_or_done = true;
        } else if (head != nullptr) {
            for (dns_keynode_t *k = head; k != nullptr; k = k->next) {
                if (k->key == nullptr) {
                    // A marker is alone in its chain; the key takes its
                    // place with the marker's managed flag. The marker is
                    // replaced rather than filled in, so that a caller
                    // holding it never sees its key change under it.
                    INSIST(k == head && k->next == nullptr);
                    knode->managed = k->managed;
                    knode->key = key;
                    key = nullptr;
                    node->data.store(knode);
                    knode = k;  // the chain's reference on the marker goes below
                    linked_or_done = true;
                    break;
                }
                if (dst_key_compare(k->key, key)) {
                    dst_key_free(&key);
                    linked_or_done = true;
                    break;
                }
            }
        }
        if (!linked_or_done) {
            knode->key = key;
            key = nullptr;
            knode->next = head;
            node->data.store(knode);
            knode = nullptr;
        }
        result = OMU_R_SUCCESS;
    }

    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_write);

    if (knode != nullptr) dns_keynode_detach(keytable->mctx, &knode);
    if (key != nullptr) dst_key_free(&key);
    return result;
}

// An exact tree search: a partial match is not the name.
omu_result_t findexact(dns_keytable_t *keytable, const dns_name_t *name, dns_rbtnode_t **nodep) {
    omu_result_t result =
        dns_rbt_findnode(keytable->table, name, nullptr, nodep, nullptr, 0, nullptr, nullptr);
    if (result == DNS_R_PARTIALMATCH) {
        *nodep = nullptr;
        result = OMU_R_NOTFOUND;
    }
    return result;
}

}  // namespace

// ---- The table ----

omu_result_t dns_keytable_create(omu_mem_t *mctx, dns_keytable_t **keytablep) {
    REQUIRE(mctx != nullptr);
    REQUIRE(keytablep != nullptr && *keytablep == nullptr);

    auto *keytable = static_cast<dns_keytable_t *>(omu_mem_get(mctx, sizeof(dns_keytable_t)));
    if (keytable == nullptr) return OMU_R_NOMEMORY;

    keytable->table = nullptr;
    omu_result_t result = dns_rbt_create(mctx, free_keynode, mctx, &keytable->table);
    if (result != OMU_R_SUCCESS) goto cleanup_keytable;

    result = omu_mutex_init(&keytable->lock);
    if (result != OMU_R_SUCCESS) goto cleanup_rbt;

    result = omu_rwlock_init(&keytable->rwlock, 0, 0);
    if (result != OMU_R_SUCCESS) goto cleanup_lock;

    keytable->mctx = nullptr;
    omu_mem_attach(mctx, &keytable->mctx);
    keytable->active_nodes = 0;
    keytable->references = 1;
    keytable->magic = DNS_KEYTABLE_MAGIC;
    *keytablep = keytable;
    return OMU_R_SUCCESS;

cleanup_lock:
    DESTROYLOCK(&keytable->lock);
cleanup_rbt:
    dns_rbt_destroy(&keytable->table);
cleanup_keytable:
    omu_mem_put(mctx, keytable, sizeof(*keytable));
    return result;
}

void dns_keytable_attach(dns_keytable_t *source, dns_keytable_t **targetp) {
    REQUIRE(VALID_KEYTABLE(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);

    RWLOCK(&source->rwlock, omu_rwlocktype_write);
    // Written under both locks: dns_keytable_detachkeynode reads it under
    // the mutex alone when it decides whether it returned the last node.
    LOCK(&source->lock);
    INSIST(source->references > 0);
    source->references++;
    INSIST(source->references != 0);
    UNLOCK(&source->lock);
    RWUNLOCK(&source->rwlock, omu_rwlocktype_write);

    *targetp = source;
}

void dns_keytable_detach(dns_keytable_t **keytablep) {
    REQUIRE(keytablep != nullptr && VALID_KEYTABLE(*keytablep));
    dns_keytable_t *keytable = *keytablep;
    *keytablep = nullptr;

    bool free_it = false;
    RWLOCK(&keytable->rwlock, omu_rwlocktype_write);
    LOCK(&keytable->lock);
    INSIST(keytable->references > 0);
    keytable->references--;
    free_it = keytable->references == 0 && keytable->active_nodes == 0;
    UNLOCK(&keytable->lock);
    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_write);

    if (free_it) destroy(keytable);
}

omu_result_t dns_keytable_add(dns_keytable_t *keytable, omu_boolean_t managed, dst_key_t **keyp) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(keyp != nullptr && *keyp != nullptr);
    return insert(keytable, managed, dst_key_name(*keyp), keyp);
}

omu_result_t dns_keytable_marksecure(dns_keytable_t *keytable, const dns_name_t *name) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
    return insert(keytable, OMU_TRUE, name, nullptr);
}

omu_result_t dns_keytable_delete(dns_keytable_t *keytable, const dns_name_t *keyname) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(DNS_NAME_VALID(keyname) && dns_name_isabsolute(keyname));

    RWLOCK(&keytable->rwlock, omu_rwlocktype_write);
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = findexact(keytable, keyname, &node);
    if (result == OMU_R_SUCCESS) result = dns_rbt_deletenode(keytable->table, node, OMU_FALSE);
    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_write);
    return result;
}

omu_result_t dns_keytable_deletekeynode(dns_keytable_t *keytable, dst_key_t *dstkey) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(dstkey != nullptr);

    RWLOCK(&keytable->rwlock, omu_rwlocktype_write);
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = findexact(keytable, dst_key_name(dstkey), &node);
    if (result == OMU_R_SUCCESS) {
        auto *head = static_cast<dns_keynode_t *>(node->data.load());
        INSIST(head != nullptr);
        if (head->next == nullptr && (head->key == nullptr || dst_key_compare(head->key, dstkey))) {
            result = dns_rbt_deletenode(keytable->table, node, OMU_FALSE);
        } else {
            dns_keynode_t *prev = nullptr;
            dns_keynode_t *k = head;
            while (k != nullptr && (k->key == nullptr || !dst_key_compare(k->key, dstkey))) {
                prev = k;
                k = k->next;
            }
            if (k == nullptr) {
                result = DNS_R_PARTIALMATCH;
            } else {
                if (prev == nullptr)
                    node->data.store(k->next);
                else
                    prev->next = k->next;
                // A caller still holding the node must not walk into the
                // chain it has left. Its key stays until the last
                // reference goes: a validator may be verifying with it.
                k->next = nullptr;
                dns_keynode_detach(keytable->mctx, &k);
            }
        }
    }
    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_write);
    return result;
}

// ---- Lookups ----

omu_result_t dns_keytable_find(dns_keytable_t *keytable, const dns_name_t *keyname,
                               dns_keynode_t **keynodep) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(DNS_NAME_VALID(keyname) && dns_name_isabsolute(keyname));
    REQUIRE(keynodep != nullptr && *keynodep == nullptr);

    RWLOCK(&keytable->rwlock, omu_rwlocktype_read);
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = findexact(keytable, keyname, &node);
    if (result == OMU_R_SUCCESS) {
        auto *head = static_cast<dns_keynode_t *>(node->data.load());
        INSIST(head != nullptr);
        handout(keytable, head, keynodep);
    }
    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_read);
    return result;
}

// The walks along `next` hold the read lock: a concurrent delete unlinks
// and frees nodes under the write lock, and a node read from `next` must
// not be freed before it is attached.
omu_result_t dns_keytable_nextkeynode(dns_keytable_t *keytable, dns_keynode_t *keynode,
                                      dns_keynode_t **nextnodep) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(VALID_KEYNODE(keynode));
    REQUIRE(nextnodep != nullptr && *nextnodep == nullptr);

    omu_result_t result = OMU_R_NOTFOUND;
    RWLOCK(&keytable->rwlock, omu_rwlocktype_read);
    if (keynode->next != nullptr) {
        handout(keytable, keynode->next, nextnodep);
        result = OMU_R_SUCCESS;
    }
    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_read);
    return result;
}

omu_result_t dns_keytable_findkeynode(dns_keytable_t *keytable, const dns_name_t *name,
                                      dns_secalg_t algorithm, dns_keytag_t tag,
                                      dns_keynode_t **keynodep) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
    REQUIRE(keynodep != nullptr && *keynodep == nullptr);

    RWLOCK(&keytable->rwlock, omu_rwlocktype_read);
    void *data = nullptr;
    omu_result_t result = dns_rbt_findname(keytable->table, name, 0, nullptr, &data);
    if (result == OMU_R_SUCCESS) {
        result = DNS_R_PARTIALMATCH;
        for (auto *k = static_cast<dns_keynode_t *>(data); k != nullptr && k->key != nullptr;
             k = k->next) {
            if (dst_key_alg(k->key) == algorithm && dst_key_id(k->key) == tag) {
                handout(keytable, k, keynodep);
                result = OMU_R_SUCCESS;
                break;
            }
        }
    } else if (result == DNS_R_PARTIALMATCH) {
        // Only an enclosing name holds keys: this name has none.
        result = OMU_R_NOTFOUND;
    }
    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_read);
    return result;
}

omu_result_t dns_keytable_findnextkeynode(dns_keytable_t *keytable, dns_keynode_t *keynode,
                                          dns_keynode_t **nextnodep) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(VALID_KEYNODE(keynode) && keynode->key != nullptr);
    REQUIRE(nextnodep != nullptr && *nextnodep == nullptr);

    omu_result_t result = OMU_R_NOTFOUND;
    RWLOCK(&keytable->rwlock, omu_rwlocktype_read);
    unsigned int alg = dst_key_alg(keynode->key);
    dns_keytag_t tag = dst_key_id(keynode->key);
    for (dns_keynode_t *k = keynode->next; k != nullptr && k->key != nullptr; k = k->next) {
        if (dst_key_alg(k->key) == alg && dst_key_id(k->key) == tag) {
            handout(keytable, k, nextnodep);
            result = OMU_R_SUCCESS;
            break;
        }
    }
    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_read);
    return result;
}

omu_result_t dns_keytable_finddeepestmatch(dns_keytable_t *keytable, const dns_name_t *name,
                                           dns_name_t *foundname) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
    REQUIRE(DNS_NAME_VALID(foundname) && dns_name_hasbuffer(foundname));

    RWLOCK(&keytable->rwlock, omu_rwlocktype_read);
    void *data = nullptr;
    omu_result_t result = dns_rbt_findname(keytable->table, name, 0, foundname, &data);
    if (result == DNS_R_PARTIALMATCH) result = OMU_R_SUCCESS;
    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_read);
    return result;
}

void dns_keytable_attachkeynode(dns_keytable_t *keytable, dns_keynode_t *source,
                                dns_keynode_t **target) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(VALID_KEYNODE(source));
    REQUIRE(target != nullptr && *target == nullptr);
    handout(keytable, source, target);
}

void dns_keytable_detachkeynode(dns_keytable_t *keytable, dns_keynode_t **keynodep) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(keynodep != nullptr && VALID_KEYNODE(*keynodep));

    // The node goes first: its memory belongs to the table's context,
    // which the table may release below.
    dns_keynode_detach(keytable->mctx, keynodep);

    LOCK(&keytable->lock);
    REQUIRE(keytable->active_nodes > 0);
    keytable->active_nodes--;
    // A holder that dropped its last table reference before returning its
    // nodes would otherwise leave the table allocated for ever.
    bool free_it = keytable->active_nodes == 0 && keytable->references == 0;
    UNLOCK(&keytable->lock);

    if (free_it) {
        // A detach that dropped the last reference may still be leaving
        // the write lock it decided under: wait until it has.
        RWLOCK(&keytable->rwlock, omu_rwlocktype_write);
        RWUNLOCK(&keytable->rwlock, omu_rwlocktype_write);
        destroy(keytable);
    }
}

omu_result_t dns_keytable_issecuredomain(dns_keytable_t *keytable, const dns_name_t *name,
                                         omu_boolean_t *wantdnssecp) {
    REQUIRE(VALID_KEYTABLE(keytable));
    REQUIRE(DNS_NAME_VALID(name) && dns_name_isabsolute(name));
    REQUIRE(wantdnssecp != nullptr);

    RWLOCK(&keytable->rwlock, omu_rwlocktype_read);
    void *data = nullptr;
    omu_result_t result = dns_rbt_findname(keytable->table, name, 0, nullptr, &data);
    if (result == OMU_R_SUCCESS || result == DNS_R_PARTIALMATCH) {
        INSIST(data != nullptr);
        *wantdnssecp = OMU_TRUE;
        result = OMU_R_SUCCESS;
    } else if (result == OMU_R_NOTFOUND) {
        *wantdnssecp = OMU_FALSE;
        result = OMU_R_SUCCESS;
    }
    RWUNLOCK(&keytable->rwlock, omu_rwlocktype_read);
    return result;
}

// ---- Key nodes ----

dst_key_t *dns_keynode_key(dns_keynode_t *keynode) {
    REQUIRE(VALID_KEYNODE(keynode));
    return keynode->key;
}

omu_boolean_t dns_keynode_managed(dns_keynode_t *keynode) {
    REQUIRE(VALID_KEYNODE(keynode));
    return keynode->managed;
}

omu_result_t dns_keynode_create(omu_mem_t *mctx, dns_keynode_t **target) {
    REQUIRE(mctx != nullptr);
    REQUIRE(target != nullptr && *target == nullptr);

    auto *knode = static_cast<dns_keynode_t *>(omu_mem_get(mctx, sizeof(dns_keynode_t)));
    if (knode == nullptr) return OMU_R_NOMEMORY;
    omu_result_t result = omu_refcount_init(&knode->refcount, 1);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, knode, sizeof(*knode));
        return result;
    }
    knode->key = nullptr;
    knode->managed = OMU_FALSE;
    knode->next = nullptr;
    knode->magic = DNS_KEYNODE_MAGIC;
    *target = knode;
    return OMU_R_SUCCESS;
}

void dns_keynode_attach(dns_keynode_t *source, dns_keynode_t **target) {
    REQUIRE(VALID_KEYNODE(source));
    REQUIRE(target != nullptr && *target == nullptr);
    omu_refcount_increment(&source->refcount, nullptr);
    *target = source;
}

void dns_keynode_detach(omu_mem_t *mctx, dns_keynode_t **keynode) {
    REQUIRE(mctx != nullptr);
    REQUIRE(keynode != nullptr && VALID_KEYNODE(*keynode));
    dns_keynode_t *node = *keynode;
    *keynode = nullptr;

    unsigned int refs = 0;
    omu_refcount_decrement(&node->refcount, &refs);
    if (refs == 0) {
        if (node->key != nullptr) dst_key_free(&node->key);
        omu_refcount_destroy(&node->refcount);
        node->magic = 0;
        omu_mem_put(mctx, node, sizeof(*node));
    }
}

void dns_keynode_detachall(omu_mem_t *mctx, dns_keynode_t **keynode) {
    REQUIRE(mctx != nullptr);
    REQUIRE(keynode != nullptr && VALID_KEYNODE(*keynode));
    dns_keynode_t *node = *keynode;
    *keynode = nullptr;
    while (node != nullptr) {
        dns_keynode_t *next = node->next;
        // Held nodes outlive the chain; they must not lead into it.
        node->next = nullptr;
        dns_keynode_detach(mctx, &node);
        node = next;
    }
}

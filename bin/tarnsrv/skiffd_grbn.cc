// Get-rdata-by-name: one lookup of the asked type per search candidate in
// the view, the records and covering signatures in wire form, and the
// validated flag; a question for signatures gathers every RRSIG at the node.
#include <dns/db.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/event.h>
#include <omu/result.h>

#include <cstring>

#include "skiffd_p.h"

namespace {

// Looks up records of one type for a name and returns them with their signatures.
// ns_skiffdclient_processgrbn checks the request and calls start_lookup, which tries search
// candidates one lookup at a time; lookup_done receives each result and moves on, reports an error
// or builds client->grbn. fill_array and iterate_node collect pointers into the lookup's data
// instead of copying records, and the arrays helper holds them. So the event has to outlive
// rendering, and the arrays are released by hand on both the success and the failure path.
constexpr int kDebug = OMU_LOG_DEBUG(50);
constexpr uint32_t SKIFF_RDATA_VALIDATED = 0x1;
// 255 is ANY both as a class and as a type, so one constant serves both checks.
constexpr dns_rdatatype_t kAny = 255;
constexpr dns_rdatatype_t kRRSIG = 46;

void lookup_done(omu_task_t *task, omu_event_t *event);

// Stores pointer and length of each record from *pos on and advances *pos, so several rdatasets
// can be gathered in one pair of arrays. The caller provides the room; too little trips the
// INSIST. The normal end of the iteration, OMU_R_NOMORE, is turned into success.
omu_result_t fill_array(unsigned int *pos, dns_rdataset_t *rdataset, unsigned int size,
                        unsigned char **rdatas, uint16_t *rdatalen) {
    omu_result_t result;
    for (result = dns_rdataset_first(rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
        INSIST(*pos < size);
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        omu_region_t r;
        dns_rdata_toregion(&rdata, &r);
        rdatas[*pos] = r.base;
        // Record data in DNS has a 16-bit length, so the cast loses nothing.
        rdatalen[*pos] = static_cast<uint16_t>(r.length);
        (*pos)++;
    }
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// Two parallel arrays of one length from one memory context. There is no destructor and a plain
// copy shares the pointers, so exactly one holder must call release.
struct arrays {
    omu_mem_t *mctx;
    unsigned int size = 0;
    unsigned char **items = nullptr;
    uint16_t *lens = nullptr;

    omu_result_t allocate(unsigned int n) {
        if (n == 0) return OMU_R_SUCCESS;
        items = static_cast<unsigned char **>(omu_mem_get(mctx, n * sizeof(unsigned char *)));
        lens = static_cast<uint16_t *>(omu_mem_get(mctx, n * sizeof(uint16_t)));
        // Set before the check, because release needs the size to hand back whichever array was
        // obtained.
        size = n;
        if (items == nullptr || lens == nullptr) {
            release();
            return OMU_R_NOMEMORY;
        }
        return OMU_R_SUCCESS;
    }
    // Moves the first `used` entries into arrays of `n` entries.
    omu_result_t resize(unsigned int n, unsigned int used) {
        // Works for growing and shrinking, provided used is not above n. The new pair is allocated
        // first, so on failure the old arrays stay valid and still need releasing.
        arrays bigger{mctx};
        omu_result_t result = bigger.allocate(n);
        if (result != OMU_R_SUCCESS) return result;
        // With nothing used, either side may be a null pointer, which memcpy must not get.
        if (used > 0) {
            memcpy(bigger.items, items, used * sizeof(unsigned char *));
            memcpy(bigger.lens, lens, used * sizeof(uint16_t));
        }
        release();
        *this = bigger;
        bigger.items = nullptr;
        bigger.lens = nullptr;
        return OMU_R_SUCCESS;
    }
    // The null checks and the final reset make a second call harmless. The size must be the
    // allocated one because omu_mem_put takes it.
    void release() {
        if (items != nullptr) omu_mem_put(mctx, items, size * sizeof(unsigned char *));
        if (lens != nullptr) omu_mem_put(mctx, lens, size * sizeof(uint16_t));
        items = nullptr;
        lens = nullptr;
        size = 0;
    }
};

// Gathers the records of each RRSIG rdataset at the node as the answer's rdata. *out is written
// only on success, and then the caller owns the arrays; on failure they are released here.
omu_result_t iterate_node(skiff_grbnresponse_t *grbn, dns_db_t *db, dns_dbnode_t *node,
                          omu_mem_t *mctx, arrays *out) {
    dns_rdatasetiter_t *iter = nullptr;
    omu_result_t result = dns_db_allrdatasets(db, node, nullptr, 0, &iter);
    if (result != OMU_R_SUCCESS) return result;
    arrays a{mctx};
    result = a.allocate(8);
    unsigned int used = 0;
    // TTL and flag start at the best case and are only lowered: the TTL becomes the smallest one
    // met, so 300 and 60 give 60, and a single RRSIG rdataset that is not secure clears the flag.
    grbn->ttl = 0x7FFFFFFF;
    grbn->flags |= SKIFF_RDATA_VALIDATED;
    if (result == OMU_R_SUCCESS) result = dns_rdatasetiter_first(iter);
    while (result == OMU_R_SUCCESS) {
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        dns_rdatasetiter_current(iter, &rdataset);
        if (rdataset.type == kRRSIG) {
            unsigned int n = dns_rdataset_count(&rdataset);
            // Room doubles until the rdataset fits: with size 8, 6 used and 5 more, 11 exceeds 8
            // and room becomes 16. Doubling works because the first allocation made the size
            // non-zero.
            unsigned int room = a.size;
            while (used + n > room) room *= 2;
            if (room != a.size) result = a.resize(room, used);
            if (result == OMU_R_SUCCESS) {
                if (rdataset.ttl < grbn->ttl) grbn->ttl = rdataset.ttl;
                if (rdataset.trust != dns_trust_secure) grbn->flags &= ~SKIFF_RDATA_VALIDATED;
                result = fill_array(&used, &rdataset, a.size, a.items, a.lens);
            }
        }
        // The arrays point into the node's data, which the database keeps
        // while the lookup's event holds the node.
        dns_rdataset_disassociate(&rdataset);
        if (result == OMU_R_SUCCESS) result = dns_rdatasetiter_next(iter);
    }
    dns_rdatasetiter_destroy(&iter);
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    // Trims 16 entries with 11 used to 11; with none used both arrays become null.
    if (result == OMU_R_SUCCESS && a.size > used) result = a.resize(used, used);
    if (result != OMU_R_SUCCESS) {
        a.release();
        return result;
    }
    // Without any signature the starting value would otherwise go out as the TTL.
    if (used == 0) grbn->ttl = 0;
    grbn->nrdatas = static_cast<uint16_t>(used);
    *out = a;
    return OMU_R_SUCCESS;
}

// Skips candidates whose name cannot be formed and answers not found when the list runs out. It
// sends its own errors, so callers do nothing after it.
void start_lookup(ns_skiffdclient_t *client) {
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    INSIST(client->lookup == nullptr);
    dns_name_t *name = dns_fixedname_initname(&client->target_name);
    while (ns_skiffsearchctx_current(&client->searchctx, name) != OMU_R_SUCCESS) {
        if (ns_skiffsearchctx_next(&client->searchctx) != OMU_R_SUCCESS) {
            ns_skiffdclient_errorpktsend(client, SKIFF_R_NOTFOUND);
            return;
        }
        name = dns_fixedname_initname(&client->target_name);
    }
    omu_result_t result =
        dns_lookup_create(cm->mctx, name, client->rdtype, cm->view, client->options, cm->task,
                          lookup_done, client, &client->lookup);
    if (result != OMU_R_SUCCESS) ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
}

void lookup_done(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    auto *client = static_cast<ns_skiffdclient_t *>(event->ev_arg);
    auto *levent = reinterpret_cast<dns_lookupevent_t *>(event);
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    INSIST(event->ev_sender == client->lookup);
    ns_skiffdclient_log(kDebug, "lookup event result = %s", omu_result_totext(levent->result));

    omu_result_t result = levent->result;
    if (result != OMU_R_SUCCESS) {
        // Done before the search goes on because start_lookup insists on a null client->lookup.
        dns_lookup_destroy(&client->lookup);
        omu_event_free(&event);
        // Only a name that does not exist moves the search on. If the name exists without the
        // type, the search stops with SKIFF_R_NOTYPE, so a later candidate cannot answer in its
        // place.
        if (result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NXDOMAIN) {
            if (ns_skiffsearchctx_next(&client->searchctx) == OMU_R_SUCCESS)
                start_lookup(client);
            else
                ns_skiffdclient_errorpktsend(client, SKIFF_R_NOTFOUND);
        } else if (result == DNS_R_NCACHENXRRSET || result == DNS_R_NXRRSET) {
            ns_skiffdclient_errorpktsend(client, SKIFF_R_NOTYPE);
        } else {
            ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        }
        return;
    }

    skiff_grbnresponse_t *grbn = &client->grbn;
    grbn->flags = 0;
    grbn->nrdatas = 0;
    grbn->nsigs = 0;
    // Declared before the first goto and with null pointers, so the failure path can release them
    // whether or not they were filled.
    arrays rd{cm->mctx}, sg{cm->mctx};
    skiff_buffer_t b;
    b.base = nullptr;
    char *text = nullptr;
    uint16_t len = 0;
    result = ns_skiffdclient_nametext(client, levent->name, &text, &len);
    if (result != OMU_R_SUCCESS) goto fail;
    grbn->realname = text;
    grbn->realnamelen = len;
    ns_skiffdclient_log(kDebug, "found name '%.*s'", static_cast<int>(len), text);
    grbn->rdclass = cm->view->rdclass;
    grbn->rdtype = client->rdtype;

    if (levent->rdataset != nullptr) {
        unsigned int n = dns_rdataset_count(levent->rdataset);
        result = rd.allocate(n);
        unsigned int pos = 0;
        if (result == OMU_R_SUCCESS)
            result = fill_array(&pos, levent->rdataset, rd.size, rd.items, rd.lens);
        if (result != OMU_R_SUCCESS) goto fail;
        INSIST(pos == n);
        grbn->nrdatas = static_cast<uint16_t>(n);
        grbn->ttl = levent->rdataset->ttl;
        // Validated only when the aliases that led here were too: the
        // daemon's own answer to the question has AD on the same terms.
        if (levent->rdataset->trust == dns_trust_secure && levent->aliases_secure)
            grbn->flags |= SKIFF_RDATA_VALIDATED;
    } else {
        if (levent->db == nullptr || levent->node == nullptr) {
            result = OMU_R_NOTFOUND;
            goto fail;
        }
        result = iterate_node(grbn, levent->db, levent->node, cm->mctx, &rd);
        if (result != OMU_R_SUCCESS) goto fail;
        if (!levent->aliases_secure) grbn->flags &= ~SKIFF_RDATA_VALIDATED;
    }
    // grbn only borrows the arrays; rd and sg keep ownership and release them after rendering.
    grbn->rdatas = rd.items;
    grbn->rdatalen = rd.lens;
    ns_skiffdclient_log(kDebug, "filled in %d rdata%s", grbn->nrdatas,
                        grbn->nrdatas == 1 ? "" : "s");

    if (levent->sigrdataset != nullptr) {
        unsigned int n = dns_rdataset_count(levent->sigrdataset);
        result = sg.allocate(n);
        unsigned int pos = 0;
        if (result == OMU_R_SUCCESS)
            result = fill_array(&pos, levent->sigrdataset, sg.size, sg.items, sg.lens);
        if (result != OMU_R_SUCCESS) goto fail;
        INSIST(pos == n);
        grbn->nsigs = static_cast<uint16_t>(n);
        ns_skiffdclient_log(kDebug, "filled in %d signature%s", grbn->nsigs,
                            grbn->nsigs == 1 ? "" : "s");
    }
    grbn->sigs = sg.items;
    grbn->siglen = sg.lens;

    ns_skiffdclient_setreply(client, SKIFF_R_SUCCESS);
    if (skiff_grbnresponse_render(cm->skiffctx, grbn, &client->pkt, &b) != SKIFF_R_SUCCESS) {
        b.base = nullptr;
        result = OMU_R_FAILURE;
        goto fail;
    }
    rd.release();
    sg.release();
    dns_lookup_destroy(&client->lookup);
    omu_event_free(&event);
    ns_skiffdclient_sendrendered(client, &b);
    return;

fail:
    rd.release();
    sg.release();
    // The arrays behind these are gone, so client->grbn must not keep their addresses.
    grbn->rdatas = nullptr;
    grbn->sigs = nullptr;
    if (client->lookup != nullptr) dns_lookup_destroy(&client->lookup);
    if (event != nullptr) omu_event_free(&event);
    ns_skiffdclient_log(kDebug, "error constructing getrrsetbyname response");
    ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
}

}  // namespace

void ns_skiffdclient_processgrbn(ns_skiffdclient_t *client, skiff_buffer_t *b) {
    INSIST(client->state == NS_SKIFFDCLIENT_STATERECVDONE);
    INSIST(client->byaddr == nullptr);
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    skiff_grbnrequest_t *req = nullptr;
    if (skiff_grbnrequest_parse(cm->skiffctx, b, &client->pkt, &req) != SKIFF_R_SUCCESS ||
        req->name == nullptr) {
        if (req != nullptr) skiff_grbnrequest_free(cm->skiffctx, &req);
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    // Address requests use this field too, and their leftover option bit would otherwise reach
    // dns_lookup_create.
    client->options = 0;
    // The class has to be the view's own, and ANY is refused as a type, so the reply covers one
    // record type.
    if (req->rdclass != cm->view->rdclass || req->rdclass == kAny || req->rdtype == kAny) {
        skiff_grbnrequest_free(cm->skiffctx, &req);
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    client->rdtype = req->rdtype;
    dns_name_t *qname = dns_fixedname_initname(&client->query_name);
    omu_buffer_t source;
    omu_buffer_init(&source, req->name, req->namelen);
    omu_buffer_add(&source, req->namelen);
    if (dns_name_fromtext(qname, &source, nullptr, 0, nullptr) != OMU_R_SUCCESS) {
        skiff_grbnrequest_free(cm->skiffctx, &req);
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    ns_skiffsearchctx_init(&client->searchctx, cm->skiffd->search, qname, cm->skiffd->ndots);
    ns_skiffsearchctx_first(&client->searchctx);
    ns_skiffdclient_log(kDebug, "client %p looking for type %d", static_cast<void *>(client),
                        client->rdtype);
    skiff_grbnrequest_free(cm->skiffctx, &req);

    memset(&client->grbn, 0, sizeof(client->grbn));
    client->grbn.rdclass = cm->view->rdclass;
    client->grbn.rdtype = client->rdtype;
    omu_buffer_init(&client->recv_buffer, client->buffer, NS_SKIFFD_BUFSIZE);
    start_lookup(client);
}

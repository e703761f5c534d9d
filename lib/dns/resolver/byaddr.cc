// Reverse lookups: the reverse-mapping name of an address, and the PTR
// lookup of that name through the view delivering every target name.
#include <dns/byaddr.h>
#include <dns/lookup.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mutex.h>
#include <omu/task.h>
#include <omu/util.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

// Turns an address into its reverse-mapping name and runs an asynchronous PTR lookup on it.
// dns_byaddr_create builds the object, its done event and the name, then starts an inner lookup on
// the caller's task. That lookup ends in lookup_done, which copies the targets into the event's
// list and sends the event. Cancelling only asks the inner lookup to stop, so the event still
// arrives that way. dns_byaddr_destroy may be called only after the event has been sent, and the
// event, with its own copies of the names, can outlive the object.
omu_result_t dns_byaddr_createptrname2(const omu_netaddr_t *address, unsigned int options,
                                       dns_name_t *name) {
    REQUIRE(address != nullptr);
    REQUIRE(name != nullptr);
    // 32 nibbles of "x." and the suffix are well under this.
    char text[128];
    size_t len = 0;
    if (address->family == AF_INET) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&address->type.in);
        len = static_cast<size_t>(
            snprintf(text, sizeof(text), "%u.%u.%u.%u.in-addr.arpa.", b[3], b[2], b[1], b[0]));
    } else if (address->family == AF_INET6) {
        static const char hex[] = "0123456789abcdef";
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&address->type.in6);
        // Starts at the last byte and writes its low nibble first, so a final byte of 0x1f yields
        // "f.1.". The sixteen bytes make 64 characters.
        for (int i = 15; i >= 0; i--) {
            text[len++] = hex[b[i] & 0xf];
            text[len++] = '.';
            text[len++] = hex[(b[i] >> 4) & 0xf];
            text[len++] = '.';
        }
        const char *suffix = (options & DNS_BYADDROPT_IPV6INT) != 0 ? "ip6.int." : "ip6.arpa.";
        memcpy(text + len, suffix, strlen(suffix));
        // The suffix is copied without its terminating zero; from here on the length alone marks
        // the end of the text.
        len += strlen(suffix);
    } else {
        return OMU_R_NOTIMPLEMENTED;
    }
    omu_buffer_t source;
    omu_buffer_init(&source, text, static_cast<unsigned int>(len));
    // Initialising the buffer only gives it the memory; this marks the text as present, without
    // which the name parser would find nothing to read.
    omu_buffer_add(&source, static_cast<unsigned int>(len));
    return dns_name_fromtext(name, &source, dns_rootname, 0, nullptr);
}

// The nibble argument has no effect: IPv6 addresses get the ip6.int suffix either way, and IPv4
// names do not depend on the option.
omu_result_t dns_byaddr_createptrname(const omu_netaddr_t *address, omu_boolean_t nibble,
                                      dns_name_t *name) {
    (void)nibble;
    return dns_byaddr_createptrname2(address, DNS_BYADDROPT_IPV6INT, name);
}

// ---- Reverse lookups ----

inline constexpr unsigned int BYADDR_MAGIC = OMU_MAGIC('B', 'y', 'A', 'd');
#define VALID_BYADDR(b) OMU_MAGIC_VALID(b, BYADDR_MAGIC)

struct dns_byaddr {
    unsigned int magic;          // BYADDR_MAGIC once created; cleared when freed
    omu_mem_t *mctx;             // the object's, its event's and the names'
    omu_mutex_t lock;            // canceled and the cancel step
    dns_fixedname_t name;        // the reverse-lookup name
    unsigned int options;        // the caller's
    dns_lookup_t *lookup;        // the inner PTR lookup
    omu_task_t *task;            // the caller's task, until the done event is sent
    dns_byaddrevent_t *event;    // the done event, until sent
    omu_boolean_t canceled;      // dns_byaddr_cancel was called
};

namespace {

// Takes the memory context from the destroy argument and not from the lookup object, since the
// receiver may have destroyed that object before freeing the event.
void bevent_destroy(omu_event_t *event) {
    REQUIRE(event->ev_type == DNS_EVENT_BYADDRDONE);
    auto *bevent = reinterpret_cast<dns_byaddrevent_t *>(event);
    auto *mctx = static_cast<omu_mem_t *>(event->ev_destroy_arg);
    while (dns_name_t *name = OMU_LIST_HEAD(bevent->names)) {
        OMU_LIST_UNLINK(bevent->names, name, link);
        if (dns_name_dynamic(name)) dns_name_free(name, mctx);
        omu_mem_put(mctx, name, sizeof(*name));
    }
    // Goes last, because the list of names has its head inside this block.
    omu_mem_put(mctx, event, event->ev_size);
}

// Appends a copy of each PTR target to the done event, in the rdataset's order. On failure the
// names already appended stay on the list and are released by bevent_destroy.
omu_result_t copy_ptr_targets(dns_byaddr_t *byaddr, dns_rdataset_t *rdataset) {
    omu_result_t result;
    for (result = dns_rdataset_first(rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        dns_rdata_ptr_t ptr;
        result = dns_rdata_tostruct(&rdata, &ptr, nullptr);
        if (result != OMU_R_SUCCESS) return result;
        auto *name = static_cast<dns_name_t *>(omu_mem_get(byaddr->mctx, sizeof(dns_name_t)));
        if (name == nullptr) {
            dns_rdata_freestruct(&ptr);
            return OMU_R_NOMEMORY;
        }
        dns_name_init(name, nullptr);
        // A copy is needed because lookup_done frees the inner lookup's event, and with it the
        // records, before the receiver sees the names.
        result = dns_name_dup(&ptr.ptr, byaddr->mctx, name);
        dns_rdata_freestruct(&ptr);
        if (result != OMU_R_SUCCESS) {
            omu_mem_put(byaddr->mctx, name, sizeof(*name));
            return OMU_R_NOMEMORY;
        }
        OMU_LIST_APPEND(byaddr->event->names, name, link);
    }
    // Running out of records is the normal end of the loop, so an empty rdataset counts as success
    // with no names.
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

void lookup_done(omu_task_t *task, omu_event_t *event) {
    REQUIRE(event->ev_type == DNS_EVENT_LOOKUPDONE);
    auto *byaddr = static_cast<dns_byaddr_t *>(event->ev_arg);
    REQUIRE(VALID_BYADDR(byaddr));
    REQUIRE(task == byaddr->task);
    auto *levent = reinterpret_cast<dns_lookupevent_t *>(event);
    omu_result_t result = levent->result;
    if (result == OMU_R_SUCCESS) {
        // A success always carries the answer's records.
        result = levent->rdataset != nullptr ? copy_ptr_targets(byaddr, levent->rdataset)
                                             : OMU_R_NOTFOUND;
    }
    // Failures of the inner lookup, cancellation included, are passed on unchanged.
    byaddr->event->result = result;
    omu_event_free(&event);
    omu_event_t *ev = &byaddr->event->common;
    // Cleared before the send because dns_byaddr_destroy insists on a null event and a null task;
    // the send itself detaches the task.
    byaddr->event = nullptr;
    omu__task_sendanddetach(&byaddr->task, &ev);
}

}  // namespace

// Returns an error only for failures before the inner lookup exists. Later ones arrive as the
// result in the done event.
omu_result_t dns_byaddr_create(omu_mem_t *mctx, const omu_netaddr_t *address, dns_view_t *view,
                               unsigned int options, omu_task_t *task, omu_taskaction_t action,
                               void *arg, dns_byaddr_t **byaddrp) {
    REQUIRE(mctx != nullptr && address != nullptr && task != nullptr);
    REQUIRE(byaddrp != nullptr && *byaddrp == nullptr);
    auto *byaddr = static_cast<dns_byaddr_t *>(omu_mem_get(mctx, sizeof(dns_byaddr_t)));
    if (byaddr == nullptr) return OMU_R_NOMEMORY;
    memset(static_cast<void *>(byaddr), 0, sizeof(*byaddr));
    byaddr->mctx = mctx;
    byaddr->options = options;
    omu_event_t *ev = omu_event_allocate(mctx, byaddr, DNS_EVENT_BYADDRDONE, action, arg,
                                         sizeof(dns_byaddrevent_t));
    if (ev == nullptr) {
        omu_mem_put(mctx, byaddr, sizeof(*byaddr));
        return OMU_R_NOMEMORY;
    }
    ev->ev_destroy = bevent_destroy;
    ev->ev_destroy_arg = mctx;
    byaddr->event = reinterpret_cast<dns_byaddrevent_t *>(ev);
    byaddr->event->result = OMU_R_FAILURE;
    // The list has to be valid before the first jump to the cleanup below, since freeing the event
    // there walks it.
    OMU_LIST_INIT(byaddr->event->names);
    omu__task_attach(task, &byaddr->task);
    omu_result_t result = omu_mutex_init(&byaddr->lock);
    if (result != OMU_R_SUCCESS) goto cleanup_event;
    dns_fixedname_init(&byaddr->name);
    result = dns_byaddr_createptrname2(address, options, dns_fixedname_name(&byaddr->name));
    if (result != OMU_R_SUCCESS) goto cleanup_lock;
    byaddr->canceled = false;
    byaddr->magic = BYADDR_MAGIC;
    // The magic is set before the inner lookup starts: a caller running on
    // another task than `task` could otherwise see the done event check a
    // half-made object. The object is only stored once complete.
    result = dns_lookup_create(mctx, dns_fixedname_name(&byaddr->name), dns_rdatatype_ptr, view,
                               0, byaddr->task, lookup_done, byaddr, &byaddr->lookup);
    if (result != OMU_R_SUCCESS) {
        byaddr->magic = 0;
        goto cleanup_lock;
    }
    *byaddrp = byaddr;
    return OMU_R_SUCCESS;

// The labels undo the steps in reverse. A failed mutex set-up enters at the second one, as there
// is no lock to destroy yet.
cleanup_lock:
    DESTROYLOCK(&byaddr->lock);
cleanup_event:
    omu__task_detach(&byaddr->task);
    ev = &byaddr->event->common;
    omu_event_free(&ev);
    omu_mem_put(mctx, byaddr, sizeof(*byaddr));
    return result;
}

// Sends nothing itself and does not wait. Repeated calls do nothing after the first. This lock is
// taken before the inner lookup's own, and lookup_done does not take it, so the two are not
// acquired in opposite orders.
void dns_byaddr_cancel(dns_byaddr_t *byaddr) {
    REQUIRE(VALID_BYADDR(byaddr));
    LOCK(&byaddr->lock);
    if (!byaddr->canceled) {
        byaddr->canceled = true;
        dns_lookup_cancel(byaddr->lookup);
    }
    UNLOCK(&byaddr->lock);
}

// The caller must have let the done event be sent first; the checks on event and task enforce
// this. The inner lookup is finished by then too, as its own event is what led to ours.
void dns_byaddr_destroy(dns_byaddr_t **byaddrp) {
    REQUIRE(byaddrp != nullptr && VALID_BYADDR(*byaddrp));
    dns_byaddr_t *byaddr = *byaddrp;
    REQUIRE(byaddr->event == nullptr);
    REQUIRE(byaddr->task == nullptr);
    dns_lookup_destroy(&byaddr->lookup);
    DESTROYLOCK(&byaddr->lock);
    byaddr->magic = 0;
    omu_mem_put(byaddr->mctx, byaddr, sizeof(*byaddr));
    *byaddrp = nullptr;
}

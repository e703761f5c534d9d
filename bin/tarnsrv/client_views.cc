// The views a worker lends to its queries, and the idle hook that lets go
// of what a worker keeps from one request to the next.
#include "client_p.h"

#include <dns/message.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/task.h>

namespace {

// The views a worker lends to the queries it handles in a busy period.
// Every query takes its view; a reference per request would write the
// view's count, a line every worker writes, twice a request. The worker
// takes one reference per view instead and lets go of it when it is idle.
// A lent view lives only as long as the handler that lent it runs: a
// request that is still going when its handler returns (a fetch, a send
// that completes later) takes a reference of its own then.
struct lentviews {
    static constexpr unsigned int kViews = 4;
    dns_view_t *views[kViews] = {};
    unsigned int n = 0;
    ns_client_t *handling = nullptr;  // the client whose handler holds a lent view
    void release() {
        for (unsigned int i = 0; i < n; i++) dns_view_detach(&views[i]);
        n = 0;
    }
    void hold(dns_view_t *view) {
        for (unsigned int i = 0; i < n; i++)
            if (views[i] == view) return;
        // Nothing lent from here outlives its handler, so any may go.
        if (n == kViews) dns_view_detach(&views[--n]);
        views[n] = nullptr;
        dns_view_attach(view, &views[n++]);
    }
};
thread_local lentviews lent;

void worker_idle() {
    lent.release();
    ns__query_releaseworker();
}

}  // namespace

void ns_client_setidlehook() {
    static const bool hooked = (omu_task_setidlehook(worker_idle), true);
    (void)hooked;
}

void ns__client_setview(ns_client_t *client, dns_view_t *view) {
    REQUIRE(client->view == nullptr);
    if (client->message->opcode != dns_opcode_query || !omu__task_onworker() ||
        lent.handling != nullptr) {
        dns_view_attach(view, &client->view);
        return;
    }
    ns_client_setidlehook();
    lent.hold(view);
    client->view = view;
    client->viewlent = true;
    lent.handling = client;
}

void ns__client_dropview(ns_client_t *client) {
    if (client->view == nullptr) return;
    if (client->viewlent) {
        client->view = nullptr;
        client->viewlent = false;
        if (lent.handling == client) lent.handling = nullptr;
    } else {
        dns_view_detach(&client->view);
    }
}

void ns__client_endhandler(ns_client_t *client) {
    // The request ended (and the client may be gone) unless its view is
    // still the lent one.
    if (lent.handling != client) return;
    lent.handling = nullptr;
    dns_view_t *own = nullptr;
    dns_view_attach(client->view, &own);
    client->viewlent = false;
}

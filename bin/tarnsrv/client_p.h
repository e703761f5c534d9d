// What the client's files share: the state machine's entry points, the
// waits that start the next request, and the request handler.
#pragma once

#include <omu/assertions.h>

#include <omu/log.h>

#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>

// Seconds a TCP connection may wait for its next request
// (NS_CLIENT_TCP_IDLE; tests shorten it).
extern std::atomic<unsigned int> ns__client_tcpidle;

// Moves the client down towards newstate; true when the caller must stop
// touching it. Most calls (a receive's or a send's completion while the
// request goes on) find nothing asked for and return at once: that test is
// made where the call is, and only a client with a move to make pays for
// the call of the state machine with its frame.
bool ns__client_exitmove(ns_client_t *client);
// A working client asked to move on with a handler's reference still held
// (a request's answer sent while its query still holds the client) waits for
// that reference: with no send to cancel, no update out and no free asked
// for, the state machine would return at once, and that is tested here too.
inline bool ns__client_exitcheck(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    if (client->state <= client->newstate) return false;
    if (client->state == NS_CLIENTSTATE_WORKING && client->references != 0 &&
        client->nsends == 0 && client->nupdates == 0 &&
        client->newstate != NS_CLIENTSTATE_FREED)
        return true;
    return ns__client_exitmove(client);
}
// Builds the response OPT record from the request's EDNS settings.
[[nodiscard]] omu_result_t ns__client_addopt(ns_client_t *client);
// Makes the client's OPT set (once, when the client is made).
void ns__client_initopt(ns_client_t *client);

// The waits (manager file).
void ns__client_udprecv(ns_client_t *client);
void ns__client_accept(ns_client_t *client);
void ns__client_read(ns_client_t *client);
// Frees a manager whose lists are empty.
void ns__clientmgr_free(ns_clientmgr_t *manager);
// Places n clients; UDP clients read `sock` (null: the interface's
// sockets in turn).
[[nodiscard]] omu_result_t ns__clientmgr_place(ns_clientmgr_t *manager, unsigned int n,
                                               ns_interface_t *ifp, bool tcp,
                                               omu_socket_t *sock);
// A pooled TCP response buffer, or null; and its return.
unsigned char *ns__clientmgr_gettcpbuf(ns_clientmgr_t *manager);
void ns__clientmgr_puttcpbuf(ns_clientmgr_t *manager, unsigned char *buf);

// The code of the first option in the request's OPT set (the set's first
// record's first two bytes), or -1 when it has no record of two bytes.
int ns__client_firstoption(dns_rdataset_t *opt);

// dns_message_rechecksig for the view: a request without a signature
// (no TSIG or SIG(0) record, no key) whose message was reset or made new
// before the parse has its signature state cleared already and nothing to
// check, which is what the two calls would find; every other request is
// checked by them.
inline omu_result_t ns__client_rechecksig(dns_message_t *message, dns_view_t *view) {
    if (message->tsig == nullptr && message->sig0 == nullptr && message->tsigkey == nullptr)
        return OMU_R_SUCCESS;
    return dns_message_rechecksig(message, view);
}

// dns_message_signer, for a request without a TSIG or SIG(0) record
// answered at once as the library answers it (not found).
inline omu_result_t ns__client_signer(dns_message_t *message, dns_name_t *signer) {
    if (message->tsig == nullptr && message->sig0 == nullptr) return OMU_R_NOTFOUND;
    return dns_message_signer(message, signer);
}

// The request handler (request file): task action of the UDP receive and
// the TCP message reader.
void ns__client_request(omu_task_t *task, omu_event_t *event);

// The request's view: lent by the worker to a query that a worker handles
// (no reference of the client's own), else attached. A handler that set it
// calls ns__client_endhandler before it returns, which gives a request that
// goes on past the handler a reference of its own. dropview lets go of it
// either way.
void ns__client_setview(ns_client_t *client, dns_view_t *view);
void ns__client_endhandler(ns_client_t *client);
void ns__client_dropview(ns_client_t *client);

// Trace lines at debug level 3 about a client, and about a manager. The
// level is tested where the trace is: a request passes half a dozen of
// them, and a call each to find the level off cost more than the test.
void ns__client_tracelog(ns_client_t *client, const char *what);
inline void ns__client_trace(ns_client_t *client, const char *what) {
    if (omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(3))) ns__client_tracelog(client, what);
}
void ns__clientmgr_trace(ns_clientmgr_t *manager, const char *what);

// Incoming NOTIFY requests. Until their checks land here every NOTIFY is
// answered "not implemented", as the daemon always has.
#include <dns/result.h>

#include <tarnsrv/client.h>
#include <tarnsrv/notify.h>

void ns_notify_start(ns_client_t *client) { ns_client_error(client, DNS_R_NOTIMP); }

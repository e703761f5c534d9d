// The daemon's own types, declared once so every module can name the
// others' objects without pulling in their headers.
#pragma once

typedef struct ns_server ns_server_t;             // the single server object
typedef struct ns_cache ns_cache_t;               // one cache of a load
typedef struct ns_cachelist ns_cachelist_t;       // the caches of a load
typedef struct ns_client ns_client_t;             // one request in progress
typedef struct ns_clientmgr ns_clientmgr_t;       // the clients of one address
typedef struct ns_query ns_query_t;               // query state inside a client
typedef struct ns_dbversion ns_dbversion_t;       // a database version a query holds
typedef struct ns_interface ns_interface_t;       // one listened address
typedef struct ns_interfacemgr ns_interfacemgr_t; // every listened address
typedef struct ns_listenlist ns_listenlist_t;     // a listen-on list
typedef struct ns_listenelt ns_listenelt_t;       // one listen-on element
typedef struct ns_dispatch ns_dispatch_t;         // a reserved query-source dispatch
typedef struct ns_statschannel ns_statschannel_t; // one statistics listener
typedef struct ns_controls ns_controls_t;         // the control listeners

// The daemon's control listeners: the set built from the "controls"
// statement (or the default key file's loopback listeners), the keys each
// listener accepts, its connections, the checks every request passes
// before its command runs, and the signed reply.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <dns/acl.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/assertions.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/net.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/file.h>
#include <omu/string.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/util.h>
#include <omucc/alist.h>
#include <omucc/cc.h>
#include <omucc/ccmsg.h>
#include <omucc/result.h>
#include <omucc/sexpr.h>
#include <omucfg/tarnconf.h>
#include <tarnlib/check.h>

#include <tarnsrv/config.h>
#include <tarnsrv/control.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

namespace {

// Runs the command channel from its configuration to the signed reply. A configure pass keeps
// listeners whose address is unchanged, adds new ones and shuts down the rest. An accepted peer
// becomes a connection that alternates between reading one request and sending one reply until a
// failure, a refused request or its timer ends it. A request is verified with the listener's keys,
// then tested for time, duplicates and nonce, before its command runs. Listeners and connections
// work through events on the server's task, and flags for pending reads, sends and accepts delay
// their release until the last completion has run.
constexpr in_port_t control_port = 953;
constexpr unsigned int connection_life = 60;   // seconds, never restarted
constexpr unsigned int max_request = 2048;     // the reader's limit
constexpr unsigned int reply_buffer = 2048;    // 4 for the length, 2044 for the message
constexpr unsigned int text_size = 1024;       // command output
// Also the size of the stack copy made while a request is handled, so a stored secret fits there
// without another length check.
constexpr unsigned int max_secret = 1024;      // decoded secret bytes
constexpr unsigned int reply_expiry = 60;      // seconds after the request arrived
// Room for an address as the log shows it: address#port or a socket path.
constexpr size_t addrtext_size = sizeof(sockaddr_un::sun_path) + OMU_SOCKADDR_TEXTSIZE;

struct controllistener;

// One key a listener accepts. new_key creates it with a name and no secret, and decode_secret adds
// the secret later. Name, secret and the key itself come from one memory context, which must be
// the one passed to free_key.
struct controlkey {
    char *keyname;           // as configured (from the listener's context)
    unsigned char *secret;   // decoded bytes, cleansed before they are freed
    unsigned int secretlen;  // their number
    OMU_LINK(controlkey) link;
};
typedef OMU_LIST(controlkey) controlkeylist_t;

// One accepted peer. The flags sending, busy and readpending each stand for something that still
// refers to the object, and closing asks for its release once those three are clear. Events carry
// a plain pointer to it, so an earlier release would leave a queued completion with a dangling
// argument.
struct controlconnection {
    omu_socket_t *sock;              // the accepted socket
    omucc_ccmsg_t ccmsg;             // the framed reader on it
    bool ccmsg_valid;                // until the read side is torn down
    bool sending;                    // a reply is being sent
    // Covers the time the command runs. A command may tear this very connection down from within,
    // and the flag keeps the memory until control_recvmessage is done with it.
    bool busy;                       // control_recvmessage is running for it
    bool closing;                    // torn down; freed once nothing is pending
    // A read was started and its completion has not run yet. The reader's
    // completion event lives in the reader, inside this connection, and
    // stays queued on the task after the reader itself is done: the
    // connection must outlive it.
    bool readpending;
    omu_timer_t *timer;              // the connection's life, never restarted
    unsigned char buffer[reply_buffer];  // the framed reply
    // A plain pointer that stays valid for the connection's life, because a listener is freed only
    // when its connection list is empty.
    controllistener *listener;       // back pointer
    omu_sockaddr_t peer;             // for log lines
    uint32_t nonce;                  // 0 until the first request is accepted
    OMU_LINK(controlconnection) link;
};
typedef OMU_LIST(controlconnection) controlconnectionlist_t;

// One listening address with its keys, access list and live connections. It sits on a list of
// active listeners until shutdown_listener unlinks it, and then stays allocated until the
// outstanding accept has completed and the last connection has gone.
struct controllistener {
    ns_controls_t *controls;  // back pointer
    omu_mem_t *mctx;          // the server's context
    omu_task_t *task;         // the server's task
    omu_sockaddr_t address;   // address and port, or the socket path
    omu_socket_t *sock;       // the listening socket
    dns_acl_t *acl;           // peers allowed to connect (TCP only)
    // The accept's completion event carries this pointer, so the listener must not be freed while
    // the flag is set.
    bool listening;           // an accept is outstanding
    bool exiting;             // shut down, freed when idle
    controlkeylist_t keys;    // accepted keys, in order
    controlconnectionlist_t connections;
    omu_sockettype_t type;    // TCP or unix
    // The values last applied to the file, so that update_listener changes it only when one of
    // them differs. They stay zero for a TCP listener.
    uint32_t perm, owner, group;  // applied to a unix socket file
    OMU_LINK(controllistener) link;
};
typedef OMU_LIST(controllistener) controllistenerlist_t;

}  // namespace

// State shared by the listeners. The replay table belongs here and not to a listener, so a request
// seen on one listener counts as a duplicate on the others too. It is also kept across
// reconfigurations, since ns_controls_configure replaces the listeners and leaves the table alone.
struct ns_controls {
    ns_server_t *server;              // the owning server
    controllistenerlist_t listeners;  // active listeners
    bool shuttingdown;                // later messages are dropped
    omucc_symtab_t *symtab;           // the replay table
};

namespace {

// Formats only when the level would be logged. Text beyond 2047 bytes is cut, and the finished
// text is passed on through "%s" so that a percent sign in it is not read as a format again.
void logctl(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logctl(int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    omu_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, level, "%s", buf);
}

bool is_unix(const omu_sockaddr_t *sa) { return sa->type.sa.sa_family == AF_UNIX; }

// An address as the log shows it: the path of a unix socket, else
// address#port.
void address_text(const omu_sockaddr_t *sa, char *buf, size_t len) {
    if (is_unix(sa)) {
        snprintf(buf, len, "%s", sa->type.sunix.sun_path);
        return;
    }
    omu_sockaddr_format(sa, buf, static_cast<unsigned int>(len));
}

// Decides whether a reconfiguration keeps a listener. A unix address matches only another unix
// address with the same path, byte for byte, so /run/ctl and /run/./ctl count as two listeners.
bool same_address(const omu_sockaddr_t *a, const omu_sockaddr_t *b) {
    if (is_unix(a) || is_unix(b))
        return is_unix(a) && is_unix(b) &&
               strcmp(a->type.sunix.sun_path, b->type.sunix.sun_path) == 0;
    return omu_sockaddr_equal(a, b);
}

// ---- Keys ----

void free_key(omu_mem_t *mctx, controlkey *key) {
    if (key->keyname != nullptr) omu_mem_free(mctx, key->keyname);
    // Null for a key dropped before its secret was decoded, for example one whose definition was
    // not found.
    if (key->secret != nullptr) {
        OPENSSL_cleanse(key->secret, key->secretlen);
        omu_mem_put(mctx, key->secret, key->secretlen);
    }
    omu_mem_put(mctx, key, sizeof(*key));
}

void free_keylist(omu_mem_t *mctx, controlkeylist_t *keys) {
    while (!OMU_LIST_EMPTY(*keys)) {
        controlkey *key = OMU_LIST_HEAD(*keys);
        OMU_LIST_UNLINK(*keys, key, link);
        free_key(mctx, key);
    }
}

// Returns a key that is on no list and has no secret, or null with nothing left allocated. The
// name is copied because the configuration it comes from may be destroyed first, as get_tarnctlkey
// does with its own parse result.
controlkey *new_key(omu_mem_t *mctx, const char *name) {
    void *mem = omu_mem_get(mctx, sizeof(controlkey));
    if (mem == nullptr) return nullptr;
    auto *key = new (mem) controlkey{};
    OMU_LINK_INIT(key, link);
    key->keyname = omu_mem_strdup(mctx, name);
    if (key->keyname == nullptr) {
        omu_mem_put(mctx, key, sizeof(*key));
        return nullptr;
    }
    return key;
}

// Decodes the base64 secret into the key. Results: success, "out of
// memory", the decoder's failure (also "ran out of space" past 1024 bytes).
omu_result_t decode_secret(omu_mem_t *mctx, controlkey *key, const char *text) {
    // Decoded on the stack first, because the length is known only afterwards. The array is
    // cleansed on each way out, failed decodes included.
    unsigned char raw[max_secret];
    omu_buffer_t b;
    omu_buffer_init(&b, raw, sizeof(raw));
    omu_result_t result = omu_base64_decodestring(text, &b);
    if (result != OMU_R_SUCCESS) {
        OPENSSL_cleanse(raw, sizeof(raw));
        return result;
    }
    unsigned int n = omu_buffer_usedlength(&b);
    // An empty secret is stored as one zero byte: HMAC pads a key with
    // zeros, so both sign alike, and a key always has storage.
    key->secret = static_cast<unsigned char *>(omu_mem_get(mctx, n == 0 ? 1 : n));
    if (key->secret == nullptr) {
        OPENSSL_cleanse(raw, sizeof(raw));
        return OMU_R_NOMEMORY;
    }
    key->secretlen = n == 0 ? 1 : n;
    memcpy(key->secret, raw, n);
    if (n == 0) key->secret[0] = 0;
    OPENSSL_cleanse(raw, sizeof(raw));
    return OMU_R_SUCCESS;
}

// The channel signs with HMAC-MD5 whatever algorithm the key names; a key
// configured for another HMAC gets a warning saying so, since its owner
// may believe the stronger digest protects the channel.
void warn_md5_only(const cfg_obj_t *obj, const char *algstr, const char *keyname) {
    if (strncasecmp(algstr, "hmac-md5", 8) == 0) return;
    cfg_obj_log(obj, ns_g_lctx, OMU_LOG_WARNING,
                "key '%s' uses algorithm '%s'; the command channel signs with hmac-md5",
                keyname, algstr);
}

// Names compare without regard to case. If one name is defined twice the first definition is used;
// null means there is none.
const cfg_obj_t *find_key(const cfg_obj_t *keylist, const char *name) {
    for (const cfg_listelt_t *e = cfg_list_first(keylist); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *key = cfg_listelt_value(e);
        if (strcasecmp(cfg_obj_asstring(cfg_map_getname(key)), name) == 0) return key;
    }
    return nullptr;
}

// Turns the bare names left by copy_keynames into usable keys. A name without a definition, an
// unsupported algorithm or a secret that does not decode is logged and removed, and the loop goes
// on, so one bad key does not disable the others. No result is returned: the list may end up
// empty, and the listener then runs but refuses its requests.
void register_keys(const cfg_obj_t *control, const cfg_obj_t *keylist, controlkeylist_t *keys,
                   omu_mem_t *mctx, const char *socktext) {
    controlkey *next = nullptr;
    for (controlkey *key = OMU_LIST_HEAD(*keys); key != nullptr; key = next) {
        // Fetched before the body, which may free the current key.
        next = OMU_LIST_NEXT(key, link);
        const cfg_obj_t *keydef = find_key(keylist, key->keyname);
        if (keydef == nullptr) {
            cfg_obj_log(control, ns_g_lctx, OMU_LOG_WARNING,
                        "couldn't find key '%s' for use with command channel %s", key->keyname,
                        socktext);
            OMU_LIST_UNLINK(*keys, key, link);
            free_key(mctx, key);
            continue;
        }
        const cfg_obj_t *algobj = nullptr, *secretobj = nullptr;
        (void)cfg_map_get(keydef, "algorithm", &algobj);
        (void)cfg_map_get(keydef, "secret", &secretobj);
        // The algorithm only has to be a known one. Nothing about it is stored in the key, since
        // the channel's digest is fixed.
        if (algobj == nullptr || secretobj == nullptr ||
            ns_config_getkeyalgorithm(cfg_obj_asstring(algobj), nullptr, nullptr) !=
                OMU_R_SUCCESS) {
            cfg_obj_log(control, ns_g_lctx, OMU_LOG_WARNING,
                        "unsupported algorithm '%s' in key '%s' for use with command channel %s",
                        algobj != nullptr ? cfg_obj_asstring(algobj) : "", key->keyname,
                        socktext);
            OMU_LIST_UNLINK(*keys, key, link);
            free_key(mctx, key);
            continue;
        }
        warn_md5_only(control, cfg_obj_asstring(algobj), key->keyname);
        omu_result_t result = decode_secret(mctx, key, cfg_obj_asstring(secretobj));
        if (result == OMU_R_NOMEMORY) {
            cfg_obj_log(control, ns_g_lctx, OMU_LOG_WARNING,
                        "couldn't register key '%s': out of memory", key->keyname);
            OMU_LIST_UNLINK(*keys, key, link);
            free_key(mctx, key);
            break;
        }
        if (result != OMU_R_SUCCESS) {
            cfg_obj_log(control, ns_g_lctx, OMU_LOG_WARNING,
                        "secret for key '%s' on command channel %s: %s", key->keyname, socktext,
                        omu_result_totext(result));
            OMU_LIST_UNLINK(*keys, key, link);
            free_key(mctx, key);
        }
    }
}

// The key of the default control key file becomes the only key.
omu_result_t get_tarnctlkey(omu_mem_t *mctx, controlkeylist_t *keys) {
    if (!omu_file_exists(ns_g_keyfile)) return OMU_R_FILENOTFOUND;
    cfg_parser_t *pctx = nullptr;
    cfg_obj_t *config = nullptr;
    omu_result_t result = cfg_parser_create(mctx, ns_g_lctx, &pctx);
    if (result != OMU_R_SUCCESS) return result;
    result = cfg_parse_file(pctx, ns_g_keyfile, &cfg_type_tarnctlkey, &config);
    // Belongs to config, so the key and the strings read from it must be used before config is
    // destroyed below.
    const cfg_obj_t *key = nullptr;
    if (result == OMU_R_SUCCESS) result = cfg_map_get(config, "key", &key);
    if (result == OMU_R_SUCCESS) result = tarnlib_check_key(key, ns_g_lctx);
    controlkey *k = nullptr;
    if (result == OMU_R_SUCCESS) {
        const char *name = cfg_obj_asstring(cfg_map_getname(key));
        const cfg_obj_t *algobj = nullptr, *secretobj = nullptr;
        (void)cfg_map_get(key, "algorithm", &algobj);
        (void)cfg_map_get(key, "secret", &secretobj);
        k = new_key(mctx, name);
        if (k == nullptr) {
            cfg_obj_log(key, ns_g_lctx, OMU_LOG_WARNING,
                        "couldn't register key '%s': out of memory", name);
            result = OMU_R_NOMEMORY;
        } else if (algobj == nullptr || secretobj == nullptr ||
                   ns_config_getkeyalgorithm(cfg_obj_asstring(algobj), nullptr, nullptr) !=
                       OMU_R_SUCCESS) {
            cfg_obj_log(key, ns_g_lctx, OMU_LOG_WARNING,
                        "unsupported algorithm '%s' in key '%s' for use with command channel",
                        algobj != nullptr ? cfg_obj_asstring(algobj) : "", name);
            result = DNS_R_BADALG;
        } else {
            warn_md5_only(key, cfg_obj_asstring(algobj), name);
            result = decode_secret(mctx, k, cfg_obj_asstring(secretobj));
            if (result == OMU_R_NOMEMORY)
                cfg_obj_log(key, ns_g_lctx, OMU_LOG_WARNING,
                            "couldn't register key '%s': out of memory", name);
            else if (result != OMU_R_SUCCESS)
                cfg_obj_log(key, ns_g_lctx, OMU_LOG_WARNING,
                            "secret for key '%s' on command channel: %s", name,
                            omu_result_totext(result));
        }
    }
    // The old keys go only now that the new one is complete, so a failure leaves the caller's list
    // as it was. What happens then is the caller's choice: update_listener empties the list, while
    // add_listener gives up the new listener.
    if (result == OMU_R_SUCCESS) {
        free_keylist(mctx, keys);
        OMU_LIST_APPEND(*keys, k, link);
    } else if (k != nullptr) {
        free_key(mctx, k);
    }
    // The parser is needed to destroy config, so it has to be released last.
    if (config != nullptr) cfg_obj_destroy(pctx, &config);
    cfg_parser_destroy(&pctx);
    return result;
}

// Appends a key without a secret for each listed name, in the order in which check_request will
// later try them. When memory runs out the whole list is freed, so a caller must pass one it can
// lose; install_keys passes a fresh one.
omu_result_t copy_keynames(omu_mem_t *mctx, const cfg_obj_t *keylist, controlkeylist_t *keys) {
    for (const cfg_listelt_t *e = cfg_list_first(keylist); e != nullptr; e = cfg_list_next(e)) {
        controlkey *key = new_key(mctx, cfg_obj_asstring(cfg_listelt_value(e)));
        if (key == nullptr) {
            free_keylist(mctx, keys);
            return OMU_R_NOMEMORY;
        }
        OMU_LIST_APPEND(*keys, key, link);
    }
    return OMU_R_SUCCESS;
}

// ---- Unix socket files ----

// Removes a socket file nobody answers at. A path that is not a socket
// (a link among them: lstat does not follow it) is left alone.
void clean_stale_socket(const omu_sockaddr_t *addr) {
    struct stat sb;
    const char *path = addr->type.sunix.sun_path;
    if (lstat(path, &sb) < 0) return;
    if (!S_ISSOCK(sb.st_mode)) {
        logctl(OMU_LOG_WARNING, "control channel '%s': not a socket, left alone", path);
        return;
    }
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return;
    // A refused connection means that the file exists but nobody listens on it, as after a crash,
    // and the file would make a later bind fail. If the connect succeeds, a running server owns
    // the path and its file stays.
    if (connect(s, &addr->type.sa, sizeof(struct sockaddr_un)) < 0 &&
        (errno == ECONNREFUSED || errno == ECONNRESET))
        (void)unlink(path);
    close(s);
}

// Removes our own socket file at shutdown, only when it still is one.
void remove_socket_file(const omu_sockaddr_t *addr) {
    struct stat sb;
    const char *path = addr->type.sunix.sun_path;
    if (lstat(path, &sb) == 0 && S_ISSOCK(sb.st_mode)) (void)unlink(path);
}

// Mode, owner and group of the socket file itself (the directory that
// holds it is left as it is). The file is checked to be a socket without
// following a link before it is changed.
omu_result_t perm_socket(const omu_sockaddr_t *addr, uint32_t perm, uint32_t owner,
                         uint32_t group) {
    const char *path = addr->type.sunix.sun_path;
    struct stat sb;
    if (lstat(path, &sb) < 0 || !S_ISSOCK(sb.st_mode)) return OMU_R_FAILURE;
    if (chmod(path, static_cast<mode_t>(perm & 07777)) < 0) return OMU_R_FAILURE;
    if (lchown(path, static_cast<uid_t>(owner), static_cast<gid_t>(group)) < 0)
        return OMU_R_FAILURE;
    return OMU_R_SUCCESS;
}

// ---- Connections ----

void maybe_free_listener(controllistener *listener);

// Releases the connection outright, so nothing may be pending. maybe_free_connection checks that
// first; new_connection calls here directly when the first read did not start. The last step may
// free the listener as well, if it was shut down and waited for this connection, so a caller must
// not assume that either still exists.
void free_connection(controlconnection *conn) {
    controllistener *listener = conn->listener;
    if (conn->timer != nullptr) omu_timer_detach(&conn->timer);
    if (conn->ccmsg_valid) {
        omucc_ccmsg_invalidate(&conn->ccmsg);
        conn->ccmsg_valid = false;
    }
    if (conn->sock != nullptr) omu_socket_detach(&conn->sock);
    // Has to come before maybe_free_listener, which looks for an empty connection list.
    OMU_LIST_UNLINK(listener->connections, conn, link);
    conn->~controlconnection();
    omu_mem_put(listener->mctx, conn, sizeof(*conn));
    maybe_free_listener(listener);
}

bool reading(controlconnection *conn) { return conn->readpending; }

// Frees the connection once no read, send or request handling is pending.
void maybe_free_connection(controlconnection *conn) {
    // For example, a timeout during a send sets closing and cancels the send. sending is still
    // true, so this returns, and control_senddone calls again after clearing it.
    if (!conn->closing || conn->busy || conn->sending || reading(conn)) return;
    free_connection(conn);
}

// Begins the end of a connection and may free it before returning, so callers do not touch it
// afterwards. It can be called again on a connection that is already closing: the timer is then
// gone, and the flags show what is still pending.
void teardown_connection(controlconnection *conn) {
    conn->closing = true;
    if (conn->timer != nullptr) omu_timer_detach(&conn->timer);
    if (reading(conn)) omucc_ccmsg_cancelread(&conn->ccmsg);
    if (conn->sending) omu_socket_cancel(conn->sock, conn->listener->task, OMU_SOCKET_CANCEL_SEND);
    maybe_free_connection(conn);
}

void control_timeout(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    auto *conn = static_cast<controlconnection *>(event->ev_arg);
    omu_event_free(&event);
    if (conn->timer != nullptr) omu_timer_detach(&conn->timer);
    teardown_connection(conn);
}

void control_recvmessage(omu_task_t *task, omu_event_t *event);

// Reads the next request. A read that fails to start brings no completion to clear the flag, so
// the flag follows the result, and the connection is torn down here and may be gone on return.
void start_read(controlconnection *conn) {
    conn->readpending =
        omucc_ccmsg_readmessage(&conn->ccmsg, conn->listener->task, control_recvmessage, conn) ==
        OMU_R_SUCCESS;
    if (!conn->readpending) teardown_connection(conn);
}

// Closes the cycle of request and reply. new_connection starts the first read and later ones start
// only here, so a client's next request waits until the reply has been sent, and the single reply
// buffer is not overwritten while in use.
void control_senddone(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    auto *sev = reinterpret_cast<omu_socketevent_t *>(event);
    auto *conn = static_cast<controlconnection *>(event->ev_arg);
    omu_result_t result = sev->result;
    omu_event_free(&event);
    conn->sending = false;
    if (conn->closing) {
        maybe_free_connection(conn);
        return;
    }
    // A failed send is logged and reading goes on; if that read fails too, it ends the connection.
    if (result != OMU_R_SUCCESS && result != OMU_R_CANCELED) {
        char peer[addrtext_size];
        address_text(&conn->peer, peer, sizeof(peer));
        logctl(OMU_LOG_WARNING, "error sending command response to %s: %s", peer,
               omu_result_totext(result));
    }
    start_read(conn);
}

// A request failed a check: logged, and the connection closed unanswered.
void reject(controlconnection *conn, omu_result_t result) {
    char peer[addrtext_size];
    address_text(&conn->peer, peer, sizeof(peer));
    // This only logs. control_recvmessage closes the connection when it sees that no reply was
    // sent.
    logctl(OMU_LOG_ERROR, "invalid command from %s: %s", peer, omucc_result_totext(result));
}

// Returns a random nonzero number, or 0 when there is no entropy source or it fails. A drawn zero
// is discarded, because 0 in a connection means that it has no nonce yet.
uint32_t new_nonce() {
    uint32_t nonce = 0;
    // The nonce binds a connection's later requests to its first reply, so
    // a guessable one would let a captured request replay elsewhere.
    while (nonce == 0) {
        if (ns_g_entropy == nullptr ||
            omu_entropy_getdata(ns_g_entropy, &nonce, sizeof(nonce), nullptr, 0) !=
                OMU_R_SUCCESS)
            return 0;
    }
    return nonce;
}

// What a connection's request yields once its checks have passed: the
// command's reply signed with the key that verified it, framed into the
// connection's buffer and sent. False when no reply can be sent.
bool send_reply(controlconnection *conn, omucc_sexpr_t *request, omucc_time_t now,
                omucc_region_t *secret) {
    // One byte larger than the buffer is told, so output that fills all 1024 bytes still leaves
    // index 1024 for the terminator.
    unsigned char textmem[text_size + 1];
    omu_buffer_t text;
    omu_buffer_init(&text, textmem, text_size);
    // A failed command still gets a reply, with its result in the "err" field. False from this
    // function means that nothing was sent.
    omu_result_t cmdresult = ns_control_docommand(request, &text);
    textmem[omu_buffer_usedlength(&text)] = 0;

    if (conn->closing) return false;  // the command shut our listener down
    omucc_sexpr_t *response = nullptr;
    // ok carries the first failure past the later steps, so the response and the text are released
    // in one place. A request taken at time 1000 gets a reply that expires at 1060.
    bool ok = omucc_cc_createresponse(request, now, now + reply_expiry, &response) ==
              OMU_R_SUCCESS;
    omucc_sexpr_t *data = ok ? omucc_cc_section(response, "_data") : nullptr;
    omucc_sexpr_t *ctrl = ok ? omucc_cc_section(response, "_ctrl") : nullptr;
    ok = ok && data != nullptr && ctrl != nullptr;
    if (ok && cmdresult != OMU_R_SUCCESS)
        ok = omucc_cc_definestring(data, "err", omucc_result_totext(cmdresult)) != nullptr;
    if (ok && textmem[0] != 0)
        ok = omucc_cc_definestring(data, "text", reinterpret_cast<char *>(textmem)) != nullptr;
    // Gives the client the nonce its later requests must carry. It has to be set before
    // omucc_cc_towire, which signs the message.
    if (ok) ok = omucc_cc_defineuint32(ctrl, "_nonce", conn->nonce) != nullptr;
    // Skips the four bytes of the length. The region ends with the buffer, so a message of more
    // than 2044 bytes does not fit and no reply is sent.
    omucc_region_t target = {conn->buffer + 4, conn->buffer + sizeof(conn->buffer)};
    if (ok) ok = omucc_cc_towire(response, &target, secret) == OMU_R_SUCCESS;
    omucc_sexpr_free(&response);
    OPENSSL_cleanse(textmem, sizeof(textmem));
    if (!ok) return false;
    // omucc_cc_towire moves rstart past what it wrote. After a message of 200 bytes rstart is at
    // buffer + 204, so len is 200, and 204 bytes are sent. The prefix does not count itself.
    uint32_t len = static_cast<uint32_t>(target.rstart - (conn->buffer + 4));
    uint32_t netlen = htonl(len);
    memcpy(conn->buffer, &netlen, 4);
    omu_region_t r = {conn->buffer, len + 4};
    if (omu_socket_send(conn->sock, &r, conn->listener->task, control_senddone, conn) !=
        OMU_R_SUCCESS)
        return false;
    // Set after the call without a race, since the completion is an event for the same task that
    // is running this code.
    conn->sending = true;
    return true;
}

// The checks, in order; returns the key that verified the request, or
// null after logging the rejection (or silently when shutting down).
controlkey *check_request(controlconnection *conn, omucc_sexpr_t **requestp, omucc_time_t *nowp) {
    controllistener *listener = conn->listener;
    ns_controls_t *controls = listener->controls;
    omu_result_t result = OMUCC_R_BADAUTH;
    controlkey *found = nullptr;
    // With keys A and B and a request signed by B, the first pass gives OMUCC_R_BADAUTH and the
    // second succeeds. With no keys the loop does not run, and the initial result refuses the
    // request.
    for (controlkey *key = OMU_LIST_HEAD(listener->keys); key != nullptr;
         key = OMU_LIST_NEXT(key, link)) {
        omucc_region_t source = {
            static_cast<unsigned char *>(conn->ccmsg.buffer.base),
            static_cast<unsigned char *>(conn->ccmsg.buffer.base) +
                omu_buffer_usedlength(&conn->ccmsg.buffer)};
        omucc_region_t secret = {key->secret, key->secret + key->secretlen};
        result = omucc_cc_fromwire(&source, requestp, &secret);
        if (result == OMU_R_SUCCESS) {
            found = key;
            break;
        }
        omucc_sexpr_free(requestp);
        // Only a signature that does not verify sends us to the next key;
        // a message without a usable one, or one that does not parse,
        // fails with its own result.
        if (result != OMUCC_R_BADAUTH) break;
    }
    if (found == nullptr) {
        reject(conn, result);
        return nullptr;
    }
    omucc_sexpr_t *request = *requestp;
    // Replies are signed with the same key as requests, so one sent back to us would verify. This
    // keeps it from being run as a command.
    if (omucc_cc_isreply(request)) {
        reject(conn, OMU_R_FAILURE);
        return nullptr;
    }
    omu_stdtime_t stdnow;
    omu_stdtime_get(&stdnow);
    omucc_time_t now = stdnow;
    *nowp = now;
    // Comes before the replay check because the table is cleaned by time: a request too old to be
    // remembered there has to be refused for its age.
    result = omucc_cc_checktime(request, now);
    if (result != OMU_R_SUCCESS) {
        reject(conn, result);
        return nullptr;
    }
    omucc_cc_cleansymtab(controls->symtab, now);
    // The table is shared, so a copy sent on another connection or listener is caught too.
    // OMU_R_EXISTS is turned into the channel's own code to give the log a fitting text.
    result = omucc_cc_checkdup(controls->symtab, request, now);
    if (result != OMU_R_SUCCESS) {
        reject(conn, result == OMU_R_EXISTS ? OMUCC_R_DUPLICATE : result);
        return nullptr;
    }
    omucc_sexpr_t *ctrl = omucc_cc_section(request, "_ctrl");
    // A missing nonce is treated like a wrong one. If the first reply carried 77, a later request
    // with 77 passes, while 78 or none closes the connection.
    if (conn->nonce != 0) {
        uint32_t nonce = 0;
        if (omucc_cc_lookupuint32(ctrl, "_nonce", &nonce) != OMU_R_SUCCESS ||
            nonce != conn->nonce) {
            reject(conn, OMUCC_R_BADAUTH);
            return nullptr;
        }
    } else {
        // Before the connection has a nonce only "null" may run: any other
        // request there could be a capture replayed on a fresh connection
        // (also after a restart emptied the replay table).
        omucc_sexpr_t *data = omucc_cc_section(request, "_data");
        char *type = nullptr;
        // A request without a "type" passes this test, since it names no command.
        // ns_control_docommand then fails it, and that failure is what the reply reports.
        if (data != nullptr && omucc_cc_lookupstring(data, "type", &type) == OMU_R_SUCCESS &&
            strcasecmp(type, "null") != 0) {
            reject(conn, OMUCC_R_BADAUTH);
            return nullptr;
        }
        // Stored now so that send_reply can put it into the answer to this first request.
        conn->nonce = new_nonce();
        if (conn->nonce == 0) {
            reject(conn, OMU_R_FAILURE);
            return nullptr;
        }
    }
    return found;
}

// Handles one completed read, then leaves the connection either waiting for control_senddone or
// torn down. closing is looked at before the result, since for a connection already being torn
// down this may be the completion its release waits for.
void control_recvmessage(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    auto *conn = static_cast<controlconnection *>(event->ev_arg);
    // The reader's event lives in the reader: nothing to free.
    conn->readpending = false;
    controllistener *listener = conn->listener;
    if (conn->closing) {
        maybe_free_connection(conn);
        return;
    }
    if (listener->controls->shuttingdown) {
        teardown_connection(conn);
        return;
    }
    omu_result_t result = conn->ccmsg.result;
    if (result != OMU_R_SUCCESS) {
        // Cancellation and a peer that hangs up are ordinary ends and are not logged.
        if (result != OMU_R_CANCELED && result != OMU_R_EOF) reject(conn, result);
        teardown_connection(conn);
        return;
    }
    // If the command shuts this listener down, teardown_connection sets closing but busy holds off
    // the release. send_reply then returns false, and the teardown at the end frees the
    // connection.
    conn->busy = true;
    omucc_sexpr_t *request = nullptr;
    omucc_time_t now = 0;
    controlkey *key = check_request(conn, &request, &now);
    bool replied = false;
    if (key != nullptr) {
        // The command may reconfigure this listener and free its keys: the
        // reply is signed with a copy of the secret that verified it.
        unsigned char secretcopy[max_secret];
        memcpy(secretcopy, key->secret, key->secretlen);
        omucc_region_t secret = {secretcopy, secretcopy + key->secretlen};
        replied = send_reply(conn, request, now, &secret);
        OPENSSL_cleanse(secretcopy, sizeof(secretcopy));
    }
    omucc_sexpr_free(&request);
    // Cleared before the teardown, which would otherwise take the connection for one in use and
    // not free it.
    conn->busy = false;
    if (!replied) teardown_connection(conn);
}

// Sets up the connection, its timer and its first read. On success the connection owns the socket;
// on failure nothing of it is left, and the socket is still the caller's to detach.
omu_result_t new_connection(controllistener *listener, omu_socket_t *sock,
                            const omu_sockaddr_t *peer) {
    void *mem = omu_mem_get(listener->mctx, sizeof(controlconnection));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *conn = new (mem) controlconnection{};
    OMU_LINK_INIT(conn, link);
    conn->listener = listener;
    conn->peer = *peer;
    omu_time_t expires;
    omu_interval_t life;
    omu_interval_set(&life, connection_life, 0);
    omu_result_t result = omu_time_nowplusinterval(&expires, &life);
    if (result == OMU_R_SUCCESS)
        result = omu_timer_create(ns_g_timermgr, omu_timertype_once, &expires, nullptr,
                                  listener->task, control_timeout, conn, &conn->timer);
    // Undone by hand, because the connection is on no list yet and free_connection would unlink
    // it.
    if (result != OMU_R_SUCCESS) {
        conn->~controlconnection();
        omu_mem_put(listener->mctx, conn, sizeof(*conn));
        return result;
    }
    conn->sock = sock;
    omucc_ccmsg_init(listener->mctx, sock, &conn->ccmsg);
    conn->ccmsg_valid = true;
    // Set before the first read, so the limit already holds for a peer that has not proved it has
    // a key.
    omucc_ccmsg_setmaxsize(&conn->ccmsg, max_request);
    OMU_LIST_APPEND(listener->connections, conn, link);
    result = omucc_ccmsg_readmessage(&conn->ccmsg, listener->task, control_recvmessage, conn);
    conn->readpending = result == OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) {
        conn->sock = nullptr;  // the caller closes it
        conn->closing = true;
        free_connection(conn);
    }
    return result;
}

// ---- Listeners ----

void free_listener(controllistener *listener) {
    // Guards against events and connections that still point here. add_listener sets exiting
    // itself on its failure path to meet the first condition.
    INSIST(listener->exiting && !listener->listening && OMU_LIST_EMPTY(listener->connections));
    omu_mem_t *mctx = listener->mctx;
    if (listener->sock != nullptr) omu_socket_detach(&listener->sock);
    free_keylist(mctx, &listener->keys);
    if (listener->acl != nullptr) dns_acl_detach(&listener->acl);
    listener->~controllistener();
    omu_mem_put(mctx, listener, sizeof(*listener));
}

void maybe_free_listener(controllistener *listener) {
    if (listener->exiting && !listener->listening && OMU_LIST_EMPTY(listener->connections))
        free_listener(listener);
}

// May run twice for one listener: first for a reconfiguration or shutdown, then from
// control_newconn when the cancelled accept completes. The second call skips the unlinking and
// logging and frees the listener if no connection is left. Callers must treat the pointer as gone
// afterwards.
void shutdown_listener(controllistener *listener) {
    if (!listener->exiting) {
        char text[addrtext_size];
        address_text(&listener->address, text, sizeof(text));
        // Leaving the active list is what ends the loops in ns_controls_configure and
        // ns_controls_shutdown, which keep taking its head.
        OMU_LIST_UNLINK(listener->controls->listeners, listener, link);
        logctl(OMU_LOG_NOTICE, "stopping command channel on %s", text);
        if (listener->type == omu_sockettype_unix) remove_socket_file(&listener->address);
        listener->exiting = true;
    }
    // The outstanding accept keeps the listener alive until its cancelled
    // completion arrives; without one, the last connection to go frees it.
    bool was_listening = listener->listening;
    if (was_listening)
        omu_socket_cancel(listener->sock, listener->task, OMU_SOCKET_CANCEL_ACCEPT);
    // Read before the loop, like was_listening, because tearing down the last connection may free
    // the listener. After the loop it is touched only if it had no connections to begin with.
    bool empty = OMU_LIST_EMPTY(listener->connections);
    controlconnection *next = nullptr;
    for (controlconnection *c = OMU_LIST_HEAD(listener->connections); c != nullptr; c = next) {
        next = OMU_LIST_NEXT(c, link);
        if (!c->closing) teardown_connection(c);
    }
    if (!was_listening && empty) free_listener(listener);
}

void control_newconn(omu_task_t *task, omu_event_t *event);

// Starts one accept; control_newconn starts the next after dealing with a peer. listening is set
// only on success, because shutdown waits for a completion when it is set, and a failed start
// brings none.
omu_result_t control_accept(controllistener *listener) {
    omu_result_t result = omu_socket_accept(listener->sock, listener->task, control_newconn,
                                            listener);
    if (result != OMU_R_SUCCESS)
        UNEXPECTED_ERROR("omu_socket_accept() failed: %s",
                         omu_result_totext(result));
    else
        listener->listening = true;
    return result;
}

// Completes an accept. On paths where the listener stays in service the next accept is started; on
// the others shutdown_listener takes over and can free the listener, because listening has already
// been cleared.
void control_newconn(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    auto *nev = reinterpret_cast<omu_socket_newconnev_t *>(event);
    auto *listener = static_cast<controllistener *>(event->ev_arg);
    omu_result_t result = nev->result;
    omu_socket_t *sock = nev->newsocket;
    omu_event_free(&event);
    listener->listening = false;
    if (result != OMU_R_SUCCESS) {
        if (sock != nullptr) omu_socket_detach(&sock);
        if (result == OMU_R_CANCELED || listener->exiting) {
            shutdown_listener(listener);
            return;
        }
        (void)control_accept(listener);
        return;
    }
    // The accept succeeded before the cancel could stop it, so there is a new socket to close as
    // well.
    if (listener->exiting) {
        omu_socket_detach(&sock);
        shutdown_listener(listener);
        return;
    }
    omu_socket_setname(sock, "control", nullptr);
    omu_sockaddr_t peer;
    if (listener->type == omu_sockettype_unix || omu_socket_getpeername(sock, &peer) != OMU_R_SUCCESS)
        peer = listener->address;
    char text[addrtext_size];
    address_text(&peer, text, sizeof(text));
    if (listener->type == omu_sockettype_tcp) {
        omu_netaddr_t netaddr;
        omu_netaddr_fromsockaddr(&netaddr, &peer);
        // A positive match admits the peer. Zero, for no matching element, and a negative value,
        // for a negated one, both refuse it, as does an error.
        int match = 0;
        if (dns_acl_match(&netaddr, nullptr, listener->acl, &listener->controls->server->aclenv,
                          &match, nullptr) != OMU_R_SUCCESS ||
            match <= 0) {
            logctl(OMU_LOG_WARNING, "rejected command channel message from %s", text);
            omu_socket_detach(&sock);
            (void)control_accept(listener);
            return;
        }
    }
    result = new_connection(listener, sock, &peer);
    if (result != OMU_R_SUCCESS) {
        logctl(OMU_LOG_WARNING, "dropped command channel from %s: %s", text,
               omu_result_totext(result));
        omu_socket_detach(&sock);
    }
    (void)control_accept(listener);
}

omu_result_t build_acl(const cfg_obj_t *control, const cfg_obj_t *config,
                       cfg_aclconfctx_t *aclconfctx, omu_sockettype_t type, omu_mem_t *mctx,
                       dns_acl_t **aclp) {
    // An "allow" list is read for configured TCP entries. A unix socket or a default listener gets
    // a list that matches any peer, so acl is set in these cases too.
    if (control != nullptr && type == omu_sockettype_tcp)
        return cfg_acl_fromconfig(cfg_tuple_get(control, "allow"), config, ns_g_lctx, aclconfctx,
                                  mctx, 0, aclp);
    return dns_acl_any(mctx, aclp);
}

// The keys for a listener: the clause's named keys when it has some and
// the configuration defines keys, else the default key file's.
omu_result_t install_keys(const cfg_obj_t *control, const cfg_obj_t *config,
                          controlkeylist_t *keys, omu_mem_t *mctx, const char *socktext,
                          bool *named) {
    // The named flag is set before anything can fail, because update_listener treats the two key
    // sources differently on failure. A clause that names keys while the configuration defines
    // none falls back to the default key file.
    const cfg_obj_t *keylist = control != nullptr ? cfg_tuple_get(control, "keys") : nullptr;
    const cfg_obj_t *keydefs = nullptr;
    *named = keylist != nullptr && !cfg_obj_isvoid(keylist) && config != nullptr &&
             cfg_map_get(config, "key", &keydefs) == OMU_R_SUCCESS;
    if (!*named) return get_tarnctlkey(mctx, keys);
    // Built apart from the current list, so running out of memory during the copy leaves the
    // listener's old keys in use.
    controlkeylist_t fresh;
    OMU_LIST_INIT(fresh);
    omu_result_t result = copy_keynames(mctx, keylist, &fresh);
    if (result != OMU_R_SUCCESS) return result;
    free_keylist(mctx, keys);
    OMU_LIST_APPENDLIST(*keys, fresh, link);
    register_keys(control, keydefs, keys, mctx, socktext);
    return OMU_R_SUCCESS;
}

void unix_fields(const cfg_obj_t *control, uint32_t *perm, uint32_t *owner, uint32_t *group) {
    *perm = cfg_obj_asuint32(cfg_tuple_get(control, "perm"));
    *owner = cfg_obj_asuint32(cfg_tuple_get(control, "owner"));
    *group = cfg_obj_asuint32(cfg_tuple_get(control, "group"));
}

// Refreshes keys, access list and, for a unix socket, the file's attributes while the listening
// socket stays open, so existing connections survive a reconfiguration. It returns no result:
// after a failure the listener stays in service with what could be updated.
void update_listener(controllistener *listener, const cfg_obj_t *control,
                     const cfg_obj_t *config, cfg_aclconfctx_t *aclconfctx,
                     const char *socktext) {
    bool named = false;
    omu_result_t result = install_keys(control, config, &listener->keys, listener->mctx,
                                       socktext, &named);
    if (result != OMU_R_SUCCESS) {
        if (named)
            cfg_obj_log(control, ns_g_lctx, OMU_LOG_WARNING,
                        "couldn't install new keys for command channel %s: %s", socktext,
                        omu_result_totext(result));
        else
            free_keylist(listener->mctx, &listener->keys);  // no default key: accept nothing
    }
    dns_acl_t *acl = nullptr;
    result = build_acl(control, config, aclconfctx, listener->type, listener->mctx, &acl);
    if (result != OMU_R_SUCCESS) {
        if (control != nullptr)
            cfg_obj_log(control, ns_g_lctx, OMU_LOG_WARNING,
                        "couldn't install new acl for command channel %s: %s", socktext,
                        omu_result_totext(result));
        return;
    }
    // Swapped only after the new list is complete; if building it failed, the old one stays in
    // force.
    if (listener->acl != nullptr) dns_acl_detach(&listener->acl);
    listener->acl = acl;
    if (listener->type == omu_sockettype_unix && control != nullptr) {
        uint32_t perm, owner, group;
        unix_fields(control, &perm, &owner, &group);
        if (perm != listener->perm || owner != listener->owner || group != listener->group) {
            // The stored values change only along with the file, so a failed attempt is repeated
            // at the next reconfiguration.
            if (perm_socket(&listener->address, perm, owner, group) == OMU_R_SUCCESS) {
                listener->perm = perm;
                listener->owner = owner;
                listener->group = group;
            } else {
                cfg_obj_log(control, ns_g_lctx, OMU_LOG_WARNING,
                            "couldn't update ownership/permission for command channel %s",
                            socktext);
            }
        }
    }
}

// Builds a listener step by step, with result carrying the first failure past the remaining steps.
// On success it has an accept outstanding and is appended to newlist. On failure it is logged,
// undone and left off the list, and the caller goes on with the other addresses, as no result is
// returned.
void add_listener(ns_controls_t *controls, const omu_sockaddr_t *addr, const cfg_obj_t *control,
                  const cfg_obj_t *config, cfg_aclconfctx_t *aclconfctx, const char *socktext,
                  omu_sockettype_t type, controllistenerlist_t *newlist) {
    omu_mem_t *mctx = controls->server->mctx;
    void *mem = omu_mem_get(mctx, sizeof(controllistener));
    omu_result_t result = OMU_R_NOMEMORY;
    controllistener *listener = nullptr;
    if (mem != nullptr) {
        listener = new (mem) controllistener{};
        OMU_LINK_INIT(listener, link);
        OMU_LIST_INIT(listener->keys);
        OMU_LIST_INIT(listener->connections);
        listener->controls = controls;
        listener->mctx = mctx;
        listener->task = controls->server->task;
        listener->address = *addr;
        listener->type = type;
        result = build_acl(control, config, aclconfctx, type, mctx, &listener->acl);
    }
    if (result == OMU_R_SUCCESS) {
        bool named = false;
        result = install_keys(control, config, &listener->keys, mctx, socktext, &named);
        if (result != OMU_R_SUCCESS && control != nullptr)
            cfg_obj_log(control, ns_g_lctx, OMU_LOG_WARNING,
                        "couldn't install keys for command channel %s: %s", socktext,
                        omu_result_totext(result));
    }
    int pf = addr->type.sa.sa_family;
    if (result == OMU_R_SUCCESS) {
        // An unsupported address family gets its own result here, before a stale file is removed
        // or a socket created.
        omu_result_t probe = pf == AF_INET    ? omu_net_probeipv4()
                             : pf == AF_INET6 ? omu_net_probeipv6()
                                              : omu_net_probeunix();
        if (probe != OMU_R_SUCCESS) result = OMU_R_FAMILYNOSUPPORT;
    }
    if (result == OMU_R_SUCCESS && type == omu_sockettype_unix) clean_stale_socket(addr);
    if (result == OMU_R_SUCCESS)
        result = omu_socket_create(ns_g_socketmgr, pf, type, &listener->sock);
    if (result == OMU_R_SUCCESS) {
        omu_socket_setname(listener->sock, "control", nullptr);
        // Keeps an IPv6 socket from claiming IPv4 as well, so that listeners for both families can
        // share a port, as the two default ones do.
        if (pf == AF_INET6) omu_socket_ipv6only(listener->sock, OMU_TRUE);
        result = omu_socket_bind(listener->sock, addr, OMU_SOCKET_BIND_REUSE);
    }
    // Placed between bind, which creates the file, and listen, before which a connect is refused.
    // No client can get in while the file still has its initial mode.
    if (result == OMU_R_SUCCESS && type == omu_sockettype_unix && control != nullptr) {
        unix_fields(control, &listener->perm, &listener->owner, &listener->group);
        result = perm_socket(addr, listener->perm, listener->owner, listener->group);
    }
    if (result == OMU_R_SUCCESS) {
        result = omu_socket_listen(listener->sock, 0);
        if (result != OMU_R_SUCCESS)
            UNEXPECTED_ERROR("omu_socket_listen() failed: %s",
                             omu_result_totext(result));
    }
    if (result == OMU_R_SUCCESS) result = control_accept(listener);
    if (result == OMU_R_SUCCESS) {
        logctl(OMU_LOG_NOTICE, "command channel listening on %s", socktext);
        OMU_LIST_APPEND(*newlist, listener, link);
        return;
    }
    if (control != nullptr)
        cfg_obj_log(control, ns_g_lctx, OMU_LOG_WARNING, "couldn't add command channel %s: %s",
                    socktext, omu_result_totext(result));
    else
        logctl(OMU_LOG_NOTICE, "couldn't add command channel %s: %s", socktext,
               omu_result_totext(result));
    if (listener != nullptr) {
        // Asked before the socket is detached. If the bind failed, a file at the path belongs to
        // someone else and must stay.
        bool bound = listener->sock != nullptr && type == omu_sockettype_unix &&
                     omu_socket_isbound(listener->sock);
        if (listener->sock != nullptr) omu_socket_detach(&listener->sock);
        if (bound) remove_socket_file(addr);
        listener->exiting = true;
        free_listener(listener);
    }
}

// Moves a listener that is already active to newlist, or adds a new one. What remains on the
// active list after the whole configuration has been read is what ns_controls_configure shuts
// down.
void update_or_add(ns_controls_t *controls, const omu_sockaddr_t *addr, const cfg_obj_t *control,
                   const cfg_obj_t *config, cfg_aclconfctx_t *aclconfctx, omu_sockettype_t type,
                   controllistenerlist_t *newlist) {
    char socktext[addrtext_size];
    address_text(addr, socktext, sizeof(socktext));
    for (controllistener *l = OMU_LIST_HEAD(controls->listeners); l != nullptr;
         l = OMU_LIST_NEXT(l, link)) {
        if (l->type == type && same_address(&l->address, addr)) {
            update_listener(l, control, config, aclconfctx, socktext);
            // Returning right after the move keeps the loop from following a link that now belongs
            // to the other list.
            OMU_LIST_UNLINK(controls->listeners, l, link);
            OMU_LIST_APPEND(*newlist, l, link);
            return;
        }
    }
    // A listener named twice in one configuration is updated, not added.
    for (controllistener *l = OMU_LIST_HEAD(*newlist); l != nullptr; l = OMU_LIST_NEXT(l, link))
        if (l->type == type && same_address(&l->address, addr)) {
            update_listener(l, control, config, aclconfctx, socktext);
            return;
        }
    add_listener(controls, addr, control, config, aclconfctx, socktext, type, newlist);
}

}  // namespace

// Opens no listener; ns_controls_configure does that. On failure the memory is returned and the
// caller's pointer stays null.
omu_result_t ns_controls_create(ns_server_t *server, ns_controls_t **ctrlsp) {
    REQUIRE(ctrlsp != nullptr && *ctrlsp == nullptr);
    void *mem = omu_mem_get(server->mctx, sizeof(ns_controls_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *controls = new (mem) ns_controls_t{};
    controls->server = server;
    OMU_LIST_INIT(controls->listeners);
    omu_result_t result = omucc_cc_createsymtab(&controls->symtab);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(server->mctx, controls, sizeof(*controls));
        return result;
    }
    *ctrlsp = controls;
    return OMU_R_SUCCESS;
}

// ns_controls_shutdown has to come first if there are listeners, since the list must be empty. The
// server must still exist, because the memory goes back to its context.
void ns_controls_destroy(ns_controls_t **ctrlsp) {
    REQUIRE(ctrlsp != nullptr && *ctrlsp != nullptr);
    ns_controls_t *controls = *ctrlsp;
    *ctrlsp = nullptr;
    REQUIRE(OMU_LIST_EMPTY(controls->listeners));
    omucc_symtab_destroy(&controls->symtab);
    omu_mem_put(controls->server->mctx, controls, sizeof(*controls));
}

// Applies a configuration to the running set. Without a "controls" statement, or with a null
// config, the loopback listeners are used; a statement that lists no channel leaves none. The
// result is success even when a single listener could not be added, as that is logged where it
// happens.
omu_result_t ns_controls_configure(ns_controls_t *controls, const cfg_obj_t *config,
                                   cfg_aclconfctx_t *aclconfctx) {
    REQUIRE(controls != nullptr);
    controllistenerlist_t newlist;
    OMU_LIST_INIT(newlist);
    const cfg_obj_t *controlslist = nullptr;
    if (config != nullptr) (void)cfg_map_get(config, "controls", &controlslist);
    if (controlslist != nullptr) {
        for (const cfg_listelt_t *e = cfg_list_first(controlslist); e != nullptr;
             e = cfg_list_next(e)) {
            const cfg_obj_t *controlsobj = cfg_listelt_value(e);
            const cfg_obj_t *inets = nullptr;
            (void)cfg_map_get(controlsobj, "inet", &inets);
            for (const cfg_listelt_t *i = cfg_list_first(inets); i != nullptr;
                 i = cfg_list_next(i)) {
                const cfg_obj_t *control = cfg_listelt_value(i);
                // A copy, since the port may be filled in: an address with port 0 gets 953.
                omu_sockaddr_t addr = *cfg_obj_assockaddr(cfg_tuple_get(control, "address"));
                if (omu_sockaddr_getport(&addr) == 0) omu_sockaddr_setport(&addr, control_port);
                char text[addrtext_size];
                address_text(&addr, text, sizeof(text));
                logctl(OMU_LOG_DEBUG(9), "processing control channel %s", text);
                update_or_add(controls, &addr, control, config, aclconfctx, omu_sockettype_tcp,
                              &newlist);
            }
        }
        for (const cfg_listelt_t *e = cfg_list_first(controlslist); e != nullptr;
             e = cfg_list_next(e)) {
            const cfg_obj_t *controlsobj = cfg_listelt_value(e);
            const cfg_obj_t *unixes = nullptr;
            (void)cfg_map_get(controlsobj, "unix", &unixes);
            for (const cfg_listelt_t *u = cfg_list_first(unixes); u != nullptr;
                 u = cfg_list_next(u)) {
                const cfg_obj_t *control = cfg_listelt_value(u);
                const char *path = cfg_obj_asstring(cfg_tuple_get(control, "path"));
                omu_sockaddr_t addr;
                omu_result_t result = omu_sockaddr_frompath(&addr, path);
                if (result != OMU_R_SUCCESS) {
                    logctl(OMU_LOG_DEBUG(9), "control channel '%s': %s", path,
                           omu_result_totext(result));
                    // A path that does not make a socket address, such as one that is too long,
                    // loses this entry and not the ones after it.
                    continue;
                }
                logctl(OMU_LOG_DEBUG(9), "processing control channel '%s'", path);
                update_or_add(controls, &addr, control, config, aclconfctx, omu_sockettype_unix,
                              &newlist);
            }
        }
    } else {
        omu_sockaddr_t addr;
        // The null control entry and config make install_keys read the default key file and
        // build_acl admit any peer; the loopback address confines the channel to this host.
        if (omu_net_probeipv4() == OMU_R_SUCCESS) {
            struct in_addr lo;
            lo.s_addr = htonl(INADDR_LOOPBACK);
            omu_sockaddr_fromin(&addr, &lo, control_port);
            update_or_add(controls, &addr, nullptr, nullptr, aclconfctx, omu_sockettype_tcp,
                          &newlist);
        }
        if (omu_net_probeipv6() == OMU_R_SUCCESS) {
            omu_sockaddr_fromin6(&addr, &in6addr_loopback, control_port);
            update_or_add(controls, &addr, nullptr, nullptr, aclconfctx, omu_sockettype_tcp,
                          &newlist);
        }
    }
    // This may include the listener whose connection is running the reconfiguration command. That
    // connection is marked busy, so it and its listener stay allocated until the command returns.
    while (!OMU_LIST_EMPTY(controls->listeners))
        shutdown_listener(OMU_LIST_HEAD(controls->listeners));
    OMU_LIST_APPENDLIST(controls->listeners, newlist, link);
    return OMU_R_SUCCESS;
}

// Returns before everything is released. A listener with an accept or a connection pending is
// freed when the completions run, so the server's task must still get to process them.
void ns_controls_shutdown(ns_controls_t *controls) {
    REQUIRE(controls != nullptr);
    // Set before the listeners go, so that a request read from now on is dropped in
    // control_recvmessage.
    controls->shuttingdown = true;
    while (!OMU_LIST_EMPTY(controls->listeners))
        shutdown_listener(OMU_LIST_HEAD(controls->listeners));
}

// tarnctl: sends one command to a running tarnsrv over the signed control
// channel, after the "null" exchange that gives the connection its nonce,
// and prints the answer.
#include <arpa/inet.h>
#include <omu/app.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/entropy.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/net.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omucc/alist.h>
#include <omucc/cc.h>
#include <omucc/ccmsg.h>
#include <omucc/result.h>
#include <omucc/sexpr.h>
#include <omucfg/cfg.h>
#include <omucfg/log.h>
#include <omucfg/tarnconf.h>
#include <strings.h>
#include <tarnlib/getaddresses.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs one command as a chain of event handlers. main gathers options, key and addresses into
// globals, then the loop goes through start, connect_to_address, connected, recvnonce and
// recvdone. connected sends the "null" request, recvnonce stores the nonce from its answer and
// sends the real command, and recvdone prints the result. The handlers share one task, one socket
// and one send buffer, and counters of outstanding operations decide when the loop may stop.
// Errors during setup go to fatal, which exits at once; errors inside the handlers go to fail,
// which cancels pending work and lets main clean up.
constexpr const char *VERSION = "tarn 0.8";
// Capacity of serveraddrs. Both parse_config and get_addresses keep nserveraddrs within it.
constexpr unsigned int SERVERADDRS = 10;
// Used when neither -p, the server's own "port" nor "default-port" supplies one.
constexpr int DEFAULT_PORT = 953;
// Upper limit handed to the message reader for one reply, 1048576 bytes, so that a length
// announced by the peer cannot demand unbounded memory.
constexpr unsigned int MAXREPLY = 1024 * 1024;

// Keeps this default unless main can extract a name from argv[0] into program.
const char *progname = "tarnctl";
char program[256];
const char *admin_conffile = "/usr/local/etc/tarnctl.conf";
const char *admin_keyfile = "/usr/local/etc/tarnctl.key";
bool c_flag = false;
bool verbose = false;
bool show_final_mem = false;

const char *servername = nullptr;
const char *y_flag_keyname = nullptr;  // -y
// Zero means not chosen yet: -p sets it first, otherwise parse_config fills it in. It must be set
// before addresses are collected, because they take their port from it.
in_port_t remoteport = 0;
omu_sockaddr_t serveraddrs[SERVERADDRS];
int nserveraddrs = 0;
// Index of the address being tried. connected moves it forward after a failed connection, and it
// does not go back.
int currentaddr = 0;
// Local addresses to bind before connecting, one per family. main starts them as wildcards, so
// binding works even when no source address is given.
omu_sockaddr_t local4, local6;
bool local4set = false, local6set = false;

unsigned char secret[1024];
// Covers just the decoded bytes of secret, not the whole array. It is the key for both signing
// requests and verifying replies.
omucc_region_t secret_region;
// Starts at a random value and is incremented before each request, so the two requests of a run
// carry consecutive numbers. Being unsigned, it wraps: a draw of 4294967295 makes the first
// request 0.
uint32_t serial = 0;
// Holds one framed request, a 4-byte length followed by at most 2044 bytes of message. The socket
// sends straight from here, so it must stay in place and unchanged while a send is using it.
unsigned char databuf[2048];
omucc_ccmsg_t ccmsg;
bool ccmsg_valid = false;
// Zero stands for no nonce. build_request then leaves the field out, as it does for the first
// "null" request.
uint32_t nonce = 0;
uint32_t request_serial = 0;  // the serial of the request awaiting its reply

const char *command = nullptr;
std::string args;

omu_mem_t *mctx = nullptr;
omu_socketmgr_t *socketmgr = nullptr;
omu_taskmgr_t *taskmgr = nullptr;
omu_task_t *task = nullptr;
omu_log_t *lctx = nullptr;
omu_socket_t *sock = nullptr;
omu_entropy_t *ectx = nullptr;

// Operations started whose completion event has not been handled yet. Each is raised after a
// successful start and lowered first thing in its handler; the loop can end only when all three
// are zero.
unsigned int sends = 0, recvs = 0, connects = 0;
bool failed = false;         // the server answered with an error
std::atomic<int> status{0};  // the exit status
bool ending = false;         // stopped: completions only wind down

// Wipes the secret at every way out.
struct SecretGuard {
    // The guard object is static, so this runs after main returns and also during exit().
    // explicit_bzero is used because a plain memset before the end of an object's life may be
    // optimized away.
    ~SecretGuard() { explicit_bzero(secret, sizeof(secret)); }
} secret_guard;

// The error line every failure prints: the program's name, the message
// and a newline on standard error.
void report(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
void report(const char *format, va_list args) {
    fprintf(stderr, "%s: ", progname);
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
}

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
// For setup code, where no requests are pending. It leaves through exit(), so main's orderly
// teardown does not run; handlers inside the event loop use fail instead.
void fatal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
    explicit_bzero(secret, sizeof(secret));
    exit(1);
}

void notify(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void notify(const char *fmt, ...) {
    if (!verbose) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\n", stderr);
}

// Wraps a setup step: with -V the step name is printed on success, and a failure ends the program
// with the step name and the result text. Since it calls fatal, code after a DO can rely on the
// step having succeeded.
void DO(const char *name, omu_result_t result) {
    if (result == OMU_R_SUCCESS)
        notify("%s", name);
    else
        fatal("%s: %s", name, omu_result_totext(result));
}

// After a failure inside the event loop: report it, stop every pending
// request and end the loop once they have all come back, so that the
// process exits through its normal clean-up with status 1.
void maybe_end();
void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report(format, args);
    va_end(args);
    status = 1;
    // Cancelling is done once. A later failure during the wind-down still prints its message and
    // keeps the status at 1, but does not cancel again.
    if (!ending) {
        ending = true;
        if (sock != nullptr) omu__socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_ALL);
    }
    // If nothing was pending, no completion event will come to finish the run, so the end has to
    // be tried here too.
    maybe_end();
}

// Called whenever an operation completes without starting a follow-up. The call that finds all
// counters at zero releases the socket and stops the loop; earlier calls return. This makes the
// order of completions unimportant: if the final reply is handled before its send completion,
// recvdone returns here with sends at 1 and senddone finishes the job.
void maybe_end() {
    if (sends > 0 || recvs > 0 || connects > 0) return;
    if (sock != nullptr) omu__socket_detach(&sock);
    (void)omu__app_shutdown();
}

// Prints to standard error whatever the status, so callers choose only the exit code: 0 when help
// was asked for, 1 for a bad or missing argument.
[[noreturn]] void usage(int status_) {
    fprintf(stderr,
            "Usage: %s [-c config] [-s server] [-p port]\n"
            "\t[-k key-file ] [-y key] [-V] command\n\n"
            "command is one of the following:\n\n"
            "  reload\tReload configuration file and zones.\n"
            "  reload zone [class [view]]\n\t\tReload a single zone.\n"
            "  refresh zone [class [view]]\n\t\tSchedule immediate maintenance for a zone.\n"
            "  retransfer zone [class [view]]\n"
            "\t\tRetransfer a single zone without checking serial number.\n"
            "  freeze\tSuspend updates to all dynamic zones.\n"
            "  freeze zone [class [view]]\n\t\tSuspend updates to a dynamic zone.\n"
            "  thaw\t\tEnable updates to all dynamic zones and reload them.\n"
            "  thaw zone [class [view]]\n"
            "\t\tEnable updates to a frozen dynamic zone and reload it.\n"
            "  notify zone [class [view]]\n\t\tResend NOTIFY messages for the zone.\n"
            "  reconfig\tReload configuration file and new zones only.\n"
            "  sign zone [class [view]]\n\t\tUpdate zone keys, and sign as needed.\n"
            "  stats\t\tWrite server statistics to the statistics file.\n"
            "  querylog\tToggle query logging.\n"
            "  dumpdb [-all|-cache|-zones] [view ...]\n"
            "\t\tDump cache(s) to the dump file (tarnsrv_dump.db).\n"
            "  stop\t\tSave pending updates to master files and stop the server.\n"
            "  stop -p\tSave pending updates to master files and stop the server\n"
            "\t\treporting process id.\n"
            "  halt\t\tStop the server without saving pending updates.\n"
            "  halt -p\tStop the server without saving pending updates reporting\n"
            "\t\tprocess id.\n"
            "  trace\t\tIncrement debugging level by one.\n"
            "  trace level\tChange the debugging level.\n"
            "  notrace\tSet debugging level to 0.\n"
            "  flush \tFlushes all of the server's caches.\n"
            "  flush [view]\tFlushes the server's cache for a view.\n"
            "  flushname name [view]\n\t\tFlush the given name from the server's cache(s)\n"
            "  status\tDisplay status of the server.\n"
            "  recursing\tDump the queries that are currently recursing (tarnsrv.recursing)\n"
            "  validation newstate [view]\n\t\tEnable / disable DNSSEC validation.\n"
            "  *restart\tRestart the server.\n"
            "\n* == not yet implemented\nVersion: %s\n",
            progname, VERSION);
    exit(status_);
}

// ---- Messages ----

// Builds, signs and frames a request of `type` (with the nonce when it is
// set) into databuf; the region to send. Failures end the run.
bool build_request(const char *type, omu_region_t *out) {
    omu_stdtime_t now;
    omu_stdtime_get(&now);
    // Remembered separately so that read_reply can match the answer against this exact request.
    request_serial = ++serial;
    omucc_sexpr_t *request = nullptr;
    omu_result_t result =
        omucc_cc_createmessage(1, nullptr, nullptr, request_serial, now, now + 60, &request);
    if (result != OMU_R_SUCCESS) {
        fail("create message: %s", omu_result_totext(result));
        return false;
    }
    omucc_sexpr_t *data = omucc_cc_section(request, "_data");
    if (data == nullptr) {
        omucc_sexpr_free(&request);
        fail("_data section missing");
        return false;
    }
    // The command travels as the "type" string of the data section, while the nonce belongs to the
    // control section. Both must be in place before omucc_cc_towire signs the message.
    if (omucc_cc_definestring(data, "type", type) == nullptr ||
        (nonce != 0 &&
         omucc_cc_defineuint32(omucc_cc_section(request, "_ctrl"), "_nonce", nonce) == nullptr)) {
        omucc_sexpr_free(&request);
        fail("out of memory");
        return false;
    }
    // Leaves the first four bytes free for the length, which is known only after rendering.
    // omucc_cc_towire is bounded by the end of databuf and moves rstart past what it wrote.
    omucc_region_t r = {databuf + 4, databuf + sizeof(databuf)};
    result = omucc_cc_towire(request, &r, &secret_region);
    omucc_sexpr_free(&request);
    if (result != OMU_R_SUCCESS) {
        fail("render message: %s", omu_result_totext(result));
        return false;
    }
    // The length counts the message without its own four bytes. For a 100-byte message rstart ends
    // at databuf + 104, len is 100, the prefix is 00 00 00 64 in hexadecimal, and 104 bytes are
    // sent.
    uint32_t len = static_cast<uint32_t>(r.rstart - (databuf + 4));
    uint32_t be = htonl(len);
    memcpy(databuf, &be, 4);
    out->base = databuf;
    out->length = len + 4;
    return true;
}

void senddone(omu_task_t *, omu_event_t *event) {
    auto *sev = reinterpret_cast<omu_socketevent_t *>(event);
    sends--;
    // Copied out first, because the event is freed before the result is examined.
    omu_result_t result = sev->result;
    omu_event_free(&event);
    // A cancelled send, or a failure while already ending, is part of the wind-down and is not
    // reported. A successful send normally finds its reply still outstanding, so maybe_end does
    // nothing then.
    if (result != OMU_R_SUCCESS && result != OMU_R_CANCELED && !ending)
        fail("send failed: %s", omu_result_totext(result));
    else
        maybe_end();
}

// Schedules the read before the send, so the reader is already waiting when the answer arrives.
// After a false return the failure has been reported and the wind-down started, so the caller has
// nothing left to do.
bool send_request(const char *type, omu_taskaction_t recvaction) {
    omu_region_t r;
    if (!build_request(type, &r)) return false;
    omu_result_t result = omucc_ccmsg_readmessage(&ccmsg, task, recvaction, nullptr);
    if (result != OMU_R_SUCCESS) {
        fail("schedule recv: %s", omu_result_totext(result));
        return false;
    }
    recvs++;
    result = omu__socket_send(sock, &r, task, senddone, nullptr);
    // The read is already counted at this point. fail cancels it, and its handler then finds
    // ending set and completes the shutdown.
    if (result != OMU_R_SUCCESS) {
        fail("send message: %s", omu_result_totext(result));
        return false;
    }
    sends++;
    return true;
}

// Reads and verifies the reply in the reader: it must be signed with the
// key, be a reply, and answer the request just sent (its serial). Null
// after a failure.
omucc_sexpr_t *read_reply() {
    // A server that rejects a request may close the connection without an answer, so end of file
    // gets an explanation of likely causes rather than a bare result text.
    if (ccmsg.result == OMU_R_EOF) {
        fail(
            "connection to remote host closed\n"
            "This may indicate that\n"
            "* the remote server is using an older version of the command protocol,\n"
            "* this host is not authorized to connect,\n"
            "* the clocks are not synchronized, or\n"
            "* the key is invalid.");
        return nullptr;
    }
    if (ccmsg.result != OMU_R_SUCCESS) {
        fail("recv failed: %s", omu_result_totext(ccmsg.result));
        return nullptr;
    }
    omucc_region_t source;
    // The region spans the bytes received, not the allocated size of the reader's buffer.
    source.rstart = static_cast<unsigned char *>(ccmsg.buffer.base);
    source.rend = source.rstart + ccmsg.buffer.used;
    omucc_sexpr_t *response = nullptr;
    // Parses and checks the signature against secret_region in one step, so nothing from the
    // message is looked at before it has been verified.
    omu_result_t result = omucc_cc_fromwire(&source, &response, &secret_region);
    if (result != OMU_R_SUCCESS) {
        omucc_sexpr_free(&response);
        fail("parse message: %s", omu_result_totext(result));
        return nullptr;
    }
    omucc_sexpr_t *ctrl = omucc_cc_section(response, "_ctrl");
    if (ctrl == nullptr) {
        omucc_sexpr_free(&response);
        fail("_ctrl section missing");
        return nullptr;
    }
    // A signed message that is no reply, or the reply to another request
    // (an old reply replayed to us), is not the answer.
    uint32_t ser = 0;
    if (!omucc_cc_isreply(response) || omucc_cc_lookupuint32(ctrl, "_ser", &ser) != OMU_R_SUCCESS ||
        ser != request_serial) {
        omucc_sexpr_free(&response);
        fail("parse message: %s", "reply does not match the request");
        return nullptr;
    }
    // Ownership passes to the handler, which must free the tree on each of its paths.
    return response;
}

// The first steps of each reply handler: the read is over; once the run is
// ending or the read was cancelled only the wind-down remains (null), else
// the checked reply, or null after a failure.
omucc_sexpr_t *take_reply() {
    // Must come before maybe_end, which would otherwise still count this read as pending and leave
    // the loop running.
    recvs--;
    if (ending || ccmsg.result == OMU_R_CANCELED) {
        maybe_end();
        return nullptr;
    }
    return read_reply();
}

// Handles the answer to the real command. On top of the checks in read_reply it compares the
// nonce, then prints an error and a text if present, and lets the run end.
void recvdone(omu_task_t *, omu_event_t *event) {
    OMU_UNUSED(event);  // the reader's own embedded event
    omucc_sexpr_t *response = take_reply();
    if (response == nullptr) return;
    omucc_sexpr_t *ctrl = omucc_cc_section(response, "_ctrl");
    uint32_t got = 0;
    omu_result_t result = omucc_cc_lookupuint32(ctrl, "_nonce", &got);
    // got stays 0 when the field is absent. That matches only if the "null" exchange yielded no
    // nonce either; if it gave 7, for example, a reply without the field or with 8 is refused.
    if ((result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) || got != nonce) {
        omucc_sexpr_free(&response);
        fail("parse message: %s", "reply does not carry the connection's nonce");
        return;
    }
    omucc_sexpr_t *data = omucc_cc_section(response, "_data");
    if (data == nullptr) {
        omucc_sexpr_free(&response);
        fail("no data section in response");
        return;
    }
    char *errormsg = nullptr;
    result = omucc_cc_lookupstring(data, "err", &errormsg);
    // An error from the server is a completed exchange, not a broken one: failed makes the exit
    // status 1, but nothing is cancelled and a "text" field is still printed below.
    if (result == OMU_R_SUCCESS) {
        failed = true;
        fprintf(stderr, "%s: '%s' failed: %s\n", progname, command, errormsg);
    } else if (result != OMU_R_NOTFOUND) {
        fprintf(stderr, "%s: parsing response failed: %s\n", progname, omu_result_totext(result));
    }
    char *textmsg = nullptr;
    result = omucc_cc_lookupstring(data, "text", &textmsg);
    if (result == OMU_R_SUCCESS) {
        printf("%s\n", textmsg);
    } else if (result != OMU_R_NOTFOUND) {
        fprintf(stderr, "%s: parsing response failed: %s\n", progname, omu_result_totext(result));
    }
    // Comes after both prints, since errormsg and textmsg were looked up in this tree.
    omucc_sexpr_free(&response);
    maybe_end();
}

// Handles the answer to "null". It takes over the connection's nonce and sends the real command on
// the same socket, with recvdone as the next reader.
void recvnonce(omu_task_t *, omu_event_t *event) {
    OMU_UNUSED(event);
    omucc_sexpr_t *response = take_reply();
    if (response == nullptr) return;
    omucc_sexpr_t *ctrl = omucc_cc_section(response, "_ctrl");
    uint32_t got = 0;
    // A missing nonce is accepted and stored as 0, so the next request goes out without one.
    if (omucc_cc_lookupuint32(ctrl, "_nonce", &got) != OMU_R_SUCCESS) got = 0;
    nonce = got;
    omucc_sexpr_free(&response);
    omucc_ccmsg_cancelread(&ccmsg);
    // The result can be ignored because send_request has already gone through fail when it returns
    // false.
    send_request(args.c_str(), recvdone);
}

void connect_to_address();

// Completion of a connection attempt: starts the message exchange, tries the next address, or
// gives up. Only a failed connection leads to another address; once connected, a later error ends
// the run.
void connected(omu_task_t *, omu_event_t *event) {
    auto *cev = reinterpret_cast<omu_socket_connev_t *>(event);
    omu_result_t result = cev->result;
    omu_event_free(&event);
    connects--;
    if (ending) {
        maybe_end();
        return;
    }
    char socktext[OMU_SOCKADDR_TEXTSIZE];
    // Formatted before currentaddr can change, so the messages below name the address that was
    // actually tried.
    omu_sockaddr_format(&serveraddrs[currentaddr], socktext, sizeof(socktext));
    if (result != OMU_R_SUCCESS) {
        // With three addresses, a failure at index 0 moves to 1 and retries, while a failure at
        // index 2 makes the index 3 and falls through to fail. A cancelled attempt stops at the
        // first test and leaves the index alone.
        if (result != OMU_R_CANCELED && ++currentaddr < nserveraddrs) {
            notify("connection failed: %s: %s", socktext, omu_result_totext(result));
            // The old socket is given up before connect_to_address stores a new one in the same
            // variable.
            omu__socket_detach(&sock);
            connect_to_address();
            return;
        }
        fail("connect failed: %s: %s", socktext, omu_result_totext(result));
        return;
    }
    omucc_ccmsg_init(mctx, sock, &ccmsg);
    // Tells main that the reader was initialized and must be invalidated during clean-up.
    ccmsg_valid = true;
    omucc_ccmsg_setmaxsize(&ccmsg, MAXREPLY);
    send_request("null", recvnonce);
}

// Begins one attempt at serveraddrs[currentaddr]. The outcome arrives later in connected; failures
// to create, bind or start connecting end the run here without trying another address.
void connect_to_address() {
    omu_sockaddr_t *addr = &serveraddrs[currentaddr];
    char socktext[OMU_SOCKADDR_TEXTSIZE];
    omu_sockaddr_format(addr, socktext, sizeof(socktext));
    notify("using server %s (%s)", servername, socktext);
    int pf = omu_sockaddr_pf(addr);
    omu_sockettype_t type = pf == AF_UNIX ? omu_sockettype_unix : omu_sockettype_tcp;
    omu_result_t result = omu__socket_create(socketmgr, pf, type, &sock);
    if (result != OMU_R_SUCCESS) {
        fail("create socket: %s", omu_result_totext(result));
        return;
    }
    // Binding uses the local address of the matching family. A Unix-domain socket is not bound,
    // and result then still holds the success from creating it, so the check below passes.
    if (pf == AF_INET) {
        result = omu__socket_bind(sock, &local4, 0);
    } else if (pf == AF_INET6) {
        result = omu__socket_bind(sock, &local6, 0);
    }
    if (result != OMU_R_SUCCESS) {
        fail("bind socket: %s", omu_result_totext(result));
        return;
    }
    result = omu__socket_connect(sock, addr, task, connected, nullptr);
    if (result != OMU_R_SUCCESS) {
        fail("connect: %s", omu_result_totext(result));
        return;
    }
    connects++;
}

void start(omu_task_t *, omu_event_t *event) {
    omu_event_free(&event);
    connect_to_address();
}

// ---- Configuration ----

void get_addresses(const char *host, in_port_t port) {
    if (*host == '/') {
        if (omu_sockaddr_frompath(&serveraddrs[nserveraddrs], host) != OMU_R_SUCCESS)
            fatal("couldn't get address for '%s': %s", host, omu_result_totext(OMU_R_NOSPACE));
        nserveraddrs++;
        return;
    }
    int count = 0;
    // The lookup is limited to the slots left: with 8 of 10 in use it may add at most 2.
    omu_result_t result =
        tarnlib_getaddresses(host, port, &serveraddrs[nserveraddrs],
                             static_cast<int>(SERVERADDRS) - nserveraddrs, &count);
    if (result != OMU_R_SUCCESS)
        fatal("couldn't get address for '%s': %s", host, omu_result_totext(result));
    nserveraddrs += count;
}

// Returns the first entry whose name matches without regard to case, or null. It serves both the
// server list and the key list.
const cfg_obj_t *find_named(const cfg_obj_t *list, const char *name) {
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *obj = cfg_listelt_value(e);
        if (strcasecmp(cfg_obj_asstring(cfg_map_getname(obj)), name) == 0) return obj;
    }
    return nullptr;
}

// Loads the configuration and settles server name, key, port, server addresses and source
// addresses, in that order because later choices depend on earlier ones. Command-line values are
// already in the globals and take precedence. Problems end the program through fatal; the parser
// and the parsed tree go back to main, which destroys them.
void parse_config(cfg_parser_t **pctxp, cfg_obj_t **configp) {
    bool key_only = false;
    const char *conffile = admin_conffile;
    // The presence of the configuration file selects the mode. Without it, the key file alone is
    // parsed with its own grammar, and there are no server or options clauses to consult.
    if (!omu_file_exists(conffile)) {
        conffile = admin_keyfile;
        key_only = true;
    } else if (!c_flag && omu_file_exists(admin_keyfile)) {
        fprintf(stderr,
                "WARNING: key file (%s) exists, but using default configuration file (%s)\n",
                admin_keyfile, admin_conffile);
    }
    if (key_only && !omu_file_exists(conffile))
        fatal("neither %s nor %s was found", admin_conffile, admin_keyfile);

    DO("create parser", cfg_parser_create(mctx, lctx, pctxp));
    omu_result_t result = cfg_parse_file(
        *pctxp, conffile, key_only ? &cfg_type_tarnctlkey : &cfg_type_tarnctlconf, configp);
    if (result != OMU_R_SUCCESS) fatal("could not load tarnctl configuration");
    const cfg_obj_t *config = *configp;

    const cfg_obj_t *options = nullptr;
    if (!key_only) (void)cfg_map_get(config, "options", &options);

    // A lone key file names no server, so the local host is assumed unless -s was given.
    if (servername == nullptr && key_only) servername = "127.0.0.1";
    if (servername == nullptr && options != nullptr) {
        const cfg_obj_t *defserver = nullptr;
        if (cfg_map_get(options, "default-server", &defserver) == OMU_R_SUCCESS)
            servername = cfg_obj_asstring(defserver);
    }
    if (servername == nullptr) fatal("no server specified and no default");

    const cfg_obj_t *server = nullptr;
    if (!key_only) {
        const cfg_obj_t *servers = nullptr;
        // A name without a server clause is not an error: server stays null, the defaults apply,
        // and main later resolves the name itself.
        if (cfg_map_get(config, "server", &servers) == OMU_R_SUCCESS)
            server = find_named(servers, servername);
    }

    const char *keyname = nullptr;
    const cfg_obj_t *defkey = nullptr;
    if (!key_only) {
        // Order of choice: -y, then the key of the server clause, then "default-key". A server
        // clause without a key is fatal at the DO below; it does not fall back to the default.
        if (y_flag_keyname != nullptr) {
            keyname = y_flag_keyname;
        } else if (server != nullptr) {
            DO("get key for server", cfg_map_get(server, "key", &defkey));
            keyname = cfg_obj_asstring(defkey);
        } else if (options != nullptr) {
            DO("get default key", cfg_map_get(options, "default-key", &defkey));
            keyname = cfg_obj_asstring(defkey);
        } else {
            fatal("no key for server and no default");
        }
    }

    const cfg_obj_t *key = nullptr;
    // A key file yields its single key directly, while the full configuration yields a list to
    // search by name.
    if (key_only) {
        DO("get key", cfg_map_get(config, "key", &key));
    } else {
        const cfg_obj_t *keys = nullptr;
        DO("get config key list", cfg_map_get(config, "key", &keys));
        key = find_named(keys, keyname);
        if (key == nullptr) fatal("no key definition for name %s", keyname);
    }
    const cfg_obj_t *secretobj = nullptr, *algorithmobj = nullptr;
    (void)cfg_map_get(key, "secret", &secretobj);
    (void)cfg_map_get(key, "algorithm", &algorithmobj);
    if (secretobj == nullptr || algorithmobj == nullptr)
        fatal("key must have algorithm and secret");
    const char *algorithm = cfg_obj_asstring(algorithmobj);
    if (strcasecmp(algorithm, "hmac-md5") != 0) fatal("unsupported algorithm: %s", algorithm);
    omu_buffer_t secretbuf;
    // Decoding is bounded by the size of the secret array, and a decoding error is fatal in the DO
    // below.
    omu__buffer_init(&secretbuf, secret, sizeof(secret));
    DO("decode base64 secret", omu_base64_decodestring(cfg_obj_asstring(secretobj), &secretbuf));
    secret_region.rstart = secret;
    secret_region.rend = secret + secretbuf.used;

    if (remoteport == 0) {
        const cfg_obj_t *portobj = nullptr;
        uint32_t port = DEFAULT_PORT;
        // The server's port beats the default one. Values are held in 32 bits until the range
        // check, since a direct cast would turn 65536 into 0.
        if (server != nullptr && cfg_map_get(server, "port", &portobj) == OMU_R_SUCCESS)
            port = cfg_obj_asuint32(portobj);
        else if (options != nullptr &&
                 cfg_map_get(options, "default-port", &portobj) == OMU_R_SUCCESS)
            port = cfg_obj_asuint32(portobj);
        if (port == 0 || port > 65535) fatal("port %u out of range", port);
        remoteport = static_cast<in_port_t>(port);
    }

    const cfg_obj_t *addresses = nullptr;
    if (server != nullptr) (void)cfg_map_get(server, "addresses", &addresses);
    for (const cfg_listelt_t *e = cfg_list_first(addresses); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *addr = cfg_listelt_value(e);
        // Entries that no longer fit are reported one by one and skipped, and the loop goes on. A
        // name that resolves to many addresses can therefore crowd out the entries after it.
        if (nserveraddrs >= static_cast<int>(SERVERADDRS)) {
            // Shown as written: an address, or a name with its port.
            if (cfg_obj_issockaddr(addr)) {
                char text[OMU_SOCKADDR_TEXTSIZE];
                omu_sockaddr_format(cfg_obj_assockaddr(addr), text, sizeof(text));
                fprintf(stderr, "too many address: %s: dropped\n", text);
            } else {
                fprintf(stderr, "too many address: %s: dropped\n",
                        cfg_obj_asstring(cfg_tuple_get(addr, "name")));
            }
            continue;
        }
        if (cfg_obj_issockaddr(addr)) {
            serveraddrs[nserveraddrs] = *cfg_obj_assockaddr(addr);
            // Port 0 in a literal address means none was written, so the general port is filled
            // in; an explicit port is kept.
            if (omu_sockaddr_getport(&serveraddrs[nserveraddrs]) == 0)
                omu_sockaddr_setport(&serveraddrs[nserveraddrs], remoteport);
            nserveraddrs++;
        } else {
            const cfg_obj_t *portobj = cfg_tuple_get(addr, "port");
            // A port written beside a name overrides the general one for that name only.
            in_port_t myport = remoteport;
            if (portobj != nullptr && cfg_obj_isuint32(portobj)) {
                uint32_t p = cfg_obj_asuint32(portobj);
                if (p == 0 || p > 65535) fatal("port %u out of range", p);
                myport = static_cast<in_port_t>(p);
            }
            get_addresses(cfg_obj_asstring(cfg_tuple_get(addr, "name")), myport);
        }
    }

    // An IPv4 address from -b wins, then the server clause, then the options. The families are
    // settled separately, so -b with an IPv4 address still leaves the IPv6 source to the
    // configuration.
    if (!local4set) {
        const cfg_obj_t *a = nullptr;
        if ((server != nullptr && cfg_map_get(server, "source-address", &a) == OMU_R_SUCCESS) ||
            (options != nullptr &&
             cfg_map_get(options, "default-source-address", &a) == OMU_R_SUCCESS)) {
            local4 = *cfg_obj_assockaddr(a);
            local4set = true;
        }
    }
    if (!local6set) {
        const cfg_obj_t *a = nullptr;
        if ((server != nullptr && cfg_map_get(server, "source-address-v6", &a) == OMU_R_SUCCESS) ||
            (options != nullptr &&
             cfg_map_get(options, "default-source-address-v6", &a) == OMU_R_SUCCESS)) {
            local6 = *cfg_obj_assockaddr(a);
            local6set = true;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (omu_file_progname(*argv, program, sizeof(program)) == OMU_R_SUCCESS) progname = program;
    omu_sockaddr_any(&local4);
    omu_sockaddr_any6(&local6);

    omu_result_t result = omu__app_start();
    if (result != OMU_R_SUCCESS) fatal("omu_app_start() failed: %s", omu_result_totext(result));

    // The parser's own error messages are turned off because the switch below prints them.
    omu_commandline_errprint = OMU_FALSE;
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, "b:c:hk:Mmp:s:Vy:")) != -1) {
        switch (ch) {
            case 'b': {
                struct in_addr in;
                struct in6_addr in6;
                // Tried as IPv4 first, then as IPv6. Port 0 lets the system pick the local port,
                // and giving -b once per family sets both.
                if (omu_net_pton(AF_INET, omu_commandline_argument, &in) == 1) {
                    omu_sockaddr_fromin(&local4, &in, 0);
                    local4set = true;
                } else if (omu_net_pton(AF_INET6, omu_commandline_argument, &in6) == 1) {
                    omu_sockaddr_fromin6(&local6, &in6, 0);
                    local6set = true;
                }
                break;
            }
            case 'c':
                admin_conffile = omu_commandline_argument;
                c_flag = true;
                break;
            case 'k':
                admin_keyfile = omu_commandline_argument;
                break;
            case 'M':
                omu_mem_debugging = OMU_MEMDEBUG_TRACE;
                break;
            case 'm':
                show_final_mem = true;
                break;
            case 'p': {
                char *end = nullptr;
                long port = strtol(omu_commandline_argument, &end, 10);
                if (port <= 0 || port > 65535)
                    fatal("port '%s' out of range", omu_commandline_argument);
                remoteport = static_cast<in_port_t>(port);
                break;
            }
            case 's':
                servername = omu_commandline_argument;
                break;
            case 'V':
                verbose = true;
                break;
            case 'y':
                y_flag_keyname = omu_commandline_argument;
                break;
            case '?':
                // '?' is returned both for an invalid option and for a literal -?. The offending
                // character tells them apart, so the first exits with 1 and the second, a request
                // for help, with 0.
                if (omu_commandline_option != '?') {
                    fprintf(stderr, "%s: invalid argument -%c\n", program, omu_commandline_option);
                    usage(1);
                }
                usage(0);
            case 'h':
                usage(0);
            default:
                fprintf(stderr, "%s: unhandled option -%c\n", program, omu_commandline_option);
                exit(1);
        }
    }
    argc -= omu_commandline_index;
    argv += omu_commandline_index;
    if (argc < 1) usage(1);
    command = argv[0];
    // Refused here, before any configuration is read or connection made.
    if (strcmp(command, "restart") == 0) fatal("'%s' is not implemented", command);

    // Comes first because the entropy, socket, task and logging objects are all created from this
    // memory context.
    DO("create memory context", omu_mem_create(0, 0, &mctx));
    // The first serial comes from the entropy pool, so that a peer cannot
    // predict the serials of a run.
    DO("create entropy context", omu_entropy_create(mctx, &ectx));
    omu_entropysource_t *source = nullptr;
    DO("start entropy source",
       omu_entropy_usebestsource(ectx, &source, nullptr, OMU_ENTROPY_KEYBOARDNO));
    DO("draw serial", omu_entropy_getdata(ectx, &serial, sizeof(serial), nullptr, 0));

    DO("create socket manager", omu__socketmgr_create(mctx, &socketmgr));
    // The connect, send and receive completions are all delivered to the one task created next, so
    // their handlers do not overlap and the plain counters need no lock.
    DO("create task manager", omu__taskmgr_create(mctx, 1, 0, &taskmgr));
    DO("create task", omu__task_create(taskmgr, 0, &task));

    omu_logconfig_t *logconfig = nullptr;
    DO("create logging context", omu_log_create(mctx, &lctx, &logconfig));
    omu_log_setcontext(lctx);
    cfg_log_init(lctx);
    DO("setting log tag", omu_log_settag(logconfig, progname));
    omu_logdestination_t logdest;
    memset(&logdest, 0, sizeof(logdest));
    logdest.file.stream = stderr;
    logdest.file.versions = OMU_LOG_ROLLNEVER;
    DO("creating log channel",
       omu_log_createchannel(logconfig, "stderr", OMU_LOG_TOFILEDESC, OMU_LOG_INFO, &logdest,
                             OMU_LOG_PRINTTAG | OMU_LOG_PRINTLEVEL));
    DO("enabling log channel", omu_log_usechannel(logconfig, "stderr", nullptr, nullptr));

    cfg_parser_t *pctx = nullptr;
    cfg_obj_t *config = nullptr;
    // Needs mctx and lctx, which the parser is created with, and must precede the address lookup
    // below, which relies on servername and remoteport being set.
    parse_config(&pctx, &config);
    omucc_result_register();

    // The whole command line is sent as one string: the arguments reload and example.com become
    // "reload example.com". command keeps only the first word, for messages.
    for (int i = 0; i < argc; i++) {
        if (i > 0) args += " ";
        args += argv[i];
    }

    // The configuration gave no addresses, so the server name itself is resolved, or used as a
    // socket path.
    if (nserveraddrs == 0) get_addresses(servername, remoteport);

    DO("post event", omu__app_onrun(mctx, task, start, nullptr));
    // Blocks here, with start as the first handler, until maybe_end asks for the shutdown.
    result = omu__app_run();
    if (result != OMU_R_SUCCESS) fatal("omu_app_run() failed: %s", omu_result_totext(result));

    // A run that ended through maybe_end has released the socket already. This covers a loop that
    // stopped in some other way while the connection was open.
    if (sock != nullptr) {
        omu__socket_cancel(sock, nullptr, OMU_SOCKET_CANCEL_ALL);
        omu__socket_detach(&sock);
    }
    omu__task_detach(&task);
    omu__taskmgr_destroy(&taskmgr);
    if (ccmsg_valid) omucc_ccmsg_invalidate(&ccmsg);
    omu__socketmgr_destroy(&socketmgr);
    // The configuration is kept until the loop is over, because servername may have been obtained
    // from it and is printed on each connection attempt.
    cfg_obj_destroy(pctx, &config);
    cfg_parser_destroy(&pctx);
    omu_log_setcontext(nullptr);
    omu_log_destroy(&lctx);
    if (source != nullptr) omu_entropy_destroysource(&source);
    omu_entropy_detach(&ectx);
    // Printed as late as possible, after the other objects are gone and just before the context
    // itself is destroyed, so what is listed is close to what was left allocated.
    if (show_final_mem) omu_mem_stats(mctx, stderr);
    omu_mem_destroy(&mctx);
    omu__app_finish();
    explicit_bzero(secret, sizeof(secret));
    // status reports failures on this side, failed an error answer from the server; either gives a
    // non-zero exit.
    if (status != 0) return status;
    return failed ? 1 : 0;
}

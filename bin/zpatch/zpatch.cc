// zpatch: reads dynamic-update commands, finds the zone and its primary by
// SOA queries when the user did not name them, sends each update signed
// with TSIG or SIG(0) and reports the outcome in its exit status.
#include "zpatch.h"

#include <dns/dispatch.h>
#include <dns/log.h>
#include <dns/masterdump.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <omu/app.h>
#include <omu/buffer.h>
#include <omu/commandline.h>
#include <omu/entropy.h>
#include <omu/event.h>
#include <omu/file.h>
#include <omu/hash.h>
#include <omu/list.h>
#include <omu/net.h>
#include <omu/parseint.h>
#include <omu/result.h>
#include <omu/socket.h>
#include <omu/stdio.h>
#include <omu/task.h>
#include <omu/timer.h>
#include <omucfg/log.h>
#include <skiff/context.h>
#include <tarnlib/getaddresses.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

using namespace zpatch;

namespace {

constexpr dns_rcode_t RCODE_NOERROR = 0;
constexpr dns_rcode_t RCODE_NXDOMAIN = 3;
constexpr const char *SESSION_KEYFILE = "/var/run/tarnsrv/session.key";
constexpr const char *RESOLV_CONF = "/etc/resolv.conf";
constexpr unsigned int FIND_TIMEOUT = 100;
constexpr unsigned int FIND_UDP_TIMEOUT = 5;
constexpr unsigned int FIND_UDP_RETRIES = 3;
// "No limit" for the request layer, whose timers must stay representable.
constexpr uint32_t NOLIMIT = 10u * 365u * 24u * 3600u;

char program[256];
bool is_dst_up = false;
bool shuttingdown = false;
unsigned int requests = 0;
const char *randomsource = nullptr;

omu_entropy_t *entropy = nullptr;
omu_entropysource_t *keyboardsource = nullptr;
omu_taskmgr_t *taskmgr = nullptr;
omu_task_t *global_task = nullptr;
omu_event_t *global_event = nullptr;
omu_timermgr_t *timermgr = nullptr;
omu_socketmgr_t *socketmgr = nullptr;
dns_dispatchmgr_t *dispatchmgr = nullptr;
dns_dispatch_t *dispatchv4 = nullptr, *dispatchv6 = nullptr;
dns_requestmgr_t *requestmgr = nullptr;
bool hash_up = false;

skiff_context_t *skiffctx = nullptr;
skiff_conf_t *skiffconf = nullptr;
omu_sockaddr_t *servers = nullptr;
unsigned int ns_total = 0;
unsigned int ns_inuse = 0;

dns_name_t *zonename = nullptr;
omu_sockaddr_t tempaddr;
uint32_t logdebuglevel = 0;
FILE *input = stdin;
bool interactive = false;

struct zpa_requestinfo {
    dns_message_t *msg;
    omu_sockaddr_t addr;
};

[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fatal(const char *format, ...) {
    va_list args;
    fflush(stdout);
    fprintf(stderr, "%s: ", progname);
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    exit(1);
}

void check_result(omu_result_t result, const char *msg) {
    if (result != OMU_R_SUCCESS) fatal("%s: %s", msg, omu_result_totext(result));
}

// Interval and timeout of the request layer: 0 stands for no limit.
unsigned int effective_timeout(uint32_t t) {
    return t == 0 || t > NOLIMIT ? NOLIMIT : t;
}

omu_result_t get_address(const char *host, in_port_t port, omu_sockaddr_t *addr) {
    int count = 0;
    omu__app_block();
    omu_result_t result = tarnlib_getaddresses(host, port, addr, 1, &count);
    omu__app_unblock();
    if (result == OMU_R_SUCCESS && count != 1) result = OMU_R_NOTFOUND;
    return result;
}

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: zpatch [-dD] [-L level] [-l][-g | -o | -y keyname:secret | -k keyfile] "
            "[-v] [filename]\n");
    exit(1);
}

constexpr const char *OPTIONS = "dDML:y:ghlovk:p:r:R:t:u:";

bool parse_uint(uint32_t *value, const char *arg) {
    for (const char *p = arg; *p != '\0'; p++)
        if (*p < '0' || *p > '9') return false;
    return *arg != '\0' && omu_parse_uint32(value, arg, 10) == OMU_R_SUCCESS;
}

void pre_parse_args(int argc, char **argv) {
    int ch;
    while ((ch = omu_commandline_parse(argc, argv, OPTIONS)) != -1) {
        switch (ch) {
            case 'M':
                debugging = ddebugging = memdebugging = true;
                omu_mem_debugging = OMU_MEMDEBUG_TRACE | OMU_MEMDEBUG_RECORD;
                break;
            case '?':
            case 'h':
                if (omu_commandline_option != '?')
                    fprintf(stderr, "%s: invalid argument -%c\n", argv[0], omu_commandline_option);
                usage();
            default:
                break;
        }
    }
    omu_commandline_reset = OMU_TRUE;
    omu_commandline_index = 1;
}

void setup_entropy(const char *randomfile) {
    if (entropy == nullptr) {
        if (omu_entropy_create(mctx, &entropy) != OMU_R_SUCCESS)
            fatal("could not create entropy object");
    }
    int usekeyboard = OMU_ENTROPY_KEYBOARDMAYBE;
    if (randomfile != nullptr && strcmp(randomfile, "keyboard") == 0) {
        // A keyboard source would wait for keys that never come.
        if (!isatty(0)) fatal("could not initialize entropy source: keyboard is not a terminal");
        randomfile = nullptr;
        usekeyboard = OMU_ENTROPY_KEYBOARDYES;
    } else if (randomfile != nullptr) {
        usekeyboard = OMU_ENTROPY_KEYBOARDNO;
    } else if (!isatty(0)) {
        usekeyboard = OMU_ENTROPY_KEYBOARDNO;
    }
    omu_entropysource_t *source = nullptr;
    omu_result_t result = omu_entropy_usebestsource(entropy, &source, randomfile, usekeyboard);
    if (result != OMU_R_SUCCESS)
        fatal("could not initialize entropy source: %s", omu_result_totext(result));
    if (source != nullptr) {
        if (keyboardsource != nullptr)
            omu_entropy_destroysource(&source);
        else
            keyboardsource = source;
    }
}

void parse_args(int argc, char **argv) {
    int ch;
    uint32_t value;
    bool gsstsig = false;
    while ((ch = omu_commandline_parse(argc, argv, OPTIONS)) != -1) {
        switch (ch) {
            case 'd':
                debugging = true;
                break;
            case 'D':
                debugging = ddebugging = true;
                break;
            case 'M':
                break;
            case 'l':
                local_only = true;
                break;
            case 'L':
                if (!parse_uint(&value, omu_commandline_argument)) {
                    fprintf(stderr, "bad library debug value '%s'\n", omu_commandline_argument);
                    exit(1);
                }
                logdebuglevel = value;
                break;
            case 'y':
                keystr = omu_commandline_argument;
                break;
            case 'v':
                usevc = true;
                break;
            case 'k':
                keyfile = omu_commandline_argument;
                break;
            case 'g':
            case 'o':
                gsstsig = true;
                break;
            case 'p':
                if (!parse_uint(&value, omu_commandline_argument) || value > 65535) {
                    fprintf(stderr, "bad port number '%s'\n", omu_commandline_argument);
                    exit(1);
                }
                dnsport = static_cast<in_port_t>(value);
                break;
            case 't':
                if (!parse_uint(&value, omu_commandline_argument)) {
                    fprintf(stderr, "bad timeout '%s'\n", omu_commandline_argument);
                    exit(1);
                }
                timeout = value;
                break;
            case 'u':
                if (!parse_uint(&value, omu_commandline_argument)) {
                    fprintf(stderr, "bad udp timeout '%s'\n", omu_commandline_argument);
                    exit(1);
                }
                udp_timeout = value;
                break;
            case 'r':
                if (!parse_uint(&value, omu_commandline_argument)) {
                    fprintf(stderr, "bad udp retries '%s'\n", omu_commandline_argument);
                    exit(1);
                }
                udp_retries = value;
                break;
            case 'R':
                randomsource = omu_commandline_argument;
                setup_entropy(randomsource);
                break;
            default:
                fprintf(stderr, "%s: unhandled option: %c\n", argv[0], omu_commandline_option);
                exit(1);
        }
    }
    if (keyfile != nullptr && keystr != nullptr) {
        fprintf(stderr, "%s: cannot specify both -k and -y\n", argv[0]);
        exit(1);
    }
    if (local_only) {
        if (keyfile == nullptr) keyfile = SESSION_KEYFILE;
        userserver = static_cast<omu_sockaddr_t *>(omu_mem_get(mctx, sizeof(omu_sockaddr_t)));
        if (userserver == nullptr) fatal("out of memory");
        struct in_addr in;
        in.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(userserver, &in, dnsport);
    }
    if (gsstsig) {
        fprintf(stderr, "%s: cannot specify -g\tor -o, program not linked with GSS API Library\n",
                argv[0]);
        exit(1);
    }
    if (argv[omu_commandline_index] != nullptr) {
        interactive = false;
        if (strcmp(argv[omu_commandline_index], "-") == 0) {
            input = stdin;
        } else {
            omu_result_t result = omu_stdio_open(argv[omu_commandline_index], "r", &input);
            if (result != OMU_R_SUCCESS) {
                fprintf(stderr, "could not open '%s': %s\n", argv[omu_commandline_index],
                        omu_result_totext(result));
                exit(1);
            }
        }
    }
}

void setup_servers() {
    unsigned int listed = skiffconf->nsnext;
    ns_total = listed == 0 ? 1 : listed;
    servers = static_cast<omu_sockaddr_t *>(omu_mem_get(mctx, ns_total * sizeof(omu_sockaddr_t)));
    if (servers == nullptr) fatal("out of memory");
    if (listed == 0) {
        struct in_addr in;
        in.s_addr = htonl(INADDR_LOOPBACK);
        omu_sockaddr_fromin(&servers[0], &in, dnsport);
        return;
    }
    for (unsigned int i = 0; i < listed; i++) {
        const skiff_addr_t &a = skiffconf->nameservers[i];
        if (a.family == SKIFF_ADDRTYPE_V4FAMILY) {
            struct in_addr in;
            memcpy(&in, a.address, 4);
            omu_sockaddr_fromin(&servers[i], &in, dnsport);
        } else {
            struct in6_addr in6;
            memcpy(&in6, a.address, 16);
            omu_sockaddr_fromin6(&servers[i], &in6, dnsport);
        }
    }
}

void *skiff_alloc(void *arg, size_t length) {
    return omu_mem_get(static_cast<omu_mem_t *>(arg), length);
}
void skiff_release(void *arg, void *mem, size_t length) {
    omu_mem_put(static_cast<omu_mem_t *>(arg), mem, length);
}

void shutdown_program(omu_task_t *, omu_event_t *event);

void setup_keys() {
    if (keystr != nullptr) {
        if (!setup_keystr()) exit(1);
    } else if (local_only) {
        omu_result_t result = read_sessionkey();
        // Unsigned updates to the local server are refused there, so the
        // user is told why they will fail instead of guessing.
        if (result != OMU_R_SUCCESS)
            fprintf(stderr, "could not read session key from %s: %s; updates will not be signed\n",
                    keyfile, omu_result_totext(result));
    } else if (keyfile != nullptr) {
        if (!setup_keyfile()) exit(1);
    }
}

void setup_system() {
    ddebug("setup_system()");
    dns_result_register();
    have_ipv4 = omu_net_probeipv4() == OMU_R_SUCCESS;
    have_ipv6 = omu_net_probeipv6() == OMU_R_SUCCESS;
    if (!have_ipv4 && !have_ipv6) fatal("could not find either IPv4 or IPv6");

    omu_logconfig_t *logconfig = nullptr;
    check_result(omu_log_create(mctx, &lctx, &logconfig), "omu_log_create");
    omu_log_setcontext(lctx);
    dns_log_init(lctx);
    dns_log_setcontext(lctx);
    cfg_log_init(lctx);
    check_result(omu_log_usechannel(logconfig, "default_debug", nullptr, nullptr),
                 "omu_log_usechannel");
    omu_log_setdebuglevel(lctx, logdebuglevel);

    if (skiff_context_create(&skiffctx, mctx, skiff_alloc, skiff_release, 0) != SKIFF_R_SUCCESS)
        fatal("skiff_context_create failed");
    (void)skiff_conf_parse(skiffctx, RESOLV_CONF);
    skiffconf = skiff_conf_get(skiffctx);
    setup_servers();

    setup_entropy(nullptr);
    check_result(omu_hash_create(mctx, entropy, DNS_NAME_MAXWIRE), "omu_hash_create");
    hash_up = true;
    omu_hash_init();

    check_result(dns_dispatchmgr_create(mctx, entropy, &dispatchmgr), "dns_dispatchmgr_create");
    check_result(omu__socketmgr_create(mctx, &socketmgr), "dns_socketmgr_create");
    check_result(omu__timermgr_create(mctx, &timermgr), "dns_timermgr_create");
    check_result(omu__taskmgr_create(mctx, 1, 0, &taskmgr), "omu_taskmgr_create");
    check_result(omu__task_create(taskmgr, 0, &global_task), "omu_task_create");
    check_result(omu__task_onshutdown(global_task, shutdown_program, nullptr),
                 "omu_task_onshutdown");
    check_result(dst_lib_init(mctx, entropy, 0), "dst_lib_init");
    is_dst_up = true;

    const unsigned int attrmask =
        DNS_DISPATTR_UDP | DNS_DISPATTR_TCP | DNS_DISPATTR_IPV4 | DNS_DISPATTR_IPV6;
    if (have_ipv6) {
        omu_sockaddr_t bind_any6;
        omu_sockaddr_any6(&bind_any6);
        check_result(
            dns_dispatch_getudp(dispatchmgr, socketmgr, taskmgr, &bind_any6, 65535, 4, 2, 3, 5,
                                DNS_DISPATTR_UDP | DNS_DISPATTR_OWNQUERY | DNS_DISPATTR_IPV6,
                                attrmask, &dispatchv6),
            "dns_dispatch_getudp (v6)");
    }
    if (have_ipv4) {
        omu_sockaddr_t bind_any;
        omu_sockaddr_any(&bind_any);
        check_result(
            dns_dispatch_getudp(dispatchmgr, socketmgr, taskmgr, &bind_any, 65535, 4, 2, 3, 5,
                                DNS_DISPATTR_UDP | DNS_DISPATTR_OWNQUERY | DNS_DISPATTR_IPV4,
                                attrmask, &dispatchv4),
            "dns_dispatch_getudp (v4)");
    }
    check_result(dns_requestmgr_create(mctx, timermgr, socketmgr, taskmgr, dispatchmgr, dispatchv4,
                                       dispatchv6, &requestmgr),
                 "dns_requestmgr_create");
    setup_keys();
}

// ---- Reading ----

enum class line_t { NONE, LINE, LASTLINE, TOOLONG };

// Reads one line of at most MAXCMD - 1 characters. A longer line is read
// to its end and refused whole, so that no part of it runs as a command.
line_t read_line(char *buf) {
    size_t n = 0;
    int c = EOF;
    bool toolong = false;
    omu__app_block();
    bool any = false;
    while ((c = getc(input)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (n < MAXCMD - 1)
            buf[n++] = static_cast<char>(c);
        else
            toolong = true;
    }
    omu__app_unblock();
    buf[n] = '\0';
    if (toolong) return line_t::TOOLONG;
    if (!any) return line_t::NONE;
    return c == '\n' ? line_t::LINE : line_t::LASTLINE;
}

status_t get_next_command() {
    static char cmdlinebuf[MAXCMD];
    if (interactive) {
        fputs("> ", stdout);
        fflush(stdout);
    }
    line_t got = read_line(cmdlinebuf);
    if (got == line_t::NONE) {
        if (pending_records())
            fprintf(stderr, "%s: end of input: the update being built was not sent\n", progname);
        return STATUS_QUIT;
    }
    if (got == line_t::TOOLONG) {
        fprintf(stderr, "line too long (more than %u characters)\n", MAXCMD - 1);
        return STATUS_SYNTAX;
    }
    ddebug("get_next_command()");
    return evaluate(cmdlinebuf);
}

status_t user_interaction() {
    for (;;) {
        status_t status = get_next_command();
        if (status == STATUS_FATAL) exit(1);
        if (status == STATUS_SYNTAX) {
            if (!interactive) {
                fprintf(stderr, "syntax error\n");
                exit(1);
            }
            continue;
        }
        if (status == STATUS_MORE) continue;
        return status;
    }
}

void start_update();
void maybeshutdown();

void getinput(omu_task_t *, omu_event_t *event) {
    if (shuttingdown) {
        maybeshutdown();
        return;
    }
    global_event = event;
    if (!reset_system()) exit(1);
    status_t status = user_interaction();
    if (status == STATUS_SEND) {
        start_update();
    } else {
        (void)omu__app_shutdown();
    }
}

void done_update() {
    ddebug("done_update()");
    omu_event_t *event = global_event;
    global_event = nullptr;
    omu__task_send(global_task, &event);
}

// ---- Sending ----

void recvsoa(omu_task_t *task, omu_event_t *event);
void update_completed(omu_task_t *task, omu_event_t *event);

void sendrequest(omu_sockaddr_t *srcaddr, omu_sockaddr_t *destaddr, dns_message_t *msg,
                 dns_request_t **request) {
    auto *reqinfo = static_cast<zpa_requestinfo *>(omu_mem_get(mctx, sizeof(zpa_requestinfo)));
    if (reqinfo == nullptr) fatal("out of memory");
    reqinfo->msg = msg;
    reqinfo->addr = *destaddr;
    omu_result_t result = dns_request_createvia3(
        requestmgr, msg, srcaddr, destaddr, 0, userserver != nullptr ? tsigkey : nullptr,
        FIND_TIMEOUT, FIND_UDP_TIMEOUT, FIND_UDP_RETRIES, global_task, recvsoa, reqinfo, request);
    check_result(result, "dns_request_createvia");
    requests++;
}

// A source address of another family than the destination cannot be
// used: say so before anything is sent.
bool local_fits(const omu_sockaddr_t *dest) {
    if (localaddr == nullptr) return true;
    if (omu_sockaddr_pf(localaddr) == omu_sockaddr_pf(dest)) return true;
    char text[OMU_SOCKADDR_TEXTSIZE];
    omu_sockaddr_format(dest, text, sizeof(text));
    fprintf(stderr, "; local address is of another address family than the server %s\n", text);
    seenerror = true;
    return false;
}

void send_update(dns_name_t *zone, omu_sockaddr_t *master, omu_sockaddr_t *srcaddr) {
    ddebug("send_update()");
    if (!setzone(zone)) exit(1);
    if (!local_fits(master)) {
        done_update();
        return;
    }
    unsigned int options = usevc ? DNS_REQUESTOPT_TCP : 0;
    if (tsigkey == nullptr && sig0key != nullptr)
        check_result(dns_message_setsig0key(updatemsg, sig0key), "dns_message_setsig0key");
    if (debugging) {
        char addrbuf[OMU_SOCKADDR_TEXTSIZE];
        omu_sockaddr_format(master, addrbuf, sizeof(addrbuf));
        fprintf(stderr, "Sending update to %s\n", addrbuf);
    }
    if (updatemsg->tsigname != nullptr) updatemsg->tsigname->attributes |= DNS_NAMEATTR_NOCOMPRESS;
    // Without a retransmission interval the update waits for the overall
    // limit alone.
    unsigned int retries = udp_timeout == 0 ? 0 : udp_retries;
    dns_request_t *request = nullptr;
    omu_result_t result = dns_request_createvia3(
        requestmgr, updatemsg, srcaddr, master, options, tsigkey, effective_timeout(timeout),
        udp_timeout == 0 ? 0 : effective_timeout(udp_timeout), retries, global_task,
        update_completed, nullptr, &request);
    check_result(result, "dns_request_createvia3");
    if (debugging) (void)show_message(stdout, updatemsg, "Outgoing update query:");
    requests++;
}

void check_tsig_error(dns_rdataset_t *rdataset, omu_buffer_t *b) {
    if (dns_rdataset_first(rdataset) != OMU_R_SUCCESS) return;
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdataset_current(rdataset, &rdata);
    dns_rdata_any_tsig_t tsig;
    if (dns_rdata_tostruct(&rdata, &tsig, nullptr) != OMU_R_SUCCESS) return;
    if (tsig.error != 0) {
        if (omu_buffer_availablelength(b) < 1) return;
        omu_buffer_putstr(b, "(");
        (void)dns_tsigrcode_totext(tsig.error, b);
        if (omu_buffer_availablelength(b) < 1) return;
        omu_buffer_putstr(b, ")");
    }
}

void update_completed(omu_task_t *, omu_event_t *event) {
    ddebug("update_completed()");
    requests--;
    auto *reqev = reinterpret_cast<dns_requestevent_t *>(event);
    dns_request_t *request = reqev->request;
    if (shuttingdown) {
        dns_request_destroy(&request);
        omu_event_free(&event);
        maybeshutdown();
        return;
    }
    if (reqev->result != OMU_R_SUCCESS) {
        fprintf(stderr, "; Communication with server failed: %s\n",
                omu_result_totext(reqev->result));
        seenerror = true;
        dns_request_destroy(&request);
        omu_event_free(&event);
        done_update();
        return;
    }
    check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &answer), "dns_message_create");
    omu_result_t result = dns_request_getresponse(request, answer, DNS_MESSAGEPARSE_PRESERVEORDER);
    switch (result) {
        case OMU_R_SUCCESS:
            if (answer->verify_attempted) ddebug("tsig verification successful");
            break;
        case DNS_R_CLOCKSKEW:
        case DNS_R_EXPECTEDTSIG:
        case DNS_R_TSIGERRORSET:
        case DNS_R_TSIGVERIFYFAILURE:
        case DNS_R_UNEXPECTEDTSIG:
        case OMU_R_FAILURE:
            fprintf(stderr, "; TSIG error with server: %s\n", omu_result_totext(result));
            seenerror = true;
            break;
        default:
            check_result(result, "dns_request_getresponse");
    }
    if (answer->rcode != RCODE_NOERROR) {
        seenerror = true;
        if (!debugging) {
            char buf[64];
            omu_buffer_t b;
            omu__buffer_init(&b, buf, sizeof(buf) - 1);
            (void)dns_rcode_totext(answer->rcode, &b);
            dns_rdataset_t *rds = dns_message_gettsig(answer, nullptr);
            if (rds != nullptr) check_tsig_error(rds, &b);
            fprintf(stderr, "update failed: %.*s\n", static_cast<int>(b.used), buf);
        }
    }
    if (debugging) (void)show_message(stderr, answer, "\nReply from update query:");
    dns_request_destroy(&request);
    omu_event_free(&event);
    done_update();
}

void discard_query(dns_message_t **msgp, dns_request_t **requestp, zpa_requestinfo *reqinfo) {
    if (*msgp != nullptr) dns_message_destroy(msgp);
    if (*requestp != nullptr) dns_request_destroy(requestp);
    omu_mem_put(mctx, reqinfo, sizeof(*reqinfo));
}

// Sends the query again (to the same or the next server) without the
// signature of the last one.
void resend_query(dns_message_t *soaquery, omu_sockaddr_t *addr) {
    dns_message_renderreset(soaquery);
    (void)dns_message_settsigkey(soaquery, nullptr);
    dns_request_t *request = nullptr;
    sendrequest(localaddr, addr, soaquery, &request);
}

void recvsoa(omu_task_t *, omu_event_t *event) {
    ddebug("recvsoa()");
    requests--;
    auto *reqev = reinterpret_cast<dns_requestevent_t *>(event);
    dns_request_t *request = reqev->request;
    auto *reqinfo = static_cast<zpa_requestinfo *>(reqev->common.ev_arg);
    dns_message_t *soaquery = reqinfo->msg;
    omu_sockaddr_t addr = reqinfo->addr;
    omu_result_t eresult = reqev->result;
    omu_event_free(&event);

    if (shuttingdown) {
        discard_query(&soaquery, &request, reqinfo);
        maybeshutdown();
        return;
    }
    if (eresult != OMU_R_SUCCESS) {
        char addrbuf[OMU_SOCKADDR_TEXTSIZE];
        omu_sockaddr_format(&addr, addrbuf, sizeof(addrbuf));
        fprintf(stderr, "; Communication with %s failed: %s\n", addrbuf,
                omu_result_totext(eresult));
        if (userserver != nullptr) fatal("could not talk to specified name server");
        if (++ns_inuse >= skiffconf->nsnext) fatal("could not talk to any default name server");
        dns_request_destroy(&request);
        omu_mem_put(mctx, reqinfo, sizeof(*reqinfo));
        resend_query(soaquery, &servers[ns_inuse]);
        zoneclass = CLASS_NONE;
        return;
    }
    omu_mem_put(mctx, reqinfo, sizeof(*reqinfo));
    reqinfo = nullptr;

    dns_message_t *rcvmsg = nullptr;
    check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &rcvmsg), "dns_message_create");
    omu_result_t result = dns_request_getresponse(request, rcvmsg, DNS_MESSAGEPARSE_PRESERVEORDER);
    if (result == DNS_R_TSIGERRORSET && userserver != nullptr) {
        dns_message_destroy(&rcvmsg);
        ddebug("retrying soa request without TSIG");
        dns_request_destroy(&request);
        dns_message_renderreset(soaquery);
        dns_request_t *retry = nullptr;
        auto *info = static_cast<zpa_requestinfo *>(omu_mem_get(mctx, sizeof(zpa_requestinfo)));
        if (info == nullptr) fatal("out of memory");
        info->msg = soaquery;
        info->addr = addr;
        check_result(dns_request_createvia3(requestmgr, soaquery, localaddr, &addr, 0, nullptr,
                                            FIND_TIMEOUT, FIND_UDP_TIMEOUT, FIND_UDP_RETRIES,
                                            global_task, recvsoa, info, &retry),
                     "dns_request_createvia");
        requests++;
        return;
    }
    check_result(result, "dns_request_getresponse");

    if (debugging) (void)show_message(stderr, rcvmsg, "Reply from SOA query:");

    if (rcvmsg->rcode != RCODE_NOERROR && rcvmsg->rcode != RCODE_NXDOMAIN)
        fatal("response to SOA query was unsuccessful");

    if (userzone != nullptr && rcvmsg->rcode == RCODE_NXDOMAIN) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(userzone, namebuf, sizeof(namebuf));
        fprintf(stderr, "specified zone '%s' does not exist (NXDOMAIN)\n", namebuf);
        // The update is dropped: the run must not end as if it had gone.
        seenerror = true;
        dns_message_destroy(&soaquery);
        dns_request_destroy(&request);
        dns_message_destroy(&rcvmsg);
        done_update();
        return;
    }

    dns_name_t *name = nullptr;
    dns_rdataset_t *soaset = nullptr;
    bool found = false;
    for (dns_section_t section : {DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY}) {
        if (found) break;
        bool stop = false;
        for (omu_result_t r = dns_message_firstname(rcvmsg, section); r == OMU_R_SUCCESS && !stop;
             r = dns_message_nextname(rcvmsg, section)) {
            name = nullptr;
            dns_message_currentname(rcvmsg, section, &name);
            soaset = nullptr;
            if (dns_message_findtype(name, dns_rdatatype_soa, 0, &soaset) == OMU_R_SUCCESS) {
                found = true;
                break;
            }
            if (section == DNS_SECTION_ANSWER) {
                dns_rdataset_t *tset = nullptr;
                if (dns_message_findtype(name, dns_rdatatype_cname, 0, &tset) == OMU_R_SUCCESS ||
                    dns_message_findtype(name, dns_rdatatype_dname, 0, &tset) == OMU_R_SUCCESS)
                    stop = true;
            }
        }
        if (stop) break;
    }

    if (!found) {
        dns_name_t *qname = OMU_LIST_HEAD(soaquery->sections[DNS_SECTION_QUESTION]);
        unsigned int nlabels = dns_name_countlabels(qname);
        if (nlabels == 1) fatal("could not find enclosing zone");
        dns_name_t tname;
        dns_name_init(&tname, nullptr);
        dns_name_getlabelsequence(qname, 1, nlabels - 1, &tname);
        dns_name_clone(&tname, qname);
        dns_request_destroy(&request);
        dns_message_destroy(&rcvmsg);
        dns_message_renderreset(soaquery);
        (void)dns_message_settsigkey(soaquery, nullptr);
        dns_request_t *next = nullptr;
        sendrequest(localaddr, userserver != nullptr ? userserver : &servers[ns_inuse], soaquery,
                    &next);
        return;
    }

    if (debugging) {
        char namestr[DNS_NAME_FORMATSIZE];
        dns_name_format(name, namestr, sizeof(namestr));
        fprintf(stderr, "Found zone name: %s\n", namestr);
    }
    result = dns_rdataset_first(soaset);
    check_result(result, "dns_rdataset_first");
    dns_rdata_t soarr;
    dns_rdata_init(&soarr);
    dns_rdataset_current(soaset, &soarr);
    dns_rdata_soa_t soa;
    check_result(dns_rdata_tostruct(&soarr, &soa, nullptr), "dns_rdata_tostruct");
    char serverstr[1024];
    {
        omu_buffer_t b;
        omu__buffer_init(&b, serverstr, sizeof(serverstr) - 1);
        check_result(dns_name_totext(&soa.origin, OMU_TRUE, &b), "dns_name_totext");
        serverstr[b.used] = '\0';
    }
    debug("The master is: %s", serverstr);

    dns_fixedname_t fzone;
    dns_fixedname_init(&fzone);
    zonename = dns_fixedname_name(&fzone);
    if (userzone != nullptr)
        dns_name_clone(userzone, zonename);
    else
        check_result(dns_name_copy(name, zonename, nullptr), "dns_name_copy");

    omu_sockaddr_t *serveraddr;
    if (userserver != nullptr) {
        serveraddr = userserver;
    } else {
        result = get_address(serverstr, dnsport, &tempaddr);
        if (result != OMU_R_SUCCESS)
            fatal("couldn't get address for '%s': %s", serverstr, omu_result_totext(result));
        serveraddr = &tempaddr;
    }
    send_update(zonename, serveraddr, localaddr);
    zonename = nullptr;
    zoneclass = CLASS_NONE;
    dns_message_destroy(&soaquery);
    dns_request_destroy(&request);
    dns_message_destroy(&rcvmsg);
}

void start_update() {
    ddebug("start_update()");
    if (answer != nullptr) dns_message_destroy(&answer);

    if (userzone != nullptr && userserver != nullptr) {
        send_update(userzone, userserver, localaddr);
        zoneclass = CLASS_NONE;
        return;
    }

    dns_name_t *firstname = nullptr;
    dns_section_t section = DNS_SECTION_UPDATE;
    if (userzone == nullptr) {
        firstname = OMU_LIST_HEAD(updatemsg->sections[DNS_SECTION_UPDATE]);
        if (firstname == nullptr) {
            section = DNS_SECTION_PREREQUISITE;
            firstname = OMU_LIST_HEAD(updatemsg->sections[DNS_SECTION_PREREQUISITE]);
        }
        if (firstname == nullptr) {
            // Nothing to send.
            done_update();
            return;
        }
    }

    dns_message_t *soaquery = nullptr;
    check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &soaquery),
                 "dns_message_create");
    if (userserver == nullptr) soaquery->flags |= DNS_MESSAGEFLAG_RD;

    dns_name_t *qname = nullptr;
    check_result(dns_message_gettempname(soaquery, &qname), "dns_message_gettempname");
    dns_rdataset_t *qrds = nullptr;
    check_result(dns_message_gettemprdataset(soaquery, &qrds), "dns_message_gettemprdataset");
    dns_rdataset_makequestion(qrds, getzoneclass(), dns_rdatatype_soa);

    dns_name_t *source = userzone != nullptr ? userzone : firstname;
    dns_name_t tmp;
    dns_name_init(&tmp, nullptr);
    dns_name_clone(source, &tmp);
    if (userzone == nullptr && section == DNS_SECTION_UPDATE) {
        dns_rdataset_t *first = OMU_LIST_HEAD(firstname->list);
        unsigned int nlabels = dns_name_countlabels(firstname);
        // A DS record lives in the parent's zone.
        if (first != nullptr && first->type == dns_rdatatype_ds && nlabels > 1)
            dns_name_getlabelsequence(firstname, 1, nlabels - 1, &tmp);
    }
    omu_buffer_t *nbuf = nullptr;
    check_result(omu_buffer_allocate(mctx, &nbuf, DNS_NAME_MAXWIRE), "omu_buffer_allocate");
    dns_name_init(qname, nullptr);
    dns_name_setbuffer(qname, nbuf);
    dns_message_takebuffer(soaquery, &nbuf);
    check_result(dns_name_copy(&tmp, qname, nullptr), "dns_name_copy");
    OMU_LIST_INIT(qname->list);
    OMU_LIST_APPEND(qname->list, qrds, link);
    dns_message_addname(soaquery, qname, DNS_SECTION_QUESTION);

    ns_inuse = 0;
    dns_request_t *request = nullptr;
    sendrequest(localaddr, userserver != nullptr ? userserver : &servers[ns_inuse], soaquery,
                &request);
}

// ---- Shutdown ----

void doshutdown() {
    ddebug("doshutdown()");
    omu__task_detach(&global_task);
    if (userserver != nullptr) omu_mem_put(mctx, userserver, sizeof(omu_sockaddr_t));
    userserver = nullptr;
    if (localaddr != nullptr) omu_mem_put(mctx, localaddr, sizeof(omu_sockaddr_t));
    localaddr = nullptr;
    free_keys();
    if (updatemsg != nullptr) dns_message_destroy(&updatemsg);
    if (is_dst_up) {
        ddebug("Destroy DST lib");
        dst_lib_destroy();
        is_dst_up = false;
    }
    if (keyboardsource != nullptr) omu_entropy_destroysource(&keyboardsource);
    if (entropy != nullptr) omu_entropy_detach(&entropy);
    skiff_conf_clear(skiffctx);
    skiff_context_destroy(&skiffctx);
    omu_mem_put(mctx, servers, ns_total * sizeof(omu_sockaddr_t));
    servers = nullptr;
    ddebug("Destroying request manager");
    dns_requestmgr_detach(&requestmgr);
    ddebug("Freeing the dispatchers");
    if (dispatchv4 != nullptr) dns_dispatch_detach(&dispatchv4);
    if (dispatchv6 != nullptr) dns_dispatch_detach(&dispatchv6);
    ddebug("Shutting down dispatch manager");
    dns_dispatchmgr_destroy(&dispatchmgr);
}

void maybeshutdown() {
    ddebug("Shutting down request manager");
    dns_requestmgr_shutdown(requestmgr);
    if (requests == 0) doshutdown();
}

void shutdown_program(omu_task_t *, omu_event_t *event) {
    omu_event_free(&event);
    shuttingdown = true;
    maybeshutdown();
}

void cleanup() {
    ddebug("cleanup()");
    if (answer != nullptr) dns_message_destroy(&answer);
    ddebug("Shutting down task manager");
    omu__taskmgr_destroy(&taskmgr);
    if (global_event != nullptr) {
        ddebug("Destroying event");
        omu_event_free(&global_event);
    }
    ddebug("Shutting down socket manager");
    omu__socketmgr_destroy(&socketmgr);
    ddebug("Shutting down timer manager");
    omu__timermgr_destroy(&timermgr);
    ddebug("Destroying hash context");
    if (hash_up) omu_hash_destroy();
    ddebug("Destroying name state");
    dns_name_destroy();
    ddebug("Removing log context");
    omu_log_setcontext(nullptr);
    omu_log_destroy(&lctx);
    ddebug("Destroying memory context");
    if (memdebugging) omu_mem_stats(mctx, stderr);
    omu_mem_destroy(&mctx);
}

}  // namespace

int main(int argc, char **argv) {
    if (omu_file_progname(*argv, program, sizeof(program)) == OMU_R_SUCCESS) progname = program;
    style = &dns_master_style_debug;
    input = stdin;
    interactive = isatty(0) != 0;
    lookup = get_address;

    check_result(omu__app_start(), "omu_app_start");
    omu_commandline_errprint = OMU_TRUE;
    pre_parse_args(argc, argv);
    check_result(omu_mem_create(0, 0, &mctx), "omu_mem_create");
    parse_args(argc, argv);
    setup_system();

    check_result(omu__app_onrun(mctx, global_task, getinput, nullptr), "omu_app_onrun");
    (void)omu__app_run();
    cleanup();
    omu__app_finish();
    if (input != stdin) fclose(input);
    return seenerror ? 2 : 0;
}

// The driver the lightweight-resolver system tests run. Modes:
//   gen SEED COUNT      render COUNT random records; print "description\thex"
//   parse               read packets in hex, one a line ("request HEX" or "response HEX"
//                       to pick the parser against the direction bit); print
//                       "result\tdescription"
//   net                 read "op hex" lines (aton, pton4, pton6, ntop4, ntop6); print results
//   conf FILE [FLAGS]   read a resolver file; print "result=N" and the printed configuration
//   lookup CONF PORT TIMEOUT OP ARGS...
//                       one blocking exchange with the server named in CONF on PORT:
//                       noop HEX | gabn NAME ADDRTYPES | gnba FAMILY HEX | grbn NAME CLASS TYPE
//                       FLAGS
// Descriptions are space-separated key=value words, texts and data in hex,
// so that the tests' own model of the bodies can build the same line.
#include <arpa/inet.h>
#include <skiff/skiff.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

bool unhex(const std::string &text, std::vector<unsigned char> *out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v;
        if (sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

std::string header(const skiff_skiffpacket_t &p) {
    std::ostringstream o;
    o << "length=" << p.length << " version=" << p.version << " pktflags=" << p.pktflags
      << " serial=" << p.serial << " opcode=" << p.opcode << " result=" << p.result
      << " recvlength=" << p.recvlength << " authtype=" << p.authtype
      << " authlength=" << p.authlength;
    return o.str();
}

std::string addrdesc(const skiff_addr_t &a) {
    return std::to_string(a.family) + "/" + std::to_string(a.length) + "/" +
           hex(a.address, a.length);
}

template <typename T>
std::string list(uint16_t n, T *const *items, const uint16_t *lens) {
    if (n == 0) return "-";
    std::string out;
    for (uint16_t i = 0; i < n; i++) {
        if (i > 0) out += ",";
        out += "x" + hex(items[i], lens[i]);
    }
    return out;
}

std::string addrlist(const skiff_addrlist_t &l) {
    std::string out;
    for (const skiff_addr_t *a = l.head; a != nullptr; a = a->link.next) {
        if (!out.empty()) out += ",";
        out += addrdesc(*a);
    }
    return out.empty() ? "-" : out;
}

std::string desc(const skiff_nooprequest_t &r) {
    return "data=" + hex(r.data, r.datalength);
}
std::string desc(const skiff_gabnrequest_t &r) {
    return "flags=" + std::to_string(r.flags) + " addrtypes=" + std::to_string(r.addrtypes) +
           " name=" + hex(r.name, r.namelen);
}
std::string desc(const skiff_gabnresponse_t &r) {
    return "flags=" + std::to_string(r.flags) + " realname=" + hex(r.realname, r.realnamelen) +
           " aliases=" + list(r.naliases, r.aliases, r.aliaslen) + " addrs=" + addrlist(r.addrs);
}
std::string desc(const skiff_gnbarequest_t &r) {
    return "flags=" + std::to_string(r.flags) + " addr=" + addrdesc(r.addr);
}
std::string desc(const skiff_gnbaresponse_t &r) {
    return "flags=" + std::to_string(r.flags) + " realname=" + hex(r.realname, r.realnamelen) +
           " aliases=" + list(r.naliases, r.aliases, r.aliaslen);
}
std::string desc(const skiff_grbnrequest_t &r) {
    return "flags=" + std::to_string(r.flags) + " rdclass=" + std::to_string(r.rdclass) +
           " rdtype=" + std::to_string(r.rdtype) + " name=" + hex(r.name, r.namelen);
}
std::string desc(const skiff_grbnresponse_t &r) {
    return "flags=" + std::to_string(r.flags) + " rdclass=" + std::to_string(r.rdclass) +
           " rdtype=" + std::to_string(r.rdtype) + " ttl=" + std::to_string(r.ttl) +
           " realname=" + hex(r.realname, r.realnamelen) +
           " rdatas=" + list(r.nrdatas, r.rdatas, r.rdatalen) +
           " sigs=" + list(r.nsigs, r.sigs, r.siglen);
}

skiff_context_t *newcontext(unsigned flags = 0) {
    skiff_context_t *ctx = nullptr;
    if (skiff_context_create(&ctx, nullptr, nullptr, nullptr, flags) != SKIFF_R_SUCCESS) {
        fprintf(stderr, "skiff_context_create failed\n");
        exit(1);
    }
    return ctx;
}

void done(skiff_context_t **ctx) {
    skiff_conf_clear(*ctx);
    skiff_context_destroy(ctx);
}

// Parses one body with the given parser, printing its result and record.
template <typename T>
std::string parsewith(skiff_context_t *ctx, skiff_buffer_t *b, skiff_skiffpacket_t *pkt,
                      skiff_result_t (*parse)(skiff_context_t *, skiff_buffer_t *,
                                              skiff_skiffpacket_t *, T **),
                      void (*release)(skiff_context_t *, T **)) {
    T *rec = nullptr;
    skiff_result_t result = parse(ctx, b, pkt, &rec);
    if (result != SKIFF_R_SUCCESS) return std::to_string(result) + "\t";
    std::string out = std::to_string(result) + "\t" + header(*pkt) + " " + desc(*rec);
    release(ctx, &rec);
    return out;
}

int mode_parse() {
    skiff_context_t *ctx = newcontext();
    std::string line;
    std::vector<unsigned char> bytes;
    while (std::getline(std::cin, line)) {
        // "request HEX" or "response HEX" picks the parser regardless of
        // the direction bit; a bare HEX follows the bit.
        int forced = -1;
        if (line.rfind("request ", 0) == 0) {
            forced = 0;
            line = line.substr(8);
        } else if (line.rfind("response ", 0) == 0) {
            forced = 1;
            line = line.substr(9);
        }
        if (!unhex(line, &bytes)) {
            printf("badhex\t\n");
            continue;
        }
        skiff_buffer_t b;
        skiff_buffer_init(&b, bytes.data(), static_cast<unsigned int>(bytes.size()));
        skiff_buffer_add(&b, static_cast<unsigned int>(bytes.size()));
        skiff_skiffpacket_t pkt;
        skiff_result_t result = skiff_skiffpacket_parseheader(&b, &pkt);
        std::string out;
        if (result != SKIFF_R_SUCCESS) {
            out = std::to_string(result) + "\t";
        } else {
            bool response = forced >= 0 ? forced == 1 : (pkt.pktflags & SKIFF_PACKET_RESPONSE) != 0;
            switch (pkt.opcode) {
                case SKIFF_OPCODE_NOOP:
                    out = response ? parsewith(ctx, &b, &pkt, skiff_noopresponse_parse,
                                               skiff_noopresponse_free)
                                   : parsewith(ctx, &b, &pkt, skiff_nooprequest_parse,
                                               skiff_nooprequest_free);
                    break;
                case SKIFF_OPCODE_GETADDRSBYNAME:
                    out = response ? parsewith(ctx, &b, &pkt, skiff_gabnresponse_parse,
                                               skiff_gabnresponse_free)
                                   : parsewith(ctx, &b, &pkt, skiff_gabnrequest_parse,
                                               skiff_gabnrequest_free);
                    break;
                case SKIFF_OPCODE_GETNAMEBYADDR:
                    out = response ? parsewith(ctx, &b, &pkt, skiff_gnbaresponse_parse,
                                               skiff_gnbaresponse_free)
                                   : parsewith(ctx, &b, &pkt, skiff_gnbarequest_parse,
                                               skiff_gnbarequest_free);
                    break;
                case SKIFF_OPCODE_GETRDATABYNAME:
                    out = response ? parsewith(ctx, &b, &pkt, skiff_grbnresponse_parse,
                                               skiff_grbnresponse_free)
                                   : parsewith(ctx, &b, &pkt, skiff_grbnrequest_parse,
                                               skiff_grbnrequest_free);
                    break;
                default:
                    out = "opcode\t";
            }
        }
        printf("%s\n", out.c_str());
    }
    done(&ctx);
    return 0;
}

// ---- Random records ----

struct gen {
    std::mt19937 rng;
    explicit gen(unsigned seed) : rng(seed) {}
    unsigned below(unsigned n) { return static_cast<unsigned>(rng() % n); }
    uint32_t u32() { return static_cast<uint32_t>(rng()); }
    uint16_t u16() { return static_cast<uint16_t>(rng()); }
    // Bytes; text without NUL when `text`.
    std::string bytes(unsigned maxlen, bool text) {
        std::string s;
        unsigned n = below(maxlen + 1);
        for (unsigned i = 0; i < n; i++) s += static_cast<char>(text ? 1 + below(255) : below(256));
        return s;
    }
};

template <typename T>
void emit(skiff_context_t *ctx, T *rec, skiff_skiffpacket_t *pkt,
          skiff_result_t (*render)(skiff_context_t *, T *, skiff_skiffpacket_t *,
                                   skiff_buffer_t *)) {
    skiff_buffer_t b;
    if (render(ctx, rec, pkt, &b) != SKIFF_R_SUCCESS) {
        fprintf(stderr, "render failed\n");
        exit(1);
    }
    printf("%s %s\t%s\n", header(*pkt).c_str(), desc(*rec).c_str(), hex(b.base, b.used).c_str());
    skiff_context_freemem(ctx, b.base, b.length);
}

int mode_gen(unsigned seed, unsigned count) {
    skiff_context_t *ctx = newcontext();
    gen g(seed);
    for (unsigned i = 0; i < count; i++) {
        skiff_skiffpacket_t pkt;
        memset(&pkt, 0, sizeof(pkt));
        pkt.serial = g.u32();
        pkt.pktflags = static_cast<uint16_t>(g.u16() & 0xfffe);
        pkt.result = g.below(4) == 0 ? g.u32() : 0;
        pkt.recvlength = g.u32();
        std::string s1 = g.bytes(40, true), s2;
        std::vector<std::string> texts;
        std::vector<char *> ptrs;
        std::vector<uint16_t> lens;
        unsigned n = g.below(4);
        for (unsigned j = 0; j < n; j++) texts.push_back(g.bytes(30, false));
        for (auto &t : texts) {
            ptrs.push_back(t.data());
            lens.push_back(static_cast<uint16_t>(t.size()));
        }
        switch (g.below(8)) {
            case 0:
            case 1: {
                skiff_nooprequest_t r{static_cast<uint16_t>(s1.size()),
                                      reinterpret_cast<unsigned char *>(s1.data())};
                emit(ctx, &r, &pkt, i % 2 ? skiff_nooprequest_render : skiff_noopresponse_render);
                break;
            }
            case 2: {
                skiff_gabnrequest_t r{g.u32(), g.u32(), static_cast<uint16_t>(s1.size()),
                                      s1.data()};
                emit(ctx, &r, &pkt, skiff_gabnrequest_render);
                break;
            }
            case 3: {
                skiff_gabnresponse_t r;
                memset(&r, 0, sizeof(r));
                r.flags = g.u32();
                r.realname = s1.data();
                r.realnamelen = static_cast<uint16_t>(s1.size());
                r.naliases = static_cast<uint16_t>(n);
                r.aliases = ptrs.data();
                r.aliaslen = lens.data();
                std::vector<skiff_addr_t> addrs(g.below(5));
                for (auto &a : addrs) {
                    memset(&a, 0, sizeof(a));
                    a.family = g.below(3) == 0 ? g.u32() : 1 + g.below(2);
                    a.length = static_cast<uint16_t>(g.below(17));
                    for (unsigned k = 0; k < a.length; k++)
                        a.address[k] = static_cast<unsigned char>(g.u32());
                    a.link.prev = r.addrs.tail;
                    if (r.addrs.tail)
                        r.addrs.tail->link.next = &a;
                    else
                        r.addrs.head = &a;
                    r.addrs.tail = &a;
                    r.naddrs++;
                }
                emit(ctx, &r, &pkt, skiff_gabnresponse_render);
                break;
            }
            case 4: {
                skiff_gnbarequest_t r;
                memset(&r, 0, sizeof(r));
                r.flags = g.u32();
                r.addr.family = 1 + g.below(5);
                r.addr.length = static_cast<uint16_t>(1 + g.below(16));
                for (unsigned k = 0; k < r.addr.length; k++)
                    r.addr.address[k] = static_cast<unsigned char>(g.u32());
                emit(ctx, &r, &pkt, skiff_gnbarequest_render);
                break;
            }
            case 5: {
                skiff_gnbaresponse_t r;
                memset(&r, 0, sizeof(r));
                r.flags = g.u32();
                r.realname = s1.data();
                r.realnamelen = static_cast<uint16_t>(s1.size());
                r.naliases = static_cast<uint16_t>(n);
                r.aliases = ptrs.data();
                r.aliaslen = lens.data();
                emit(ctx, &r, &pkt, skiff_gnbaresponse_render);
                break;
            }
            case 6: {
                skiff_grbnrequest_t r{g.u32(), g.u16(), g.u16(), static_cast<uint16_t>(s1.size()),
                                      s1.data()};
                emit(ctx, &r, &pkt, skiff_grbnrequest_render);
                break;
            }
            default: {
                skiff_grbnresponse_t r;
                memset(&r, 0, sizeof(r));
                r.flags = g.u32();
                r.rdclass = g.u16();
                r.rdtype = g.u16();
                r.ttl = g.u32();
                r.realname = s1.data();
                r.realnamelen = static_cast<uint16_t>(s1.size());
                // Records from the text list, signatures from a second one.
                std::vector<std::string> sigs;
                for (unsigned j = g.below(3); j > 0; j--) sigs.push_back(g.bytes(50, false));
                std::vector<unsigned char *> rp, sp;
                std::vector<uint16_t> sl;
                for (auto &t : texts) rp.push_back(reinterpret_cast<unsigned char *>(t.data()));
                for (auto &t : sigs) {
                    sp.push_back(reinterpret_cast<unsigned char *>(t.data()));
                    sl.push_back(static_cast<uint16_t>(t.size()));
                }
                r.nrdatas = static_cast<uint16_t>(n);
                r.rdatas = rp.data();
                r.rdatalen = lens.data();
                r.nsigs = static_cast<uint16_t>(sigs.size());
                r.sigs = sp.data();
                r.siglen = sl.data();
                emit(ctx, &r, &pkt, skiff_grbnresponse_render);
                break;
            }
        }
    }
    done(&ctx);
    return 0;
}

// ---- Address text ----

int mode_net() {
    std::string line;
    std::vector<unsigned char> arg;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op, argtext;
        in >> op >> argtext;
        if (!unhex(argtext, &arg)) {
            printf("badhex\n");
            continue;
        }
        std::string text(arg.begin(), arg.end());
        unsigned char out[16];
        memset(out, 0, sizeof(out));
        if (op == "aton") {
            struct in_addr a;
            int r = skiff_net_aton(text.c_str(), &a);
            printf("%d %s\n", r, r == 1 ? hex(&a, 4).c_str() : "");
        } else if (op == "pton4" || op == "pton6") {
            int af = op == "pton4" ? AF_INET : AF_INET6;
            int r = skiff_net_pton(af, text.c_str(), out);
            printf("%d %s\n", r, r == 1 ? hex(out, af == AF_INET ? 4 : 16).c_str() : "");
        } else if (op == "ntop4" || op == "ntop6") {
            char buf[46];
            const char *r =
                skiff_net_ntop(op == "ntop4" ? AF_INET : AF_INET6, arg.data(), buf, sizeof(buf));
            printf("%s\n", r != nullptr ? r : "(null)");
        } else {
            printf("badop\n");
        }
    }
    return 0;
}

// ---- Resolver file ----

int mode_conf(const char *file, unsigned flags) {
    skiff_context_t *ctx = newcontext(flags);
    skiff_result_t result = skiff_conf_parse(ctx, file);
    printf("result=%u\n", result);
    skiff_result_t printed = skiff_conf_print(ctx, stdout);
    if (printed != SKIFF_R_SUCCESS) printf("print=%u\n", printed);
    done(&ctx);
    return 0;
}

// ---- Blocking exchanges ----

int mode_lookup(int argc, char **argv) {
    if (argc < 5) return 2;
    skiff_context_t *ctx = newcontext();
    if (skiff_conf_parse(ctx, argv[0]) != SKIFF_R_SUCCESS) {
        fprintf(stderr, "cannot read %s\n", argv[0]);
        return 1;
    }
    skiff_udp_port = static_cast<uint16_t>(atoi(argv[1]));
    ctx->timeout = static_cast<unsigned>(atoi(argv[2]));
    std::string op = argv[3];
    std::vector<unsigned char> bytes;
    skiff_result_t result;
    std::string out;
    if (op == "noop") {
        // No blocking call exists for the no-op: render, exchange, parse.
        if (!unhex(argv[4], &bytes)) return 2;
        skiff_nooprequest_t req{static_cast<uint16_t>(bytes.size()), bytes.data()};
        skiff_skiffpacket_t pkt;
        memset(&pkt, 0, sizeof(pkt));
        pkt.serial = skiff_context_nextserial(ctx);
        pkt.recvlength = SKIFF_RECVLENGTH;
        skiff_buffer_t b;
        result = skiff_nooprequest_render(ctx, &req, &pkt, &b);
        static unsigned char recv[SKIFF_RECVLENGTH];
        int got = 0;
        if (result == SKIFF_R_SUCCESS) {
            result = skiff_context_sendrecv(ctx, b.base, static_cast<int>(b.used), recv,
                                            sizeof(recv), &got);
            skiff_context_freemem(ctx, b.base, b.length);
        }
        if (result == SKIFF_R_SUCCESS) {
            skiff_buffer_t rb;
            skiff_buffer_init(&rb, recv, sizeof(recv));
            skiff_buffer_add(&rb, static_cast<unsigned int>(got));
            skiff_skiffpacket_t reply;
            result = skiff_skiffpacket_parseheader(&rb, &reply);
            if (result == SKIFF_R_SUCCESS) {
                skiff_noopresponse_t *resp = nullptr;
                result = skiff_noopresponse_parse(ctx, &rb, &reply, &resp);
                if (result == SKIFF_R_SUCCESS) {
                    out =
                        "serial=" + std::to_string(reply.serial == pkt.serial) + " " + desc(*resp);
                    skiff_noopresponse_free(ctx, &resp);
                }
            }
        }
    } else if (op == "gabn" && argc >= 6) {
        skiff_gabnresponse_t *resp = nullptr;
        result = skiff_getaddrsbyname(ctx, argv[4],
                                      static_cast<uint32_t>(strtoul(argv[5], nullptr, 0)), &resp);
        if (result == SKIFF_R_SUCCESS) {
            out = desc(*resp);
            skiff_gabnresponse_free(ctx, &resp);
        } else if (resp != nullptr) {
            out = "response-left";
        }
    } else if (op == "gnba" && argc >= 6) {
        if (!unhex(argv[5], &bytes)) return 2;
        skiff_gnbaresponse_t *resp = nullptr;
        result = skiff_getnamebyaddr(ctx, static_cast<uint32_t>(atoi(argv[4])),
                                     static_cast<uint16_t>(bytes.size()), bytes.data(), &resp);
        if (result == SKIFF_R_SUCCESS) {
            out = desc(*resp);
            skiff_gnbaresponse_free(ctx, &resp);
        } else if (resp != nullptr) {
            out = "response-left";
        }
    } else if (op == "grbn" && argc >= 8) {
        skiff_grbnresponse_t *resp = nullptr;
        result = skiff_getrdatabyname(ctx, argv[4], static_cast<uint16_t>(atoi(argv[5])),
                                      static_cast<uint16_t>(atoi(argv[6])),
                                      static_cast<uint32_t>(strtoul(argv[7], nullptr, 0)), &resp);
        if (result == SKIFF_R_SUCCESS) {
            out = desc(*resp);
            skiff_grbnresponse_free(ctx, &resp);
        } else if (resp != nullptr) {
            out = "response-left";
        }
    } else {
        return 2;
    }
    printf("result=%u\n%s\n", result, out.c_str());
    done(&ctx);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s gen|parse|net|conf|lookup ...\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "gen" && argc == 4)
        return mode_gen(static_cast<unsigned>(atoi(argv[2])), static_cast<unsigned>(atoi(argv[3])));
    if (mode == "parse") return mode_parse();
    if (mode == "net") return mode_net();
    if (mode == "conf" && argc >= 3)
        return mode_conf(argv[2],
                         argc >= 4 ? static_cast<unsigned>(strtoul(argv[3], nullptr, 0)) : 0);
    if (mode == "lookup") return mode_lookup(argc - 2, argv + 2);
    fprintf(stderr, "bad arguments\n");
    return 2;
}

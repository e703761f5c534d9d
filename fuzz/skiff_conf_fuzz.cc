// Fuzz target of the resolver-file reader. The input is the file. What the
// reader accepts is printed, and the printed text read into a fresh context
// must give the same configuration, apart from two things the printed form
// cannot carry: ndots 0 (printed only above 0) and a full mask of another
// family than its address (printed as no mask). Every text is released
// with the size it was allocated with.
#include <skiff/skiff.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_common.h"

namespace {

struct Accounting {
    std::map<void *, size_t> live;
};

void *fuzz_alloc(void *arg, size_t len) {
    void *p = malloc(len);
    if (p != nullptr) static_cast<Accounting *>(arg)->live[p] = len;
    return p;
}

void fuzz_release(void *arg, void *mem, size_t len) {
    auto &live = static_cast<Accounting *>(arg)->live;
    auto it = live.find(mem);
    FUZZ_CHECK(it != live.end() && it->second == len);
    live.erase(it);
    free(mem);
}

// Parses bytes as a file (through an anonymous memory file).
skiff_result_t parsebytes(skiff_context_t *ctx, const void *data, size_t size) {
    int fd = memfd_create("skiff_conf_fuzz", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    skiff_result_t result = skiff_conf_parse(ctx, path);
    close(fd);
    return result;
}

std::string addr(const skiff_addr_t &a) {
    return std::to_string(a.family) + "/" + std::to_string(a.length) + "/" +
           std::string(reinterpret_cast<const char *>(a.address), a.length);
}

bool fullmask(const skiff_addr_t &m) {
    for (unsigned i = 0; i < m.length && i < SKIFF_ADDR_MAXLEN; i++)
        if (m.address[i] != 0xff) return false;
    return true;
}

// The configuration as the printed form carries it.
std::string canon(const skiff_conf_t &c, bool reparsed) {
    std::string out;
    for (unsigned i = 0; i < c.nsnext; i++) out += "ns " + addr(c.nameservers[i]) + "\n";
    for (unsigned i = 0; i < c.skiffnext; i++) out += "skiff " + addr(c.skiffservers[i]) + "\n";
    FUZZ_CHECK(c.domainname == nullptr || c.searchnxt == 0);
    if (c.domainname != nullptr) out += std::string("domain ") + c.domainname + "\n";
    for (unsigned i = 0; i < c.searchnxt; i++) out += std::string("search ") + c.search[i] + "\n";
    for (unsigned i = 0; i < c.sortlistnxt; i++) {
        out += "sort " + addr(c.sortlist[i].addr);
        if (!fullmask(c.sortlist[i].mask)) out += " mask " + addr(c.sortlist[i].mask);
        out += "\n";
    }
    unsigned ndots = c.ndots == 0 && !reparsed ? 1 : c.ndots;
    out += "ndots " + std::to_string(ndots) + " debug " + std::to_string(c.resdebug) + " tld " +
           std::to_string(c.no_tld_query) + "\n";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Accounting acct;
    skiff_context_t *ctx = nullptr;
    // The first byte chooses the families the context wants.
    unsigned flags = size > 0 ? (data[0] & 0x7) : 0;
    FUZZ_CHECK(skiff_context_create(&ctx, &acct, fuzz_alloc, fuzz_release, flags) ==
               SKIFF_R_SUCCESS);
    skiff_result_t result = parsebytes(ctx, data, size);
    FUZZ_CHECK(result == SKIFF_R_SUCCESS || result == SKIFF_R_FAILURE);
    const skiff_conf_t *conf = skiff_conf_get(ctx);
    FUZZ_CHECK(conf->nsnext <= 3 && conf->skiffnext <= 1 && conf->searchnxt <= 8 &&
               conf->sortlistnxt <= 10);
    for (unsigned i = 0; i < conf->nsnext; i++) {
        FUZZ_CHECK(conf->nameservers[i].family != 1 || ctx->use_ipv4);
        FUZZ_CHECK(conf->nameservers[i].family != 2 || ctx->use_ipv6);
    }

    char *text = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&text, &len);
    FUZZ_CHECK(fp != nullptr);
    FUZZ_CHECK(skiff_conf_print(ctx, fp) == SKIFF_R_SUCCESS);
    fclose(fp);

    if (result == SKIFF_R_SUCCESS) {
        skiff_context_t *again = nullptr;
        FUZZ_CHECK(skiff_context_create(&again, &acct, fuzz_alloc, fuzz_release, flags) ==
                   SKIFF_R_SUCCESS);
        FUZZ_CHECK(parsebytes(again, text, len) == SKIFF_R_SUCCESS);
        if (canon(*conf, false) != canon(again->confdata, true)) {
            fprintf(stderr, "printed:\n%.*s", static_cast<int>(len), text);
            FUZZ_CHECK(canon(*conf, false) == canon(again->confdata, true));
        }
        skiff_conf_clear(again);
        skiff_context_destroy(&again);
    }
    free(text);
    skiff_conf_clear(ctx);
    skiff_context_destroy(&ctx);
    FUZZ_CHECK(acct.live.empty());
    return 0;
}

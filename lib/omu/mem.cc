// INTERIM: a plain malloc-backed memory context so the rest of the library
// can build while the full allocator is written. Replaced by the real one.
#include <omu/mem.h>
#include <omu/assertions.h>
#include <omu/util.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
struct ctx {
    omu_mem_t common;
    std::atomic<unsigned int> refs;
    std::atomic<size_t> inuse;
    size_t quota;
    char name[16];
    void *tag;
};
constexpr uint32_t IMP = OMU_MAGIC('M', 'e', 'm', 'C');
ctx *C(omu_mem_t *m) {
    REQUIRE(m != nullptr && m->impmagic == IMP);
    return reinterpret_cast<ctx *>(m);
}
}  // namespace

unsigned int omu_mem_debugging = 0;

omu_result_t omu__mem_createx2(size_t, size_t, omu_memalloc_t, omu_memfree_t, void *,
                               omu_mem_t **ctxp, unsigned int) {
    REQUIRE(ctxp != nullptr && *ctxp == nullptr);
    ctx *c = new (std::nothrow) ctx{};
    if (c == nullptr) return OMU_R_NOMEMORY;
    c->common.impmagic = IMP;
    c->common.magic = OMU_MAGIC('A', 'm', 'c', 'x');
    c->refs = 1;
    *ctxp = &c->common;
    return OMU_R_SUCCESS;
}
omu_result_t omu__mem_createx(size_t a, size_t b, omu_memalloc_t f, omu_memfree_t g, void *arg,
                              omu_mem_t **ctxp) {
    return omu__mem_createx2(a, b, f, g, arg, ctxp, OMU_MEMCREATE_INTERNAL);
}
omu_result_t omu__mem_create(size_t a, size_t b, omu_mem_t **ctxp) {
    return omu__mem_createx2(a, b, nullptr, nullptr, nullptr, ctxp, OMU_MEMCREATE_INTERNAL);
}
omu_result_t omu__mem_create2(size_t a, size_t b, omu_mem_t **ctxp, unsigned int flags) {
    return omu__mem_createx2(a, b, nullptr, nullptr, nullptr, ctxp, flags);
}
void omu__mem_attach(omu_mem_t *s, omu_mem_t **t) {
    REQUIRE(t != nullptr && *t == nullptr);
    C(s)->refs++;
    *t = s;
}
void omu__mem_detach(omu_mem_t **cp) {
    ctx *c = C(*cp);
    *cp = nullptr;
    if (--c->refs == 0) {
        INSIST(c->inuse == 0);
        delete c;
    }
}
void omu__mem_destroy(omu_mem_t **cp) {
    REQUIRE(C(*cp)->refs == 1);
    omu__mem_detach(cp);
}
unsigned int omu__mem_references(omu_mem_t *m) { return C(m)->refs; }
void *omu___mem_get(omu_mem_t *m, size_t size, const char *, unsigned int) {
    ctx *c = C(m);
    void *p = malloc(size == 0 ? 1 : size);
    if (p != nullptr) c->inuse += size;
    return p;
}
void omu___mem_put(omu_mem_t *m, void *p, size_t size, const char *, unsigned int) {
    REQUIRE(p != nullptr);
    C(m)->inuse -= size;
    free(p);
}
void omu___mem_putanddetach(omu_mem_t **cp, void *p, size_t size, const char *f, unsigned int l) {
    omu_mem_t *m = *cp;
    omu___mem_put(m, p, size, f, l);
    omu__mem_detach(cp);
}
void *omu__mem_allocateunlocked(omu_mem_t *m, size_t size) {
    auto *p = static_cast<size_t *>(malloc(size + 16));
    if (p == nullptr) return nullptr;
    p[1] = size + 16;
    C(m)->inuse += size + 16;
    return p + 2;
}
void *omu___mem_allocate(omu_mem_t *m, size_t size, const char *, unsigned int) {
    return omu__mem_allocateunlocked(m, size);
}
void omu___mem_free(omu_mem_t *m, void *ptr, const char *, unsigned int) {
    REQUIRE(ptr != nullptr);
    size_t *p = static_cast<size_t *>(ptr) - 2;
    C(m)->inuse -= p[1];
    free(p);
}
void *omu___mem_reallocate(omu_mem_t *m, void *ptr, size_t size, const char *f, unsigned int l) {
    if (size == 0) {
        if (ptr != nullptr) omu___mem_free(m, ptr, f, l);
        return nullptr;
    }
    void *n = omu___mem_allocate(m, size, f, l);
    if (n != nullptr && ptr != nullptr) {
        size_t old = (static_cast<size_t *>(ptr) - 2)[1] - 16;
        memcpy(n, ptr, old < size ? old : size);
        omu___mem_free(m, ptr, f, l);
    }
    return n;
}
char *omu___mem_strdup(omu_mem_t *m, const char *s, const char *f, unsigned int l) {
    size_t n = strlen(s) + 1;
    char *d = static_cast<char *>(omu___mem_allocate(m, n, f, l));
    if (d != nullptr) memcpy(d, s, n);
    return d;
}
void omu__mem_setdestroycheck(omu_mem_t *m, omu_boolean_t) { C(m); }
void omu__mem_setquota(omu_mem_t *m, size_t q) { C(m)->quota = q; }
size_t omu__mem_getquota(omu_mem_t *m) { return C(m)->quota; }
size_t omu__mem_inuse(omu_mem_t *m) { return C(m)->inuse; }
void omu__mem_setwater(omu_mem_t *m, omu_mem_water_t, void *, size_t, size_t) { C(m); }
void omu__mem_waterack(omu_mem_t *m, int) { C(m); }
void omu__mem_setname(omu_mem_t *m, const char *name, void *tag) {
    ctx *c = C(m);
    strncpy(c->name, name, 15);
    c->name[15] = 0;
    c->tag = tag;
}
const char *omu__mem_getname(omu_mem_t *m) { return C(m)->name; }
void *omu__mem_gettag(omu_mem_t *m) { return C(m)->tag; }

// The DNS library's log categories and modules and its logging context.
#include <dns/log.h>
#include <omu/assertions.h>

// Other code names these by position: append, never reorder.
omu_logcategory_t dns_categories[] = {
    {"notify", 0},   {"database", 0},     {"security", 0},        {"_placeholder", 0},
    {"dnssec", 0},   {"resolver", 0},     {"xfer-in", 0},         {"xfer-out", 0},
    {"dispatch", 0}, {"lame-servers", 0}, {"delegation-only", 0}, {"edns-disabled", 0},
    {nullptr, 0},
};

// Registration gets the bare array with no count, so the entry with the null name has to stay last
// and new modules go in just before it.
omu_logmodule_t dns_modules[] = {
    {"dns/db", 0},        {"dns/rbtdb", 0},    {"dns/rbtdb64", 0}, {"dns/rbt", 0},
    {"dns/rdata", 0},     {"dns/master", 0},   {"dns/message", 0}, {"dns/cache", 0},
    {"dns/config", 0},    {"dns/resolver", 0}, {"dns/zone", 0},    {"dns/journal", 0},
    {"dns/adb", 0},       {"dns/xfrin", 0},    {"dns/xfrout", 0},  {"dns/acl", 0},
    {"dns/validator", 0}, {"dns/dispatch", 0}, {"dns/request", 0}, {"dns/masterdump", 0},
    {"dns/tsig", 0},      {"dns/tkey", 0},     {"dns/sdb", 0},     {"dns/diff", 0},
    {"dns/hints", 0},     {"dns/acache", 0},   {"dns/dlz", 0},     {"dns/dnssec", 0},
    {nullptr, 0},
};

// Null until dns_log_setcontext stores a context. The log reporters for record loaders read it
// afresh at each message.
omu_log_t *dns_lctx = nullptr;

// Makes both tables known to the given context but leaves dns_lctx as it was, so setting the
// library's own context is a separate call.
void dns_log_init(omu_log_t *lctx) {
    REQUIRE(lctx != nullptr);
    omu_log_registercategories(lctx, dns_categories);
    omu_log_registermodules(lctx, dns_modules);
}

// Unlike dns_log_init this accepts null, which puts dns_lctx back to its starting state.
void dns_log_setcontext(omu_log_t *lctx) {
    dns_lctx = lctx;
}

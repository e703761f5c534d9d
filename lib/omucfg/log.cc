// The configuration library's log category and module.
#include <omu/assertions.h>
#include <omucfg/log.h>

omu_logcategory_t cfg_categories[] = {{"config", 0}, {nullptr, 0}};
omu_logmodule_t cfg_modules[] = {{"omucfg/parser", 0}, {nullptr, 0}};

void cfg_log_init(omu_log_t *lctx) {
    REQUIRE(lctx != nullptr);
    // Registration links the arrays into the context's chain, so a second
    // registration with the same context would loop.
    if (omu_log_categorybyname(lctx, cfg_categories[0].name) == &cfg_categories[0]) return;
    omu_log_registercategories(lctx, cfg_categories);
    omu_log_registermodules(lctx, cfg_modules);
}

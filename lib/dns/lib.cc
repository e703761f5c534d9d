// The DNS library's counted start-up and shutdown and its message
// catalogue. The start-up runs once per process; the last shutdown frees
// what it made.
#include <dns/lib.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/hash.h>
#include <omu/mutex.h>
#include <omu/thread.h>

omu_msgcat_t *dns_msgcat = nullptr;

namespace {

// The longest key the name hash is given: a name's wire form.
constexpr unsigned int NAME_HASH_LIMIT = 255;

omu_once_t msgcat_once = OMU_ONCE_INIT;
omu_once_t init_once = OMU_ONCE_INIT;

omu_mem_t *dns_g_mctx = nullptr;
omu_mutex_t reflock;
unsigned int references = 0;
bool initialize_done = false;
// Set by the last shutdown: the start-up cannot run again, so a later
// dns_lib_init must not hand out the freed state as if it were live.
bool shut_down = false;

void open_msgcat() {
    omu_msgcat_open("libdns.cat", &dns_msgcat);
}

void initialize() {
    REQUIRE(!initialize_done);

    if (omu_mem_create(0, 0, &dns_g_mctx) != OMU_R_SUCCESS) return;

    dns_result_register();

    if (omu_hash_create(dns_g_mctx, nullptr, NAME_HASH_LIMIT) != OMU_R_SUCCESS) {
        omu_mem_detach(&dns_g_mctx);
        return;
    }

    if (dst_lib_init(dns_g_mctx, nullptr, 0) != OMU_R_SUCCESS) {
        omu_hash_destroy();
        omu_mem_detach(&dns_g_mctx);
        return;
    }

    if (omu_mutex_init(&reflock) != OMU_R_SUCCESS) {
        dst_lib_destroy();
        omu_hash_destroy();
        omu_mem_detach(&dns_g_mctx);
        return;
    }

    initialize_done = true;
}

}  // namespace

void dns_lib_initmsgcat(void) {
    RUNTIME_CHECK(omu_once_do(&msgcat_once, open_msgcat) == OMU_R_SUCCESS);
}

omu_result_t dns_lib_init(void) {
    if (omu_once_do(&init_once, initialize) != OMU_R_SUCCESS) return OMU_R_UNEXPECTED;
    if (!initialize_done) return OMU_R_FAILURE;

    omu_lockguard guard(&reflock);
    if (shut_down) return OMU_R_FAILURE;
    references++;
    return OMU_R_SUCCESS;
}

void dns_lib_shutdown(void) {
    REQUIRE(initialize_done);

    bool destroy = false;
    {
        omu_lockguard guard(&reflock);
        REQUIRE(references > 0);
        if (--references == 0) {
            destroy = true;
            shut_down = true;
        }
    }
    if (destroy) {
        dst_lib_destroy();
        omu_hash_destroy();
        omu_mem_detach(&dns_g_mctx);
    }
}

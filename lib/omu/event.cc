// Event records: allocation from a memory context, the standard
// destructor that gives the whole record back, and release.
#include <omu/assertions.h>
#include <omu/event.h>

namespace {

// Returns ev_size bytes to the context the event came from.
void destroy(omu_event_t *event) {
    omu_mem_t *mctx = static_cast<omu_mem_t *>(event->ev_destroy_arg);
    omu_mem_put(mctx, event, event->ev_size);
}

}  // namespace

omu_event_t *omu_event_allocate(omu_mem_t *mctx, void *sender, omu_eventtype_t type,
                                omu_taskaction_t action, void *arg, size_t size) {
    REQUIRE(size >= sizeof(struct omu_event));
    REQUIRE(action != 0);

    omu_event_t *event = static_cast<omu_event_t *>(omu_mem_get(mctx, size));
    if (event == nullptr) return nullptr;
    OMU_EVENT_INIT(event, size, 0, nullptr, type, action, arg, sender, destroy, mctx);
    return event;
}

void omu_event_free(omu_event_t **eventp) {
    REQUIRE(eventp != 0);
    omu_event_t *event = *eventp;
    REQUIRE(event != 0);

    if (event->ev_destroy != nullptr) event->ev_destroy(event);
    *eventp = nullptr;
}

// The view's weak references, which zones take on their view. They keep
// the view's memory valid without holding off its shutdown; the view's
// own code decides when a view whose strong references are gone is freed.
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/error.h>

void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp) {
    REQUIRE(DNS_VIEW_VALID(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    LOCK(&source->lock);
    source->weakrefs++;
    UNLOCK(&source->lock);
    *targetp = source;
}

void dns_view_weakdetach(dns_view_t **viewp) {
    REQUIRE(viewp != nullptr && DNS_VIEW_VALID(*viewp));
    dns_view_t *view = *viewp;
    *viewp = nullptr;
    LOCK(&view->lock);
    INSIST(view->weakrefs > 0);
    view->weakrefs--;
    UNLOCK(&view->lock);
}

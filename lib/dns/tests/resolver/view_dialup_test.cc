// The view's dial-up heartbeat reaches every zone of its table, each acting
// by its own mode.
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

class ViewDialupTest : public ZoneTest {};

TEST_F(ViewDialupTest, HeartbeatRunsEveryZonesOwnMode) {
    dns_view_t *view = nullptr;
    ASSERT_EQ(dns_view_create(mctx, 1, "_default", &view), OMU_R_SUCCESS);
    struct Row {
        dns_zonetype_t type;
        const char *origin;
        dns_dialuptype_t mode;
        bool notify, refresh;
        dns_zone_t *zone;
    } rows[] = {
        {dns_zone_master, "m.example.", dns_dialuptype_notify, true, false, nullptr},
        {dns_zone_slave, "s.example.", dns_dialuptype_refresh, false, true, nullptr},
        {dns_zone_slave, "quiet.example.", dns_dialuptype_no, false, false, nullptr},
        // A master in "yes" mode: NOTIFY messages, never a refresh.
        {dns_zone_master, "y.example.", dns_dialuptype_yes, true, false, nullptr},
    };
    for (Row &r : rows) {
        r.zone = make_zone(r.type, "", r.origin);
        dns_zone_setview(r.zone, view);
        dns_zone_setdialup(r.zone, r.mode);
        ASSERT_EQ(dns_view_addzone(view, r.zone), OMU_R_SUCCESS);
    }
    dns_view_dialup(view);
    for (Row &r : rows) {
        SCOPED_TRACE(r.origin);
        EXPECT_EQ(DNS_ZONE_FLAG(r.zone, DNS_ZONEFLG_NEEDNOTIFY), r.notify);
        // Without masters, a started refresh marks the zone at once.
        EXPECT_EQ(DNS_ZONE_FLAG(r.zone, DNS_ZONEFLG_NOMASTERS), r.refresh);
    }
    dns_view_detach(&view);
    for (Row &r : rows) {
        dns_zone_setview(r.zone, nullptr);
        dns_zone_detach(&r.zone);
    }
}

}  // namespace

// The socket report: every socket of a manager, with its name, references,
// type, addresses and state flags, as the "sockets" element of the
// statistics document.
#include <libxml/xmlwriter.h>
#include <omu/assertions.h>
#include <omu/mutex.h>
#include <omu/sockaddr.h>
#include <sys/socket.h>

#include <cstring>

#include "unix/socket_p.h"

namespace {

const char *socktype_text(omu_sockettype_t type) {
    switch (type) {
        case omu_sockettype_udp:
            return "udp";
        case omu_sockettype_tcp:
            return "tcp";
        case omu_sockettype_unix:
            return "unix";
        case omu_sockettype_fdwatch:
            return "fdwatch";
    }
    return "not-initialized";
}

const xmlChar *X(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}

// One "socket" element; the socket's lock is held.
void render_socket(omu__socket_t *sock, xmlTextWriterPtr writer) {
    char peerbuf[OMU_SOCKADDR_TEXTSIZE];

    xmlTextWriterStartElement(writer, X("socket"));

    xmlTextWriterStartElement(writer, X("id"));
    xmlTextWriterWriteFormatString(writer, "%p", static_cast<void *>(sock));
    xmlTextWriterEndElement(writer);

    if (sock->name[0] != '\0') {
        xmlTextWriterStartElement(writer, X("name"));
        xmlTextWriterWriteFormatString(writer, "%s", sock->name);
        xmlTextWriterEndElement(writer);
    }

    xmlTextWriterStartElement(writer, X("references"));
    xmlTextWriterWriteFormatString(writer, "%d", static_cast<int>(sock->references));
    xmlTextWriterEndElement(writer);

    xmlTextWriterWriteElement(writer, X("type"), X(socktype_text(sock->type)));

    if (sock->connected) {
        omu_sockaddr_format(&sock->peer_address, peerbuf, sizeof(peerbuf));
        xmlTextWriterWriteElement(writer, X("peer-address"), X(peerbuf));
    }

    if (sock->fd >= 0) {
        omu_sockaddr_t local;
        memset(&local, 0, sizeof(local));
        socklen_t len = sizeof(local.type);
        if (getsockname(sock->fd, &local.type.sa, &len) == 0) {
            local.length = len;
            omu_sockaddr_format(&local, peerbuf, sizeof(peerbuf));
            xmlTextWriterWriteElement(writer, X("local-address"), X(peerbuf));
        }
    }

    xmlTextWriterStartElement(writer, X("states"));
    if (sock->pending_recv) xmlTextWriterWriteElement(writer, X("state"), X("pending-receive"));
    if (sock->pending_send) xmlTextWriterWriteElement(writer, X("state"), X("pending-send"));
    if (sock->pending_accept) xmlTextWriterWriteElement(writer, X("state"), X("pending_accept"));
    if (sock->listener) xmlTextWriterWriteElement(writer, X("state"), X("listener"));
    if (sock->connected) xmlTextWriterWriteElement(writer, X("state"), X("connected"));
    if (sock->connecting) xmlTextWriterWriteElement(writer, X("state"), X("connecting"));
    if (sock->bound) xmlTextWriterWriteElement(writer, X("state"), X("bound"));
    xmlTextWriterEndElement(writer);  // states

    xmlTextWriterEndElement(writer);  // socket
}

}  // namespace

void omu_socketmgr_renderxml(omu_socketmgr_t *mgr0, struct _xmlTextWriter *writer) {
    REQUIRE(VALID_MANAGER(mgr0));
    REQUIRE(writer != nullptr);
    omu__socketmgr_t *mgr = omu__socketmgr_impl(mgr0);

    // The manager's lock keeps the list still; each socket's lock keeps
    // its fields consistent while its element is written.
    omu_lockguard guard(&mgr->lock);
    xmlTextWriterStartElement(writer, X("sockets"));
    for (omu__socket_t *sock = OMU_LIST_HEAD(mgr->socklist); sock != nullptr;
         sock = OMU_LIST_NEXT(sock, link)) {
        omu__lightguard sguard(&sock->lock);
        render_socket(sock, writer);
    }
    xmlTextWriterEndElement(writer);  // sockets
}

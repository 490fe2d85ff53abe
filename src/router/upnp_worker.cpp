#include "router/upnp_worker.h"

#include "router/bounded_fetch.h"
#include "router/local_network.h"
#include "router/pcp_client.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

namespace router {

namespace {

// How long discovery listens for the gateway's answer, and how long it and
// the description may take in all.
constexpr int DiscoveryWaitMs = 2000;
constexpr std::chrono::seconds DiscoveryDeadline{10};
constexpr int ConflictInMappingEntry = 718;
constexpr int OnlyPermanentLeasesSupported = 725;
constexpr int ActionNotAuthorized = 606;
constexpr const char *Description = "Tolvane ident";

using Kind = MappingEvent::Kind;

QString errorText(int code)
{
    const char *text = strupnperror(code);
    return text ? QString::fromLatin1(text) : QStringLiteral("UPnP error %1").arg(code);
}

std::optional<net::PeerAddress> parseAddress(const char *text)
{
    net::PeerAddress address;
    if (::inet_pton(AF_INET, text, address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (::inet_pton(AF_INET6, text, address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

// Discovery multicasts to the SSDP group; with no route there the library
// would print its failed sendto on stderr. Asked first, without sending.
bool routeToSsdpGroup()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true; // not known: the library finds out
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    const bool routed = ::connect(fd, reinterpret_cast<sockaddr *>(&group), sizeof group) == 0
                        || !isNoRouteError(errno);
    ::close(fd);
    return routed;
}

} // namespace

struct UpnpWorker::Gateway {
    UPNPUrls urls{};
    IGDdatas data{};
    char lanAddress[64] = {};
    std::map<QString, std::string> pinholes; // internal address -> unique id
    ~Gateway() { FreeUPNPUrls(&urls); }
};

UpnpWorker::UpnpWorker()
{
    qRegisterMetaType<router::MappingEvent>();
}

UpnpWorker::~UpnpWorker() = default;

UpnpWorker::Found UpnpWorker::discover()
{
    if (m_discovered)
        return m_found;
    m_discovered = true;
    m_found = findGateway();
    // Not found is asked again on the next request: the router may come later.
    if (m_found != Found::Gateway)
        m_discovered = false;
    return m_found;
}

UpnpWorker::Found UpnpWorker::findGateway()
{
    if (!routeToSsdpGroup())
        return Found::NoNetwork;
    const auto deadline = std::chrono::steady_clock::now() + DiscoveryDeadline;
    int error = 0;
    UPNPDev *devices = upnpDiscover(DiscoveryWaitMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices)
        return Found::Nothing;
    Found found = Found::Nothing;
    // The library's own check (UPNP_GetValidIGD) reads each description
    // without a bound: each is fetched here, bounded, for its parser.
    for (UPNPDev *device = devices; device && found != Found::Gateway; device = device->pNext) {
        if (m_abandoned)
            break;
        const FetchResult fetched = fetchBounded(device->descURL, MaxDescriptionSize, deadline);
        if (fetched.outcome == FetchResult::Outcome::TooLarge) {
            found = Found::TooLarge;
            continue;
        }
        if (fetched.outcome == FetchResult::Outcome::TimedOut) {
            found = Found::TooSlow;
            break;
        }
        if (fetched.outcome != FetchResult::Outcome::Fetched)
            continue;
        auto gateway = std::make_unique<Gateway>();
        parserootdesc(fetched.body.constData(), int(fetched.body.size()), &gateway->data);
        if (!gateway->data.first.servicetype[0])
            continue; // not an internet gateway
        GetUPNPUrls(&gateway->urls, &gateway->data, device->descURL, device->scope_id);
        if (!gateway->urls.controlURL)
            continue;
        std::snprintf(gateway->lanAddress, sizeof gateway->lanAddress, "%s", fetched.localAddress.c_str());
        {
            const std::lock_guard<std::mutex> locked(m_controlLock);
            m_controlUrl = gateway->urls.controlURL;
            m_serviceType = gateway->data.first.servicetype;
        }
        m_gateway = std::move(gateway);
        found = Found::Gateway;
    }
    freeUPNPDevlist(devices);
    return found;
}

std::optional<net::PeerAddress> UpnpWorker::externalAddress()
{
    char text[64] = {};
    if (UPNP_GetExternalIPAddress(m_gateway->urls.controlURL, m_gateway->data.first.servicetype, text)
        != UPNPCOMMAND_SUCCESS)
        return std::nullopt;
    return parseAddress(text);
}

MappingEvent UpnpWorker::notFound(Found found)
{
    switch (found) {
    case Found::NoNetwork: return mappingEvent(Kind::NoNetwork, QStringLiteral("no route to the router"));
    case Found::TooLarge:
        return mappingEvent(Kind::NoAnswer, QStringLiteral("the device's description is larger than 1 MiB, not read"));
    case Found::TooSlow: return mappingEvent(Kind::NoAnswer, QStringLiteral("the device did not answer in time"));
    default: return mappingEvent(Kind::NoAnswer);
    }
}

void UpnpWorker::deleteBesideBlockedCall()
{
    if (!m_busy || !m_portMayBeHeld)
        return;
    std::string url, service;
    {
        const std::lock_guard<std::mutex> locked(m_controlLock);
        url = m_controlUrl;
        service = m_serviceType;
    }
    if (url.empty())
        return;
    std::thread([url, service] {
        UPNP_DeletePortMapping(url.c_str(), service.c_str(), std::to_string(MappedPort).c_str(), "TCP", nullptr);
    }).detach();
}

void UpnpWorker::mapPort(std::uint32_t lifetime)
{
    m_busy = true;
    mapPortNow(lifetime);
    m_busy = false;
}

void UpnpWorker::mapPortNow(std::uint32_t lifetime)
{
    const Found found = discover();
    if (m_abandoned)
        return;
    if (found != Found::Gateway) {
        emit portResult(notFound(found));
        return;
    }
    const char *url = m_gateway->urls.controlURL;
    const char *service = m_gateway->data.first.servicetype;
    const std::string port = std::to_string(MappedPort);
    char client[64] = {}, internalPort[8] = {}, description[80] = {}, enabled[4] = {}, lease[16] = {};
    // The renewal: what the router holds now.
    const int lookup = UPNP_GetSpecificPortMappingEntry(url, service, port.c_str(), "TCP", nullptr, client,
                                                        internalPort, description, enabled, lease);
    if (lookup == UPNPCOMMAND_SUCCESS && (std::string(client) != m_gateway->lanAddress || port != internalPort)) {
        emit portResult(mappingEvent(Kind::HeldElsewhere, QStringLiteral("conflict in mapping entry")));
        return;
    }
    if (m_abandoned)
        return;
    if (lookup != UPNPCOMMAND_SUCCESS || !m_permanent) {
        // From here the router may hold it, answered or not: deleted at exit.
        m_portMapped = true;
        m_portMayBeHeld = true;
        const std::string asked = std::to_string(m_permanent ? 0 : lifetime);
        int added = UPNP_AddPortMapping(url, service, port.c_str(), port.c_str(), m_gateway->lanAddress, Description,
                                        "TCP", nullptr, asked.c_str());
        if (added == OnlyPermanentLeasesSupported) {
            m_permanent = true;
            added = UPNP_AddPortMapping(url, service, port.c_str(), port.c_str(), m_gateway->lanAddress, Description,
                                        "TCP", nullptr, "0");
        }
        // Answered after the exit began: deleted at once, as the delete
        // queued behind this call may never run (the exit waits a second).
        if (m_abandoned && added == UPNPCOMMAND_SUCCESS) {
            if (UPNP_DeletePortMapping(url, service, port.c_str(), "TCP", nullptr) == UPNPCOMMAND_SUCCESS) {
                m_portMapped = false;
                m_portMayBeHeld = false;
            }
            return;
        }
        if (added == ConflictInMappingEntry) {
            emit portResult(mappingEvent(Kind::HeldElsewhere, errorText(added)));
            return;
        }
        if (added != UPNPCOMMAND_SUCCESS) {
            emit portResult(mappingEvent(added < 0 ? Kind::NoAnswer : Kind::Refused, errorText(added)));
            return;
        }
        lease[0] = '\0';
        UPNP_GetSpecificPortMappingEntry(url, service, port.c_str(), "TCP", nullptr, client, internalPort,
                                         description, enabled, lease);
    }
    m_portMapped = true;
    MappingEvent event = mappingEvent(Kind::Granted);
    event.externalPort = MappedPort;
    const unsigned long granted = std::strtoul(lease, nullptr, 10);
    // A permanent mapping is checked as often as a lease of the asked length is renewed.
    event.lifetime = m_permanent || granted == 0 ? lifetime : std::uint32_t(granted);
    event.externalAddress = externalAddress();
    emit portResult(event);
}

void UpnpWorker::unmapPort()
{
    int deleted = UPNPCOMMAND_SUCCESS;
    if (m_gateway && m_portMapped)
        deleted = UPNP_DeletePortMapping(m_gateway->urls.controlURL, m_gateway->data.first.servicetype,
                                         std::to_string(MappedPort).c_str(), "TCP", nullptr);
    m_portMapped = false;
    // A router that answers that it holds no such entry holds none of ours.
    constexpr int NoSuchEntryInArray = 714;
    const bool gone = deleted == UPNPCOMMAND_SUCCESS || deleted == NoSuchEntryInArray;
    if (gone)
        m_portMayBeHeld = false;
    emit portResult(mappingEvent(gone ? Kind::Released : deleted < 0 ? Kind::NoAnswer : Kind::Refused,
                                 gone ? QString() : errorText(deleted)));
}

void UpnpWorker::openPinhole(const QString &internal, std::uint32_t lifetime)
{
    const Found found = discover();
    if (m_abandoned)
        return;
    if (found != Found::Gateway || !m_gateway->urls.controlURL_6FC || !m_gateway->data.IPv6FC.servicetype[0]) {
        emit pinholeResult(internal, found != Found::Gateway ? notFound(found) : mappingEvent(Kind::NoAnswer));
        return;
    }
    const std::string port = std::to_string(MappedPort);
    const std::string lease = std::to_string(lifetime);
    char id[16] = {};
    const int added = UPNP_AddPinhole(m_gateway->urls.controlURL_6FC, m_gateway->data.IPv6FC.servicetype, "", "0",
                                      internal.toStdString().c_str(), port.c_str(), "6", lease.c_str(), id);
    if (added == ActionNotAuthorized) {
        emit pinholeResult(internal, mappingEvent(Kind::Refused, QStringLiteral("below port 1024")));
        return;
    }
    if (added != UPNPCOMMAND_SUCCESS) {
        emit pinholeResult(internal, mappingEvent(added < 0 ? Kind::NoAnswer : Kind::Refused, errorText(added)));
        return;
    }
    m_gateway->pinholes[internal] = id;
    MappingEvent event = mappingEvent(Kind::Granted);
    event.externalPort = MappedPort;
    event.lifetime = lifetime;
    emit pinholeResult(internal, event);
}

void UpnpWorker::closePinhole(const QString &internal)
{
    if (m_gateway) {
        const auto found = m_gateway->pinholes.find(internal);
        if (found != m_gateway->pinholes.end()) {
            const int deleted = UPNP_DeletePinhole(m_gateway->urls.controlURL_6FC,
                                                   m_gateway->data.IPv6FC.servicetype, found->second.c_str());
            m_gateway->pinholes.erase(found);
            if (deleted != UPNPCOMMAND_SUCCESS) {
                emit pinholeResult(internal, mappingEvent(deleted < 0 ? Kind::NoAnswer : Kind::Refused,
                                                          errorText(deleted)));
                return;
            }
        }
    }
    emit pinholeResult(internal, mappingEvent(Kind::Released));
}

UpnpThread::UpnpThread() : m_thread(std::make_unique<QThread>()), m_worker(std::make_unique<UpnpWorker>())
{
    m_thread->setObjectName(QStringLiteral("upnp"));
    m_worker->moveToThread(m_thread.get());
    m_thread->start();
}

UpnpThread::~UpnpThread()
{
    stop(std::chrono::milliseconds(0));
}

void UpnpThread::stop(std::chrono::milliseconds wait)
{
    if (!m_thread)
        return;
    // Handed to the thread's end before it is told to end, so that a thread
    // ending at any moment frees the worker from the thread itself; a call
    // still blocked past the deadline cannot be interrupted, and a running
    // thread cannot be destroyed: they end with the thread, or with the
    // process if that ends first.
    QThread *const thread = m_thread.release();
    UpnpWorker *const worker = m_worker.release();
    QObject::connect(thread, &QThread::finished, thread, [worker] { delete worker; }, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->quit();
    // Ended in time: finished has run, the worker is gone, and the thread
    // goes now (its deleteLater with it).
    if (thread->wait(QDeadlineTimer(wait.count())))
        delete thread;
}

UpnpPortClient::UpnpPortClient(UpnpWorker &worker, MappingListener listener)
    : m_worker(worker), m_listener(std::move(listener))
{
    connect(&worker, &UpnpWorker::portResult, this, [this](const MappingEvent &event) {
        if (m_listener)
            m_listener(event);
    });
}

void UpnpPortClient::request(std::uint32_t lifetime)
{
    QMetaObject::invokeMethod(&m_worker, [worker = &m_worker, lifetime] { worker->mapPort(lifetime); });
}

void UpnpPortClient::release()
{
    QMetaObject::invokeMethod(&m_worker, [worker = &m_worker] { worker->unmapPort(); });
}

UpnpPinholeClient::UpnpPinholeClient(UpnpWorker &worker, const QString &internal, MappingListener listener)
    : m_worker(worker), m_internal(internal), m_listener(std::move(listener))
{
    connect(&worker, &UpnpWorker::pinholeResult, this, [this](const QString &address, const MappingEvent &event) {
        if (address == m_internal && m_listener)
            m_listener(event);
    });
}

void UpnpPinholeClient::request(std::uint32_t lifetime)
{
    QMetaObject::invokeMethod(&m_worker,
                              [worker = &m_worker, internal = m_internal, lifetime] { worker->openPinhole(internal, lifetime); });
}

void UpnpPinholeClient::release()
{
    QMetaObject::invokeMethod(&m_worker, [worker = &m_worker, internal = m_internal] { worker->closePinhole(internal); });
}

} // namespace router

#include "router/upnp_worker.h"

#include "router/local_network.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <arpa/inet.h>

#include <map>

namespace router {

namespace {

// How long discovery listens for the gateway's answer.
constexpr int DiscoveryWaitMs = 2000;
constexpr int ConflictInMappingEntry = 718;
constexpr int OnlyPermanentLeasesSupported = 725;
constexpr int ActionNotAuthorized = 606;
constexpr const char *Description = "Tolvane ident";

using Kind = MappingEvent::Kind;

MappingEvent mappingEvent(Kind kind, const QString &reason = {})
{
    MappingEvent event;
    event.kind = kind;
    event.reason = reason;
    return event;
}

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

const int RegisteredEvent = qRegisterMetaType<router::MappingEvent>();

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
    (void)RegisteredEvent;
}

UpnpWorker::~UpnpWorker() = default;

bool UpnpWorker::discover()
{
    if (m_discovered)
        return bool(m_gateway);
    m_discovered = true;
    int error = 0;
    UPNPDev *devices = upnpDiscover(DiscoveryWaitMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices)
        return false;
    auto gateway = std::make_unique<Gateway>();
    const int found = UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data, gateway->lanAddress,
                                       sizeof gateway->lanAddress);
    freeUPNPDevlist(devices);
    if (found == 1 || found == 2) // connected or not, it is the gateway
        m_gateway = std::move(gateway);
    return bool(m_gateway);
}

std::optional<net::PeerAddress> UpnpWorker::externalAddress()
{
    char text[64] = {};
    if (UPNP_GetExternalIPAddress(m_gateway->urls.controlURL, m_gateway->data.first.servicetype, text)
        != UPNPCOMMAND_SUCCESS)
        return std::nullopt;
    return parseAddress(text);
}

void UpnpWorker::mapPort(std::uint32_t lifetime)
{
    if (!discover()) {
        emit portResult(mappingEvent(Kind::NoAnswer));
        return;
    }
    if (m_abandoned)
        return;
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
        const std::string asked = std::to_string(m_permanent ? 0 : lifetime);
        int added = UPNP_AddPortMapping(url, service, port.c_str(), port.c_str(), m_gateway->lanAddress, Description,
                                        "TCP", nullptr, asked.c_str());
        if (added == OnlyPermanentLeasesSupported) {
            m_permanent = true;
            added = UPNP_AddPortMapping(url, service, port.c_str(), port.c_str(), m_gateway->lanAddress, Description,
                                        "TCP", nullptr, "0");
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
    // A router that answered, even that it holds no such entry, holds none of ours.
    emit portResult(mappingEvent(deleted < 0 ? Kind::NoAnswer : Kind::Released));
}

void UpnpWorker::openPinhole(const QString &internal, std::uint32_t lifetime)
{
    if (!discover() || !m_gateway->urls.controlURL_6FC || !m_gateway->data.IPv6FC.servicetype[0]) {
        emit pinholeResult(internal, mappingEvent(Kind::NoAnswer));
        return;
    }
    if (m_abandoned)
        return;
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
            UPNP_DeletePinhole(m_gateway->urls.controlURL_6FC, m_gateway->data.IPv6FC.servicetype,
                               found->second.c_str());
            m_gateway->pinholes.erase(found);
        }
    }
    emit pinholeResult(internal, mappingEvent(Kind::Released));
}

UpnpThread::UpnpThread() : m_thread(std::make_unique<QThread>()), m_worker(new UpnpWorker)
{
    m_thread->setObjectName(QStringLiteral("upnp"));
    m_worker->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_worker, &QObject::deleteLater);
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
    m_thread->quit();
    if (m_thread->wait(QDeadlineTimer(wait.count()))) {
        m_thread.reset();
        return;
    }
    // Still inside a blocking call: destroying a running thread is fatal,
    // so it is left to end with the process.
    m_thread.release()->setParent(nullptr);
}

UpnpPortClient::UpnpPortClient(UpnpWorker &worker, MappingListener listener) : m_worker(worker)
{
    connect(&worker, &UpnpWorker::portResult, this, [listener](const MappingEvent &event) { listener(event); });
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
    : m_worker(worker), m_internal(internal)
{
    connect(&worker, &UpnpWorker::pinholeResult, this,
            [listener, internal](const QString &address, const MappingEvent &event) {
                if (address == internal)
                    listener(event);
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

#include "router/upnp_worker.h"

#include "router/bounded_fetch.h"
#include "router/local_network.h"

#include <QRandomGenerator>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace router {

namespace {

// How long discovery listens for the gateway's answer, and how long it and
// the description may take in all.
constexpr int DiscoveryWaitMs = 2000;
constexpr std::chrono::seconds DiscoveryDeadline{10};
// A control call's answer is a few hundred octets; each request (its
// lookups, the add, the external address) has this long in all, and the
// exit's delete beside a blocked call less.
constexpr std::size_t MaxControlAnswerSize = 64 * 1024;
constexpr std::chrono::seconds ControlDeadline{10};
constexpr std::chrono::seconds BesideDeadline{2};
constexpr int ActionNotAuthorized = 606;
constexpr int NoSuchEntryInArray = 714;
constexpr int ConflictInMappingEntry = 718;
constexpr int OnlyPermanentLeasesSupported = 725;

using Kind = MappingEvent::Kind;
using Arguments = std::vector<std::pair<std::string, std::string>>;

// One control call's outcome: done, refused with a UPnP error, or no
// usable answer (too large, too slow, none); the values it named.
struct ControlAnswer {
    enum class Outcome { Done, Refused, TooLarge, TooSlow, Failed };
    Outcome outcome = Outcome::Failed;
    int error = 0;
    std::map<std::string, std::string> values;
    std::string value(const std::string &name) const
    {
        const auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }
};

// A SOAP call, bounded in size and time (bounded_fetch.h), sent from
// `source` when one is given; the answer read by the library's parser.
ControlAnswer control(const std::string &url, const std::string &service, const std::string &action,
                      const Arguments &arguments, std::chrono::steady_clock::time_point deadline,
                      const std::string &source = {})
{
    std::string envelope =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + service + "\">";
    for (const auto &[name, value] : arguments)
        envelope += "<" + name + ">" + value + "</" + name + ">";
    envelope += "</u:" + action + "></s:Body></s:Envelope>\r\n";
    const FetchResult fetched =
        fetchBounded(HttpRequest{url, service + "#" + action, QByteArray::fromStdString(envelope), source},
                     MaxControlAnswerSize, deadline);
    ControlAnswer answer;
    switch (fetched.outcome) {
    case FetchResult::Outcome::TooLarge:
        answer.outcome = ControlAnswer::Outcome::TooLarge;
        return answer;
    case FetchResult::Outcome::TimedOut:
        answer.outcome = ControlAnswer::Outcome::TooSlow;
        return answer;
    case FetchResult::Outcome::Failed:
        return answer;
    case FetchResult::Outcome::Fetched:
        break;
    }
    NameValueParserData parsed{};
    ParseNameValue(fetched.body.constData(), int(fetched.body.size()), &parsed);
    for (const NameValue *entry = parsed.l_head; entry; entry = entry->l_next)
        answer.values.emplace(entry->name, entry->value);
    ClearNameValueList(&parsed);
    if (fetched.status == 200) {
        answer.outcome = ControlAnswer::Outcome::Done;
    } else {
        answer.error = std::atoi(answer.value("errorCode").c_str());
        answer.outcome = answer.error > 0 ? ControlAnswer::Outcome::Refused : ControlAnswer::Outcome::Failed;
    }
    return answer;
}

Arguments portArguments()
{
    return {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(MappedPort)}, {"NewProtocol", "TCP"}};
}

Arguments addArguments(const std::string &client, const std::string &description, std::uint32_t lease)
{
    Arguments arguments = portArguments();
    arguments.insert(arguments.end(), {{"NewInternalPort", std::to_string(MappedPort)},
                                       {"NewInternalClient", client},
                                       {"NewEnabled", "1"},
                                       {"NewPortMappingDescription", description},
                                       {"NewLeaseDuration", std::to_string(lease)}});
    return arguments;
}

// strupnperror returns null for a code it does not know; the number is then shown instead.
QString errorText(int code)
{
    const char *text = strupnperror(code);
    return text ? QString::fromLatin1(text) : QStringLiteral("UPnP error %1").arg(code);
}

// A control call that failed, as the mapping's event: a refusal with its
// error, else no usable answer, with why.
MappingEvent failure(const ControlAnswer &answer)
{
    switch (answer.outcome) {
    case ControlAnswer::Outcome::Refused:
        return mappingEvent(Kind::Refused, errorText(answer.error));
    case ControlAnswer::Outcome::TooLarge:
        return mappingEvent(Kind::NoAnswer,
                            QStringLiteral("the router's control answer is larger than 64 KiB, not read"));
    case ControlAnswer::Outcome::TooSlow:
        return mappingEvent(Kind::NoAnswer, QStringLiteral("the router's control answer did not come in time"));
    case ControlAnswer::Outcome::Done:
    case ControlAnswer::Outcome::Failed:
        break;
    }
    return mappingEvent(Kind::NoAnswer, QStringLiteral("the router's control answer could not be read"));
}

// Tries IPv4, then IPv6, and sets the family only once the text has parsed. An empty or malformed
// text gives no address.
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
    const bool routed =
        ::connect(fd, reinterpret_cast<sockaddr *>(&group), sizeof group) == 0 || !isNoRouteError(errno);
    ::close(fd);
    return routed;
}

} // namespace

struct UpnpWorker::Gateway {
    UPNPUrls urls{};
    IGDdatas data{};
    std::string lanAddress;
    std::map<QString, std::string> pinholes; // internal address -> unique id
    ~Gateway() { FreeUPNPUrls(&urls); }
};

UpnpWorker::UpnpWorker()
    : m_description(QStringLiteral("Tolvane ident %1")
                        .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'))
                        .toStdString())
{
    qRegisterMetaType<router::MappingEvent>();
}

UpnpWorker::~UpnpWorker() = default;

// Only a found gateway is remembered. After that, each call returns without touching the network.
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
        gateway->lanAddress = fetched.localAddress;
        {
            const std::lock_guard<std::mutex> locked(m_controlLock);
            m_controlUrl = gateway->urls.controlURL;
            m_serviceType = gateway->data.first.servicetype;
            m_controlClient = fetched.localAddress;
        }
        m_gateway = std::move(gateway);
        found = Found::Gateway;
    }
    freeUPNPDevlist(devices);
    return found;
}

std::optional<net::PeerAddress> UpnpWorker::externalAddress(std::chrono::steady_clock::time_point deadline)
{
    const ControlAnswer answer =
        control(m_gateway->urls.controlURL, m_gateway->data.first.servicetype, "GetExternalIPAddress", {}, deadline);
    if (answer.outcome != ControlAnswer::Outcome::Done)
        return std::nullopt;
    return parseAddress(answer.value("NewExternalIPAddress").c_str());
}

MappingEvent UpnpWorker::notFound(Found found)
{
    switch (found) {
    case Found::NoNetwork:
        return mappingEvent(Kind::NoNetwork, QStringLiteral("no route to the router"));
    case Found::TooLarge:
        return mappingEvent(Kind::NoAnswer, QStringLiteral("the device's description is larger than 1 MiB, not read"));
    case Found::TooSlow:
        return mappingEvent(Kind::NoAnswer, QStringLiteral("the device did not answer in time"));
    default:
        return mappingEvent(Kind::NoAnswer);
    }
}

void UpnpWorker::deleteBesideBlockedCall()
{
    if (!m_busy || !m_portMayBeHeld)
        return;
    std::string url, service, client;
    {
        const std::lock_guard<std::mutex> locked(m_controlLock);
        url = m_controlUrl;
        service = m_serviceType;
        client = m_controlClient;
    }
    if (url.empty())
        return;
    std::thread([url, service, client] {
        control(url, service, "DeletePortMapping", portArguments(), std::chrono::steady_clock::now() + BesideDeadline,
                client);
    }).detach();
}

void UpnpWorker::mapPort(std::uint32_t lifetime, const std::string &internal)
{
    m_busy = true;
    mapPortNow(lifetime, internal);
    m_busy = false;
}

void UpnpWorker::mapPortNow(std::uint32_t lifetime, const std::string &internal)
{
    using Outcome = ControlAnswer::Outcome;
    const Found found = discover();
    if (m_abandoned)
        return;
    if (found != Found::Gateway) {
        emit portResult(notFound(found));
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + ControlDeadline;
    const std::string url = m_gateway->urls.controlURL;
    const std::string service = m_gateway->data.first.servicetype;
    // The machine's address now, which a new DHCP lease changes: the
    // mapping's internal client.
    if (!internal.empty()) {
        m_gateway->lanAddress = internal;
        const std::lock_guard<std::mutex> locked(m_controlLock);
        m_controlClient = internal;
    }
    // Sent from the address mapped: a router may take a mapping, or its
    // delete, only from its own client (miniupnpd's secure mode).
    const std::string &from = m_gateway->lanAddress;
    // The renewal: what the router holds now.
    ControlAnswer lookup = control(url, service, "GetSpecificPortMappingEntry", portArguments(), deadline, from);
    if (lookup.outcome == Outcome::Done &&
        (lookup.value("NewInternalClient") != m_gateway->lanAddress || lookup.value("NewInternalPort") != "113")) {
        const std::string client = lookup.value("NewInternalClient");
        if (lookup.value("NewPortMappingDescription") != m_description) {
            emit portResult(mappingEvent(Kind::HeldElsewhere, QStringLiteral("conflict in mapping entry")));
            return;
        }
        // Ours, for an address this machine had: deleted from that address
        // while it is still the machine's (a router may let only the client
        // delete its own), else left to its lease.
        const ControlAnswer deleted = control(url, service, "DeletePortMapping", portArguments(), deadline, client);
        if (deleted.outcome != Outcome::Done && deleted.error != NoSuchEntryInArray) {
            emit portResult(mappingEvent(
                Kind::HeldElsewhere,
                QStringLiteral("held for this machine's old address %1").arg(QString::fromStdString(client))));
            return;
        }
        lookup = ControlAnswer{};
    } else if (lookup.outcome != Outcome::Done && lookup.error == 0) {
        emit portResult(failure(lookup));
        return;
    }
    if (m_abandoned)
        return;
    std::string lease;
    if (lookup.outcome != Outcome::Done || !m_permanent) {
        // From here the router may hold it, answered or not: deleted at exit.
        m_portMapped = true;
        m_portMayBeHeld = true;
        ControlAnswer added = control(url, service, "AddPortMapping",
                                      addArguments(from, m_description, m_permanent ? 0 : lifetime), deadline, from);
        if (added.error == OnlyPermanentLeasesSupported) {
            m_permanent = true;
            added = control(url, service, "AddPortMapping", addArguments(from, m_description, 0), deadline, from);
        }
        // Answered after the exit began: deleted at once, as the delete
        // queued behind this call may never run (the exit waits a second).
        if (m_abandoned && added.outcome == Outcome::Done) {
            if (control(url, service, "DeletePortMapping", portArguments(),
                        std::chrono::steady_clock::now() + BesideDeadline, from)
                    .outcome == Outcome::Done) {
                m_portMapped = false;
                m_portMayBeHeld = false;
            }
            return;
        }
        if (added.error == ConflictInMappingEntry) {
            emit portResult(mappingEvent(Kind::HeldElsewhere, errorText(added.error)));
            return;
        }
        if (added.outcome != Outcome::Done) {
            emit portResult(failure(added));
            return;
        }
        lease = control(url, service, "GetSpecificPortMappingEntry", portArguments(), deadline, from)
                    .value("NewLeaseDuration");
    } else {
        lease = lookup.value("NewLeaseDuration");
    }
    m_portMapped = true;
    MappingEvent event = mappingEvent(Kind::Granted);
    event.externalPort = MappedPort;
    const unsigned long granted = std::strtoul(lease.c_str(), nullptr, 10);
    // A permanent mapping is checked as often as a lease of the asked length is renewed.
    event.lifetime = m_permanent || granted == 0 ? lifetime : std::uint32_t(granted);
    event.externalAddress = externalAddress(deadline);
    emit portResult(event);
}

void UpnpWorker::unmapPort()
{
    ControlAnswer deleted;
    deleted.outcome = ControlAnswer::Outcome::Done;
    if (m_gateway && m_portMapped)
        deleted = control(m_gateway->urls.controlURL, m_gateway->data.first.servicetype, "DeletePortMapping",
                          portArguments(), std::chrono::steady_clock::now() + ControlDeadline, m_gateway->lanAddress);
    m_portMapped = false;
    // A router that answers that it holds no such entry holds none of ours.
    const bool gone = deleted.outcome == ControlAnswer::Outcome::Done || deleted.error == NoSuchEntryInArray;
    if (gone) {
        m_portMayBeHeld = false;
        emit portResult(mappingEvent(Kind::Released));
        return;
    }
    emit portResult(failure(deleted));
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
    const ControlAnswer added =
        control(m_gateway->urls.controlURL_6FC, m_gateway->data.IPv6FC.servicetype, "AddPinhole",
                {{"RemoteHost", ""},
                 {"RemotePort", "0"},
                 {"InternalClient", internal.toStdString()},
                 {"InternalPort", std::to_string(MappedPort)},
                 {"Protocol", "6"},
                 {"LeaseTime", std::to_string(lifetime)}},
                std::chrono::steady_clock::now() + ControlDeadline);
    if (added.error == ActionNotAuthorized) {
        emit pinholeResult(internal, mappingEvent(Kind::Refused, QStringLiteral("below port 1024")));
        return;
    }
    if (added.outcome != ControlAnswer::Outcome::Done) {
        emit pinholeResult(internal, failure(added));
        return;
    }
    m_gateway->pinholes[internal] = added.value("UniqueID");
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
            const ControlAnswer deleted =
                control(m_gateway->urls.controlURL_6FC, m_gateway->data.IPv6FC.servicetype, "DeletePinhole",
                        {{"UniqueID", found->second}}, std::chrono::steady_clock::now() + ControlDeadline);
            m_gateway->pinholes.erase(found);
            if (deleted.outcome != ControlAnswer::Outcome::Done) {
                emit pinholeResult(internal, failure(deleted));
                return;
            }
        }
    }
    emit pinholeResult(internal, mappingEvent(Kind::Released));
}

UpnpThread::UpnpThread() : m_thread(std::make_unique<QThread>()), m_worker(std::make_unique<UpnpWorker>())
{
    m_thread->setObjectName(QStringLiteral("upnp"));
    // Moved before the thread starts, so that calls posted to the worker run there and not on the
    // creating thread.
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
    QObject::connect(
        thread, &QThread::finished, thread, [worker] { delete worker; }, Qt::DirectConnection);
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->quit();
    // Ended in time: finished has run, the worker is gone, and the thread
    // goes now (its deleteLater with it).
    if (thread->wait(QDeadlineTimer(wait.count())))
        delete thread;
}

UpnpPortClient::UpnpPortClient(UpnpWorker &worker, const std::string &internal, MappingListener listener)
    : m_worker(worker), m_internal(internal), m_listener(std::move(listener))
{
    connect(&worker, &UpnpWorker::portResult, this, [this](const MappingEvent &event) {
        if (m_listener)
            m_listener(event);
    });
}

void UpnpPortClient::request(std::uint32_t lifetime)
{
    QMetaObject::invokeMethod(
        &m_worker, [worker = &m_worker, internal = m_internal, lifetime] { worker->mapPort(lifetime, internal); });
}

void UpnpPortClient::release()
{
    QMetaObject::invokeMethod(&m_worker, [worker = &m_worker] { worker->unmapPort(); });
}

UpnpPinholeClient::UpnpPinholeClient(UpnpWorker &worker, const QString &internal, MappingListener listener)
    : m_worker(worker), m_internal(internal), m_listener(std::move(listener))
{
    connect(&worker, &UpnpWorker::pinholeResult, this, [this](const QString &address, const MappingEvent &event) {
        // Every pinhole client hears every pinhole result of the shared worker; the address picks
        // out its own.
        if (address == m_internal && m_listener)
            m_listener(event);
    });
}

void UpnpPinholeClient::request(std::uint32_t lifetime)
{
    QMetaObject::invokeMethod(
        &m_worker, [worker = &m_worker, internal = m_internal, lifetime] { worker->openPinhole(internal, lifetime); });
}

void UpnpPinholeClient::release()
{
    QMetaObject::invokeMethod(&m_worker,
                              [worker = &m_worker, internal = m_internal] { worker->closePinhole(internal); });
}

} // namespace router

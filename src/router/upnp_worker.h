#pragma once
// UPnP IGD through libminiupnpc, whose discovery and SOAP calls block: they
// run on one worker thread of their own, and each result comes back to the
// main thread as a queued signal. Nothing else runs on that thread, and it
// touches nothing of the main thread's.
//
// The gateway is discovered once, on the first call. A port mapping is
// asked with a finite lease; a router that supports only permanent ones
// (725) gets a permanent one, which release deletes. Asking again (the
// renewal) first looks the mapping up, so one that a rebooted router forgot
// is added again and one that another device took is reported as such.
// IPv6 pinholes go through the IGDv2 firewall service, when the router
// has one.

#include "router/mapping_client.h"

#include <QObject>
#include <QThread>

#include <memory>
#include <optional>
#include <string>

struct UPNPDev;
struct UPNPUrls;
struct IGDdatas;

namespace router {

class UpnpWorker : public QObject {
    Q_OBJECT
public:
    UpnpWorker();
    ~UpnpWorker() override;

    // Called on the worker's thread only, through queued invocations.
    void mapPort(std::uint32_t lifetime);
    void unmapPort();
    void openPinhole(const QString &internal, std::uint32_t lifetime);
    void closePinhole(const QString &internal);

signals:
    void portResult(const router::MappingEvent &event);
    void pinholeResult(const QString &internal, const router::MappingEvent &event);

private:
    bool discover();
    std::optional<net::PeerAddress> externalAddress();

    struct Gateway;
    std::unique_ptr<Gateway> m_gateway;
    bool m_discovered = false;
    bool m_permanent = false;
    bool m_portMapped = false;
};

// What the main thread holds: the thread and the worker on it.
class UpnpThread {
public:
    UpnpThread();
    ~UpnpThread();
    UpnpWorker &worker() { return *m_worker; }
    // Stops the thread, waiting at most until the deadline; a call still
    // blocked then is left to end with the process.
    void stop(std::chrono::milliseconds wait);

private:
    std::unique_ptr<QThread> m_thread;
    UpnpWorker *m_worker;
};

// The IPv4 mapping through UPnP, as a mapping client of the main thread.
class UpnpPortClient : public QObject, public MappingClient {
    Q_OBJECT
public:
    UpnpPortClient(UpnpWorker &worker, MappingListener listener);
    void request(std::uint32_t lifetime) override;
    void release() override;

private:
    UpnpWorker &m_worker;
};

// One IPv6 pinhole through UPnP IGDv2.
class UpnpPinholeClient : public QObject, public MappingClient {
    Q_OBJECT
public:
    UpnpPinholeClient(UpnpWorker &worker, const QString &internal, MappingListener listener);
    void request(std::uint32_t lifetime) override;
    void release() override;

private:
    UpnpWorker &m_worker;
    QString m_internal;
};

} // namespace router

#pragma once
// UPnP IGD through libminiupnpc, whose discovery and SOAP calls block: they
// run on one worker thread of their own, and each result comes back to the
// main thread as a queued signal. Nothing else runs on that thread, and it
// touches nothing of the main thread's; the one exception is the exit's
// delete beside a blocked call (deleteBesideBlockedCall), on a short-lived
// thread of its own.
//
// The gateway is discovered on the first call, and again on the next while
// none was found: discovery and the device's description together have 10
// seconds, and a description is read only up to 1 MiB (bounded_fetch.h).
// The control calls are made here too, bounded the same way: an answer
// past 64 KiB, or not whole within a request's 10 seconds, is a failure,
// said. With no route to the SSDP group nothing is sent and the answer is
// NoNetwork. A port mapping is asked with a finite lease; a router that
// supports only permanent ones (725) gets a permanent one, which release
// deletes. Each request is for the machine's address at the time (a new
// DHCP lease changes it). Asking again (the renewal) first
// looks the mapping up, so one that a rebooted router forgot is added
// again, one that another device took is reported as such, and one of ours
// (our description) for an address the machine had is deleted from that
// address while it is still the machine's, or reported as held for it.
// IPv6 pinholes go through the IGDv2 firewall service, when the router
// has one.

#include "router/mapping_client.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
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

    // From any thread: the program is ending, so nothing more is added and
    // no request is answered; deletions still go ahead, and one queued
    // behind a request on its way deletes what that may have added.
    void abandon() { m_abandoned = true; }
    // From the main thread, at exit: when a call is still blocking the
    // worker and the mapping may have been added, deletes it from a thread
    // of its own, which is left to finish or to end with the process, so
    // that the exit need not wait out the router's answer.
    void deleteBesideBlockedCall();

    // Called on the worker's thread only, through queued invocations.
    // internal: the address to map to, the machine's now; empty: the one
    // the device was found from.
    void mapPort(std::uint32_t lifetime, const std::string &internal);
    void unmapPort();
    void openPinhole(const QString &internal, std::uint32_t lifetime);
    void closePinhole(const QString &internal);

signals:
    void portResult(const router::MappingEvent &event);
    void pinholeResult(const QString &internal, const router::MappingEvent &event);

private:
    enum class Found { Gateway, Nothing, NoNetwork, TooLarge, TooSlow };
    void mapPortNow(std::uint32_t lifetime, const std::string &internal);
    Found discover();
    Found findGateway();
    static MappingEvent notFound(Found found);
    std::optional<net::PeerAddress> externalAddress(std::chrono::steady_clock::time_point deadline);

    struct Gateway;
    std::unique_ptr<Gateway> m_gateway;
    bool m_discovered = false;
    Found m_found = Found::Nothing;
    bool m_permanent = false;
    bool m_portMapped = false;
    // Ours alone, this process's: a mapping with it that points to an
    // address the machine had is ours, not another device's.
    const std::string m_description;
    std::atomic<bool> m_abandoned{false};
    // What the exit's deletion beside a blocked call needs, shared with
    // the main thread.
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_portMayBeHeld{false};
    std::mutex m_controlLock;
    std::string m_controlUrl;
    std::string m_serviceType;
    std::string m_controlClient; // the address mapped, sent from
};

// What the main thread holds: the thread and the worker on it, both owned
// here until stop().
class UpnpThread {
public:
    UpnpThread();
    ~UpnpThread();
    // Only before stop().
    UpnpWorker &worker() { return *m_worker; }
    // Stops the thread, waiting at most until the deadline, and frees both.
    // A call still blocked then cannot be interrupted: the thread and the
    // worker are then freed when it ends, or end with the process.
    void stop(std::chrono::milliseconds wait);

private:
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<UpnpWorker> m_worker;
};

// The IPv4 mapping through UPnP, as a mapping client of the main thread.
class UpnpPortClient : public QObject, public MappingClient {
    Q_OBJECT
public:
    UpnpPortClient(UpnpWorker &worker, const std::string &internal, MappingListener listener);
    void request(std::uint32_t lifetime) override;
    void release() override;
    // Hears nothing more, an answer already queued included.
    void silence() { m_listener = nullptr; }

private:
    UpnpWorker &m_worker;
    std::string m_internal;
    MappingListener m_listener;
};

// One IPv6 pinhole through UPnP IGDv2.
class UpnpPinholeClient : public QObject, public MappingClient {
    Q_OBJECT
public:
    UpnpPinholeClient(UpnpWorker &worker, const QString &internal, MappingListener listener);
    void request(std::uint32_t lifetime) override;
    void release() override;
    // Hears nothing more, an answer already queued included.
    void silence() { m_listener = nullptr; }

private:
    UpnpWorker &m_worker;
    QString m_internal;
    MappingListener m_listener;
};

} // namespace router

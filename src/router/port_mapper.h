#pragma once
// Keeps TCP port 113 reachable through the home router while the program
// runs, and says honestly how far that got.
//
// IPv4: one mapping, asked by PCP first, then NAT-PMP when the gateway
// answers PCP with another version or not at all, then UPnP IGD when
// neither answers. IPv6: for each global address of the machine, one
// pinhole, by PCP sent from that address, else by UPnP IGDv2. Only external
// port 113 is any use: a mapping granted on another port is deleted at once
// and reported as held by another device. A grant is renewed between 1/2
// and 5/8 of its lifetime; a renewal that gets no answer, or a refusal, is
// tried again, less and less often, and once the lease has run out the
// status says so.
// Idle, the only wake-up is the next renewal.
//
// The status is one text: the IPv4 part, each IPv6 part, and, once an
// ident query came from outside the machine's own networks, when and from
// where the last one came. statusChanged() carries it whenever it changes.
//
// release() deletes every mapping and pinhole and emits released() once the
// router has answered, or after ReleaseDeadline at the latest.
//
// Everything here runs on the main thread; only the UPnP calls run on
// their worker thread (upnp_worker.h), made on the first need of it.

#include "router/lease_timing.h"
#include "router/local_network.h"
#include "router/mapping_client.h"
#include "router/pcp_message.h"

#include "net/reactor.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace router {

class UpnpThread;

inline constexpr std::chrono::milliseconds ReleaseDeadline{1000};

class PortMapper : public QObject {
    Q_OBJECT
public:
    // Where the router is and how to reach it; tests give a fake gateway.
    struct Setup {
        std::optional<Gateway> ipv4Gateway;
        std::optional<Gateway> ipv6Gateway;
        std::vector<InterfaceAddress> addresses;
        std::uint16_t pcpPort = pcp::ServerPort;
        std::uint16_t natPmpPort = 5351;
        RetransmitPolicy retransmit;
        bool upnp = true;

        static Setup ofThisMachine();
    };

    PortMapper(net::Reactor &reactor, Setup setup, QObject *parent = nullptr);
    ~PortMapper() override;

    void start();
    // An ident query from this address was answered.
    void noteQuery(const net::PeerAddress &peer);
    void release();

    QString status() const;

signals:
    void statusChanged(const QString &status);
    void released();

private:
    enum class Protocol { Pcp, NatPmp, Upnp };
    struct Target;

    void begin(Target &target, Protocol protocol);
    std::unique_ptr<MappingClient> makeClient(Target &target, Protocol protocol);
    void onEvent(Target &target, const MappingEvent &event);
    void onGranted(Target &target, const MappingEvent &event);
    void onRefused(Target &target, const MappingEvent &event);
    void onSilence(Target &target);
    // The wait before a lost or refused renewal is tried again.
    std::chrono::milliseconds nextRetryWait(Target &target) const;
    void renew(Target &target);
    void scheduleRenewal(Target &target, std::chrono::milliseconds delay);
    void cancelRenewal(Target &target);
    void setText(Target &target, const QString &text);
    void publish();
    void onReleased(Target &target, bool confirmed);
    // Said, since it outlives the program: a mapping whose deletion the
    // router did not confirm stays until its lease ends.
    void sayUnconfirmed(Target &target);
    void finishRelease();
    UpnpThread &upnp();

    net::Reactor &m_reactor;
    Setup m_setup;
    std::vector<std::unique_ptr<Target>> m_targets;
    std::vector<std::unique_ptr<MappingClient>> m_retired;
    std::unique_ptr<UpnpThread> m_upnp;
    QString m_lastOutsideQuery;
    QString m_published;
    bool m_starting = false;
    bool m_releasing = false;
    bool m_released = false;
    int m_releasesPending = 0;
    std::optional<net::Reactor::TimerId> m_releaseDeadline;
    std::optional<net::Reactor::TimerId> m_retiredSweep;
    std::chrono::steady_clock::time_point m_releaseStarted;
};

} // namespace router

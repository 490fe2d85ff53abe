/*
 * Plain sums over lifetimes and earlier waits; the randomness is drawn by two separate functions
 * and comes in as an argument.
 */
#include "router/lease_timing.h"

#include <QRandomGenerator>

#include <algorithm>

namespace router {

std::chrono::milliseconds retransmitWait(const RetransmitPolicy &policy, int sent, double jitter)
{
    // The clamp bounds the shift; with 3 s as the first wait, sent 1, 2, 3 gives 3, 6, 12 s.
    const int doublings = std::clamp(sent - 1, 0, 20);
    const auto base = std::min<std::chrono::milliseconds>(policy.initialWait * (1LL << doublings), MaxRetryInterval);
    // Jitter comes after the cap, so 1024 s can become 1126 s.
    return std::chrono::milliseconds(std::int64_t(double(base.count()) * (1.0 + std::clamp(jitter, -0.1, 0.1))));
}

std::chrono::milliseconds renewalDelay(std::uint32_t lifetimeSeconds, double fraction)
{
    const double clamped = std::clamp(fraction, 0.5, 0.625);
    const auto delay = std::chrono::milliseconds(std::int64_t(double(lifetimeSeconds) * 1000.0 * clamped));
    return std::max(delay, MinRenewalDelay);
}

std::chrono::milliseconds nextFailureWait(const RetryPolicy &policy, std::chrono::milliseconds last)
{
    // A last wait of zero starts the series: 30, 60, 120, 240, 480, then 600 s from there on.
    return last.count() > 0 ? std::min(last * 2, policy.most) : policy.first;
}

std::uint32_t grantedLifetime(std::uint32_t granted, std::uint32_t asked)
{
    return std::min(granted, asked);
}

double randomJitter()
{
    return QRandomGenerator::global()->bounded(0.2) - 0.1;
}

double randomRenewalFraction()
{
    return 0.5 + QRandomGenerator::global()->bounded(0.125);
}

} // namespace router

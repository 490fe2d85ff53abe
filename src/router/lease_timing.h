#pragma once
// When to send again and when to renew.
//
// A request that gets no answer is sent again after 3 s, then after twice
// the last wait each time, each wait varied by up to a tenth either way so
// that many clients do not resend in step (RFC 6887 section 8.1.1); a
// router that searches its port space answers nothing else meanwhile, so
// few transmissions are made in all. A granted lease is renewed at a point
// chosen at random between 1/2 and 5/8 of its lifetime (section 11.2.1).

#include <chrono>
#include <cstdint>

namespace router {

inline constexpr std::uint32_t RequestedLifetime = 3600; // seconds
// An IPv6 pinhole that the router will not delete closes by itself soon.
inline constexpr std::uint32_t PinholeLifetime = 300; // seconds
// The cap on the wait between two attempts to regain a lost mapping.
inline constexpr std::chrono::milliseconds MaxRetryInterval{1024 * 1000};
// However short the lease a router grants, it is not renewed more often.
inline constexpr std::chrono::milliseconds MinRenewalDelay{1000};

struct RetransmitPolicy {
    std::chrono::milliseconds initialWait{3000};
    int transmissions = 3;
};

// After a failure (no answer, a refusal, the port held, no network) the
// whole request is made again: after 30 s, doubling to 10 minutes.
struct RetryPolicy {
    std::chrono::milliseconds first{30 * 1000};
    std::chrono::milliseconds most{10 * 60 * 1000};
};
std::chrono::milliseconds nextFailureWait(const RetryPolicy &policy, std::chrono::milliseconds last);

// What a granted lifetime counts for: never more than was asked (a router
// may answer 0xFFFFFFFF, or more than it will keep).
std::uint32_t grantedLifetime(std::uint32_t granted, std::uint32_t asked);

// The wait after transmission number `sent` (1 for the first), before the
// next one or, after the last, before giving up; jitter lies in [-0.1, 0.1].
std::chrono::milliseconds retransmitWait(const RetransmitPolicy &policy, int sent, double jitter);

// The delay from the grant to the renewal; fraction lies in [1/2, 5/8].
std::chrono::milliseconds renewalDelay(std::uint32_t lifetimeSeconds, double fraction);

double randomJitter();
double randomRenewalFraction();

} // namespace router

/*
 * Checks hourly launch evidence: a page of fixed-size points, one for each hour boundary in an
 * unbroken run, measured against the beacon and time-stamping functions in Authorities. Validate
 * rejoins the page's bundle chunks, walks the records in order to pair every point with its hour
 * and bundle, then runs checkPoint on the pairs in parallel. For one point, checkPoint derives the
 * boundary time, rebuilds the signed statement with payload, and hands imprint's digest to the
 * stamp verifier. ProductionAuthorities binds those functions to the real beacon and one
 * time-stamping profile.
 */
#include "launchproof/launchproof.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launchbeacon/chain.hpp"
#include "launchbeacon/launchbeacon.hpp"
#include "launchdisk/launchdisk.hpp"
#include "launchproof/internal.hpp"
#include "platform/base/pool.hpp"
#include "wallet/wallet.hpp"

namespace ekv::launchproof {

namespace internal {

using base::Fail;

namespace {

// The explicit length keeps the closing zero byte, which a string_view built from the bare literal
// would drop; without it every statement digest changes.
constexpr std::string_view kStatementTag{"EKV/launch/utc-boundary/v1\0", 27};

base::ByteView slice(ByteView point, size_t off, size_t n) { return point.subspan(off, n); }

}  // namespace

uint64_t roundAt(std::chrono::sys_seconds t) {
  // The system clock counts nanoseconds; boundaries past its range use the same
  // arithmetic on seconds.
  const int64_t s = t.time_since_epoch().count();
  // Below 9223372036 seconds the conversion to nanoseconds fits in 64 bits; a later time would
  // overflow it.
  if (s < INT64_MAX / 1'000'000'000) return launchbeacon::Round(base::TimePoint(t));
  // The division rounds down and the genesis second itself belongs to round 1, hence the added
  // one.
  return (uint64_t)((s - launchbeacon::kGenesisUnix) / launchbeacon::kPeriodSeconds) + 1;
}

// The start must be a positive multiple of 3600. Refusing hour == limit as well leaves at least an
// hour below the 64-bit maximum, so checkPoint can add its window to the result without overflow.
base::Result<std::chrono::sys_seconds> boundary(int64_t start, uint64_t hour) {
  if (start <= 0 || start % kHourSeconds != 0) return Fail(ErrInvalidEvidence);
  const uint64_t limit = (uint64_t)(std::numeric_limits<int64_t>::max() - start) / kHourSeconds;
  if (hour >= limit) return Fail(ErrInvalidEvidence);
  return std::chrono::sys_seconds{std::chrono::seconds(start + (int64_t)hour * kHourSeconds)};
}

// Digest that the operator signs. The order of the updates and the big-endian hour are part of the
// signed format: hour 259 ends in bytes 01 03. Any change here invalidates existing points.
crypto::Hash256 payload(std::string_view journal, ByteView operator_key, std::string_view recipient,
                        uint64_t hour, ByteView beacon, ByteView sample) {
  crypto::Sha256Stream h;
  h.Update(base::AsBytes(kStatementTag));
  h.Update(base::AsBytes(journal));
  h.Update(operator_key);
  h.Update(base::AsBytes(recipient));
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = (uint8_t)(hour >> (56 - 8 * i));
  h.Update(ByteView(be, sizeof be));
  h.Update(beacon);
  h.Update(sample);
  return h.Final();
}

// Covering the signature as well as the statement means the time stamp shows that the signature
// already existed at the stamped time.
crypto::Hash256 imprint(ByteView statement, ByteView signature) {
  crypto::Sha256Stream h;
  h.Update(statement);
  h.Update(signature);
  return h.Final();
}

base::Status checkPoint(const Authorities& a, std::string_view journal, int64_t start,
                        ByteView operator_key, std::string_view recipient, uint64_t hour,
                        ByteView point, ByteView bundle) {
  auto t = boundary(start, hour);
  // The size test must come before the reads at fixed offsets below.
  if (!t || point.size() != kPointBytes || operator_key.size() != 32 ||
      !wallet::ValidateAddress(recipient)) {
    return Fail(ErrInvalidEvidence);
  }
  const crypto::Hash256 digest = crypto::Sha256(bundle);
  // Validate looks bundles up by this same digest, so the test matters for callers that pair point
  // and bundle themselves.
  if (!std::equal(digest.begin(), digest.end(), point.begin() + kPointBundle)) {
    return Fail(ErrInvalidEvidence);
  }
  const ByteView beacon = slice(point, kPointBeacon, 48);
  const ByteView signature = slice(point, kPointSignature, 64);
  const ByteView stamp = slice(point, kPointStamp, launchstamp::kCompactSize);
  // The sample is recomputed, not carried in the point, so a different journal, key or beacon
  // alters the statement and the signature fails.
  auto sample = launchdisk::Expected(journal, operator_key, beacon);
  if (!sample) return Fail(sample.error());
  const crypto::Hash256 statement =
      payload(journal, operator_key, recipient, hour, beacon, *sample);
  if (!crypto::Ed25519Verify(operator_key, statement, signature)) return Fail(ErrInvalidEvidence);
  auto generated = a.verify_stamp(stamp, bundle, imprint(statement, signature));
  if (!generated) return Fail(generated.error());
  // The window is half open: a stamp 0 or 299 seconds after the boundary passes, one at 300 does
  // not.
  if (*generated < *t || *generated >= *t + std::chrono::seconds(kWindowSeconds)) {
    return Fail(ErrOutsideWindow);
  }
  return a.verify_beacon(roundAt(*t), beacon);
}

base::Status Validate(const Authorities& a, const Page& page, std::string_view journal,
                      int64_t start, std::string_view operator_address, uint64_t from,
                      uint64_t to) {
  // ShapeOK has to run before the first record is read, since it refuses a page that has other
  // content but no records.
  if (page.Empty() || !ShapeOK(page) ||
      wallet::AddressFromPublicKey(page.Operator) != operator_address ||
      page.Records.front().Hour < from) {
    return Fail(ErrInvalidEvidence);
  }
  std::map<crypto::Hash256, base::Bytes> bundles;
  for (const auto& chunks : page.Bundles) {
    base::Bytes joined;
    for (const auto& c : chunks) joined.insert(joined.end(), c.begin(), c.end());
    // std::move is only a cast here, so the digest is taken from the full bytes before emplace
    // moves them. Two entries that join to the same bytes are refused, however they were chunked.
    if (!bundles.emplace(crypto::Sha256(joined), std::move(joined)).second) {
      return Fail(ErrInvalidEvidence);
    }
  }

  // The page's order and bundle tests are cheap; the point checks they allow run in
  // parallel, and failures are reported in the order a sequential walk meets them.
  struct Job {
    uint64_t hour;
    const base::Bytes* point;
    const base::Bytes* bundle;
  };
  std::vector<Job> jobs;
  std::set<crypto::Hash256> used;
  std::optional<base::Error> order_failure;
  // Finds the bundle a point names and marks it used; null means the page does not carry it.
  auto bundleOf = [&](const base::Bytes& point) -> const base::Bytes* {
    crypto::Hash256 d;
    std::copy_n(point.begin() + kPointBundle, d.size(), d.begin());
    auto it = bundles.find(d);
    if (it == bundles.end()) return nullptr;
    used.insert(d);
    return &it->second;
  };
  uint64_t i = page.Records.front().Hour;
  if (i >= to) return Fail(ErrInvalidEvidence);
  if (const base::Bytes* b = bundleOf(page.Start)) {
    jobs.push_back({i, &page.Start, b});
  } else {
    return Fail(ErrInvalidEvidence);
  }
  for (const auto& r : page.Records) {
    // A record for hour h proves the boundary that ends it, h + 1. Records 10 and 11 give jobs for
    // 10 (Start), 11 and 12.
    const base::Bytes* b = r.Hour == i && r.Hour < to ? bundleOf(r.Proof) : nullptr;
    if (b == nullptr) {
      // The walk stops but the jobs gathered so far still run, because a bad point before the
      // break must be reported first.
      order_failure = ErrInvalidEvidence();
      break;
    }
    ++i;
    jobs.push_back({i, &r.Proof, b});
  }

  std::vector<base::Status> results(jobs.size());
  const std::string recipient = page.Recipient;
  // Each job writes only its own slot, so no lock is needed, but the functions in a are called
  // from several threads at once.
  base::ParallelFor(base::CpuPool(), jobs.size(), [&](size_t k) {
    results[k] = checkPoint(a, journal, start, page.Operator, recipient, jobs[k].hour,
                            *jobs[k].point, *jobs[k].bundle);
  });
  for (auto& s : results) {
    if (!s) return s;
  }
  if (order_failure) return Fail(*order_failure);
  // Every digest in used is a key of bundles, so equal sizes mean that no bundle is left
  // unreferenced.
  if (used.size() != bundles.size()) return Fail(ErrInvalidEvidence);
  return base::Ok();
}

}  // namespace internal

bool ShapeOK(const Page& page) { return page.ShapeOK(); }

Authorities ProductionAuthorities(const launchstamp::Profile& tsa) {
  // The profile's views are copied: the functions outlive the caller's strings.
  struct Owned {
    std::string endpoint, policy, prefix, issuer;
    // The returned views point into this object, which the shared pointer in each lambda keeps
    // alive.
    launchstamp::Profile profile() const { return {endpoint, policy, prefix, issuer}; }
  };
  auto owned = std::make_shared<const Owned>(
      Owned{std::string(tsa.endpoint), std::string(tsa.policy), std::string(tsa.responder_prefix),
            std::string(tsa.issuer_sha256)});
  Authorities a;
  a.verify_stamp = [owned](base::ByteView c, base::ByteView b, base::ByteView m) {
    return launchstamp::Verify(owned->profile(), c, b, m);
  };
  a.request_stamp = [owned](const base::Context& ctx, const http::Client* client,
                            base::ByteView m) {
    return launchstamp::Request(owned->profile(), ctx, client, m);
  };
  a.verify_beacon = [](uint64_t r, base::ByteView s) { return launchbeacon::Verify(r, s); };
  a.fetch_beacon = [](const base::Context& ctx, const http::Client* client, uint64_t r) {
    return launchbeacon::Fetch(ctx, client, r);
  };
  // The functions are set even in this case; ready carries the reason a capture must not start.
  if (!launchstamp::HasIssuer(tsa)) a.ready = base::Fail(launchstamp::ErrNoIssuer);
  return a;
}

base::Status Validate(const Authorities& a, const Page& page, std::string_view journal,
                      int64_t start, std::string_view operator_address, uint64_t from,
                      uint64_t to) {
  return internal::Validate(a, page, journal, start, operator_address, from, to);
}

}  // namespace ekv::launchproof

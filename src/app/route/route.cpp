/*
 * Keeps one setting, how file pieces travel, in three places that must agree: a small file on
 * disk, the service's file_route_ and the running node. Reading goes from disk through
 * parseFileTransport to applyFileMode, while a change by the user goes the other way, first to
 * node and service and then to disk. Whatever can't be read or recognised, and a save that fails,
 * ends at "tor". The record functions compare the route a file was placed under with the current
 * one, and puzzleStatus turns the result into text. file_route_, node_ and the genesis are read
 * and written under mu_.
 */
#include "app/route/route.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "app/service/layout.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "platform/base/pool.hpp"

namespace ekv::app {

namespace {

// Exact names only. The older "auto-direct" and "direct" are accepted from disk but refused here,
// so a new choice can't bring them back.
bool validRoute(std::string_view route) {
  return route == "tor" || route == "auto" || route == "relay";
}

std::string routeFile(const std::string& dir) { return dir + "/" + std::string(kFileRouteFile); }

std::string label(std::string_view route) {
  if (route == "relay") return "Relay only";
  if (route == "auto") return "Auto";
  return "Tor";
}

}  // namespace

// Nothing is split into fields: the whole text must equal what encodeFileTransport gives for a
// known name and this genesis. A trailing line break, other capitals or another network's genesis
// therefore ends at "tor".
std::string parseFileTransport(base::ByteView content, std::string_view genesis) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (text == "tor") return "tor";
  // The older "auto-direct" is today's "auto"; the older "direct" went by Tor.
  static constexpr std::pair<std::string_view, std::string_view> kSaved[] = {
      {"auto", "auto"}, {"relay", "relay"}, {"auto-direct", "auto"}, {"direct", "tor"}};
  for (const auto& [saved, route] : kSaved) {
    if (text == encodeFileTransport(saved, genesis)) return std::string(route);
  }
  return "tor";
}

// "tor" is written bare, without version or genesis, so it holds on every network. The others are
// bound to one: "relay" gives "v2:relay:" and then the genesis.
std::string encodeFileTransport(std::string_view route, std::string_view genesis) {
  if (route == "tor") return "tor";
  return base::Sprintf("v2:%.*s:%.*s", static_cast<int>(route.size()), route.data(),
                       static_cast<int>(genesis.size()), genesis.data());
}

std::string readFileTransport(const std::string& dir, std::string_view genesis,
                              localfs::FileSystem& fs) {
  base::Result<base::Bytes> content = localfs::Read(routeFile(dir), kFileRouteReadLimit, fs);
  if (!content) return "tor";
  return parseFileTransport(*content, genesis);
}

base::Status saveFileTransport(const std::string& dir, std::string_view route,
                               std::string_view genesis, localfs::FileSystem& fs) {
  return localfs::AtomicWrite(routeFile(dir), base::AsBytes(encodeFileTransport(route, genesis)),
                              fs);
}

// A file placed under "auto" goes by Tor while the current route is "tor". One placed under
// "relay" keeps "relay" even then, and fileRoutePaused holds it back instead of sending it another
// way.
std::string activeUploadMode(const FileRecord& r, std::string_view current) {
  std::string own = r.uploadMode();
  if (own == "auto" && current != "auto" && current != "relay") return "tor";
  return own;
}

bool fileRoutePaused(const FileRecord& r, std::string_view current) {
  return r.uploadMode() == "relay" && current != "auto" && current != "relay";
}

std::string puzzleStatus(const FileRecord& r, std::string_view s, std::string_view current) {
  if (!r.Puzzle || r.Deletion || r.NeedsQuote) return std::string(s);
  const rewards::Lease& lease = r.Lease;
  const bool underway = r.QueuedUpload || r.PendingUpload;
  std::string name = label(r.uploadMode());
  // An upload still underway keeps its route's label even under an older marker, since the pause
  // text below names the route to enable.
  if (!underway && (r.DirectFiles || r.FileMode == "auto-direct")) name = "Previous upload";
  if (underway) {
    if (fileRoutePaused(r, current)) {
      return "Upload pending · " + name + " paused · enable this route to resume";
    }
    return std::string(s).append(" · ").append(name);
  }

  // Bytes over all assignments per second: 2,000 bytes in 2,000,000 ns is 1e6, shown as "1.00
  // MB/s". Zero nanoseconds skips the line and with it the division.
  if (r.SavedNanos > 0) {
    uint64_t bytes = 0;
    for (const rewards::Assignment& a : lease.Assignments) bytes += a.Size;
    const double rate = static_cast<double>(bytes) * 1e9 / static_cast<double>(r.SavedNanos);
    name += rate >= 1e6 ? base::Sprintf(" · %.2f MB/s saved", rate / 1e6)
                        : base::Sprintf(" · %.1f kB/s saved", rate / 1e3);
  }
  // Counts distinct hosts, as one host may hold several parts. The views point into the lease,
  // which outlives the set.
  std::set<std::string_view> hosts;
  for (const rewards::Assignment& a : lease.Assignments) hosts.insert(a.PeerID);
  const int h = static_cast<int>(hosts.size());
  if (!lease.SpreadRoute.empty()) {
    name += base::Sprintf(" · automatic copies enabled (up to %d hosts) · initial placement",
                          h + lease.SpreadBuckets());
  }

  const int n = static_cast<int>(r.Placements.size());
  const std::string head(s);
  if (lease.RecoveryHosts != 0) {
    // Two thirds of the hosts, rounded up: 3 gives 3 - 1 = 2 and 10 gives 10 - 3 = 7. Outside 3 to
    // 10 the text says 0.
    const int any = h >= 3 && h <= 10 ? h - h / 3 : 0;
    return base::Sprintf("%s · %s · %d parts across %d hosts · recover from any %d", head.c_str(),
                         name.c_str(), n, h, any);
  }
  if (r.KeepEncrypted) {
    return base::Sprintf("%s · %s · %d parts across %d %s · encrypted backup on upload device",
                         head.c_str(), name.c_str(), n, h, h == 1 ? "host" : "hosts");
  }
  if (h == 1) return head + " · " + name + " · 1 host holds all encrypted parts · no redundancy";
  return base::Sprintf("%s · %s · %d parts across %d hosts · all parts required", head.c_str(),
                       name.c_str(), n, h);
}

std::string currentFileRoute(Service& s) {
  std::lock_guard lk(s.mu_);
  return s.file_route_.empty() ? std::string("tor") : s.file_route_;
}

// mu_ is held just to copy the node pointer and later to store the route, not across the calls
// into the node. The copied shared_ptr keeps the node alive meanwhile.
void applyFileMode(Service& s, std::string_view route) {
  std::shared_ptr<p2p::Node> node;
  {
    std::lock_guard lk(s.mu_);
    node = s.node_;
  }
  if (node) {
    node->SetRelayFiles(route == "auto" || route == "relay");
    (void)node->SetFileRoute(std::string(route));
  }
  std::lock_guard lk(s.mu_);
  s.file_route_ = std::string(route);
}

std::string loadFileTransport(Service& s) {
  std::string genesis;
  {
    // "tor" is set before anything is read, so a private network, which returns early, doesn't
    // keep a route from before.
    std::lock_guard lk(s.mu_);
    s.file_route_ = "tor";
    genesis = s.cfg_.network.genesis_id;
  }
  if (!s.public_testnet_) return "tor";
  const std::string route = readFileTransport(s.DataDir(), genesis, s.fs());
  applyFileMode(s, route);
  return route;
}

std::string GetFileTransport(Service& s) {
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.public_testnet_) return std::string(kRouteUnsupported);
  return s.file_route_.empty() ? std::string("tor") : s.file_route_;
}

base::Task<base::Status> SetFileTransport(Service& s, base::Context ctx, std::string route) {
  // Checked before any lock is taken, so a wrong name gets its own error even when the node isn't
  // running.
  if (!validRoute(route)) co_return base::Fail(ErrChooseRoute);
  EKV_CO_CHECK(co_await s.op_.LockShared(ctx));
  Held op(s.op_, Held::kShared);
  EKV_CO_CHECK(co_await s.route_edit_.Lock(ctx));
  Held edit(s.route_edit_);
  EKV_CO_CHECK(s.assertRunning());
  if (!s.public_testnet_) co_return base::Fail(ErrRouteNotPublic);

  // The route takes effect before it is saved, so the failure path in save has to undo it.
  applyFileMode(s, route);
  std::string genesis;
  {
    std::lock_guard lk(s.mu_);
    genesis = s.cfg_.network.genesis_id;
  }
  auto save = [&s, &route, &genesis]() -> base::Status {
    base::Status saved = saveFileTransport(s.DataDir(), route, genesis, s.fs());
    if (saved) return saved;
    // After a failed write the old file may still name another route, which the next start would
    // load. It is removed so that the next start also gives "tor"; a file that never existed
    // counts as removed.
    applyFileMode(s, "tor");
    base::Status removed = s.fs().Remove(routeFile(s.DataDir()));
    if (!removed && !removed.error().IsNotExist()) return base::Fail(ErrRouteNotCleared);
    return base::Fail(base::Error::Wrap(kRouteUnsaved, saved.error()));
  };
  // The disk work runs on the blocking pool. save refers to locals of this coroutine, which stay
  // valid because the job is awaited before they go.
  auto job = base::RunOn(base::BlockingPool(), save);
  base::Status st = co_await std::move(job);
  if (!st) co_return st;
  s.log(base::Sprintf("My Files mode: %s. Wallet and consensus remain on the private mesh.",
                      route.c_str()));
  // Uploads the old route paused move now, not at the queue's next tick.
  std::function<void()> wake;
  {
    // Copied under the lock and called after it is released, so the callback may take mu_ itself.
    std::lock_guard lk(s.mu_);
    wake = s.wake_storage_;
  }
  if (wake) wake();
  co_return base::Ok();
}

p2p::TransferContext withFileTransport(Service& s, base::Context ctx) {
  return p2p::WithFileRoute(std::move(ctx), currentFileRoute(s));
}

std::string activeUploadMode(Service& s, const FileRecord& r) {
  return activeUploadMode(r, currentFileRoute(s));
}

bool fileRoutePaused(Service& s, const FileRecord& r) {
  return fileRoutePaused(r, currentFileRoute(s));
}

}  // namespace ekv::app

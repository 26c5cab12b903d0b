// Shard uploads: one shard to one host under a lease, with its stage timings,
// and a shard placed on several discovered hosts.
#include "p2p/lanes.hpp"
#include "platform/base/pool.hpp"

namespace ekv::p2p {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A stage that ran lasted at least 1 ns, so a caller can tell it from one
// that never ran.
std::chrono::nanoseconds since(SteadyClock::time_point t0) {
  return std::max(std::chrono::nanoseconds(1),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t0));
}

Task<Status> writeOnLane(Node& node, Context ctx, shardStream& s, ByteView data,
                         const ProgressFunc& progress) {
  auto write = node.writeBulk(std::move(ctx), s, data, progress);
  co_return co_await onStreamStrand(s, std::move(write));
}

}  // namespace

Task<TimedPut> Node::PutForLeaseTimed(TransferContext ctx, std::string peer, ByteView data,
                                      std::string lease, ProgressFunc progress) {
  std::string name;
  // Only sizes that PutNamedForLease accepts are hashed. An empty or oversized shard goes on with
  // an empty name and is reported there as a bad size, because the size is checked before the
  // name.
  if (!data.empty() && data.size() <= kMaxShard) {
    name = co_await base::RunOn(base::CpuPool(), [data] { return hashData(data); });
  }
  co_return co_await PutNamedForLease(std::move(ctx), std::move(peer), data, std::move(name),
                                      std::move(lease), std::move(progress));
}

// FailureStage is set as each stage begins, so an early return leaves the number of the stage that
// stopped: 1 for the checks and opening the lane, 2 for the request and the host's answer, 3 for
// the bytes, 4 for the receipt. Only a matching receipt sets it to 0.
Task<TimedPut> Node::PutNamedForLease(TransferContext ctx, std::string peer, ByteView data,
                                      std::string name, std::string lease, ProgressFunc progress) {
  TimedPut out{base::Fail("upload did not run"), {}};
  out.Timing.FailureStage = 1;
  // An empty lease is allowed and goes into the request as it is; Put relies on this.
  if (!lease.empty() && !validHash(lease)) {
    out.Holder = base::Fail("invalid lease id");
    co_return out;
  }
  if (data.empty() || data.size() > kMaxShard) {
    out.Holder = base::Fail("invalid shard size");
    co_return out;
  }
  if (!validHash(name)) {
    out.Holder = base::Fail("invalid shard name");
    co_return out;
  }

  auto t0 = SteadyClock::now();
  auto opened = co_await openLane(ctx, peer, false);
  out.Timing.Open = since(t0);
  if (!opened) {
    out.Holder = base::Fail(opened.error());
    co_return out;
  }
  lane l = std::move(*opened);
  auto& s = l.Stream();

  out.Timing.FailureStage = 2;
  t0 = SteadyClock::now();
  shardRequest req;
  req.Version = 2;
  req.Op = "put";
  req.Hash = name;
  req.Size = static_cast<uint32_t>(data.size());
  req.LeaseID = lease;
  Status st = co_await writeFrame(s, req);
  shardResponse ready;
  // The answer is read only when the request went out. A failed write, read or decode all end up
  // in st, so one check after the timing handles the three.
  if (st) {
    auto body = co_await readFrameBody(s);
    st = body ? decodeFrame(*body, ready) : Status(base::Fail(body.error()));
  }
  out.Timing.Admission = since(t0);
  if (!st) {
    out.Holder = base::Fail(l.Explain(st).error());
    co_return out;
  }
  // The shard's bytes follow only after the host has said OK, so a refusal costs one small
  // exchange and no transfer.
  if (!ready.OK) {
    out.Holder = base::Fail(base::Sprintf("host rejected upload: %s", ready.Error.c_str()));
    co_await l.Close();
    co_return out;
  }

  out.Timing.FailureStage = 3;
  t0 = SteadyClock::now();
  st = co_await writeOnLane(*this, ctx, s, data, progress);
  out.Timing.Write = since(t0);
  if (!st) {
    out.Holder = base::Fail(l.Explain(st).error());
    co_return out;
  }

  out.Timing.FailureStage = 4;
  t0 = SteadyClock::now();
  shardResponse receipt;
  auto body = co_await readFrameBody(s);
  st = body ? decodeFrame(*body, receipt) : Status(base::Fail(body.error()));
  out.Timing.Receipt = since(t0);
  if (!st) {
    out.Holder = base::Fail(l.Explain(st).error());
    co_return out;
  }
  co_await l.Close();
  // An OK alone is not enough: the receipt must repeat the name and the length that were sent. A
  // mismatch returns with FailureStage still at 4.
  if (!receipt.OK || receipt.Hash != name || receipt.Size != data.size()) {
    out.Holder = base::Fail("host did not acknowledge the exact shard");
    co_return out;
  }
  out.Timing.FailureStage = 0;
  auto [id, addrs] = replica(*PeerId::Parse(peer));
  out.Holder = Replica{std::move(id), std::move(addrs)};
  co_return out;
}

Task<Result<Replica>> Node::PutForLeaseProgress(TransferContext ctx, std::string peer,
                                                ByteView data, std::string lease,
                                                ProgressFunc progress) {
  auto r =
      co_await PutForLeaseTimed(ctx, std::move(peer), data, std::move(lease), std::move(progress));
  co_return std::move(r.Holder);
}

Task<Result<Replica>> Node::PutForLease(TransferContext ctx, std::string peer, ByteView data,
                                        std::string lease) {
  auto r = co_await PutForLeaseTimed(ctx, std::move(peer), data, std::move(lease), {});
  co_return std::move(r.Holder);
}

Task<Result<Replica>> Node::Put(TransferContext ctx, std::string peer, ByteView data) {
  auto r = co_await PutForLeaseTimed(ctx, std::move(peer), data, {}, {});
  co_return std::move(r.Holder);
}

// Tries the discovered peers in order, one at a time, until n have acknowledged the shard. With n
// = 3 and five peers of which the second fails, peers 1, 3 and 4 become the holders and the fifth
// is never contacted. When it ends early or falls short, Holders still lists the copies that were
// made, next to Err.
Task<Replicated> Node::Replicate(Context ctx, ByteView data, int n) {
  Replicated out;
  if (n < 1 || n > 4) {
    out.Err = base::Fail("redundancy must be between 1 and 4");
    co_return out;
  }
  if (data.empty() || data.size() > kMaxShard) {
    out.Err = base::Fail("invalid shard size");
    co_return out;
  }
  std::shared_ptr<HostFinder> finder;
  {
    // Copies the pointer under mu_ and drops the lock before Discover is awaited; the copy keeps
    // the finder alive meanwhile.
    std::lock_guard lock(mu_);
    finder = finder_;
  }
  std::vector<std::string> peers;
  if (finder) {
    auto found = co_await finder->Discover(ctx);
    if (!found) {
      out.Err = base::Fail(found.error());
      co_return out;
    }
    peers = std::move(*found);
  }
  // Without a finder the list is empty and the error reports 0 discovered. Checking here means no
  // shard is sent when n copies are out of reach from the start.
  if (peers.size() < static_cast<size_t>(n)) {
    out.Err = base::Fail(
        base::Sprintf("need %d distinct storage peers; discovered %zu", n, peers.size()));
    co_return out;
  }
  // The placeholder does not reach the final error: there are at least n peers, so ending the loop
  // with fewer than n holders means at least one upload failed and replaced it.
  Status last = base::Fail("no upload was tried");
  for (const auto& p : peers) {
    if (auto done = ctx.Err(); !done) {
      out.Err = done;
      co_return out;
    }
    auto r = co_await PutForLease(ctx, p, data, {});
    if (!r) {
      last = base::Fail(r.error());
      continue;
    }
    out.Holders.push_back(std::move(*r));
    if (out.Holders.size() == static_cast<size_t>(n)) co_return out;
  }
  out.Err = base::Fail(base::Error::Wrap(
      base::Sprintf("insufficient acknowledged replicas: %zu of %d", out.Holders.size(), n),
      last.error()));
  co_return out;
}

}  // namespace ekv::p2p

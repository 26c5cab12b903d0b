// The calling side of the ledger protocol and the ledger-facing operations
// built on it.
#include <algorithm>

#include "chainnet/service/price.hpp"
#include "chainnet/service/service.hpp"
#include "platform/base/pool.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

// A refusal travels inside a well-formed response as its Error text, so an exchange can succeed
// and still yield a failed status here.
Status fromAnswer(const response& r) {
  if (r.Error.empty()) return base::Ok();
  return Fail(r.Error);
}

// The priority has to be copied by hand: a CallContext built from the bare context does not carry
// it over.
CallContext child(const CallContext& parent, std::chrono::seconds timeout) {
  CallContext c(parent.ctx.WithTimeout(timeout));
  c.wallet_priority = parent.wallet_priority;
  return c;
}

}  // namespace

// Sends one request and returns the answer with its status. Only a stream reset by the other side
// is tried again; any other failure goes straight back to the caller.
Task<Service::CallResult> Service::call(CallContext ctx, std::string peer, request r) {
  // this->ctx() is the service's own context, not the parameter of the same name: a service that
  // has ended makes no more calls.
  if (auto st = this->ctx().Err(); !st) co_return CallResult{response{}, st};
  // A request to this node goes straight to the router without a stream, but its Error text
  // becomes a status just as a remote one does.
  if (peer == node->ID()) {
    response out = co_await routeRequest(ctx.ctx, peer, std::move(r), false);
    Status st = fromAnswer(out);
    co_return CallResult{std::move(out), std::move(st)};
  }
  if (auto id = libp2p::PeerId::Parse(peer); !id)
    co_return CallResult{response{}, Fail(id.error())};
  if (auto st = co_await node->ResolvePeer(ctx.ctx, peer); !st)
    co_return CallResult{response{}, st};

  // One limit for all attempts and the pauses between them, so retrying cannot stretch a call
  // beyond kRequestTimeout. Resolving the peer comes before it and is bounded by the caller's
  // context alone.
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  base::CancelSource bounded(ctx.ctx, deadline);
  CallContext c2(bounded.Get());
  c2.wallet_priority = ctx.wallet_priority;
  // A full lane resets a stream before it reads a byte: the request was not
  // served, and a moment later a slot may be free.
  auto backoff = kAdmissionBackoff;
  // Attempt 0 is the first try, so the peer is called at most kAdmissionRetries + 1 times, with
  // pauses of one, two, four times the first backoff and so on. callOnce takes `r` by const
  // reference, which keeps it whole for the next attempt.
  for (int attempt = 0;; ++attempt) {
    bool reset = false;
    CallResult out = co_await callOnce(c2, peer, r, reset);
    if (!reset || attempt >= kAdmissionRetries || c2.ctx.Done()) co_return out;
    // Waiting for this short-lived context is a sleep that also ends when the call does; in that
    // case the result of the last attempt is returned.
    auto pause = c2.ctx.WithTimeout(backoff);
    co_await base::AsyncWaitDone(pause, base::kAsTuple);
    if (c2.ctx.Done()) co_return out;
    backoff *= 2;
  }
}

// Makes one exchange on a new stream. `reset` is set only for a reset that did not come from this
// side's own watchdogs, which is what call() takes as permission to retry.
Task<Service::CallResult> Service::callOnce(CallContext c2, std::string peer, const request& r,
                                            bool& reset) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  auto protocols = protocolsFor(c2, r);
  auto opened = co_await node->OpenStream(c2.ctx, peer, std::move(protocols));
  if (!opened) {
    reset = opened.error().Is(libp2p::ErrReset);
    co_return CallResult{response{}, Fail(std::move(opened).error())};
  }
  std::shared_ptr<libp2p::Stream> s = std::move(*opened);

  // Reserved before anything is sent. A refusal here leaves `reset` false, so call() does not
  // retry it.
  if (auto st = s->Scope().ReserveMemory(kStreamMemory, kStreamMemoryPriority); !st) {
    s->Reset();
    co_return CallResult{response{}, st};
  }
  // Gives the reservation back on every return below. It is declared after `s`, so it is destroyed
  // first, while the stream still exists.
  struct Release {
    libp2p::Stream* s;
    ~Release() { s->Scope().ReleaseMemory(kStreamMemory); }
  } release{s.get()};
  s->SetDeadline(c2.ctx.Deadline().value_or(deadline));
  // The caller's end, the call's own limit and the service's closing all
  // end the exchange at once.
  base::Watchdog call_ended(node->Executor(), c2.ctx, [s] { s->Reset(); });
  base::Watchdog closing(node->Executor(), this->ctx(), [s] { s->Reset(); });

  auto body = json::Encode(r);
  if (!body) co_return CallResult{response{}, Fail(std::move(body).error())};
  if (auto st = co_await writeFrameBody(*s, std::move(*body)); !st) {
    s->Reset();
    // A watchdog's reset looks like the peer's in the error alone, so both are asked whether they
    // fired. Without that, a cancelled call could pass for a full lane and be sent again.
    reset = st.error().Is(libp2p::ErrReset) && !call_ended.Fired() && !closing.Fired();
    co_return CallResult{response{}, st};
  }
  // The request is all this side sends: its close goes out with it, not on
  // its own just ahead of the next call, which tor would then hold back.
  (void)co_await s->CloseWrite();
  auto answer = co_await readFrameBody(*s);
  if (!answer) {
    s->Reset();
    reset = answer.error().Is(libp2p::ErrReset) && !call_ended.Fired() && !closing.Fired();
    Status st = Fail(std::move(answer).error());
    // Replaces the bare reset error with the reason behind it. Closing is looked at last, so it
    // wins when both have fired.
    if (call_ended.Fired()) st = call_ended.Err();
    if (closing.Fired()) st = closing.Err();
    co_return CallResult{response{}, st};
  }
  response out;
  Status decoded;
  // Small bodies are decoded in place and larger ones on the CPU pool. The lambda may refer to
  // `answer` and `out` because this coroutine's frame keeps them until the co_await returns.
  if (answer->size() < kInlineCodecBytes) {
    decoded = decodeBody(*answer, out);
  } else {
    decoded =
        co_await base::RunOn(base::CpuPool(), [&answer, &out] { return decodeBody(*answer, out); });
  }
  if (!decoded) {
    s->Reset();
    co_return CallResult{response{}, decoded};
  }
  co_await s->Close();
  // A refusal still returns the decoded response beside the failed status, so the caller gets
  // both.
  Status st = fromAnswer(out);
  co_return CallResult{std::move(out), std::move(st)};
}

// The binding must verify for the peer that was asked and for this network's genesis; a missing
// identity and a false one give the same error.
Task<Result<Identity>> Service::GetIdentity(CallContext ctx, std::string peer) {
  request r;
  r.Method = "identity";
  auto [answer, st] = co_await call(ctx, peer, std::move(r));
  if (!st) co_return Fail(st.error());
  if (!answer.Identity || !answer.Identity->Verify(peer, genesis_, &ledger->Verified()))
    co_return Fail(ErrBadBinding);
  co_return std::move(*answer.Identity);
}

// Compares the peer's proven key with the validator key in the ledger's config. The operations
// below run it on their paths without a committee before they send anything to the authority.
Task<Status> Service::verifyAuthority(CallContext ctx, std::string peer) {
  auto id = co_await GetIdentity(ctx, peer);
  if (!id) co_return Fail(id.error());
  if (id->PublicKey != ledger->Config().ValidatorPublicKey) co_return Fail(ErrNotPinnedValidator);
  co_return base::Ok();
}

// With a committee the authority argument is ignored and the members settle the transaction;
// otherwise the validator must prove its identity first and then acknowledge this very
// transaction.
Task<Result<std::string>> Service::Submit(CallContext ctx, std::string authority,
                                          ledger::Transaction tx) {
  if (ledger->Config().IsCommittee()) {
    request r;
    r.Method = "committee-submit";
    r.Transaction = std::move(tx);
    co_return co_await submitCommittee(std::move(ctx), std::move(r));
  }
  if (auto st = co_await verifyAuthority(ctx, authority); !st) co_return Fail(st.error());
  // Taken before the transaction is moved into the request, because the acknowledgement is
  // compared with it.
  const std::string id = tx.ID();
  request r;
  r.Method = "submit";
  r.Transaction = std::move(tx);
  auto [answer, st] = co_await call(ctx, authority, std::move(r));
  if (!st) co_return Fail(st.error());
  // An answer without an error is not enough: one that names another transaction counts as a
  // failure.
  if (answer.Accepted != id) co_return Fail("invalid transaction acknowledgement");
  co_return id;
}

Task<Result<std::string>> Service::Register(CallContext ctx, std::string authority,
                                            rewards::Lease lease, ledger::Transaction payment) {
  // The payment's ID names the registration on both paths and has to be read before the payment is
  // moved away.
  const std::string id = payment.ID();
  request r;
  r.Method = "register";
  r.Transaction = std::move(payment);
  r.Lease = std::move(lease);
  if (ledger->Config().IsCommittee()) {
    if (auto st = co_await storageQuorum(ctx, id, std::move(r)); !st) co_return Fail(st.error());
    co_return id;
  }
  if (auto st = co_await verifyAuthority(ctx, authority); !st) co_return Fail(st.error());
  auto [answer, st] = co_await call(ctx, authority, std::move(r));
  // Errors cross the wire as text, so this one is matched by its message and turned back into the
  // typed error that callers can test for.
  if (!st && st.error().Message() == kPriceChanged) co_return base::Fail(ErrPriceChanged);
  if (!st) co_return Fail(st.error());
  if (answer.Accepted != id) co_return Fail("invalid lease acknowledgement");
  co_return id;
}

// Follows the same two paths as Register, but no payment is involved, so the lease's own ID is
// what the acknowledgement must repeat.
Task<Status> Service::Revise(CallContext ctx, std::string authority, rewards::Lease lease) {
  const std::string id = lease.ID;
  request r;
  r.Method = "revise";
  r.Lease = std::move(lease);
  if (ledger->Config().IsCommittee()) co_return co_await storageQuorum(ctx, id, std::move(r));
  if (auto st = co_await verifyAuthority(ctx, authority); !st) co_return st;
  auto [answer, st] = co_await call(ctx, authority, std::move(r));
  if (!st) co_return st;
  if (answer.Accepted != id) co_return Fail("invalid revision acknowledgement");
  co_return base::Ok();
}

Task<Service::SyncResult> Service::Sync(CallContext ctx, std::string authority) {
  if (ledger->Config().IsCommittee()) co_return co_await syncCommittee(std::move(ctx));
  // The authority has nobody to pull from, so this is a success with zero blocks.
  if (authority == node->ID()) co_return SyncResult{0, base::Ok()};
  // Keeps a second pull from running alongside this one. If the wait fails, the function returns
  // before `unlock` exists, so a lock it does not hold is not released.
  if (auto st = co_await syncMu_.Lock(ctx.ctx); !st) co_return SyncResult{0, st};
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{syncMu_};
  if (auto st = co_await verifyAuthority(ctx, authority); !st) co_return SyncResult{0, st};
  co_return co_await syncBlocks(ctx, authority, kSyncLimit);
}

// Takes the block by value so that it lives in this coroutine's frame while the pool thread reads
// it by reference.
Task<Status> Service::applyPulled(ledger::Block b) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(committeeClock_().time_since_epoch())
          .count();
  // Applying checks every signature and, with a ledger path, writes the file
  // first: off the I/O threads.
  co_return co_await base::RunOn(base::BlockingPool(), [this, &b, now]() -> Status {
    // Without a ledger path the block is applied in memory and nothing is saved.
    if (LedgerPath.empty()) return ledger->ApplyBlock(b, now);
    return ledger->ApplyBlockAndSave(b, now, LedgerPath, *fs_);
  });
}

// Pulls one block per round until the peer answers with none. The count returned is the number of
// blocks applied, also when a later round fails.
Task<Service::SyncResult> Service::syncBlocks(CallContext ctx, std::string peer, size_t limit) {
  const bool committee = ledger->Config().IsCommittee();
  for (size_t i = 0;; ++i) {
    // Checked before asking: with a limit of 3, three applied blocks end in ErrSyncLimit even if
    // the peer had no fourth. A clean finish therefore means fewer than `limit` blocks.
    if (i >= limit) co_return SyncResult{i, Fail(ErrSyncLimit)};
    // Read again each round, since the block just applied has moved the height and tip that the
    // next request must name.
    const ledger::Totals t = ledger->Totals();
    request r;
    r.Method = "blocks";
    r.Height = t.Height;
    r.ParentHash = t.Tip;
    auto [answer, st] = co_await call(ctx, peer, std::move(r));
    if (!st) co_return SyncResult{i, st};
    if (answer.Blocks.empty()) co_return SyncResult{i, base::Ok()};
    if (answer.Blocks.size() > 1) co_return SyncResult{i, Fail("unexpected block batch size")};
    if (committee) {
      // applyCertificate accepts a block that is already held, so without this check a peer could
      // repeat one and use up rounds without progress. At height 7 only a block of height 8
      // passes.
      if (answer.Blocks[0].Height != t.Height + 1)
        co_return SyncResult{i, Fail("unexpected block height")};
      if (auto applied = co_await applyCertificate(std::move(answer.Blocks[0])); !applied)
        co_return SyncResult{i, applied};
      continue;
    }
    if (auto applied = co_await applyPulled(std::move(answer.Blocks[0])); !applied)
      co_return SyncResult{i, applied};
  }
}

// The timeout covers the whole pull, not each block.
Task<Service::SyncResult> Service::pullFrom(CallContext ctx, std::string peer, size_t limit,
                                            std::chrono::seconds timeout) {
  co_return co_await syncBlocks(child(ctx, timeout), std::move(peer), limit);
}

// Pulls from the preferred peer and from a bounded number of other connected peers in turn. It
// stops early once the preferred one has been drained; the others may be behind, so finishing with
// one of them does not end the search.
Task<Service::SyncResult> Service::SyncAvailable(CallContext ctx, std::string preferred) {
  if (ledger->Config().IsCommittee()) co_return co_await syncCommittee(std::move(ctx));
  if (preferred == node->ID()) co_return SyncResult{0, base::Ok()};
  if (auto st = co_await syncMu_.Lock(ctx.ctx); !st) co_return SyncResult{0, st};
  struct Unlock {
    AsyncMutex& m;
    ~Unlock() { m.Unlock(); }
  } unlock{syncMu_};

  bool preferred_connected = false;
  std::vector<std::string> others;
  // The loop runs on after `others` is full, because the preferred peer may come later in the
  // list.
  for (const auto& p : node->ConnectedPeers()) {
    if (p == preferred) {
      preferred_connected = true;
    } else if (others.size() < kSyncAvailablePeers && p != node->ID()) {
      others.push_back(p);
    }
  }
  std::vector<std::string> candidates;
  // A connected preferred peer goes first. One that is not connected goes last, so that trying to
  // reach it does not delay the peers at hand.
  if (preferred_connected) candidates.push_back(preferred);
  candidates.insert(candidates.end(), others.begin(), others.end());
  if (!preferred_connected) candidates.push_back(preferred);

  size_t total = 0;
  bool pulled = false;
  Status last = base::Ok();
  const base::Bytes validator = ledger->Config().ValidatorPublicKey;
  for (const auto& peer : candidates) {
    // Without this check, an ended caller would see the remaining candidates fail one after
    // another.
    if (auto st = ctx.ctx.Err(); !st) co_return SyncResult{total, st};
    auto id = co_await GetIdentity(child(ctx, kSyncIdentityTimeout), peer);
    if (!id) {
      last = Fail(id.error());
      continue;
    }
    // Only the preferred peer has to be the validator. Other peers need a valid identity of their
    // own, and the blocks they send are checked by signature when applied.
    if (peer == preferred && id->PublicKey != validator) {
      last = Fail("peer wallet differs from the genesis validator");
      continue;
    }
    // The candidates share one budget: if the limit were 100 and the first gave 60 blocks, the
    // next could give 40. It cannot reach zero here, because the check below returns as soon as
    // the total meets the limit.
    auto [n, st] = co_await pullFrom(ctx, peer, kSyncAvailableLimit - total, kSyncPullTimeout);
    total += n;
    if (total > kSyncAvailableLimit - 1) co_return SyncResult{total, Fail(ErrSyncLimit)};
    // The blocks applied before the failure are already in the total and stay in the ledger; the
    // next candidate continues from there.
    if (!st) {
      last = st;
      continue;
    }
    if (peer == preferred) co_return SyncResult{total, base::Ok()};
    pulled = true;
  }
  // One complete pull outweighs the failures of other peers; otherwise the last failure is
  // reported.
  co_return SyncResult{total, pulled ? base::Ok() : last};
}

// Does nothing if the ledger already shows the grant, so it can be called repeatedly.
Task<Status> Service::RequestWelcome(CallContext ctx, std::string authority) {
  const std::string address = wallet_->Address();
  if (ledger->WelcomeClaimed(address)) co_return base::Ok();
  if (ledger->Config().IsCommittee()) {
    request r;
    r.Method = "committee-submit";
    r.WelcomeIdentity = bindIdentity(*wallet_);
    auto settled = co_await submitCommittee(std::move(ctx), std::move(r));
    if (!settled) co_return Fail(settled.error());
    co_return base::Ok();
  }
  if (auto st = co_await verifyAuthority(ctx, authority); !st) co_return st;
  request r;
  r.Method = "welcome";
  r.WelcomeIdentity = bindIdentity(*wallet_);
  auto [answer, st] = co_await call(ctx, authority, std::move(r));
  if (!st) co_return st;
  // A welcome has no transaction ID to echo, so the wallet's address is what the acknowledgement
  // must name.
  if (answer.Accepted != address) co_return Fail("invalid welcome acknowledgement");
  // Acceptance alone does not put the grant into this ledger. The block holding it must be pulled,
  // and the ledger is then asked again before success is reported.
  auto [n, synced] = co_await Sync(ctx, authority);
  (void)n;
  if (!synced) co_return synced;
  if (!ledger->WelcomeClaimed(address)) co_return Fail("welcome grant has not been confirmed");
  co_return base::Ok();
}

}  // namespace ekv::chainnet

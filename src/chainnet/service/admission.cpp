// Whether a host may store a piece for a lease. On a committee network pieces
// of one uploader and lease that arrive together are decided as one batch, so
// that four pieces cost the validators one quorum request.
#include <asio/steady_timer.hpp>

#include <map>
#include <set>

#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/service/service.hpp"
#include "platform/base/async_semaphore.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"

namespace ekv::chainnet {

using base::Context;
using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

constexpr uint32_t kMaxPieceSize = 4 * 1024 * 1024;
constexpr size_t kGroupSize = 4;
constexpr size_t kPermits = 2;
constexpr uint64_t kMaxFreeSlots = 3'814'697;
// Limits the whole decision of a group, from the wait for a permit to the last single request.
constexpr std::chrono::seconds kGroupWork{14};
constexpr std::chrono::milliseconds kGatherWindow{3};
// Part of the hashed receipt, so uploading host and validators must use the same tag.
constexpr std::string_view kReceiptTag = "EKV/preview/admission-batch/1";
constexpr std::string_view kServiceClosed = "storage service closed";

bool validSize(uint32_t size) { return size >= 1 && size <= kMaxPieceSize; }

// Gives the permit back on every way out of the coroutine. Create it only after Acquire() has
// succeeded, and do not copy it, as each copy would release once more.
struct permit {
  base::AsyncSemaphore* pool;
  ~permit() { pool->Release(); }
};

// One shared look-up of an uploader's wallet and the roster.
struct lookupFlight {
  Service::UploadLookup result;
  // Cancelled when result is complete; here and in rosterTake cancelling means finished, not
  // failed. The result must be written first, because waiters read it without a lock.
  base::CancelSource done;
};

// The roster, taken beside the identity look-up.
struct rosterTake {
  std::vector<member> members;
  base::CancelSource done;
};

Task<void> takeRoster(Service* svc, Context ctx, std::shared_ptr<rosterTake> out) {
  CallContext c(std::move(ctx));
  out->members = co_await svc->committeeRoster(c, false);
  out->done.Cancel();
}

using Key = std::pair<std::string, std::string>;  // uploader, lease

}  // namespace

// One waiting piece; its result is set once.
struct admissionWaiter {
  Context ctx;
  admissionItem item;
  std::mutex mu;
  std::optional<Status> result;  // under mu
  base::CancelSource ready;

  // The first result stands and later ones are ignored. Waiters are woken after the lock is
  // released, so get() does not run into it.
  void put(Status st) {
    {
      std::lock_guard lk(mu);
      if (result) return;
      result = std::move(st);
    }
    ready.Cancel();
  }
  // Valid only once ready is cancelled; before that the optional is empty and must not be read.
  Status get() {
    std::lock_guard lk(mu);
    return *result;
  }
};

struct admissionGroup {
  std::vector<std::shared_ptr<admissionWaiter>> items;  // under the queue's mu
};

struct Service::admissionState {
  std::mutex mu;
  // Groups still open to new pieces, at most one per uploader and lease.
  std::map<Key, std::shared_ptr<admissionGroup>> waiting;        // under mu
  // Look-ups in flight only. An entry goes when its look-up ends, so this is no cache.
  std::map<std::string, std::shared_ptr<lookupFlight>> lookups;  // under mu
  base::AsyncSemaphore permits{kPermits};

  // Closes the group: later pieces of its key open a new one.
  std::vector<std::shared_ptr<admissionWaiter>> take(const Key& key,
                                                     const std::shared_ptr<admissionGroup>& g) {
    std::lock_guard lk(mu);
    auto it = waiting.find(key);
    // A full group has already left the map, and a newer group may stand under the same key.
    // Comparing the pointers keeps that one open.
    if (it != waiting.end() && it->second == g) waiting.erase(it);
    return g->items;
  }
};

// Both sides compute this digest on their own: the host over its own node id, a validator over the
// id of the peer that sent the batch. Equal receipts therefore mean the same host, owner, lease
// and items.
std::string admissionBatch::receipt(std::string_view host) const {
  auto body = json::Encode(*this);
  std::string msg(kReceiptTag);
  msg.push_back('\0');
  msg.append(host);
  msg.push_back('\0');
  msg.append(body ? *body : std::string());
  return encoding::HexEncode(
      crypto::Sha256(base::ByteView(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
}

// Checks the form of the whole batch before asking about any item, then stops at the first item
// refused. It accepts 2 to 4 distinct pieces; a lone piece goes through authorizeUpload() instead.
response admissionBatch::check(std::string_view host,
                               const std::function<Status(const admissionItem&)>& authorize) const {
  const std::string rejected = "storage batch admission rejected";
  if (host.empty() || !wallet::ValidateAddress(Owner) || !canonicalID(Lease) || Items.size() < 2 ||
      Items.size() > kGroupSize)
    return refusal(rejected);
  std::set<std::string_view> seen;
  for (const auto& it : Items) {
    if (!canonicalID(it.Hash) || !seen.insert(it.Hash).second || !validSize(it.Size))
      return refusal(rejected);
  }
  for (const auto& it : Items) {
    if (!authorize(it)) return refusal(rejected);
  }
  response out;
  out.Accepted = receipt(host);
  return out;
}

void Service::EnableAutomaticUploads(std::string authority) {
  const bool lab = ledger->Config().ChainID.starts_with("ekv-lab-");
  {
    std::lock_guard lk(mu_);
    storageAuthority_ = std::move(authority);
    // A repeated call changes only the authority. The existing queue stays, with the pieces
    // waiting in it.
    if (admission_) return;
    admission_ = std::make_shared<admissionState>();
  }
  if (!lab) return;
  std::weak_ptr<Service> weak = weak_from_this();
  // The weak pointer keeps the node's callback from holding the service alive. The lambda is no
  // coroutine itself: it passes everything by value to authorizeVia(), whose frame then owns it
  // across suspensions.
  node->SetUploadAuthorizer([weak](Context ctx, std::string uploader, std::string lease,
                                   std::string hash, uint32_t size) -> Task<Status> {
    return authorizeVia(weak, std::move(ctx), std::move(uploader), std::move(lease),
                        std::move(hash), size);
  });
}

Task<Status> Service::authorizeVia(std::weak_ptr<Service> weak, Context ctx, std::string uploader,
                                   std::string lease, std::string hash, uint32_t size) {
  auto self = weak.lock();
  if (!self) co_return Fail(std::string(kServiceClosed));
  co_return co_await self->authorizePiece(std::move(ctx), std::move(uploader), std::move(lease),
                                          std::move(hash), size);
}

// Null until EnableAutomaticUploads() has run, which callers report as a closed service. The
// shared pointer keeps the state alive while a caller uses it.
std::shared_ptr<Service::admissionState> Service::admissionQueue() {
  std::lock_guard lk(mu_);
  return admission_;
}

std::string Service::storageAuthority() {
  std::lock_guard lk(mu_);
  return storageAuthority_;
}

// Chooses the path: off a committee network the storage authority decides; pieces from another
// uploader go into batches; this node's own pieces follow the spread job when it is for this
// lease, and the standby path otherwise.
Task<Status> Service::authorizePiece(Context ctx, std::string uploader, std::string lease_id,
                                     std::string hash, uint32_t size,
                                     std::optional<SpreadJob> spread) {
  if (!ledger->Config().IsCommittee())
    co_return co_await authorizeDevnet(std::move(ctx), std::move(uploader), std::move(lease_id),
                                       std::move(hash), size);
  if (uploader != node->ID())
    co_return co_await admitPiece(std::move(ctx), std::move(uploader), std::move(lease_id),
                                  std::move(hash), size);
  if (spread && spread->ID == lease_id)
    co_return co_await admitSpread(CallContext(std::move(ctx)), std::move(lease_id),
                                   std::move(hash), size, std::move(*spread));
  co_return co_await authorizeLocalStandby(CallContext(std::move(ctx)), std::move(lease_id),
                                           std::move(hash), size);
}

Task<Status> Service::authorizeDevnet(Context ctx, std::string uploader, std::string lease_id,
                                      std::string hash, uint32_t size) {
  auto q = admissionQueue();
  if (!q) co_return Fail(std::string(kServiceClosed));
  // The wait ends with the service or with the caller, and the service's own error takes
  // precedence.
  if (auto st = co_await q->permits.Acquire(this->ctx(), ctx); !st) {
    if (this->ctx().Done()) co_return this->ctx().Err();
    co_return st;
  }
  permit held{&q->permits};
  const CallContext c(ctx);
  auto id = co_await GetIdentity(c, uploader);
  if (!id) co_return Fail(id.error());
  const std::string authority = storageAuthority();
  if (auto st = co_await verifyAuthority(c, authority); !st) co_return st;
  request r;
  r.Method = "authorize-upload";
  r.Upload = UploadAdmission{id->Address(), lease_id, std::move(hash), size};
  auto [answer, st] = co_await call(c, authority, std::move(r));
  if (!st) co_return st;
  // An acceptance repeats the lease id, as authorizeUpload() does; any other value is treated as a
  // failure.
  if (answer.Accepted != lease_id) co_return Fail("invalid storage admission reply");
  co_return base::Ok();
}

// The first piece of a key opens a group and starts the task that decides it; later pieces only
// join. Each caller then waits for its own result.
Task<Status> Service::admitPiece(Context ctx, std::string uploader, std::string lease_id,
                                 std::string hash, uint32_t size) {
  auto q = admissionQueue();
  if (!q) co_return Fail(std::string(kServiceClosed));
  if (ctx.Done()) co_return ctx.Err();
  auto w = std::make_shared<admissionWaiter>();
  w->ctx = ctx;
  w->item = admissionItem{std::move(hash), size};
  std::shared_ptr<admissionGroup> g;
  bool leader = false;
  {
    std::lock_guard lk(q->mu);
    auto& open = q->waiting[Key{uploader, lease_id}];
    if (!open) {
      open = std::make_shared<admissionGroup>();
      leader = true;
    }
    g = open;
    g->items.push_back(w);
    // The fourth piece closes the group. If five pieces of a lease arrive together, the fifth
    // opens a second group with its own deciding task.
    if (g->items.size() == kGroupSize) q->waiting.erase(Key{uploader, lease_id});
  }
  // The group is decided in the service's tasks, so a leader whose caller
  // gives up still decides for the others.
  if (leader && !tasks_->Spawn("upload admission", decideGroup(q, uploader, lease_id, g))) {
    // Other pieces may have joined before the spawn failed. They all need an answer here, as no
    // task will give them one.
    for (const auto& each : q->take(Key{uploader, lease_id}, g))
      each->put(Fail(std::string(kServiceClosed)));
  }
  co_await base::FirstOf(base::AsyncWaitDone(w->ready.Get(), base::kAsTuple),
                         base::AsyncWaitDone(this->ctx(), base::kAsTuple),
                         base::AsyncWaitDone(ctx, base::kAsTuple));
  // Checked first, so that a decision already made wins over a cancellation that comes at the same
  // moment.
  if (w->ready.Cancelled()) co_return w->get();
  if (this->ctx().Done()) co_return Fail(std::string(kServiceClosed));
  co_return ctx.Err();
}

// Decides one group under a permit: look up the owner and roster, close the group, try one batch
// request, then fall back to single requests. Each waiter taken gets a result on every path.
Task<void> Service::decideGroup(std::shared_ptr<admissionState> q, std::string uploader,
                                std::string lease_id, std::shared_ptr<admissionGroup> g) {
  const Key key{uploader, lease_id};
  base::CancelSource work(ctx(), std::chrono::steady_clock::now() + kGroupWork);
  base::CancelOnExit end{work};
  const Context wctx = work.Get();

  if (auto st = co_await q->permits.Acquire(wctx); !st) {
    // Taking the group also closes it, so no later piece joins a group that nobody will decide.
    for (const auto& w : q->take(key, g)) w->put(st);
    co_return;
  }
  permit held{&q->permits};

  const auto t0 = std::chrono::steady_clock::now();
  UploadLookup found = co_await lookupUpload(wctx, uploader, lease_id);
  Status looked = found.err;
  // Pieces sent in parallel arrive a little apart; the window lets them join.
  const auto spent = std::chrono::steady_clock::now() - t0;
  // The look-up's time counts towards the window, as the group was open meanwhile. After a look-up
  // of 1 ms it waits 2 ms more, after one of 5 ms not at all.
  if (looked && spent < kGatherWindow) {
    asio::steady_timer window(node->Executor());
    window.expires_after(kGatherWindow - spent);
    co_await base::FirstOf(window.async_wait(base::kAsTuple),
                           base::AsyncWaitDone(wctx, base::kAsTuple));
    if (wctx.Done()) looked = wctx.Err();
  }

  const auto waiters = q->take(key, g);
  admissionBatch batch{found.owner, lease_id, {}};
  // Pieces whose callers have given up stay out of the batch; the fallback below answers them with
  // their own error.
  for (const auto& w : waiters)
    if (!w->ctx.Done()) batch.Items.push_back(w->item);
  bool admitted = false;
  if (looked && batch.Items.size() >= 2) {
    request r;
    r.Method = "authorize-upload-batch";
    // Computed before the batch is moved into the request.
    const std::string expected = batch.receipt(node->ID());
    r.AdmissionBatch = std::move(batch);
    const CallContext c(wctx);
    admitted = bool(co_await storageQuorumWithMembers(c, expected, found.members, std::move(r)));
  }
  for (const auto& w : waiters) {
    if (w->ctx.Done()) {
      w->put(w->ctx.Err());
    } else if (!looked) {
      w->put(looked);
    } else if (admitted) {
      w->put(base::Ok());
    } else {
      // Reached for a lone piece or after a failed batch. Asking for each piece alone keeps one
      // refused piece from sinking the rest.
      request r;
      r.Method = "authorize-upload";
      r.Upload = UploadAdmission{found.owner, lease_id, w->item.Hash, w->item.Size};
      const CallContext c(wctx);
      Status st = co_await storageQuorumWithMembers(c, lease_id, found.members, std::move(r));
      w->put(std::move(st));
    }
  }
}

// Lets simultaneous calls for one uploader and lease share a single look-up. The first caller does
// the work, and the others wait for it or for the end of their own context.
Task<Service::UploadLookup> Service::lookupUpload(Context ctx, std::string uploader,
                                                  std::string lease_id) {
  if (ctx.Done()) co_return UploadLookup{{}, {}, ctx.Err()};
  auto q = admissionQueue();
  if (!q) co_return UploadLookup{{}, {}, Fail(std::string(kServiceClosed))};
  const std::string key = uploader + "/" + lease_id;
  std::shared_ptr<lookupFlight> f;
  bool first = false;
  {
    std::lock_guard lk(q->mu);
    auto& slot = q->lookups[key];
    if (!slot) {
      slot = std::make_shared<lookupFlight>();
      first = true;
    }
    f = slot;
  }
  if (first) {
    base::CancelSource sub(ctx);
    auto roster = std::make_shared<rosterTake>();
    // If the task does not start, takeRoster() will not signal, so done is cancelled here;
    // otherwise the wait below would not end on its own.
    if (!tasks_->Spawn("roster for admission", takeRoster(this, sub.Get(), roster)))
      roster->done.Cancel();
    const CallContext c(sub.Get());
    auto id = co_await GetIdentity(c, uploader);
    // Without an identity the roster is of no use, so its look-up is stopped early.
    if (!id) sub.Cancel();
    co_await base::AsyncWaitDone(roster->done.Get(), base::kAsTuple);
    if (id) {
      f->result.owner = id->Address();
      f->result.members = std::move(roster->members);
    } else {
      f->result.err = Fail(id.error());
    }
    {
      // Removed before the waiters are woken, so a call that comes later starts afresh instead of
      // getting this result.
      std::lock_guard lk(q->mu);
      q->lookups.erase(key);
    }
    f->done.Cancel();
  } else {
    co_await base::FirstOf(base::AsyncWaitDone(f->done.Get(), base::kAsTuple),
                           base::AsyncWaitDone(ctx, base::kAsTuple));
  }
  // A waiter may be here because its own context ended while the flight was still writing the
  // result, so the result must not be read then.
  if (ctx.Done()) co_return UploadLookup{{}, {}, ctx.Err()};
  co_return f->result;
}

// The validator's side of a single admission. Requests with an organizer take the standby path;
// the others are checked for form before the engine is asked on the blocking pool.
Task<response> Service::authorizeUpload(std::string peer, request r) {
  if (r.Organizer) co_return co_await authorizeStandbyUpload(std::move(peer), std::move(r));
  if (!authorityEngine() || !r.Upload || !canonicalID(r.Upload->LeaseID) ||
      !canonicalID(r.Upload->Hash) || !wallet::ValidateAddress(r.Upload->Owner) ||
      !validSize(r.Upload->Size))
    co_return refusal("invalid storage admission request");
  const UploadAdmission& u = *r.Upload;
  Status st = co_await base::RunOn(base::BlockingPool(), [this, &peer, &u] {
    return engine->AuthorizeUpload(u.Owner, peer, u.LeaseID, u.Hash, u.Size);
  });
  // The engine's reason stays with the validator.
  if (!st) co_return refusal("storage admission rejected");
  response out;
  // The lease id is the value that authorizeDevnet() and decideGroup() expect back.
  out.Accepted = u.LeaseID;
  co_return out;
}

Task<response> Service::authorizeBatch(std::string peer, request r) {
  if (!authorityEngine() || r.Organizer || r.Upload || !ledger->Config().IsCommittee())
    co_return refusal("invalid batch admission");
  if (!r.AdmissionBatch) co_return refusal("storage batch admission rejected");
  const admissionBatch& b = *r.AdmissionBatch;
  // The sending peer serves as the host, both in the receipt and towards the engine, so a batch
  // cannot name another host.
  co_return co_await base::RunOn(base::BlockingPool(), [this, &peer, &b] {
    return b.check(peer, [this, &peer, &b](const admissionItem& it) {
      return engine->AuthorizeUpload(b.Owner, peer, b.Lease, it.Hash, it.Size);
    });
  });
}

Task<Result<uint64_t>> Service::FreeSlots(CallContext ctx, std::string peer) {
  request r;
  r.Method = "capacity";
  auto [answer, st] = co_await call(std::move(ctx), std::move(peer), std::move(r));
  if (!st) co_return Fail(st.error());
  // A figure above the limit is reported as an error, not cut down to it.
  if (answer.FreeSlots > kMaxFreeSlots) co_return Fail("invalid advertised capacity");
  co_return answer.FreeSlots;
}

}  // namespace ekv::chainnet

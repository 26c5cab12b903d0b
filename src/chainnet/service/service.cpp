/*
 * Connects the ledger service to its node: it registers the stream protocols, takes one request
 * from each stream, answers it and shuts down in order. Requests are sorted into a main, a round
 * and a wallet lane with separate slots and stream counts, so that a crowd in one does not use up
 * another. A stream runs through serve, handle, decodeRequest, answer and route, and
 * encodeResponse turns the result into the reply. The mutex mu_ guards the closed flag, the
 * handler count, the router and the stream counts. Close relies on that count: it refuses new
 * streams, ends the tasks and waits for the last handler before it releases the voter.
 */
#include "chainnet/service/service.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <set>
#include <string_view>

#include "platform/base/pool.hpp"
#include "platform/libp2p/core/paced.hpp"

namespace ekv::chainnet {

using base::Fail;
using base::Result;
using base::Status;
using base::Task;

namespace {

// The node's wallet and its committee signer; a few more cost nothing.
constexpr size_t kKeptIdentities = 8;

bool oneOf(std::string_view m, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (m == n) return true;
  return false;
}

}  // namespace

// The sender picks its protocols by this function and the receiver checks the lane by it, so both
// ends must agree on the result. Methods not named here fall to the main lane. A committee-member
// request is round traffic when it carries an organizer and a plain lookup otherwise.
int requestLane(const request& r) {
  const std::string_view m = r.Method;
  if (oneOf(m, {"committee-sample", "committee-accept", "committee-commit", "committee-prepare",
                "committee-capacity"}))
    return kRoundLane;
  if (m == "committee-member") return r.Organizer ? kRoundLane : kMainLane;
  if (m == "submit" || m == "committee-submit") {
    // The null test must come first, as the kind is read through the transaction; a submission
    // without one is sorted into the wallet lane.
    if (!r.Transaction ||
        oneOf(r.Transaction->Kind, {"transfer", "private_delivery", "storage_price_vote"}))
      return kWalletLane;
    return kMainLane;
  }
  if (oneOf(m, {"contact", "welcome", "mail-recall", "mail-receipt", "mail-capacity",
                "recall-parcel", "lookup-contact", "announce-contact"}))
    return kWalletLane;
  return kMainLane;
}

// Requests whose home is the main lane but which a wallet may also send on its own lane.
bool walletLookup(const request& r) {
  return (r.Method == "committee-member" && !r.Organizer) || r.Method == "blocks" ||
         r.Method == "block-page";
}

// The main lane takes everything because protocolsFor offers it as the fallback. A "blocks"
// request, for example, passes on the main and wallet lanes but not on the round lane.
bool allowedLane(int lane, const request& r) {
  if (lane == kMainLane) return true;
  if (requestLane(r) == lane) return true;
  return lane == kWalletLane && walletLookup(r);
}

// A failed exchange loads the current count into n, so the limit is tested again before each new
// attempt. Two callers competing for the last slot cannot both get it.
bool Service::laneBudget::tryTake() {
  size_t n = active.load(std::memory_order_relaxed);
  do {
    if (n >= slots) return false;
  } while (!active.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

// Must follow exactly one successful tryTake; an extra call at zero would wrap the unsigned count
// and close the lane.
void Service::laneBudget::give() { active.fetch_sub(1, std::memory_order_acq_rel); }

// The parts built here call back into the service through lambdas that hold this, and the service
// owns them. agreement_ has to be built before capacity_ and recovery_, which both take a
// reference to it.
Service::Service(Node* node, const wallet::Wallet* wallet, ledger::Ledger* ledger, Engine* engine,
                 std::string ledger_path, localfs::FileSystem& fs, const ledger::Config& cfg)
    : node(node),
      ledger(ledger),
      engine(engine),
      LedgerPath(std::move(ledger_path)),
      wallet_(wallet),
      fs_(&fs),
      genesis_(ledger::GenesisID(cfg)),
      protocol_("/ekv/" + genesis_ + "/ledger/3"),
      committee_(cfg.IsCommittee()),
      committeeClock_([] { return std::chrono::system_clock::now(); }),
      tasks_(std::make_unique<base::TaskGroup>(node->Executor())) {
  // The priority lanes get their slots in initPriorityLanes, which New calls for committee chains
  // alone.
  lanes_[kMainLane].slots = kMainLaneSlots;
  Agreement::Seams seams;
  seams.call = [this](CallContext ctx, std::string peer, request r) {
    return call(std::move(ctx), std::move(peer), std::move(r));
  };
  seams.bind = [this](const wallet::Wallet& w) { return bindIdentity(w); };
  // Read at each use: tests set the clock after the service is made.
  seams.clock = [this] { return committeeClock_(); };
  seams.verify = [this](base::Context ctx, const committeeProposal& p) {
    return verifyCommitteeProposal(std::move(ctx), p);
  };
  seams.apply = [this](ledger::Block b) { return applyCertificate(std::move(b)); };
  seams.reservations = [this] { return UploadReservationsEnabled(); };
  seams.shared_capacity = [this] { return SharedCapacityEnabled(); };
  seams.solo = [this](int limit) { return soloReports(limit); };
  agreement_ =
      std::make_unique<Agreement>(node, ledger, genesis_, custody_, *tasks_, std::move(seams));
  // Uses the member LedgerPath, since the parameter it came from has been moved from.
  mail_ = std::make_unique<Mail>(
      node, wallet, ledger, LedgerPath, genesis_, fs, *tasks_,
      [this](CallContext ctx, std::string peer, request r) {
        return call(std::move(ctx), std::move(peer), std::move(r));
      },
      [this](CallContext ctx, std::string peer) {
        return GetIdentity(std::move(ctx), std::move(peer));
      });
  CapacityRounds::Seams rounds;
  rounds.authority = [this] { return authorityEngine(); };
  // The same gate RotateValidators takes, so a capacity settlement and a handover do not propose
  // at the same time.
  rounds.gate = &coordinatorMu_;
  rounds.soloDue = [this](const std::vector<member>& roster, uint64_t up_to) {
    return !pendingSolo(roster, up_to).empty();
  };
  rounds.settleSolo = [this](base::Context ctx, std::vector<member> roster, uint64_t up_to) {
    return settleSoloBatch(std::move(ctx), std::move(roster), up_to);
  };
  capacity_ = std::make_unique<CapacityRounds>(node, wallet, ledger, engine, genesis_, *tasks_,
                                               *agreement_, std::move(rounds));
  OutageRecovery::Seams outage;
  outage.apply = [this](ledger::Block b) { return applyCertificate(std::move(b)); };
  // The same lock beginCustodyChange takes in shared mode and the agreement received above.
  outage.custody = &custody_;
  recovery_ = std::make_unique<OutageRecovery>(node, ledger, engine, genesis_, *tasks_, *agreement_,
                                               std::move(outage));
}

Service::~Service() = default;

// Registration waits until a shared_ptr owns the service, because the handlers keep a weak pointer
// to it. The node therefore does not keep the service alive, and a stream that comes too late is
// reset in serve.
Result<std::shared_ptr<Service>> Service::New(Node* node, const wallet::Wallet* wallet,
                                              ledger::Ledger* ledger, Engine* engine,
                                              std::string ledger_path, localfs::FileSystem& fs) {
  if (node == nullptr || wallet == nullptr || ledger == nullptr) return Fail(ErrMissingDependency);
  std::shared_ptr<Service> svc(
      new Service(node, wallet, ledger, engine, std::move(ledger_path), fs, ledger->Config()));
  std::weak_ptr<Service> weak = svc;
  node->SetStreamHandler(svc->protocol_, [weak](std::shared_ptr<libp2p::Stream> s) {
    return serve(weak, std::move(s));
  });
  if (svc->committee_) svc->initPriorityLanes();

  const ledger::Config cfg = ledger->Config();
  if (engine != nullptr && cfg.IsCommittee() &&
      (cfg.EconomyVersion == 3 || (cfg.EconomyVersion == 2 && !cfg.TestStarter.empty())))
    svc->tasks_->Spawn("capacity proofs", engine->RunCapacityProofs(svc->tasks_->Ctx()));

  // Without a ledger path the node takes no parcels and runs no mail relay.
  if (!svc->LedgerPath.empty()) {
    for (const auto& p : svc->mail_->protocols())
      node->SetStreamHandler(
          p, [weak](std::shared_ptr<libp2p::Stream> s) { return serveParcel(weak, std::move(s)); });
    svc->tasks_->Spawn("mail relay", svc->mail_->run(svc->tasks_->Ctx()));
  }
  return svc;
}

// Must not be called from the constructor: weak_from_this() would be empty there and serve would
// reset each stream.
void Service::initPriorityLanes() {
  std::weak_ptr<Service> weak = weak_from_this();
  for (int lane : {kRoundLane, kWalletLane}) {
    lanes_[lane].slots = kPriorityLaneSlots;
    node->SetStreamHandler(laneProtocol(lane), [weak](std::shared_ptr<libp2p::Stream> s) {
      return serve(weak, std::move(s));
    });
  }
}

std::string Service::laneProtocol(int lane) const {
  if (lane == kRoundLane) return protocol_ + "/round";
  if (lane == kWalletLane) return protocol_ + "/wallet";
  return protocol_;
}

// Has to match what New and initPriorityLanes register for requests, as Close removes exactly
// these.
std::vector<std::string> Service::registeredProtocols() const {
  std::vector<std::string> out{protocol_};
  if (committee_) {
    out.push_back(laneProtocol(kRoundLane));
    out.push_back(laneProtocol(kWalletLane));
  }
  return out;
}

// Listed in order of preference: the lane's protocol, then the plain one, so a peer without lanes
// can still be reached.
std::vector<std::string> Service::protocolsFor(const CallContext& ctx, const request& r) const {
  int lane = requestLane(r);
  // Lets a lookup that a wallet is waiting for leave the main lane.
  if (walletLookup(r) && ctx.wallet_priority) lane = kWalletLane;
  if (lane != kMainLane && ledger->Config().IsCommittee()) return {laneProtocol(lane), protocol_};
  return {protocol_};
}

// A protocol that matches no priority lane falls back to the main budget, so the pointer is never
// null.
std::pair<int, Service::laneBudget*> Service::budgetFor(const std::string& protocol) {
  if (committee_) {
    for (int lane : {kRoundLane, kWalletLane})
      if (protocol == laneProtocol(lane)) return {lane, &lanes_[lane]};
  }
  return {kMainLane, &lanes_[kMainLane]};
}

// The locked pointer lives in this coroutine and keeps the service alive until handle has
// finished.
Task<void> Service::serve(std::weak_ptr<Service> weak, std::shared_ptr<libp2p::Stream> s) {
  auto self = weak.lock();
  if (!self) {
    s->Reset();
    co_return;
  }
  co_await self->handle(std::move(s));
}

Task<void> Service::serveParcel(std::weak_ptr<Service> weak, std::shared_ptr<libp2p::Stream> s) {
  auto self = weak.lock();
  if (!self) {
    s->Reset();
    co_return;
  }
  co_await self->handleParcel(std::move(s));
}

// Parcel streams count as handlers, so Close waits for them, but they take no lane slot here.
Task<void> Service::handleParcel(std::shared_ptr<libp2p::Stream> s) {
  if (!admit()) {
    s->Reset();
    co_return;
  }
  struct Released {
    Service* s;
    ~Released() { s->release(); }
  } done{this};
  co_await mail_->serve(std::move(s));
}

// The flag and the count are handled under one lock: a handler is either counted before Close
// looks or refused after it. Each true result needs one release().
bool Service::admit() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++handlers_;
  return true;
}

void Service::release() {
  bool idle = false;
  {
    std::lock_guard lk(mu_);
    --handlers_;
    // True for the last handler after closing and for no other, so the waiting Close is woken from
    // here once. The wake-up itself happens after the lock is dropped.
    idle = closed_ && handlers_ == 0;
  }
  if (idle) idle_.Cancel();
}

namespace {

// Each undoes one step of a stream's admission on every way out, the last
// step first.
template <class F>
struct Undo {
  F f;
  bool armed = true;
  ~Undo() {
    if (armed) f();
  }
};
// Lets Undo{lambda} work out the lambda's type, which cannot be written by name.
template <class F>
Undo(F) -> Undo<F>;

}  // namespace

// Takes a stream through admission, slot, memory, reading, decoding, answering and writing. A
// failure at any stage resets the stream without an error reply; just a fully written response
// ends in a normal close.
Task<void> Service::handle(std::shared_ptr<libp2p::Stream> s) {
  const std::string peer = s->RemotePeer().ToString();
  const std::string addr = libp2p::RemoteIp(*s->Conn());
  auto [lane, budget] = budgetFor(s->Protocol());
  bool admitted = false;
  {
    // Both limits are tested and counted under one lock, so two streams of the same peer cannot
    // share its last place.
    std::lock_guard lk(mu_);
    if (!closed_) {
      auto it = budget->byPeer.find(peer);
      const size_t n = it == budget->byPeer.end() ? 0 : it->second;
      auto at = budget->byAddr.find(addr);
      // A connection without a known IP address is neither counted nor limited by address; the
      // limit per peer still holds.
      const size_t m = addr.empty() || at == budget->byAddr.end() ? 0 : at->second;
      if (n < kStreamsPerPeer && m < kStreamsPerAddress) {
        budget->byPeer[peer] = n + 1;
        if (!addr.empty()) budget->byAddr[addr] = m + 1;
        ++handlers_;
        admitted = true;
      }
    }
  }
  if (!admitted) {
    s->Reset();
    co_return;
  }
  // Declared first so that it runs last: once release() lets Close go on, this handler no longer
  // touches the counts, the slot or the reserved memory.
  Undo done{[this] { release(); }};
  Undo count{[this, b = budget, &peer, &addr] {
    std::lock_guard lk(mu_);
    auto it = b->byPeer.find(peer);
    // Entries that reach zero are erased, or the maps would grow with each peer and address ever
    // seen.
    if (it != b->byPeer.end() && --it->second == 0) b->byPeer.erase(it);
    auto at = addr.empty() ? b->byAddr.end() : b->byAddr.find(addr);
    if (at != b->byAddr.end() && --at->second == 0) b->byAddr.erase(at);
  }};
  // Closing the service resets the stream wherever the handler waits.
  base::Watchdog hook(node->Executor(), ctx(), [s] { s->Reset(); });

  // The round lane's few slots go only to requests that are read and belong
  // there: a stranger that trickles a header must not hold a seat's slot.
  const bool slot_first = lane != kRoundLane;
  bool have_slot = false;
  // have_slot is captured by reference because the round lane takes its slot after this guard
  // exists; on earlier exits there is nothing to give back.
  Undo slot{[b = budget, &have_slot] {
    if (have_slot) b->give();
  }};
  if (slot_first) {
    if (!budget->tryTake()) {
      s->Reset();
      co_return;
    }
    have_slot = true;
  }
  if (auto st = s->Scope().ReserveMemory(kStreamMemory, kStreamMemoryPriority); !st) {
    s->Reset();
    co_return;
  }
  // Set up after the reservation succeeded, so a refused one is not released.
  Undo memory{[&s] { s->Scope().ReleaseMemory(kStreamMemory); }};
  const auto end = std::chrono::steady_clock::now() + kRequestTimeout;
  s->SetDeadline(end);

  libp2p::Pace pace;
  pace.grace = kRequestGrace;
  pace.rate = kRequestRate;
  pace.end = end;
  libp2p::PacedReader paced(
      *s, [&s](base::SteadyTime t) { s->SetReadDeadline(t); }, pace);
  auto body = co_await readFrameBody(paced);
  if (!body) {
    s->Reset();
    co_return;
  }
  request req;
  auto decoded = co_await decodeRequest(std::move(*body), req);
  // The method is known only after decoding, so this is the first point where a request on the
  // wrong lane can be turned away.
  if (!decoded || !allowedLane(lane, req)) {
    s->Reset();
    co_return;
  }
  if (!have_slot) {
    if (!budget->tryTake()) {
      s->Reset();
      co_return;
    }
    have_slot = true;
  }
  base::CancelSource request_ctx(ctx(), std::chrono::steady_clock::now() + kRequestTimeout);
  base::CancelOnExit end_request{request_ctx};
  response resp = co_await answer(request_ctx.Get(), peer, std::move(req));
  auto encoded = co_await encodeResponse(std::move(resp));
  if (!encoded) {
    s->Reset();
    co_return;
  }
  auto written = co_await writeFrameBody(*s, std::move(*encoded));
  if (!written) {
    s->Reset();
    co_return;
  }
  co_await s->Close();
}

// Large bodies are walked and decoded on the worker pool, so that a burst of
// 8 MiB frames never holds an I/O thread; small ones cost less than the hop.
Task<Status> Service::decodeRequest(std::string body, request& out) {
  // The lambda borrows body and out; both outlive it because the coroutine waits for the result.
  if (body.size() < kInlineCodecBytes) co_return decodeBody(body, out);
  co_return co_await base::RunOn(base::CpuPool(), [&body, &out] { return decodeBody(body, out); });
}

// Only answers that carry blocks or capacity pages grow large.
Task<Result<std::string>> Service::encodeResponse(response r) {
  if (r.Blocks.empty() && r.SoloPage.empty()) co_return json::Encode(r);
  co_return co_await base::RunOn(base::CpuPool(), [&r] { return json::Encode(r); });
}

// This method is settled here and does not pass through route, so a router installed in router_
// does not see it.
Task<response> Service::answer(base::Context ctx, std::string peer, request r) {
  // The contact is verified and may be written: off the I/O threads.
  if (r.Method == "announce-contact")
    co_return co_await base::RunOn(base::BlockingPool(),
                                   [this, &peer, &r] { return mail_->announceContact(peer, r); });
  co_return co_await route(std::move(ctx), std::move(peer), std::move(r));
}

Task<response> Service::route(base::Context ctx, std::string peer, request r) {
  Router router;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and called outside it, so mu_ is not held while the answer is awaited,
    // and replacing the router does not disturb a call under way.
    router = router_;
  }
  if (router) co_return co_await router(std::move(ctx), std::move(peer), std::move(r));
  co_return co_await routeRequest(std::move(ctx), std::move(peer), std::move(r), true);
}

// The order matters: closed_ stops new handlers, then the agreement, the stream handlers and the
// tasks are ended, and the voter is released after the last handler is gone. A second call returns
// Ok at once without waiting for the first.
Task<Status> Service::Close() {
  bool idle = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return base::Ok();
    closed_ = true;
    idle = handlers_ == 0;
  }
  agreement_->close();
  for (const auto& p : registeredProtocols()) node->RemoveStreamHandler(p);
  for (const auto& p : mail_->protocols()) node->RemoveStreamHandler(p);
  co_await tasks_->Close();
  // With no handler left at closing time nobody would call release(), so the wait below is ended
  // here; otherwise the last handler does it.
  if (idle) idle_.Cancel();
  co_await base::AsyncWaitDone(idle_.Get(), base::kAsTuple);
  // Kept, closed: callers may still hold the pointer, and every call now
  // fails with the voter's own "voter closed".
  Status released = agreement_->releaseVoter();
  if (!released) co_return Fail(base::Error::Wrap("release the committee voter", released.error()));
  co_return base::Ok();
}

// Takes a signer that holds a seat or, on a rotating chain, the node's own wallet without one.
// That lets a standby have its voter and signer ready before a handover, as answerCandidacy
// demands.
Status Service::EnableCommittee(std::unique_ptr<ledger::Voter> voter,
                                const wallet::Wallet* signer) {
  if (!voter || signer == nullptr) return Fail(ErrNoSigningIdentity);
  const ledger::Config cfg = ledger->Config();
  const auto key = signer->PublicKey();
  if (!cfg.CommitteeIndex(key).second &&
      !(cfg.Rotating() && signer->Address() == wallet_->Address()))
    return Fail(ErrOutsideCommittee);
  if (!agreement_->seat(std::move(voter), signer)) return Fail(ErrValidatorEnabled);
  return base::Ok();
}

int64_t Service::committeeNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>(committeeClock_().time_since_epoch())
      .count();
}

// On a rotating chain an engine is not enough: the node must have a committee voter at this
// moment, so a member that was rotated out loses this role.
bool Service::authorityEngine() {
  if (engine == nullptr) return false;
  return !ledger->Config().Rotating() || committeeVoter() != nullptr;
}

bool Service::SharedCapacityEnabled() const { return sharedCapacityEnabled(*ledger); }

bool Service::UploadReservationsEnabled() const { return uploadReservationsEnabled(*ledger); }

// Takes the custody lock in shared mode, so several changes can run side by side. After false
// nothing is held, and endCustodyChange() may follow a true result only.
bool Service::beginCustodyChange() {
  if (!custody_.TryLockShared()) return false;
  if (ledger->Config().Rotating()) {
    ledger::Voter* v = committeeVoter();
    // Tested with the lock already held. An accepted rotation is tied to the present custody
    // digest, and a change now would make the successors' copies differ from it.
    if (v != nullptr && v->PendingRotation()) {
      custody_.UnlockShared();
      return false;
    }
  }
  return true;
}

void Service::endCustodyChange() { custody_.UnlockShared(); }

// Signs once for a given key, peer and genesis and then returns the stored copy. The lock is held
// through the signing, so callers that arrive together do not sign the same identity twice.
Identity Service::bindIdentity(const wallet::Wallet& w) const {
  const auto key = w.PublicKey();
  std::string peer = node->ID();
  std::string genesis = ledger::GenesisID(ledger->Config());
  std::lock_guard lk(identitiesMu_);
  for (const Identity& id : identities_) {
    if (std::equal(key.begin(), key.end(), id.PublicKey.begin(), id.PublicKey.end()) &&
        id.PeerID == peer && id.Genesis == genesis)
      return id;
  }
  Identity id = signIdentity(std::move(peer), key, std::move(genesis),
                             [&w](base::ByteView m) { return w.Sign(m); });
  // When the list is full, further identities are still signed and returned but not kept, so they
  // are signed anew on each call.
  if (identities_.size() < kKeptIdentities) identities_.push_back(id);
  return id;
}

}  // namespace ekv::chainnet

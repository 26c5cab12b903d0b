// The committee agreement of one running node: its seat (the durable voter
// and the seat's signer), the member's prepare and accept answers, the
// proposer's ballots, the roster of seat holders it asks and the
// announcement of what it certified. The service owns it and hands it its
// calls to peers, the check of each proposal kind and the ledger's entry
// for certified blocks; it refers to the node and ledger and owns neither.
// The capacity rounds and outage recovery reach the committee through it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chainnet/committee/roster.hpp"
#include "chainnet/wire/identity.hpp"
#include "chainnet/wire/messages.hpp"
#include "chainnet/wire/node.hpp"
#include "ledger/ledger.hpp"
#include "ledger/voter.hpp"
#include "platform/base/async_rw_lock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/task_group.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

inline constexpr int kAnnouncements = 2;
inline constexpr std::chrono::seconds kAnnounceTimeout{4};
inline constexpr std::chrono::milliseconds kAnnounceWait{350};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Agreement {
 public:
  using CallResult = std::pair<response, base::Status>;
  // One request to one peer; an answer with "error" text fails with it.
  using Call = std::function<base::Task<CallResult>(CallContext, std::string, request)>;
  using RosterProbe = std::function<base::Task<std::vector<member>>(CallContext, bool)>;

  // What the agreement asks of the service.
  struct Seams {
    Call call;
    // This node's peer ID bound to a wallet's key on this network.
    std::function<Identity(const wallet::Wallet&)> bind;
    Clock clock;
    // What a member checks of a proposal, by kind, before it approves or
    // votes for it.
    std::function<base::Task<base::Status>(base::Context, const committeeProposal&)> verify;
    // A certified block into the ledger.
    std::function<base::Task<base::Status>(ledger::Block)> apply;
    // Whether upload reservations and shared capacity run, and this
    // member's oldest solo reports: what a proposer's roster probe carries.
    std::function<bool()> reservations;
    std::function<bool()> shared_capacity;
    std::function<std::vector<capacityReport>(int)> solo;
  };

  // Spawns into tasks, which must outlive it; membership votes hold custody
  // exclusively.
  Agreement(Node* node, ledger::Ledger* ledger, std::string genesis, base::AsyncRwLock& custody,
            base::TaskGroup& tasks, Seams seams);
  Agreement(const Agreement&) = delete;
  Agreement& operator=(const Agreement&) = delete;

  // The seat, once: false when a voter is already installed.
  bool seat(std::unique_ptr<ledger::Voter> voter, const wallet::Wallet* signer);
  // The voter while the signer's key holds a seat of the current
  // configuration, else null.
  ledger::Voter* voter();
  const wallet::Wallet* signer();
  // Closes the voter, if any; it stays installed, closed, for callers that
  // still hold it.
  base::Status releaseVoter();
  // No announcement starts after this.
  void close();

  // Member side: answers to an authenticated organizer's ballot.
  base::Task<response> answerPrepare(base::Context ctx, ledger::Voter* voter,
                                     const wallet::Wallet* signer, const ledger::Config& cfg,
                                     const request& r);
  base::Task<response> answerAccept(base::Context ctx, ledger::Voter* voter,
                                    const ledger::Config& cfg, const request& r);

  // Proposer side; the caller holds the proposer gate.
  base::Task<base::Result<ledger::Block>> propose(CallContext ctx, std::vector<member> members,
                                                  committeeProposal proposal);

  base::Task<std::vector<member>> roster(CallContext ctx, bool proposing);
  std::vector<member> candidates();
  // Asks the candidates for their seat identities; never fails, leaves out
  // whoever does not prove a seat in time.
  base::Task<std::vector<member>> probe(CallContext ctx, bool proposing,
                                        std::vector<member> candidates);
  std::shared_ptr<ReplyQueue> fanout(CallContext ctx, const std::vector<member>& members,
                                     request r);
  base::Task<void> announce(CallContext ctx, ledger::Block b);
  // The two halves of announce, for a caller with work to do in between:
  // the task starts, and the wait is bounded from its start. Null when
  // nothing went out.
  std::shared_ptr<base::CancelSource> startAnnouncement(const CallContext& ctx, ledger::Block b);
  static base::Task<void> awaitAnnouncement(std::shared_ptr<base::CancelSource> waiter);

  // The seams the other committee concerns share with the agreement.
  base::Task<CallResult> call(CallContext ctx, std::string peer, request r) {
    return seams_.call(std::move(ctx), std::move(peer), std::move(r));
  }
  Identity bind(const wallet::Wallet& w) const { return seams_.bind(w); }
  std::chrono::system_clock::time_point clock() const { return seams_.clock(); }
  // Seconds of the committee clock.
  int64_t now() const;

 private:
  friend struct ServiceTestAccess;

  base::Task<void> askMember(CallContext ctx, std::shared_ptr<ReplyQueue> q, member m, request r);
  base::Task<void> broadcast(std::vector<member> targets, ledger::Block b,
                             std::shared_ptr<base::CancelSource> done);

  Node* const node_;
  ledger::Ledger* const ledger_;
  const std::string genesis_;
  base::AsyncRwLock* const custody_;
  base::TaskGroup* const tasks_;
  const Seams seams_;

  std::mutex seatMu_;
  std::unique_ptr<ledger::Voter> voter_;    // under seatMu_
  const wallet::Wallet* signer_ = nullptr;  // under seatMu_
  peerWindow routing_;

  std::mutex mu_;
  bool closed_ = false;      // under mu_
  int broadcasts_ = 0;       // announcements in flight; under mu_
  RosterProbe rosterProbe_;  // a test's stand-in for the members; under mu_
};

}  // namespace ekv::chainnet

// Outage recovery of one running node on pair networks: the survivors'
// observation of a committee below quorum, the lowest survivor's round that
// seats them, and the answers of the others. The service owns it and hands
// it what it needs of the committee; it refers to the node, ledger and
// engine and owns none of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chainnet/committee/roster.hpp"
#include "chainnet/wire/engine.hpp"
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

class OutageRecovery {
 public:
  // What recovery asks of the service and its committee.
  struct Committee {
    // The committee clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    // The voter while this node holds a seat, else null.
    std::function<ledger::Voter*()> voter;
    // The seat's wallet while one is installed, else null.
    std::function<const wallet::Wallet*()> signer;
    // This node's peer ID bound to the wallet's key on this network.
    std::function<Identity(const wallet::Wallet&)> bind;
    // The candidates that prove a seat in time, ordered by seat.
    std::function<base::Task<std::vector<member>>(CallContext, bool, std::vector<member>)> probe;
    // One call per member at once; exactly members.size() replies arrive.
    std::function<std::shared_ptr<ReplyQueue>(CallContext, const std::vector<member>&, request)>
        fanout;
    // A certified block into the ledger, and out to the connected members.
    std::function<base::Task<base::Status>(ledger::Block)> apply;
    std::function<base::Task<void>(CallContext, ledger::Block)> announce;
    // Custody changes stay out while it is held.
    base::AsyncRwLock* custody = nullptr;
  };

  // tasks gives the context answers wait in and must outlive it.
  OutageRecovery(Node* node, ledger::Ledger* ledger, Engine* engine, std::string genesis,
                 base::TaskGroup& tasks, Committee committee);
  OutageRecovery(const OutageRecovery&) = delete;
  OutageRecovery& operator=(const OutageRecovery&) = delete;

  base::Task<base::Status> RecoverValidators(base::Context ctx);
  base::Task<response> answerRecovery(std::string peer, request r);

 private:
  base::Task<base::Status> organizeRecovery(base::Context ctx, std::vector<member> roster,
                                            std::string tip, std::vector<std::string> survivors);
  const base::Context& ctx() const { return tasks_->Ctx(); }
  // Seconds of the committee clock.
  int64_t committeeNow() const;

  Node* const node_;
  ledger::Ledger* const ledger_;
  Engine* const engine_;
  const std::string genesis_;
  base::TaskGroup* const tasks_;
  const Committee committee_;

  // The survivors this node last counted on parent; it backs only a
  // recovery that matches them before until. An answer holds mu while it
  // waits for the custody gate and the voter, so mu parks coroutines.
  struct recoveryView {
    base::AsyncMutex mu;
    std::string parent;  // empty: no observation
    std::vector<std::string> members;
    int64_t until = 0;
  };
  recoveryView recovery_;
};

}  // namespace ekv::chainnet

// Outage recovery of one running node on pair networks: the survivors'
// observation of a committee below quorum, the lowest survivor's round that
// seats them, and the answers of the others. The service owns it and hands
// it the committee agreement and what the spine holds; it refers to them
// and to the node, ledger and engine and owns none of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chainnet/committee/agreement.hpp"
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
  // What recovery asks of the service beyond the committee agreement.
  struct Seams {
    // A certified block into the ledger.
    std::function<base::Task<base::Status>(ledger::Block)> apply;
    // Custody changes stay out while it is held.
    base::AsyncRwLock* custody = nullptr;
  };

  // tasks gives the context answers wait in; it and agreement must outlive
  // it.
  OutageRecovery(Node* node, ledger::Ledger* ledger, Engine* engine, std::string genesis,
                 base::TaskGroup& tasks, Agreement& agreement, Seams seams);
  OutageRecovery(const OutageRecovery&) = delete;
  OutageRecovery& operator=(const OutageRecovery&) = delete;

  base::Task<base::Status> RecoverValidators(base::Context ctx);
  base::Task<response> answerRecovery(std::string peer, request r);

 private:
  base::Task<base::Status> organizeRecovery(base::Context ctx, std::vector<member> roster,
                                            std::string tip, std::vector<std::string> survivors);
  const base::Context& ctx() const { return tasks_->Ctx(); }

  Node* const node_;
  ledger::Ledger* const ledger_;
  Engine* const engine_;
  const std::string genesis_;
  base::TaskGroup* const tasks_;
  Agreement* const agreement_;
  const Seams seams_;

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

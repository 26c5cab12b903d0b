// The wallet's one-time welcome grant from the network's pool: asked for by a
// task of the running node until the ledger shows it or the pool cannot pay
// it, and on the user's request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/service/service.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/ledger.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

inline constexpr std::chrono::seconds kWelcomeClaimTimeout{45};
inline constexpr std::chrono::seconds kWelcomeRequestTimeout{30};
inline constexpr std::chrono::seconds kWelcomeFirstDelay{2};
inline constexpr std::chrono::seconds kWelcomeMaxDelay{30};

inline const base::Sentinel ErrGrantNotConfirmed{
    "grant not confirmed yet; retry after synchronization"};

inline constexpr std::string_view kActivationPendingLine =
    "Wallet activation is pending. This node will retry automatically.";
inline constexpr std::string_view kTenCoinsConfirmed =
    "10 experimental EKV confirmed for this wallet.";
inline constexpr std::string_view kOneCoinConfirmed =
    "1 EKV welcome bonus confirmed for this wallet.";

// What the welcome asks of the chain: by default the running node's chain
// service and ledger.
class WelcomeChain {
 public:
  virtual ~WelcomeChain() = default;
  virtual base::Task<base::Status> RequestWelcome(chainnet::CallContext ctx,
                                                  std::string authority) = 0;
  virtual std::pair<ledger::Account, ledger::Totals> WalletTotals(const std::string& address) = 0;
};

std::shared_ptr<WelcomeChain> ServiceWelcomeChain(std::shared_ptr<chainnet::Service> rpc,
                                                  std::shared_ptr<ledger::Ledger> ledger);

// What the welcome leans on; must outlive the calls it is given to.
struct WelcomeParts {
  std::shared_ptr<WelcomeChain> chain;  // null: the running node's
  // How long a wait goes before the service's clock is read again.
  std::chrono::milliseconds recheck{1'000};
};

// The user's claim: the confirmation text once the ledger shows the grant.
// Holds op shared: it changes nothing of the service, so it need not wait
// for transfers in progress, and still keeps start and stop out.
base::Task<base::Result<std::string>> ClaimWelcomeBonus(Service& s, base::Context ctx,
                                                        const WelcomeParts* parts = nullptr);

// The node's task: asks until the grant shows, the pool cannot pay it, a
// request is accepted, or ctx ends; waits 2 s after the first failure,
// doubling to 30 s.
base::Task<void> activateWallet(Service& s, base::Context ctx, const WelcomeParts* parts = nullptr);

}  // namespace ekv::app

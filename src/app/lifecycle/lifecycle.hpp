// Bringing a node into being, unlocking it, and the ordered start and stop of
// its components and long-running tasks. Every operation here takes op
// exclusively, so nothing else of the service runs meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "app/committee/committee.hpp"
#include "app/config/config.hpp"
#include "app/launch/launch.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "ledger/ledger.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::wallet {
class Wallet;
}
namespace ekv::storage {
class Deroz;
}

namespace ekv::app {

inline constexpr int64_t kMinPasswordBytes = 12;
// Present while a node creation is under way (and after one was killed).
inline constexpr int64_t kMinAllocationGB = 5;
inline constexpr int64_t kMinPairAllocationGB = 10;

inline const base::Sentinel ErrAlreadyRunning{"node is already running"};
inline const base::Sentinel ErrWalletExists{"unlock the existing wallet"};
inline const base::Sentinel ErrChooseNetwork{"choose a network before starting the node"};
inline const base::Sentinel ErrNoPending{"generate or restore and confirm a recovery phrase first"};
inline const base::Sentinel ErrShortPassword{"choose a password of at least 12 characters"};
inline const base::Sentinel ErrExistingState{"existing node state detected; unlock it instead"};
inline const base::Sentinel ErrPairReservation{
    "this network requires a reservation of at least 10 GB"};
inline const base::Sentinel ErrUnlockRunning{"node already running"};
inline const base::Sentinel ErrLedgerGenesis{
    "ledger and node configuration have different genesis commitments"};
inline const base::Sentinel ErrValidatorPeer{"validator network identity mismatch"};

inline constexpr std::string_view kStartFailedPrefix = "Could not start the node. ";
inline constexpr std::string_view kTestWalletStartedLine =
    "Initial test wallet started. Checking Tor connectivity before activation and local capacity "
    "rewards.";
inline constexpr std::string_view kNodeStartedLine =
    "Node started. Proof rewards require committed ciphertext and successful proof verification.";
inline constexpr std::string_view kUnlockedLine =
    "Wallet unlocked. Synchronizing the network ledger.";
inline constexpr std::string_view kContactsUnavailableLine =
    "Saved wallet contacts unavailable. Discovering contacts from the network.";

struct WalletPreview {
  std::string mnemonic;
  std::string address;

  template <class V>
  void Fields(V& v) {
    v("mnemonic", mnemonic);
    v("address", address);
  }
};

// What an unlock opened before the node starts.
struct OpenedWallet {
  std::shared_ptr<const wallet::Wallet> wallet;
  LocalConfig cfg;
};

// What start is given; the vault and the ledger stay the caller's on failure.
struct StartParts {
  std::shared_ptr<const wallet::Wallet> wallet;
  std::shared_ptr<storage::Deroz> vault;
  std::shared_ptr<ledger::Ledger> ledger;
  LocalConfig cfg;
};

base::Task<base::Result<WalletPreview>> GenerateWallet(Service& s, base::Context ctx);
base::Task<base::Result<WalletPreview>> RestoreWallet(Service& s, base::Context ctx,
                                                      std::string phrase);
base::Task<base::Result<State>> StartNode(Service& s, base::Context ctx, std::string password,
                                          int64_t gigabytes, std::string bootstrap,
                                          std::string network_file);
// Answers the provisional state once the wallet opened; the start finishes
// in the background, holding op until it ends.
base::Task<base::Result<State>> UnlockDesktop(Service& s, base::Context ctx, std::string password);
// The same unlock, finished before it answers.
base::Task<base::Result<State>> Unlock(Service& s, base::Context ctx, std::string password);
// Cancels the node context first, so that tasks holding op shared let it go.
base::Task<base::Status> Close(Service& s);

// --- the steps, with op held ---

base::Task<base::Result<OpenedWallet>> openWallet(Service& s, std::string password);
base::Task<base::Result<State>> finishUnlock(Service& s, OpenedWallet opened);
base::Task<base::Status> start(Service& s, StartParts parts);
void launch(Service& s, asio::any_io_executor ex);
base::Task<base::Status> stop(Service& s);

// The scheduler's checkpoint task: with a test-kit signer the launch-hour
// checkpoints until they return, then on the pair network the gap-hour ones.
base::Task<void> checkpointTask(Service& s, const CommitteeDuties& d,
                                std::function<LaunchDuties()> launch, base::Context ctx);

// The one opener of every ledger the service creates or loads.
base::Result<std::unique_ptr<ledger::Ledger>> newLedger(const Service& s, ledger::Config cfg);
base::Result<std::unique_ptr<ledger::Ledger>> loadLedger(const Service& s, ledger::Config cfg);

// The record as it stands: CurrentState.
State currentState(Service& s);

}  // namespace ekv::app

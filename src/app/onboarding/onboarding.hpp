// Choosing the network of a private-test desktop: joining one by its
// invitation, or creating one that this computer hosts (its single validator
// and its relay behind an onion service). The choice is published once, as
// the desktop root's "active" folder, which every later start reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.hpp"
#include "app/relay/relay.hpp"
#include "app/service/service.hpp"
#include "app/state/state.hpp"
#include "localfs/fs.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::app {

inline constexpr std::string_view kActiveDir = "active";
inline constexpr std::string_view kSetupPrefix = ".setup-";
inline constexpr std::string_view kSelectionFile = "invitation.json";
inline constexpr std::string_view kOperatorDir = "operator";
inline constexpr std::string_view kSignerDir = "signer";
inline constexpr std::string_view kLabStagePrefix = ".ekv-lab-stage-";
inline constexpr int64_t kMaxInvitationBytes = 1'048'576;
inline constexpr std::string_view kRelayPortPrefix = "/ip4/127.0.0.1/tcp/31082/p2p/";

inline const base::Sentinel ErrPublicPackage{"this package already contains its public network"};
inline const base::Sentinel ErrChooseFirst{"choose a network first"};
inline const base::Sentinel ErrAlreadySelected{"a network has already been selected"};
inline const base::Sentinel ErrOtherWindow{
    "another Kestrowin instance selected a network; restart this window"};
inline const base::Sentinel ErrInvitationSize{"network invitation is too large"};
inline const base::Sentinel ErrInvitationDiffers{
    "the invitation differs from the network saved with this wallet"};
inline const base::Sentinel ErrNoPendingWallet{
    "generate or restore your wallet and confirm the recovery phrase first"};
inline const base::Sentinel ErrLocalPassword{
    "choose a local wallet password of at least 12 characters"};
inline const base::Sentinel ErrAllocationRange{"allocation must be 5 through 16000 decimal GB"};
inline const base::Sentinel ErrExistingLab{"refusing to replace existing lab data"};
inline const base::Sentinel ErrSaveSelection{"save network selection"};

// The seams of onboarding; the defaults are the program's own.
struct Onboarding {
  OnionStarter onion;  // unset: the operator relay's Tor onion service
  // How long creation waits for the onion service to publish: the onion
  // layer's own readiness limit.
  std::chrono::milliseconds tor_limit{30'000};
};

// The current network as an invitation (two-space indentation).
base::Result<std::string> NetworkInvite(Service& s);

base::Task<base::Result<State>> JoinTestNetwork(Service& s, base::Context ctx,
                                                std::string invitation);
base::Task<base::Result<State>> CreateTestNetwork(Service& s, base::Context ctx,
                                                  std::string password, int64_t gigabytes,
                                                  Onboarding seams = {});

// --- the steps ---

// A new ".setup-" folder in the desktop root, while nothing is selected.
base::Result<std::string> selectionStage(Service& s);
// Writes the selected service's invitation into stage and moves stage to
// "active"; then s takes over the selection.
base::Status publishSelection(Service& s, const std::string& stage, const Service& selected,
                              bool hosted);

base::Task<base::Result<std::string>> prepareHostedProfile(
    base::Context ctx, std::string stage, const wallet::Wallet& w, std::string password,
    int64_t allocation, std::string chain_prefix, localfs::FileSystem& fs, const base::Clock& clock,
    OnionStarter onion = {});

struct WalletNetwork {
  std::string profile;
  std::string data_dir;
};
base::Result<WalletNetwork> prepareWalletNetwork(const wallet::Wallet& w, std::string_view password,
                                                 int64_t allocation, std::string_view data_dir,
                                                 const std::vector<std::string>& lan,
                                                 const std::vector<std::string>& bootstrap,
                                                 const std::vector<std::string>& relays,
                                                 std::string_view onion_host,
                                                 std::string_view chain_prefix,
                                                 localfs::FileSystem& fs, const base::Clock& clock);

}  // namespace ekv::app

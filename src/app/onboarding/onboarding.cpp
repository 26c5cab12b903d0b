/*
 * Builds a network selection in a temporary folder under the desktop root and makes it visible
 * with one rename to "active". A join turns the invitation into a temporary Service, checks it
 * against any saved node configuration, then publishes. A creation first makes the relay identity,
 * asks an onion service for its host name and writes the signer's wallet, ledger, configuration
 * and vault inside the stage; after publishing it unlocks the wallet. Both hold op exclusively
 * from start to end and run their file work on the blocking pool, while mu_ is held just long
 * enough to read shared fields.
 */
#include "app/onboarding/onboarding.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "app/distribution/distribution.hpp"
#include "app/lifecycle/lifecycle.hpp"
#include "app/service/ledgers.hpp"
#include "ledger/genesis.hpp"
#include "ledger/ledger.hpp"
#include "localfs/localfs.hpp"
#include "onion/tor.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "relayhost/relayhost.hpp"
#include "sharedprofile/sharedprofile.hpp"
#include "storage/vault.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using localfs::Path;

// Written into the network section of the profile. The genesis ID is computed from the ledger
// section alone, so this number does not enter it.
constexpr int64_t kCreatedNetworkVersion = 6;

// Removes a stage folder (and what it holds) when the attempt ends; a stage
// that was published no longer exists under its name. Files go through the
// seam, so a process that died there removes nothing more.
struct StageGuard {
  localfs::FileSystem& fs;
  // An empty path disarms the guard; prepareWalletNetwork clears it after its rename.
  std::string path;
  ~StageGuard() {
    if (path.empty()) return;
    std::error_code ec;
    // Paths are collected first and deleted afterwards, so the walk never runs over a tree that is
    // changing.
    std::vector<Path> files, dirs;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // is_directory follows links, so a link to a folder must be sorted out here: it is removed
      // as a file and its target is left alone.
      const bool dir = it->is_directory(ec) && !it->is_symlink(ec);
      (dir ? dirs : files).push_back(it->path());
    }
    for (const Path& f : files) {
      if (!fs.Remove(f)) return;
    }
    // The walk lists a folder before its subfolders, so the reverse order empties children before
    // their parents; remove takes only empty folders.
    for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) std::filesystem::remove(*d, ec);
    std::filesystem::remove(path, ec);
  }
};

// Folds eight random bytes, first byte highest, into one decimal number: six zero bytes followed
// by 1 and 2 give "258".
base::Result<std::string> randomDigits() {
  base::Bytes b = EKV_TRY(crypto::RandomBytes(8));
  uint64_t n = 0;
  for (uint8_t byte : b) n = (n << 8) | byte;
  return std::to_string(n);
}

// A new folder named prefix + random digits in parent.
base::Result<std::string> makeStage(const Path& parent, std::string_view prefix,
                                    localfs::FileSystem& fs) {
  for (int attempt = 0;; ++attempt) {
    const Path dir = parent / (std::string(prefix) + EKV_TRY(randomDigits()));
    base::Status made = fs.Mkdir(dir);
    if (made) {
      // Owner-only access, set before anything is written: a stage can come to hold the relay
      // identity and the wallet.
      EKV_CHECK(fs.Chmod(dir, 0700));
      return dir.string();
    }
    // Only a name that is already taken is worth another draw. The ninth clash (attempt 8) and any
    // other failure return the error of Mkdir itself.
    if (!made.error().IsExist() || attempt == 8) return base::Fail(made.error());
  }
}

// Lstat does not follow links, so a dangling link counts as present. Errors other than "not found"
// are passed on, because reading them as absent could let a caller go ahead over existing data.
base::Result<bool> exists(localfs::FileSystem& fs, const Path& p) {
  auto info = fs.Lstat(p);
  if (info) return true;
  if (info.error().IsNotExist()) return false;
  return base::Fail(info.error());
}

// Lends the file system and clock of s to a temporary Service, so its work goes through the same
// seams. The pointers are borrowed from s.
Construction constructionOf(const Service& s) {
  Construction c;
  c.fs = &s.fs();
  c.clock = &s.clock();
  return c;
}

}  // namespace

namespace {

// The limit applies twice: the starter gets the bounded context, and the wait for its task is
// bounded as well, so a starter that ignores its context cannot hold the caller. The arguments are
// taken by value because the coroutine frame must own them across the wait.
base::Task<base::Result<OnionRun>> boundedOnion(OnionStarter inner, std::chrono::milliseconds limit,
                                                base::Context ctx, std::string folder) {
  base::Context bounded = ctx.WithTimeout(limit);
  base::Task<base::Result<OnionRun>> start = inner(bounded, std::move(folder));
  co_return co_await base::WithDeadline(bounded, std::move(start));
}

OnionStarter boundedStarter(Onboarding& seams, const Service& s);

base::Result<std::string> relayID(const std::string& folder, localfs::FileSystem& fs) {
  base::Bytes seed = EKV_TRY(relayhost::Identity(folder, true, fs));
  auto id = relayhost::PeerID(seed);
  // Wiped before the result is looked at, so the failure path does not leave the seed in memory
  // either.
  wallet::wipe(seed);
  if (!id) return base::Fail(id.error());
  return id->ToString();
}

// Arguments for a job on a pool thread. The wallet, file system and clock are borrowed and must
// stay alive until the job has been awaited; the strings are owned.
struct HostedInputs {
  const wallet::Wallet* wallet;
  std::string password;
  // In bytes, already multiplied by kBytesPerGB.
  int64_t allocation;
  std::string signer;
  std::string relay;
  std::string onion_host;
  std::string chain_prefix;
  localfs::FileSystem* fs;
  const base::Clock* clock;
};

base::Result<WalletNetwork> prepareHosted(const HostedInputs& in) {
  // The single hosted relay serves both as the bootstrap address and as the relay. The empty lan
  // list passed below selects the routed profile.
  const std::vector<std::string> relays{in.relay};
  return prepareWalletNetwork(*in.wallet, in.password, in.allocation, in.signer, {}, relays, relays,
                              in.onion_host, in.chain_prefix, *in.fs, *in.clock);
}

}  // namespace

namespace {
// Moves the starter out of seams, so it is meant to be called once per creation. The time limit
// begins when the returned starter is called, not here.
OnionStarter boundedStarter(Onboarding& seams, const Service& s) {
  OnionStarter inner = seams.onion ? std::move(seams.onion) : torOnion(serviceTor(s));
  const std::chrono::milliseconds limit = seams.tor_limit;
  return [inner, limit](base::Context c, std::string folder) {
    return boundedOnion(inner, limit, std::move(c), std::move(folder));
  };
}
}  // namespace

base::Result<std::string> NetworkInvite(Service& s) {
  std::optional<NetworkConfig> network;
  {
    std::lock_guard lk(s.mu_);
    if (s.public_testnet_) return base::Fail(ErrPublicPackage);
    if (!s.fixed_network_) return base::Fail(ErrChooseFirst);
    // Copied so that the encoding runs without mu_.
    network = s.fixed_network_;
  }
  return json::EncodeIndent(*network);
}

base::Result<std::string> selectionStage(Service& s) {
  {
    std::lock_guard lk(s.mu_);
    // A service without a desktop root has no place to record a choice and gets the same answer as
    // one that has chosen.
    if (s.desktop_root_.empty() || s.fixed_network_) return base::Fail(ErrAlreadySelected);
  }
  localfs::FileSystem& fs = s.fs();
  const Path root(s.desktop_root_);
  EKV_CHECK(localfs::PrivateDir(root, fs));
  // Nothing is selected in this process, so an existing "active" came from another window. This is
  // the early answer; the rename in publishSelection settles a race.
  if (EKV_TRY(exists(fs, root / kActiveDir))) return base::Fail(ErrOtherWindow);
  return makeStage(root, kSetupPrefix, fs);
}

// The order is what makes a selection whole or absent: write the file, rename the stage, sync the
// root, and only then switch s. An error on the way leaves s without a selection.
base::Status publishSelection(Service& s, const std::string& stage, const Service& selected,
                              bool hosted) {
  localfs::FileSystem& fs = s.fs();
  std::optional<NetworkConfig> network;
  {
    std::lock_guard lk(const_cast<Service&>(selected).mu_);
    network = selected.fixed_network_;
  }
  if (!network) return base::Fail(ErrChooseFirst);
  const std::string invitation = EKV_TRY(json::EncodeIndent(*network));
  EKV_CHECK(localfs::WriteNew(Path(stage) / kSelectionFile, base::AsBytes(invitation), fs));
  // The stage is never empty here, so a rename onto an "active" another
  // window published fails rather than replacing it.
  const Path root(s.desktop_root_);
  const Path active = root / kActiveDir;
  if (base::Status moved = fs.Rename(stage, active); !moved) {
    return base::Fail(base::Error::Wrap(ErrSaveSelection.Text(), moved.error()));
  }
  // The rename is sure to survive a power cut only once the parent folder is synced, so success is
  // not reported before that.
  if (base::Status synced = fs.SyncDir(root); !synced) {
    return base::Fail(base::Error::Wrap(ErrSaveSelection.Text(), synced.error()));
  }
  std::string dir = selected.DataDir();
  std::string relay;
  // A hosted selection was built on paths inside the stage, which the rename has just made stale,
  // so they are formed again under "active". A joined one keeps its data folder, which lies
  // outside the stage.
  if (hosted) {
    dir = (active / kSignerDir).string();
    relay = (active / kOperatorDir).string();
  }
  s.selectNetwork(std::move(*network), std::move(dir), std::move(relay));
  return base::Ok();
}

base::Task<base::Result<State>> JoinTestNetwork(Service& s, base::Context ctx,
                                                std::string invitation) {
  EKV_CO_CHECK(co_await s.lockOpExclusive(ctx));
  Held op(s.op_, Held::kExclusive);
  // Exactly 1,048,576 bytes still pass. The check comes before any file access.
  if (invitation.size() > static_cast<size_t>(kMaxInvitationBytes)) {
    co_return base::Fail(ErrInvitationSize);
  }
  // Capturing by reference is sound because this coroutine awaits the job, which keeps s and the
  // invitation alive until it ends.
  auto work = [&s, &invitation]() -> base::Status {
    std::unique_ptr<Service> selected =
        EKV_TRY(newFixedService(s.desktop_data_dir_, base::AsBytes(invitation), constructionOf(s)));
    const NetworkConfig& net = *selected->fixed_network_;
    auto saved =
        localfs::Read(Path(selected->DataDir()) / kConfigFile, kMaxInvitationBytes, s.fs());
    if (saved) {
      LocalConfig cfg;
      EKV_CHECK(decodeConfig(*saved, cfg));
      // A data folder already bound to a network may rejoin only that one: genesis and authority
      // must both match. Other differences are not compared.
      if (cfg.network.genesis_id != net.genesis_id ||
          cfg.network.authority_peer_id != net.authority_peer_id) {
        return base::Fail(ErrInvitationDiffers);
      }
    } else if (!saved.error().IsNotExist()) {
      // A missing configuration is the normal case of a fresh data folder; one that cannot be read
      // must not pass for missing.
      return base::Fail(saved.error());
    }
    const std::string stage = EKV_TRY(selectionStage(s));
    StageGuard guard{s.fs(), stage};
    return publishSelection(s, stage, *selected, false);
  };
  auto job = base::RunOn(base::BlockingPool(), work);
  EKV_CO_CHECK(co_await std::move(job));
  co_return currentState(s);
}

base::Task<base::Result<State>> CreateTestNetwork(Service& s, base::Context ctx,
                                                  std::string password, int64_t gigabytes,
                                                  Onboarding seams) {
  EKV_CO_CHECK(co_await s.lockOpExclusive(ctx));
  Held op(s.op_, Held::kExclusive);
  std::shared_ptr<const wallet::Wallet> pending;
  {
    std::lock_guard lk(s.mu_);
    // The shared pointer keeps the wallet alive through the waits below, even if pending_ is
    // replaced meanwhile.
    pending = s.pending_;
  }
  if (!pending) co_return base::Fail(ErrNoPendingWallet);
  if (password.size() < static_cast<size_t>(kMinPasswordBytes)) {
    co_return base::Fail(ErrLocalPassword);
  }
  // Checked before the multiplication by kBytesPerGB, which bounds the product.
  if (gigabytes < kMinAllocationGB || gigabytes > kMaxAllocationGB) {
    co_return base::Fail(ErrAllocationRange);
  }
  auto staged = [&s] { return selectionStage(s); };
  auto stage_job = base::RunOn(base::BlockingPool(), staged);
  base::Result<std::string> made = co_await std::move(stage_job);
  if (!made) co_return base::Fail(made.error());
  const std::string stage = std::move(*made);
  // Declared after op, so it is destroyed first: the stage is removed before another operation can
  // start.
  StageGuard guard{s.fs(), stage};

  // A Tor that never publishes the onion service must not hold op for good:
  // its start ends at the onion layer's readiness limit, or with the caller.
  OnionStarter bounded = boundedStarter(seams, s);
  // The password is copied here, not moved, since openWallet needs it once more after publishing.
  auto hosted = co_await prepareHostedProfile(ctx, stage, *pending, password,
                                              gigabytes * kBytesPerGB, std::string(kLabChainPrefix),
                                              s.fs(), s.clock(), std::move(bounded));
  if (!hosted) co_return base::Fail(hosted.error());

  const std::string& profile = *hosted;
  auto publish = [&s, &stage, &profile]() -> base::Status {
    const std::string signer = (Path(stage) / kSignerDir).string();
    std::unique_ptr<Service> selected =
        EKV_TRY(newFixedService(signer, base::AsBytes(profile), constructionOf(s)));
    return publishSelection(s, stage, *selected, true);
  };
  auto publish_job = base::RunOn(base::BlockingPool(), publish);
  EKV_CO_CHECK(co_await std::move(publish_job));

  // Opens the wallet from its published place under "active". A failure from here on leaves the
  // network selected, because the stage has already been renamed.
  base::Result<OpenedWallet> opened = co_await openWallet(s, std::move(password));
  if (!opened) co_return base::Fail(opened.error());
  co_return co_await finishUnlock(s, std::move(*opened));
}

// Leaves cleanup of the stage to the caller. The wallet, file system and clock are references and
// must outlive the task.
base::Task<base::Result<std::string>> prepareHostedProfile(
    base::Context ctx, std::string stage, const wallet::Wallet& w, std::string password,
    int64_t allocation, std::string chain_prefix, localfs::FileSystem& fs, const base::Clock& clock,
    OnionStarter onion) {
  const std::string relay_dir = (Path(stage) / kOperatorDir).string();
  localfs::FileSystem* disk = &fs;
  auto identity = [relay_dir, disk] { return relayID(relay_dir, *disk); };
  auto identity_job = base::RunOn(base::BlockingPool(), identity);
  base::Result<std::string> relay_id = co_await std::move(identity_job);
  if (!relay_id) co_return base::Fail(relay_id.error());

  if (!onion) onion = torOnion();
  // Started only to learn the host name the relay's key gives.
  base::Result<OnionRun> run = co_await onion(ctx, relay_dir);
  if (!run) co_return base::Fail(run.error());
  co_await run->stop();

  HostedInputs in{.wallet = &w,
                  .password = std::move(password),
                  .allocation = allocation,
                  .signer = (Path(stage) / kSignerDir).string(),
                  .relay = std::string(kRelayPortPrefix) + *relay_id,
                  .onion_host = run->hostname,
                  .chain_prefix = std::move(chain_prefix),
                  .fs = disk,
                  .clock = &clock};
  const HostedInputs* inputs = &in;
  auto prepare = [inputs] { return prepareHosted(*inputs); };
  auto prepare_job = base::RunOn(base::BlockingPool(), prepare);
  base::Result<WalletNetwork> made = co_await std::move(prepare_job);
  if (!made) co_return base::Fail(made.error());
  co_return std::move(made->profile);
}

// Builds the whole folder under a temporary name beside the target, then renames it. A non-empty
// lan list gives a LAN profile and ignores bootstrap, relays and onion_host; otherwise the profile
// is routed. The call blocks on the disk.
base::Result<WalletNetwork> prepareWalletNetwork(
    const wallet::Wallet& w, std::string_view password, int64_t allocation,
    std::string_view data_dir, const std::vector<std::string>& lan,
    const std::vector<std::string>& bootstrap, const std::vector<std::string>& relays,
    std::string_view onion_host, std::string_view chain_prefix, localfs::FileSystem& fs,
    const base::Clock& clock) {
  std::string authority;
  {
    crypto::SecretBytes identity = EKV_TRY(w.DeriveKey(wallet::kContextP2PIdentity, {}));
    authority = EKV_TRY(relayhost::PeerID(identity.view())).ToString();
  }

  LocalConfig cfg;
  cfg.version = kConfigVersion;
  cfg.allocation = allocation;
  cfg.allow_private = true;
  cfg.listen = std::vector<std::string>{"/ip4/0.0.0.0/tcp/47000"};
  NetworkConfig& net = cfg.network;
  net.version = kCreatedNetworkVersion;
  net.authority_peer_id = authority;
  net.ledger.ChainID = std::string(chain_prefix) + EKV_TRY(randomID(16));
  // Rounded down to ten seconds: 1007 becomes 1000.
  net.ledger.GenesisTime = clock.UnixSeconds() / 10 * 10;
  const crypto::Ed25519PublicKey key = w.PublicKey();
  net.ledger.ValidatorPublicKey.assign(key.begin(), key.end());
  // Must follow the last change to net.ledger, or the ID would no longer match it.
  net.genesis_id = ledger::GenesisID(net.ledger);

  const std::string document = EKV_TRY(json::Encode(cfg));
  std::string profile;
  if (!lan.empty()) {
    profile = EKV_TRY(sharedprofile::Build(base::AsBytes(document), lan));
  } else {
    profile =
        EKV_TRY(sharedprofile::BuildRouted(base::AsBytes(document), bootstrap, relays, onion_host));
    cfg.allow_private = !onion_host.empty();
    cfg.listen = std::vector<std::string>{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"};
  }
  // The network is read back from the finished profile, so node.json and the invitation describe
  // the same one.
  cfg.network = EKV_TRY(validatedSharedNetwork(base::AsBytes(profile)));
  const std::string node_json = EKV_TRY(json::Encode(cfg));

  const Path target =
      data_dir.empty() ? Path(EKV_TRY(LabDataDir(cfg.network.genesis_id))) : Path(data_dir);
  if (EKV_TRY(exists(fs, target))) return base::Fail(ErrExistingLab);
  const Path parent = target.parent_path();
  EKV_CHECK(localfs::PrivateDir(parent, fs));
  const std::string temp = EKV_TRY(makeStage(parent, kLabStagePrefix, fs));
  StageGuard guard{fs, temp};
  const Path t(temp);
  EKV_CHECK(w.Save((t / kWalletFile).string(), password, fs));
  {
    std::unique_ptr<ledger::Ledger> l = EKV_TRY(createLedger(cfg.network.ledger));
    EKV_CHECK(l->Save((t / kLedgerFile).string(), fs));
  }
  EKV_CHECK(localfs::AtomicWrite(t / kConfigFile, base::AsBytes(node_json), fs));
  {
    // Has no owner and so never deletes fs, which remains the caller's.
    std::shared_ptr<localfs::FileSystem> shared(std::shared_ptr<void>(), &fs);
    std::unique_ptr<storage::Deroz> vault = EKV_TRY(storage::Deroz::CreateContext(
        base::Context{}, (t / kVaultFile).string(), allocation, shared));
  }
  // The entries must be on disk before the rename, or a power cut could show an incomplete folder
  // under the target's name.
  EKV_CHECK(fs.SyncDir(t));
  // Asked again because the target may have appeared while the files were being written.
  if (EKV_TRY(exists(fs, target))) return base::Fail(ErrExistingLab);
  EKV_CHECK(fs.Rename(t, target));
  guard.path.clear();
  EKV_CHECK(fs.SyncDir(parent));
  return WalletNetwork{.profile = std::move(profile), .data_dir = target.string()};
}

}  // namespace ekv::app

/*
 * Takes a node from wallet and password to a running set of tasks and back again. A wallet call
 * leaves a pending wallet, StartNode turns it into files on disk, and an unlock reads those files
 * back; both paths meet in start, which builds the parts and publishes them in the Service, and in
 * launch, which spawns the tasks. stop cancels, waits and closes in the reverse direction. These
 * calls run one at a time under the exclusive op_ lock, while mu_ guards the Service's fields for
 * short moments. A creation that fails or is killed is cleaned up through a marker file.
 */
#include "app/lifecycle/lifecycle.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "app/catalog/catalog.hpp"
#include "app/committee/committee.hpp"
#include "app/deletion/deletion.hpp"
#include "app/distribution/distribution.hpp"
#include "app/kits/kits.hpp"
#include "app/launch/launch.hpp"
#include "app/meeting/meeting.hpp"
#include "app/monitor/monitor.hpp"
#include "app/operations/operations.hpp"
#include "app/parcels/parcels.hpp"
#include "app/payments/payments.hpp"
#include "app/relay/relay.hpp"
#include "app/repair/delegated.hpp"
#include "app/repair/owner.hpp"
#include "app/route/route.hpp"
#include "app/scheduler/scheduler.hpp"
#include "app/service/layout.hpp"
#include "app/service/ledgers.hpp"
#include "app/solo/solo.hpp"
#include "app/spread/spread.hpp"
#include "app/upload/upload.hpp"
#include "app/usage/usage.hpp"
#include "app/welcome/welcome.hpp"
#include "chainnet/service/engine_view.hpp"
#include "chainnet/service/p2p_node.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/genesis.hpp"
#include "ledger/money.hpp"
#include "ledger/voter.hpp"
#include "localfs/localfs.hpp"
#include "onion/participant.hpp"
#include "p2p/node.hpp"
#include "p2p/verifier.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/json/json.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "rewards/engine.hpp"
#include "rewards/node_ledger.hpp"
#include "storage/vault.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

// Both lab prefixes allow Tor with the "tor-relay" transport, but only the v2 one also turns on
// the automatic welcome and the activateWallet task.
constexpr std::string_view kLabV2Prefix = "ekv-lab-public-v2-";
constexpr std::string_view kLabV1Prefix = "ekv-lab-public-v1-";

std::string at(const Service& s, std::string_view name) {
  return (std::filesystem::path(s.DataDir()) / name).string();
}

// The service's disk as the components that share ownership of theirs take it.
std::shared_ptr<localfs::FileSystem> shared(const Service& s) {
  // Shares ownership with an empty pointer, so nothing is counted and nothing is deleted: the
  // result is a plain pointer in shared_ptr form. The file system must outlive whoever receives
  // it.
  return std::shared_ptr<localfs::FileSystem>(std::shared_ptr<void>(), &s.fs());
}

bool rotatingChain(std::string_view chain) {
  return chain.starts_with(ledger::kPairPrefix) || chain.starts_with(ledger::kOpenPrefix);
}

// The roles of a node on its network.
struct Roles {
  bool committee = false;
  bool tor = false;
  bool seat = false;
  bool pinned = false;
  bool validating = false;
  const wallet::Wallet* seat_signer = nullptr;
};

Roles rolesOf(const Service& s, const NetworkConfig& net, const wallet::Wallet& w) {
  const ledger::Config& g = net.ledger;
  Roles r;
  r.committee = g.CommitteeSize() > 0;
  const bool lab = g.ChainID.starts_with(kLabV2Prefix) || g.ChainID.starts_with(kLabV1Prefix);
  r.tor = net.transport == "tor-mesh" || (net.transport == "tor-relay" && lab);
  // On a rotating chain every node of a committee network gets a seat here; on another committee
  // chain only a test kit does.
  r.seat = r.committee && (s.test_kit_signer_ != nullptr || rotatingChain(g.ChainID));
  // Falls back to the node's own wallet even without a seat, because a pinned validator signs its
  // engine's work with it.
  r.seat_signer = r.seat && s.test_kit_signer_ ? s.test_kit_signer_.get() : &w;
  const crypto::Ed25519PublicKey key = w.PublicKey();
  // The form with two end iterators compares lengths as well, so a configured key of the wrong
  // length is a mismatch and is not read past its end.
  r.pinned =
      !g.ValidatorPublicKey.empty() &&
      std::equal(key.begin(), key.end(), g.ValidatorPublicKey.begin(), g.ValidatorPublicKey.end());
  r.validating = r.seat || r.pinned;
  return r;
}

// The files a start itself makes in the service directory.
constexpr std::string_view kStartFiles[] = {kWalletContactsFile, kRoutingHintsFile,
                                            kCoordinatorFile};
// Kept apart from the files because a clean-up has to remove these with their contents. A name the
// start makes but neither list holds would survive a failed creation.
constexpr std::string_view kStartFolders[] = {kCommitteeDir, kSoloRewardsDir};

// Three outcomes: true, false when the entry is absent, and an error when the disk could not tell.
// Callers must not take the error for absence, or they could write over existing state. Lstat does
// not follow links, so a dangling link counts as present.
base::Result<bool> present(const Service& s, std::string_view name) {
  base::Result<localfs::FileInfo> info = s.fs().Lstat(at(s, name));
  if (info) return true;
  if (info.error().IsNotExist()) return false;
  return base::Fail(info.error());
}

// What a start built, so that a failure half-way can take it down again.
struct Built {
  std::shared_ptr<base::CancelSource> cancel;
  std::optional<base::Context> bridges_stopped;
  std::function<void()> stop_relay;
  std::optional<base::Context> relay_stopped;
  std::shared_ptr<peercontact::Book> book;
  std::shared_ptr<p2p::Node> node;
  std::shared_ptr<p2p::NodeVerifier> verifier;
  std::shared_ptr<rewards::NodeLedger> engine_ledger;
  std::shared_ptr<rewards::Engine> engine;
  std::shared_ptr<chainnet::Engine> engine_view;
  std::shared_ptr<chainnet::Node> node_view;
  std::shared_ptr<chainnet::Service> rpc;
  std::shared_ptr<UptimeTracker> tracker;
  FileMap files;
  std::shared_ptr<PaymentQueue> payments;
};

// Works for a start that failed at any step, since each part is tested before it is used.
// Cancelling comes first so that the waits below can end. The vault is not touched: it belongs to
// the caller, who closes it.
base::Task<void> unwind(std::shared_ptr<Built> b) {
  if (b->cancel) b->cancel->Cancel();
  // The exchange empties the member before the call, so the relay is told to stop only once.
  if (auto relay = std::exchange(b->stop_relay, {})) relay();
  if (b->relay_stopped) co_await base::AsyncWaitDone(*b->relay_stopped, base::kAsTuple);
  // The chain service leans on the node and the views: it goes first.
  if (b->rpc) (void)co_await b->rpc->Close();
  if (b->node) (void)co_await b->node->Close();
  if (b->bridges_stopped) co_await base::AsyncWaitDone(*b->bridges_stopped, base::kAsTuple);
  // Users go before what they point to: the chain service before the views, the engine before its
  // ledger and verifier, and those before the node.
  b->rpc.reset();
  b->node_view.reset();
  b->engine_view.reset();
  b->engine.reset();
  b->engine_ledger.reset();
  b->verifier.reset();
  b->node.reset();
}

base::Result<crypto::SecretBytes> identityKey(const wallet::Wallet& w) {
  return w.DeriveKey(wallet::kContextP2PIdentity, {});
}

// A test kit's seat meets over its own mesh identity; every other node's
// follows from its wallet.
base::Task<base::Result<crypto::SecretBytes>> networkIdentity(const Service& s,
                                                              const wallet::Wallet& w,
                                                              const NetworkConfig& net) {
  // Both conditions are needed for the mesh identity; in all other cases the key is derived from
  // the wallet, the same way createNode derives the peer ID it writes into a new network.
  if (net.transport != "tor-mesh" || !s.test_kit_signer_) co_return identityKey(w);
  const wallet::Wallet* kit = s.test_kit_signer_.get();
  const std::string dir = s.DataDir();
  localfs::FileSystem* fs = &s.fs();
  const NetworkConfig* network = &net;
  auto install = [kit, dir, fs, network] {
    return meshTransportIdentity(*kit, dir, *network, *fs);
  };
  // The identity is fetched on the blocking pool because it is given the data directory and the
  // disk. The pointers captured above stay valid because this coroutine waits for the job.
  auto job = base::RunOn(base::BlockingPool(), install);
  co_return co_await std::move(job);
}

// The folders in which the tor child of the bridges keeps its per-run files
// ("session-" + a random name); its close removes its own.
constexpr std::string_view kTorRunParents[] = {"tor-client"};

// Runs when no tor of this service runs: at stop once the bridges ended, and
// at start, where the held vault lock shows that no other process runs here
// and a folder left is one of a killed process.
void removeTorRunFolders(const Service& s) {
  for (std::string_view parent : kTorRunParents) {
    std::error_code ec;
    // With an error code in place of an exception, a parent folder that does not exist is simply
    // skipped.
    std::filesystem::directory_iterator it(at(s, parent), ec);
    if (ec) continue;
    // The paths are collected first and removed afterwards, because it is unspecified whether an
    // iterator notices changes to the folder it is walking.
    std::vector<std::filesystem::path> runs;
    for (const auto& e : it) {
      if (e.path().filename().string().starts_with("session-")) runs.push_back(e.path());
    }
    for (const auto& run : runs) std::filesystem::remove_all(run, ec);
  }
}

// Builds the parts in the order in which they depend on each other: relay and bridges, contacts,
// node, engine, chain service, then the stored lists. Each part goes into b as soon as it exists,
// so a return at any point leaves the caller all that unwind needs. It may change parts.cfg, which
// start stores afterwards.
base::Task<base::Status> startSteps(Service& s, StartParts& parts, Built& b) {
  LocalConfig& cfg = parts.cfg;
  const NetworkConfig& net = cfg.network;
  const ledger::Config& g = net.ledger;
  const wallet::Wallet& w = *parts.wallet;
  const Roles roles = rolesOf(s, net, w);

  // Has to exist before the first part, because relay, bridges and node all run under its context
  // and one Cancel must reach them.
  b.cancel = std::make_shared<base::CancelSource>();
  base::Context node_ctx = b.cancel->Get();

  if (!s.managed_relay_.empty()) {
    base::Result<ManagedRelay> relay = co_await runManagedRelay(s, node_ctx, net);
    if (!relay) co_return base::Fail(relay.error());
    b.stop_relay = std::move(relay->stop);
    b.relay_stopped = relay->stopped;
  }

  // A named transport decides this setting over the stored one: "internet" turns private addresses
  // off, any other name turns them on. With an empty name the stored value stays.
  if (!net.transport.empty()) cfg.allow_private = net.transport != "internet";
  // The relay server runs here: its node dials the relays through local
  // sockets and needs no bridges.
  std::map<std::string, std::string> operator_sockets;
  if (!s.managed_relay_.empty()) {
    base::Result<std::map<std::string, std::string>> sockets =
        co_await hostedRelaySockets(s, node_ctx, net, roles.pinned);
    if (!sockets) co_return base::Fail(sockets.error());
    operator_sockets = std::move(*sockets);
  } else if (net.transport == "tor-relay") {
    // The bridges need the main onion host as well as the extra ones, in one list.
    std::vector<std::string> hosts{net.onion_host};
    hosts.insert(hosts.end(), net.extra_onions.begin(), net.extra_onions.end());
    auto bridges =
        co_await onion::StartBridges(node_ctx, s.DataDir(), std::move(hosts), serviceTor(s));
    if (!bridges) co_return base::Fail(bridges.error());
    b.bridges_stopped = bridges->stopped;
  }

  std::vector<std::string> bootstrap = net.bootstrap.value_or(std::vector<std::string>{});
  // The pinned validator must not dial itself, so entries that end in its own peer ID go. With
  // authority X, an entry ending in "/p2p/X" is dropped and one ending in "/p2p/Y" stays.
  if (roles.pinned) {
    const std::string self = "/p2p/" + net.authority_peer_id;
    std::erase_if(bootstrap, [&](const std::string& a) { return a.ends_with(self); });
  }

  if (roles.tor) {
    const std::string path = at(s, kWalletContactsFile);
    auto fs = shared(s);
    const base::TimePoint now = s.clock().Now();
    auto open = [path, genesis = net.genesis_id, now, fs] {
      return peercontact::Book::Open(path, genesis, now, fs);
    };
    auto book_job = base::RunOn(base::BlockingPool(), open);
    auto book = co_await std::move(book_job);
    // An unreadable contacts file does not stop the node: a second open with an empty path takes
    // its place, and only if that fails too does the start fail.
    if (!book) {
      s.log(kContactsUnavailableLine);
      book = peercontact::Book::Open("", net.genesis_id, now, fs);
    }
    if (!book) co_return base::Fail(book.error());
    b.book = std::move(*book);
  }

  p2p::NodeConfig nc;
  for (const sharedprofile::Seed& seed : net.onion_seeds) {
    nc.Seeds.push_back({.PeerID = seed.PeerID, .Hostname = seed.Hostname});
  }
  nc.Book = b.book;
  nc.Listen = cfg.listen.value_or(std::vector<std::string>{});
  nc.Bootstrap = std::move(bootstrap);
  nc.Relays = net.relays;
  nc.OperatorSockets = std::move(operator_sockets);
  // A raw pointer: the vault has to stay open until the node is closed, which is the order that
  // stop and the callers of start keep.
  nc.Deroz = parts.vault.get();
  {
    base::Result<crypto::SecretBytes> key = co_await networkIdentity(s, w, net);
    if (!key) co_return base::Fail(key.error());
    nc.Identity.assign(key->view().begin(), key->view().end());
  }
  nc.NetworkName = g.ChainID;
  nc.GenesisHash = ledger::GenesisID(g);
  nc.AllowPrivate = cfg.allow_private;
  nc.WriteAllowlist = cfg.uploaders.value_or(std::vector<std::string>{});
  // With a fixed network or a named transport the node does not have to reach its bootstrap peers
  // before New returns.
  nc.BackgroundBootstrap = s.fixed_network_.has_value() || !net.transport.empty();
  nc.RelayOnly = !net.transport.empty();
  nc.CachePath = at(s, kRoutingHintsFile);
  nc.Participant = roles.tor;
  nc.LoopbackOnly = false;
  nc.LanOnly = s.fixed_network_.has_value() && net.transport.empty();
  auto node = co_await p2p::Node::New(node_ctx, std::move(nc));
  if (!nc.Identity.empty()) wallet::wipe(nc.Identity);
  if (!node) co_return base::Fail(node.error());
  b.node = std::move(*node);

  const std::string ledger_path = at(s, kLedgerFile);
  if (roles.validating) {
    // The ID is known only once the node exists. A pinned validator without a seat must run under
    // the peer ID its network names; a seat holder is exempt, since its identity may come from the
    // test kit.
    if (roles.pinned && !roles.seat && b.node->ID() != net.authority_peer_id) {
      co_return base::Fail(ErrValidatorPeer);
    }
    b.verifier = std::make_shared<p2p::NodeVerifier>(b.node);
    rewards::Config rc;
    // The engine receives plain pointers to this and to the verifier, so both are stored in Built,
    // which outlives it.
    b.engine_ledger = std::make_shared<rewards::NodeLedger>(*parts.ledger, s.fs());
    rc.ledger = b.engine_ledger.get();
    rc.signer = roles.seat_signer;
    rc.verifier = b.verifier.get();
    rc.ledger_path = ledger_path;
    rc.state_path = at(s, kCoordinatorFile);
    const base::Clock* clock = &s.clock();
    // Time comes from the service's clock, so a test that moves a fake clock moves the reward
    // slots too.
    rc.now = [clock] { return clock->UnixSeconds(); };
    rc.fs = shared(s);
    // The configuration is copied into the closure, so the job on the other thread shares no local
    // of this coroutine.
    auto build = [rc] { return rewards::Engine::New(rc); };
    auto engine_job = base::RunOn(base::BlockingPool(), std::move(build));
    auto engine = co_await std::move(engine_job);
    if (!engine) co_return base::Fail(engine.error());
    b.engine = std::move(*engine);
    b.engine_view = chainnet::EngineView(*b.engine);
  }

  b.node_view = chainnet::NodeView(b.node);
  // The pointers are borrowed, and the engine view is null on a node that validates nothing. The
  // wallet and the ledger are held by the Service for as long as the run lasts.
  b.rpc = EKV_CO_TRY(chainnet::Service::New(b.node_view.get(), &w, parts.ledger.get(),
                                            b.engine_view.get(), ledger_path, s.fs()));

  if (roles.seat) {
    const std::string folder = at(s, kCommitteeDir);
    const ledger::Ledger* l = parts.ledger.get();
    const wallet::Wallet* signer = roles.seat_signer;
    localfs::FileSystem* fs = &s.fs();
    // Opening the voter reads its folder, so it runs on the blocking pool; a failure ends the
    // start, and no seat runs without its voter.
    auto open = [folder, l, signer, fs] { return ledger::OpenVoter(folder, l, signer, *fs); };
    auto voter_job = base::RunOn(base::BlockingPool(), std::move(open));
    auto voter = co_await std::move(voter_job);
    if (!voter) co_return base::Fail(voter.error());
    EKV_CO_CHECK(b.rpc->EnableCommittee(std::move(*voter), signer));
    // Only a chain that names a test starter and offers the storage choice gets the solo reward
    // journal.
    if (!g.TestStarter.empty() && g.StorageChoice()) {
      base::Status journal = b.rpc->InitSoloJournal(at(s, kSoloRewardsDir));
      if (!journal) {
        co_return base::Fail(
            base::Error::Wrap("could not open the local solo reward journal", journal.error()));
      }
    }
  }
  b.rpc->EnableAutomaticUploads(net.authority_peer_id);

  // The loaders read the service directory: off the I/O threads.
  auto load = [&s, &w, &g, &b]() -> base::Status {
    const NodePartLoaders& l = s.loaders_;
    b.tracker = EKV_TRY(l.tracker ? l.tracker(s) : loadUptime(s));
    b.files = EKV_TRY(loadNetworkCatalog(at(s, kCatalogFile), w, g, s.fs()));
    if (l.payments) {
      b.payments = EKV_TRY(l.payments(s, w, g));
    } else {
      b.payments = EKV_TRY(loadWalletQueue(s, w, g, parcelReaders()));
    }
    return base::Ok();
  };
  auto load_job = base::RunOn(base::BlockingPool(), load);
  EKV_CO_CHECK(co_await std::move(load_job));
  co_return base::Ok();
}

// The committee duties keep what they lean on for as long as they run.
enum class CommitteeDuty { kCommittee, kSanctions, kCheckpoints };
// Takes the shared pointer by value, so the coroutine frame owns the duties while the called task
// works with a plain reference to them. A node without seats returns at once.
base::Task<void> committeeDuty(Service& s, std::shared_ptr<const CommitteeDuties> d,
                               CommitteeDuty which, base::Context ctx) {
  if (!d->seats) co_return;
  switch (which) {
    case CommitteeDuty::kCommittee:
      co_await maintainCommittee(s, *d, std::move(ctx));
      break;
    case CommitteeDuty::kSanctions:
      co_await maintainSanctions(s, *d, std::move(ctx));
      break;
    case CommitteeDuty::kCheckpoints:
      co_await checkpointTask(
          s, *d, [&s] { return nodeLaunchDuties(s); }, std::move(ctx));
      break;
  }
}

// The scheduler with the running node's committee duties.
base::Task<void> scheduler(Service& s, base::Context ctx) {
  // Started by a caller that holds mu_, maybe on this very thread.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // A spawned coroutine may run inline up to its first suspension. launch still holds mu_ then,
  // and a function below that locks mu_ again on the same thread would deadlock. Posting puts the
  // rest behind the caller's return.
  co_await asio::post(ex, asio::use_awaitable);
  Duties duties;
  duties.chain = nodeChain(s);
  // Without a chain there is nothing to schedule, so the task ends quietly.
  if (!duties.chain) co_return;
  duties.wake_storage = [&s] { notifyStorageQueue(s); };
  // One set of duties shared by the three closures; whichever of them runs last releases it.
  auto committee = std::make_shared<const CommitteeDuties>(nodeCommitteeDuties(s));
  duties.maintain_committee = [&s, committee](base::Context c) {
    return committeeDuty(s, committee, CommitteeDuty::kCommittee, std::move(c));
  };
  duties.maintain_sanctions = [&s, committee](base::Context c) {
    return committeeDuty(s, committee, CommitteeDuty::kSanctions, std::move(c));
  };
  duties.checkpoints = [&s, committee](base::Context c) {
    return committeeDuty(s, committee, CommitteeDuty::kCheckpoints, std::move(c));
  };
  duties.observe_round = [&s](std::chrono::nanoseconds d, const base::Status& st) {
    observeRound(s, d, st);
  };
  duties.check_replicas = [&s](base::Context c) {
    return checkReplicas(s, std::move(c), nodeOwnerRepair(s));
  };
  co_await background(s, std::move(ctx), std::move(duties));
}

// Holds a place in the task group until the run is cancelled. The tuple form turns the end of the
// wait into a value, so nothing is thrown and the result is Ok.
base::Task<base::Status> idle(base::Context ctx) {
  co_await base::AsyncWaitDone(ctx, base::kAsTuple);
  co_return base::Ok();
}

// What the user sees between a correct password and a running node. It uses only the wallet and
// the configuration, because neither ledger nor vault is open yet; finishUnlock fills in the
// balance later.
State provisional(const Service& s, const wallet::Wallet& w, const LocalConfig& cfg) {
  const ledger::Config& g = cfg.network.ledger;
  const bool rotating = rotatingChain(g.ChainID);
  State st;
  st.starting = true;
  st.sync_pending = true;
  st.screen = "dashboard";
  st.status = "Checking local ledger";
  st.rotating = rotating;
  st.hourly_payouts = g.EconomyVersion == 3;
  st.address = w.Address();
  st.chain_id = g.ChainID;
  st.genesis_id = cfg.network.genesis_id;
  st.public_testnet = s.public_testnet_;
  st.lab = g.ChainID.starts_with("ekv-lab-");
  st.capacity = cfg.allocation;
  st.automatic_welcome = g.EconomyVersion == 1 || g.ChainID.starts_with(kLabV2Prefix);
  // Economy versions 2 and 3 offer the storage choice and version 1 the one-time storage, so the
  // two flags are never set together.
  st.storage_choice = g.EconomyVersion == 2 || g.EconomyVersion == 3;
  st.one_time_storage = g.EconomyVersion == 1;
  st.is_validator = s.test_kit_signer_ != nullptr && !rotating;
  return st;
}

base::Task<base::Status> clearInterrupted(Service& s);

// Shared by generating and restoring; a missing phrase means a new wallet. The wallet stays in
// memory as pending_ and no wallet file is written until StartNode has a password. A second call
// replaces the pending wallet of the first.
base::Task<base::Result<WalletPreview>> walletCall(Service& s, base::Context ctx,
                                                   std::optional<std::string> phrase) {
  EKV_CO_CHECK(co_await s.lockOpExclusive(ctx));
  // Takes over the lock acquired on the line above and gives it back on each way out.
  Held op(s.op_, Held::kExclusive);
  {
    std::lock_guard lk(s.mu_);
    if (s.node_) co_return base::Fail(ErrAlreadyRunning);
  }
  // With op held nothing else runs, so the files stay as they are seen.
  EKV_CO_CHECK(co_await clearInterrupted(s));
  // Taken again only after the co_await: a mutex must not be held across a suspension, because the
  // coroutine may resume on another thread.
  std::lock_guard lk(s.mu_);
  if (base::Result<localfs::FileInfo> there = s.fs().Lstat(at(s, kWalletFile)); there) {
    co_return base::Fail(ErrWalletExists);
  }
  base::Result<wallet::Wallet> w =
      phrase ? wallet::Wallet::FromMnemonic(*phrase, "") : wallet::Wallet::Generate();
  if (!w) co_return base::Fail(w.error());
  auto made = std::make_shared<const wallet::Wallet>(std::move(*w));
  WalletPreview preview{.mnemonic = made->Mnemonic(), .address = made->Address()};
  s.pending_ = std::move(made);
  co_return preview;
}

// Written before a creation's first file and removed once "node.json" is
// durable, so that a creation killed on the way can be told from a node:
// a node never has it, and every file of its list was absent before.
struct CreationMarker {
  // Names that were absent before the creation, hence the ones a clean-up may delete. Entries that
  // already existed are not listed and survive.
  std::vector<std::string> start_entries;

  template <class V>
  void Fields(V& v) {
    v("start_entries", start_entries);
  }
};

// An absent marker counts as removed, so the call can be repeated. The directory is synced
// afterwards, as a removal may otherwise be undone by a crash.
base::Status dropMarker(Service& s) {
  base::Status removed = s.fs().Remove(at(s, kCreationMarkerFile));
  if (!removed && !removed.error().IsNotExist()) return removed;
  return s.fs().SyncDir(s.DataDir());
}

// What a creation wrote, to be removed when it does not complete.
struct Creation {
  std::shared_ptr<storage::Deroz> vault;
  bool marker = false;
  bool wallet = false;
  bool ledger = false;
  std::vector<std::string> start_entries;  // made by the start, absent before it
};

// The vault is closed before its file goes. Errors are ignored, as the creation has failed
// already; clearInterruptedCreation looks again whether the main files are really gone.
void removeCreation(Service& s, Creation& c) {
  if (c.vault) (void)c.vault->Close();
  c.vault.reset();
  localfs::FileSystem& fs = s.fs();
  (void)fs.Remove(at(s, kVaultFile));
  if (c.wallet) (void)fs.Remove(at(s, kWalletFile));
  if (c.ledger) (void)fs.Remove(at(s, kLedgerFile));
  // They carry the failed wallet's identity: a retry with another must not
  // inherit them.
  for (const std::string& name : c.start_entries) {
    const std::string path = at(s, name);
    // Folders are removed with their contents, single files through the service's file system.
    if (std::ranges::find(kStartFolders, std::string_view(name)) != std::end(kStartFolders)) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    } else {
      (void)fs.Remove(path);
    }
  }
  (void)fs.SyncDir(s.DataDir());
  // Last, so that a crash in the clean-up leaves it to the next call.
  if (c.marker) (void)dropMarker(s);
}

// Taken before the first file is written. An entry whose state cannot be read ends the creation
// here, because guessing "absent" could later delete something older.
base::Result<std::vector<std::string>> absentStartEntries(const Service& s) {
  std::vector<std::string> out;
  for (std::string_view name : kStartFiles) {
    if (!EKV_TRY(present(s, name))) out.emplace_back(name);
  }
  for (std::string_view name : kStartFolders) {
    if (!EKV_TRY(present(s, name))) out.emplace_back(name);
  }
  return out;
}

// Of the names absent before, those that exist now. One that cannot be read counts as made, since
// it was not there earlier: with A and B absent before and only B present now, the result is B.
std::vector<std::string> madeSince(const Service& s, const std::vector<std::string>& absent) {
  std::vector<std::string> out;
  for (const std::string& name : absent) {
    base::Result<bool> now = present(s, name);
    if (!now || *now) out.push_back(name);
  }
  return out;
}

// Takes away what a killed creation left, so that the user can create
// again; a creation that had written "node.json" finished and is kept.
base::Status clearInterruptedCreation(Service& s) {
  if (!EKV_TRY(present(s, kCreationMarkerFile))) return base::Ok();
  if (EKV_TRY(present(s, kConfigFile))) return dropMarker(s);
  Creation left{.wallet = true, .ledger = true};
  // Reads at most 65,536 bytes; an error becomes a failed marker and not a failed call, so the
  // main files are still cleared.
  base::Result<base::Bytes> text = localfs::Read(at(s, kCreationMarkerFile), 1 << 16, s.fs());
  base::Result<CreationMarker> marker =
      text ? json::Decode<CreationMarker>(*text)
           : base::Result<CreationMarker>(base::Fail(text.error()));
  // An unreadable list leaves the start's files: they may be older.
  if (marker) {
    for (const std::string& name : marker->start_entries) {
      // Only names from the two fixed lists are accepted, so whatever else the marker says,
      // nothing else in the data directory is removed on its word.
      if (std::ranges::find(kStartFiles, std::string_view(name)) != std::end(kStartFiles) ||
          std::ranges::find(kStartFolders, std::string_view(name)) != std::end(kStartFolders)) {
        left.start_entries.push_back(name);
      }
    }
  }
  // left.marker is false, so removeCreation keeps the marker. It goes at the end, after the check
  // that the main files are gone; until then the next call can try again.
  removeCreation(s, left);
  for (std::string_view name : {kVaultFile, kWalletFile, kLedgerFile}) {
    if (EKV_TRY(present(s, name))) return base::Fail(ErrExistingState);
  }
  return dropMarker(s);
}

base::Task<base::Status> clearInterrupted(Service& s) {
  auto clear = [&s] { return clearInterruptedCreation(s); };
  auto job = base::RunOn(base::BlockingPool(), clear);
  co_return co_await std::move(job);
}

// The caller holds op_ exclusively. All arguments are checked before the first file, then the
// marker, vault, wallet, ledger and start's own files follow, and the configuration comes last
// because its presence means "complete". From the marker on, each failure path calls
// removeCreation.
base::Task<base::Result<State>> createNode(Service& s, base::Context ctx, std::string password,
                                           int64_t gigabytes, std::string bootstrap,
                                           std::string network_file) {
  if (!s.desktop_root_.empty() && !s.fixed_network_) co_return base::Fail(ErrChooseNetwork);
  std::shared_ptr<const wallet::Wallet> w;
  {
    std::lock_guard lk(s.mu_);
    if (s.node_) co_return base::Fail(ErrAlreadyRunning);
    if (!s.pending_) co_return base::Fail(ErrNoPending);
    // A reference of its own, because a failed save calls stop, which clears pending_, and the
    // wallet is put back from here.
    w = s.pending_;
  }
  if (static_cast<int64_t>(password.size()) < kMinPasswordBytes) {
    co_return base::Fail(ErrShortPassword);
  }
  const bool pair =
      s.fixed_network_ && s.fixed_network_->ledger.ChainID.starts_with(ledger::kPairPrefix);
  const int64_t least = pair ? kMinPairAllocationGB : kMinAllocationGB;
  if (gigabytes < least || gigabytes > kMaxAllocationGB) {
    co_return base::Fail(
        base::Sprintf("allocation must be %d through 16000 decimal GB", static_cast<int>(least)));
  }
  EKV_CO_CHECK(localfs::PrivateDir(s.DataDir(), s.fs()));
  EKV_CO_CHECK(co_await clearInterrupted(s));
  // Runs after the clean-up above, so a main file found now belongs to a real node and must not be
  // overwritten.
  for (std::string_view name : {kWalletFile, kConfigFile, kVaultFile, kLedgerFile}) {
    if (EKV_CO_TRY(present(s, name))) co_return base::Fail(ErrExistingState);
  }
  LocalConfig cfg = newLocalConfig({}, gigabytes * kBytesPerGB);
  std::string peer;
  {
    // The block ends the life of the secret key as soon as the peer ID is derived. A new
    // development network stores this ID as its authority, and startSteps compares the node's ID
    // with it.
    crypto::SecretBytes key = EKV_CO_TRY(identityKey(*w));
    crypto::Ed25519PrivateKey id = EKV_CO_TRY(crypto::Ed25519PrivateKey::FromSeed(key.view()));
    peer = libp2p::PeerId::FromEd25519(id.PublicKey()).ToString();
  }
  EKV_CO_CHECK(checkFixedArguments(s, bootstrap, network_file));
  // Three sources in order: the fixed network of this service, a given network file, or else a new
  // development network in which this wallet is the validator.
  if (s.fixed_network_) {
    EKV_CO_CHECK(applySharedNetwork(s, *w, cfg));
  } else if (!network_file.empty()) {
    cfg.network = EKV_CO_TRY(readNetwork(network_file, s.fs()));
  } else {
    const std::string id = EKV_CO_TRY(randomID(16));
    const int64_t now = s.clock().UnixSeconds();
    const crypto::Ed25519PublicKey pub = w->PublicKey();
    NetworkConfig dev;
    dev.version = kNetworkVersion;
    dev.ledger.ChainID = "ekv-dev-" + id;
    // Rounds down to the full hour: 7,500 becomes 7,200, because 7,500 % 3,600 is 300.
    dev.ledger.GenesisTime = now - now % 3600;
    dev.ledger.ValidatorPublicKey.assign(pub.begin(), pub.end());
    dev.authority_peer_id = peer;
    cfg.network = std::move(dev);
  }
  // Computed from the ledger settings whatever their source, so a stale ID in a network file is
  // not carried on. start compares the ledger against this value.
  cfg.network.genesis_id = ledger::GenesisID(cfg.network.ledger);
  // Addresses the user gave replace the network's own list; empty input leaves that list alone.
  if (std::vector<std::string> listed = splitLines(bootstrap); !listed.empty()) {
    cfg.network.bootstrap = std::move(listed);
  }
  EKV_CO_CHECK(validateNetwork(cfg.network));
  // The earlier limit saw only a fixed network. A network file may name a pair chain too, and its
  // larger minimum can be checked only now that the file is read.
  if (cfg.network.ledger.ChainID.starts_with(ledger::kPairPrefix) &&
      gigabytes < kMinPairAllocationGB) {
    co_return base::Fail(ErrPairReservation);
  }

  // The list goes into the marker on disk for a killed creation and stays in memory for one that
  // fails.
  std::vector<std::string> absent = EKV_CO_TRY(absentStartEntries(s));
  {
    CreationMarker marker{.start_entries = absent};
    const std::string text = EKV_CO_TRY(json::Encode(marker));
    EKV_CO_CHECK(localfs::AtomicWrite(at(s, kCreationMarkerFile), base::AsBytes(text), s.fs()));
  }
  Creation made{.marker = true};
  const std::string vault_path = at(s, kVaultFile);
  const int64_t bytes = gigabytes * kBytesPerGB;
  auto fs = shared(s);
  auto create = [ctx, vault_path, bytes, fs] {
    return storage::Deroz::CreateContext(ctx, vault_path, bytes, fs);
  };
  auto vault_job = base::RunOn(base::BlockingPool(), create);
  auto vault = co_await std::move(vault_job);
  if (!vault) {
    removeCreation(s, made);
    co_return base::Fail(vault.error());
  }
  made.vault = std::move(*vault);

  // The ledger is built before anything is written, so a bad configuration leaves no wallet file.
  // Locals are captured by reference, which holds because the job is awaited below.
  auto attempt = [&]() -> base::Result<std::shared_ptr<ledger::Ledger>> {
    std::shared_ptr<ledger::Ledger> l = EKV_TRY(newLedger(s, cfg.network.ledger));
    EKV_CHECK(w->Save(at(s, kWalletFile), password, s.fs()));
    made.wallet = true;
    made.ledger = true;  // a failed save may leave its file
    EKV_CHECK(l->Save(at(s, kLedgerFile), s.fs()));
    return l;
  };
  auto written_job = base::RunOn(base::BlockingPool(), attempt);
  auto written = co_await std::move(written_job);
  if (!written) {
    removeCreation(s, made);
    co_return base::Fail(written.error());
  }
  StartParts parts{.wallet = w, .vault = made.vault, .ledger = *written, .cfg = cfg};
  // A failed start has taken down its running parts itself; the files and the vault are left to
  // this caller.
  if (base::Status started = co_await start(s, std::move(parts)); !started) {
    made.start_entries = madeSince(s, absent);
    removeCreation(s, made);
    co_return base::Fail(started.error());
  }
  // From this save on the directory counts as a node. If it fails, the node is already running and
  // has to be stopped before its files can go.
  if (base::Status saved = s.saveConfig(); !saved) {
    (void)co_await stop(s);
    // The stop forgets the pending wallet; the user must still be able to retry.
    {
      std::lock_guard lk(s.mu_);
      s.pending_ = w;
    }
    made.start_entries = madeSince(s, absent);
    removeCreation(s, made);
    co_return base::Fail(saved.error());
  }
  // The node is whole on disk: a marker left behind is dropped by the next
  // creation or wallet call, which finds "node.json".
  (void)dropMarker(s);
  {
    std::lock_guard lk(s.mu_);
    s.pending_.reset();
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Tasks start only after the configuration is saved, so none of them works for a node that is
  // about to be rolled back.
  launch(s, ex);
  const bool test_start = (*written)->StarterOpen() && s.test_kit_signer_ &&
                          s.test_kit_signer_->Address() == cfg.network.ledger.TestStarter;
  s.log(test_start ? kTestWalletStartedLine : kNodeStartedLine);
  co_return currentState(s);
}

// Owns the operation lock for its whole run, so other exclusive calls wait until the unlock is
// over. A failure is reported through startup_error_, while the returned status is Ok.
base::Task<base::Status> finishInBackground(Service& s, OpenedWallet opened, Held op) {
  base::Result<State> done = co_await finishUnlock(s, std::move(opened));
  {
    std::lock_guard lk(s.mu_);
    // Cleared in the same locked step that sets the error, so a reader does not find the start
    // gone and its failure still unreported.
    s.starting_.reset();
    if (!done) s.startup_error_ = std::string(kStartFailedPrefix).append(done.error().Message());
  }
  op.Release();
  co_return base::Ok();
}

}  // namespace

// Runs the two watches one after the other: the launch only with a test kit, the gap only on a
// pair network that is not founder-only. The settings are copied under mu_, so no lock is held
// while a watch is awaited.
base::Task<void> checkpointTask(Service& s, const CommitteeDuties& d,
                                std::function<LaunchDuties()> launch, base::Context ctx) {
  ledger::Config g;
  bool test_kit = false;
  {
    std::lock_guard lk(s.mu_);
    g = s.cfg_.network.ledger;
    test_kit = s.test_kit_signer_ != nullptr;
  }
  if (test_kit) {
    // Asked for only with a test kit. The duties are a local of this frame, which lives until
    // maintainLaunch has ended, so passing a reference is enough.
    const LaunchDuties duties = launch();
    co_await maintainLaunch(s, duties, ctx);
  }
  // Err() tests true while the context is still live. A launch watch that ended by cancellation
  // therefore does not lead into the gap.
  if (ctx.Err() && g.PairNetwork() && !g.FounderOnly()) {
    co_await maintainGap(s, d, std::move(ctx));
  }
}

base::Result<std::unique_ptr<ledger::Ledger>> newLedger(const Service& s, ledger::Config cfg) {
  return createLedger(std::move(cfg), s.launchAuthorities());
}

base::Result<std::unique_ptr<ledger::Ledger>> loadLedger(const Service& s, ledger::Config cfg) {
  return openLedger(at(s, kLedgerFile), std::move(cfg), s.fs(), s.launchAuthorities());
}

base::Task<base::Result<WalletPreview>> GenerateWallet(Service& s, base::Context ctx) {
  co_return co_await walletCall(s, ctx, std::nullopt);
}

base::Task<base::Result<WalletPreview>> RestoreWallet(Service& s, base::Context ctx,
                                                      std::string phrase) {
  std::optional<std::string> given(std::move(phrase));
  co_return co_await walletCall(s, ctx, std::move(given));
}

base::Task<base::Result<State>> StartNode(Service& s, base::Context ctx, std::string password,
                                          int64_t gigabytes, std::string bootstrap,
                                          std::string network_file) {
  EKV_CO_CHECK(co_await s.lockOpExclusive(ctx));
  Held op(s.op_, Held::kExclusive);
  co_return co_await createNode(s, ctx, std::move(password), gigabytes, std::move(bootstrap),
                                std::move(network_file));
}

// Writes nothing itself. The wallet is loaded first, so a wrong password ends the call before the
// configuration is read. Then the network is validated and the shared network is applied again to
// the stored configuration.
base::Task<base::Result<OpenedWallet>> openWallet(Service& s, std::string password) {
  {
    std::lock_guard lk(s.mu_);
    if (s.node_) co_return base::Fail(ErrUnlockRunning);
  }
  auto open = [&s, password]() -> base::Result<OpenedWallet> {
    wallet::Wallet w = EKV_TRY(wallet::Load(at(s, kWalletFile), password, s.fs()));
    LocalConfig cfg = EKV_TRY(readNodeConfig(s.DataDir(), s.fs()));
    EKV_CHECK(validateNetwork(cfg.network));
    EKV_CHECK(applySharedNetwork(s, w, cfg));
    return OpenedWallet{.wallet = std::make_shared<const wallet::Wallet>(std::move(w)),
                        .cfg = std::move(cfg)};
  };
  auto job = base::RunOn(base::BlockingPool(), open);
  co_return co_await std::move(job);
}

// Needs the operation lock. It opens the ledger, then the vault, and hands both to start; the
// vault is closed again on each failure after it was opened.
base::Task<base::Result<State>> finishUnlock(Service& s, OpenedWallet opened) {
  LocalConfig& cfg = opened.cfg;
  const ledger::Config genesis = cfg.network.ledger;
  auto load = [&s, genesis] { return loadLedger(s, genesis); };
  auto loaded_job = base::RunOn(base::BlockingPool(), load);
  auto loaded = co_await std::move(loaded_job);
  if (!loaded) co_return base::Fail(loaded.error());
  std::shared_ptr<ledger::Ledger> l = std::move(*loaded);
  {
    std::lock_guard lk(s.mu_);
    // starting_ is set only by UnlockDesktop; a plain Unlock has no progress to show and skips
    // this.
    if (s.starting_) {
      s.starting_->balance = ledger::FormatAmount(l->Balance(opened.wallet->Address()));
      s.starting_->status = "Opening local storage";
    }
  }
  const std::string vault_path = at(s, kVaultFile);
  auto fs = shared(s);
  auto open = [vault_path, fs] { return storage::Deroz::Open(vault_path, fs); };
  auto vault_job = base::RunOn(base::BlockingPool(), open);
  auto vault = co_await std::move(vault_job);
  if (!vault) co_return base::Fail(vault.error());
  std::shared_ptr<storage::Deroz> v = std::move(*vault);
  // The vault's real size wins over the configured one: with 5 GB configured and a 10 GB vault, 10
  // GB is written back. This happens before the start, so the node does not run with a value that
  // differs from the disk.
  if (const int64_t capacity = v->Stats().Capacity; capacity != cfg.allocation) {
    cfg.allocation = capacity;
    if (base::Status saved = writeNodeConfig(s.DataDir(), cfg, s.fs()); !saved) {
      (void)v->Close();
      co_return base::Fail(saved.error());
    }
  }
  StartParts parts{.wallet = opened.wallet, .vault = v, .ledger = l, .cfg = cfg};
  if (base::Status started = co_await start(s, std::move(parts)); !started) {
    (void)v->Close();
    co_return base::Fail(started.error());
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  launch(s, ex);
  s.log(kUnlockedLine);
  co_return currentState(s);
}

// Answers as soon as the password has opened the wallet and leaves the slow part to a background
// task. The caller gets a provisional state and learns the outcome from a later one, through
// startup_error_ if it failed.
base::Task<base::Result<State>> UnlockDesktop(Service& s, base::Context ctx, std::string password) {
  EKV_CO_CHECK(co_await s.lockOpExclusive(ctx));
  Held op(s.op_, Held::kExclusive);
  base::Result<OpenedWallet> opened = co_await openWallet(s, std::move(password));
  if (!opened) co_return base::Fail(opened.error());
  State shown = provisional(s, *opened->wallet, opened->cfg);
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<base::TaskGroup> group;
  {
    std::lock_guard lk(s.mu_);
    s.startup_error_.clear();
    s.starting_ = std::make_shared<State>(shown);
    // Made once and kept across stop, apart from the run's own wg_, because an unlock begins
    // before a run exists. Close waits for it.
    if (!s.unlocks_) s.unlocks_ = std::make_shared<base::TaskGroup>(ex);
    group = s.unlocks_;
  }
  // The lock moves into the task, so this function's return does not release it.
  group->Spawn("unlock", finishInBackground(s, std::move(*opened), std::move(op)));
  co_return shown;
}

base::Task<base::Result<State>> Unlock(Service& s, base::Context ctx, std::string password) {
  EKV_CO_CHECK(co_await s.lockOpExclusive(ctx));
  Held op(s.op_, Held::kExclusive);
  base::Result<OpenedWallet> opened = co_await openWallet(s, std::move(password));
  if (!opened) co_return base::Fail(opened.error());
  co_return co_await finishUnlock(s, std::move(*opened));
}

// Builds into a separate record and publishes only when all steps succeeded; on failure unwind
// runs and the Service's fields stay as they were. It does not spawn the tasks, so the caller can
// still save its configuration first and then call launch.
base::Task<base::Status> start(Service& s, StartParts parts) {
  EKV_CO_CHECK(validateNetwork(parts.cfg.network));
  // Refuses a ledger from another network than the configured one before any part is built.
  if (ledger::GenesisID(parts.ledger->Config()) != parts.cfg.network.genesis_id) {
    co_return base::Fail(ErrLedgerGenesis);
  }
  auto built = std::make_shared<Built>();
  {
    // Must come before startSteps, whose bridges may create new run folders that would be removed
    // along with the old.
    auto clear = [&s] { removeTorRunFolders(s); };
    auto clear_job = base::RunOn(base::BlockingPool(), clear);
    co_await std::move(clear_job);
  }
  base::Status st = co_await startSteps(s, parts, *built);
  if (!st) {
    co_await unwind(built);
    co_return st;
  }
  s.setConfig(parts.cfg);
  {
    std::lock_guard lk(s.mu_);
    // Moved out rather than copied, since built lives on in supports_ and the stop function should
    // have a single owner.
    s.stop_relay_ = std::exchange(built->stop_relay, {});
    s.relay_stopped_ = std::exchange(built->relay_stopped, std::nullopt);
    s.wallet_ = parts.wallet;
    s.vault_ = parts.vault;
    s.node_ = built->node;
    s.mesh_sync_ok_ = false;
    s.start_online_ = false;
    s.ledger_ = parts.ledger;
    s.rpc_ = built->rpc;
    s.engine_ = built->engine;
    s.ctx_ = built->cancel->Get();
    s.cancel_ = built->cancel;
    s.bridges_stopped_ = built->bridges_stopped;
    s.tracker_ = built->tracker;
    s.files_ = std::make_shared<Catalog>();
    s.files_->Files = std::move(built->files);
    s.payments_ = built->payments;
    // Keeps the engine's ledger, the verifier and the views alive, which have no field of their
    // own in the Service but are pointed to by the engine and the chain service.
    s.supports_ = built;
  }
  // The uploads of this run keep their flows in the run's manager: the state
  // record and the monitor read them there. Its priority is the node's, so
  // that reward rounds and payments marked on the node narrow the flows.
  std::shared_ptr<UploadRun> run = uploadRun(s);
  {
    std::lock_guard lk(s.mu_);
    // Points into the run while sharing ownership of it, so the run stays alive as long as the
    // Service or the node still holds one of these two pointers.
    s.bulk_ = std::shared_ptr<BulkManager>(run, &run->bulk);
    s.node_->SetPriority(std::shared_ptr<p2p::Priority>(run, &run->bulk.priority()));
  }
  auto read = [&s] {
    const NodePartLoaders& l = s.loaders_;
    MonitorSources sources;
    // Copies the pointer under mu_ and calls it without the lock; after stop has cleared bulk_ the
    // answer is empty.
    sources.snapshots = [&s] {
      std::shared_ptr<BulkManager> bulk;
      {
        std::lock_guard lk(s.mu_);
        bulk = s.bulk_;
      }
      return bulk ? bulk->snapshots() : std::nullopt;
    };
    sources.upload_active = [&s](const std::string& file_id) {
      return runningUploadLocked(s, file_id) != nullptr;
    };
    monitorOf(s).setSources(std::move(sources));
    if (l.monitor) {
      monitorOf(s).link.set(std::nullopt, l.monitor(s));
    } else {
      (void)loadMonitor(s);
    }
    return l.file_route ? l.file_route(s) : loadFileTransport(s);
  };
  auto read_job = base::RunOn(base::BlockingPool(), read);
  std::string route = co_await std::move(read_job);
  {
    std::lock_guard lk(s.mu_);
    s.file_route_ = std::move(route);
  }
  co_return base::Ok();
}

// Does nothing without a started node. mu_ stays locked throughout, so a task that needs it must
// not take it inline on this thread; scheduler posts itself away for that reason.
void launch(Service& s, asio::any_io_executor ex) {
  std::lock_guard lk(s.mu_);
  if (!s.node_ || !s.ctx_) return;
  const NetworkConfig& net = s.cfg_.network;
  const ledger::Config& g = net.ledger;
  const Roles roles = rolesOf(s, net, *s.wallet_);
  const bool committee = roles.committee;
  const bool engine = s.engine_ != nullptr;
  // Decides per run which tasks exist. For example, spreadLoop needs economy version 3 and a
  // committee, and activateWallet is left out on a validator with an engine but no committee.
  const struct {
    const char* name;
    bool runs;
  } tasks[] = {
      {"trackUsage", true},
      {"background", true},
      {"deliverPending", true},
      {"resumeStorageQueue", true},
      {"resumeFileDeletions", true},
      {"spreadLoop", g.EconomyVersion == 3 && committee},
      {"resumeWalletPayments", true},
      {"activateWallet",
       (!engine || committee) && (g.EconomyVersion == 1 || g.ChainID.starts_with(kLabV2Prefix))},
      {"runRendezvous", roles.tor},
      {"delegatedRepairLoop", engine || committee},
  };
  // Bound to the run's context, so the Cancel in stop reaches all tasks of the group.
  s.wg_ = std::make_shared<base::TaskGroup>(ex, *s.ctx_);
  // Each concern that fills one of these in replaces its idle wait.
  for (const auto& t : tasks) {
    if (!t.runs) continue;
    // The names tie a table row to its branch. A row without a matching branch falls through to
    // idle, so a misspelt name gives a task that only waits.
    if (std::string_view(t.name) == "background") {
      s.wg_->Spawn(t.name, scheduler(s, s.wg_->Ctx()));
    } else if (std::string_view(t.name) == "trackUsage") {
      s.wg_->Spawn(t.name, trackUsage(s, s.wg_->Ctx(), s.DataDir(), s.node_));
    } else if (std::string_view(t.name) == "runRendezvous") {
      MeetingPoint point = nodeMeetingPoint(s.node_, serviceTor(s));
      point.monitor = [&s](base::Context c, std::shared_ptr<MeetingParticipant> p) {
        return runMonitor(s, std::move(c), p->Onion());
      };
      point.start_and_rewards = startAndRewardsBeside(s);
      s.wg_->Spawn(t.name, participantRendezvous(s, s.wg_->Ctx(), std::move(point)));
    } else if (std::string_view(t.name) == "deliverPending") {
      s.wg_->Spawn(t.name, deliverPending(s, s.wg_->Ctx()));
    } else if (std::string_view(t.name) == "resumeStorageQueue") {
      s.wg_->Spawn(t.name, resumeStorageQueue(s, s.wg_->Ctx()));
    } else if (std::string_view(t.name) == "delegatedRepairLoop") {
      s.wg_->Spawn(t.name, delegatedRepairLoop(s, s.wg_->Ctx()));
    } else if (std::string_view(t.name) == "resumeWalletPayments") {
      s.wg_->Spawn(t.name, resumeWalletPayments(s, s.wg_->Ctx()));
    } else if (std::string_view(t.name) == "resumeFileDeletions") {
      s.wg_->Spawn(t.name, resumeFileDeletions(s, s.wg_->Ctx()));
    } else if (std::string_view(t.name) == "spreadLoop") {
      s.wg_->Spawn(t.name, spreadLoop(s, s.wg_->Ctx(), &openBulkFlows));
    } else if (std::string_view(t.name) == "activateWallet") {
      s.wg_->Spawn(t.name, activateWallet(s, s.wg_->Ctx()));
    } else {
      s.wg_->Spawn(t.name, idle(s.wg_->Ctx()));
    }
  }
}

// Cancels first, waits for the tasks, then closes the chain service, the node and the vault in
// that order, as each leans on the next. Works on a service that was never started too, because
// each part is tested for null.
base::Task<base::Status> stop(Service& s) {
  std::function<void()> relay;
  std::shared_ptr<base::CancelSource> cancel;
  std::shared_ptr<chainnet::Service> rpc;
  std::shared_ptr<p2p::Node> node;
  std::shared_ptr<storage::Deroz> vault;
  std::shared_ptr<base::TaskGroup> wg;
  std::optional<base::Context> bridges;
  std::optional<base::Context> relay_stopped;
  {
    std::lock_guard lk(s.mu_);
    // The relay and bridge handles are taken out, so a second stop finds none. The other fields
    // are copied and stay set, because tasks that are still ending may read them.
    bridges = std::exchange(s.bridges_stopped_, std::nullopt);
    relay_stopped = std::exchange(s.relay_stopped_, std::nullopt);
    relay = std::exchange(s.stop_relay_, {});
    cancel = s.cancel_;
    rpc = s.rpc_;
    node = s.node_;
    vault = s.vault_;
    wg = s.wg_;
  }
  if (cancel) cancel->Cancel();
  if (relay) relay();
  // After this no task of the group runs, so closing the parts below does not pull them away from
  // one.
  if (wg) (void)co_await wg->Wait();
  applyFileMode(s, "tor");
  monitorOf(s).link.set(std::nullopt, "unsupported");
  base::Status rpc_closed = base::Ok();
  if (rpc) rpc_closed = co_await rpc->Close();
  base::Status node_closed = base::Ok();
  if (node) node_closed = co_await node->Close();
  base::Status vault_closed = base::Ok();
  if (vault) {
    auto close = [vault] { return vault->Close(); };
    auto job = base::RunOn(base::BlockingPool(), close);
    vault_closed = co_await std::move(job);
  }
  // The Tor folders may go only once the bridges have ended, so this wait has to stay before the
  // clean-up.
  if (bridges) co_await base::AsyncWaitDone(*bridges, base::kAsTuple);
  if (relay_stopped) co_await base::AsyncWaitDone(*relay_stopped, base::kAsTuple);
  {
    auto clear = [&s] { removeTorRunFolders(s); };
    auto clear_job = base::RunOn(base::BlockingPool(), clear);
    co_await std::move(clear_job);
  }
  // Taken out under the lock but destroyed after it, so the destructors of the run's parts do not
  // run while mu_ is held.
  std::shared_ptr<void> supports;
  {
    std::lock_guard lk(s.mu_);
    s.node_.reset();
    s.startup_error_.clear();
    s.mesh_sync_ok_ = false;
    s.start_online_ = false;
    s.file_route_ = "tor";
    s.payments_.reset();
    s.rpc_.reset();
    s.engine_.reset();
    s.ledger_.reset();
    s.vault_.reset();
    s.wallet_.reset();
    s.pending_.reset();
    s.cancel_.reset();
    s.ctx_.reset();
    s.wg_.reset();
    s.files_.reset();
    s.bulk_.reset();
    s.usage_.reset();
    s.launch_line_.clear();
    s.launch_hours_ = 0;
    s.launch_pending_.clear();
    supports = std::move(s.supports_);
  }
  // The local reference goes first, then the record with the parts the chain service points to.
  rpc.reset();
  supports.reset();
  // All closing steps have run by now; of several failures the first in closing order is reported.
  if (!rpc_closed) co_return rpc_closed;
  if (!node_closed) co_return node_closed;
  co_return vault_closed;
}

base::Task<base::Status> Close(Service& s) {
  {
    std::lock_guard lk(s.mu_);
    // Cancelling before the wait for the operation lock lets a call that works under the run's
    // context end early, so the lock comes free sooner.
    if (s.cancel_) s.cancel_->Cancel();
  }
  // Waits on an empty context of its own, so no caller's cancellation can cut the shutdown short.
  EKV_CO_CHECK(co_await s.op_.Lock(base::Context{}));
  Held op(s.op_, Held::kExclusive);
  base::Status st = co_await stop(s);
  op.Release();
  std::shared_ptr<base::TaskGroup> unlocks;
  {
    std::lock_guard lk(s.mu_);
    unlocks = s.unlocks_;
  }
  // Waits until the unlock tasks have finished completely, with the operation lock already
  // released, so that none of them still uses the Service when Close returns.
  if (unlocks) (void)co_await unlocks->Wait();
  co_return st;
}

State currentState(Service& s) { return CurrentState(s); }

}  // namespace ekv::app

/*
 * Builds the snapshot the window shows in two stages: facts are copied out of the service, then
 * turned into display text. CurrentState looks at the disk and the payment queue first, gathers
 * the rest under mu into a stateInputs, and passes it to renderState, which touches no service and
 * so can be fed plain values. Order counts inside renderState, because welcomeStatus and
 * connection read back fields of the State that must already be set. AllowUploader is the one
 * function here that changes the service, and it takes op before mu.
 */
#include "app/state/state.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>

#include "app/kits/kits.hpp"
#include "app/service/layout.hpp"
#include "app/state/internal.hpp"
#include "chainnet/service/service.hpp"
#include "ledger/money.hpp"
#include "p2p/node.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

constexpr std::string_view kLabPrefix = "ekv-lab-";
// This prefix begins with kLabPrefix, so a v2 chain passes both tests. Code that means the other
// lab chains has to exclude v2 explicitly, as welcomeStatus does.
constexpr std::string_view kLabV2Prefix = "ekv-lab-public-v2-";

// Judges by the chain's name alone, which works before a node runs. Once ValidatorFields are
// present, their own flag replaces this answer.
bool rotatingChain(std::string_view chain) {
  return chain.starts_with(ledger::kPairPrefix) || chain.starts_with(ledger::kOpenPrefix);
}

// Runs twice for a running node on a fixed network: first with the fixed profile, then with the
// ledger's live one. It assigns each flag outright, so nothing from the first call survives the
// second.
void profileKeys(State& st, const ledger::Config& g) {
  st.lab = g.ChainID.starts_with(kLabPrefix);
  st.storage_choice = g.EconomyVersion == 2 || g.EconomyVersion == 3;
  st.one_time_storage = g.EconomyVersion == 1;
  st.automatic_welcome = g.EconomyVersion == 1 || g.ChainID.starts_with(kLabV2Prefix);
}

// Rounds down so the largest offered allocation stays within the volume: 77,500,000,000 bytes
// gives 77.
int64_t wholeGB(int64_t bytes) { return bytes / kBytesPerGB; }

// Whole decimal GB, any remainder counting as one more.
int64_t gbUp(int64_t bytes) { return (bytes + kBytesPerGB - 1) / kBytesPerGB; }

// Expects welcome_claimed, automatic_welcome and is_validator to be set in st already. The checks
// run from final to open: claimed, pool too small, operator, automatic, then the claim offer.
std::string welcomeStatus(const State& st, const runningInputs& r) {
  const ledger::Config& g = r.live;
  const bool lab_grant = g.ChainID.starts_with(kLabPrefix) && g.EconomyVersion != 1 &&
                         !g.ChainID.starts_with(kLabV2Prefix);
  const std::string grant = lab_grant ? "10 experimental EKV" : "1 EKV";
  // Amounts count base units, 100,000,000 to one EKV, so the lab grant is 1,000,000,000 units.
  const ledger::Amount grant_units = (lab_grant ? 10 : 1) * ledger::Amount{100'000'000};
  if (st.welcome_claimed) return base::Sprintf("%s confirmed for this wallet.", grant.c_str());
  const ledger::Amount issued = r.totals.WelcomeIssued;
  // Compared before subtracting, so an issued total above the pool reads as nothing left rather
  // than wrapping or going negative.
  const ledger::Amount left = issued >= kWelcomePool ? 0 : kWelcomePool - issued;
  if (left < grant_units) return "The welcome pool has been fully claimed.";
  if (st.automatic_welcome && st.is_validator && !g.IsCommittee()) {
    return "The network operator does not claim an automatic wallet bonus.";
  }
  // The fixed "1 EKV" agrees with grant here: automatic_welcome needs economy 1 or a v2 chain, and
  // lab_grant is false for both.
  if (st.automatic_welcome)
    return "Waiting for the network to confirm your 1 EKV activation bonus.";
  return base::Sprintf("Claim %s once for this wallet.", grant.c_str());
}

// Steps 16.1 to 16.3: the connection status and the ledger's sync line.
void connection(State& st, const stateInputs& in, const runningInputs& r) {
  // The three blocks below overwrite each other's lines in rising priority: initial wallet, solo
  // rewards, connected peer. Moving one changes which line wins.
  st.status = "Waiting for peers";
  LedgerOverview& ov = *st.overview;
  const std::string& starter = r.live.TestStarter;
  if (r.starter_open && !in.signer_address.empty() && in.signer_address == starter) {
    st.status = "Checking Tor connection";
    ov.sync_status = "Initial wallet · waiting for a successful Tor connection";
    if (r.start_online) {
      st.status = "Online · initial wallet";
      st.sync_pending = false;
      ov.sync_status = "Initial wallet online · second activation requires another validator";
    }
  }
  // Needs welcome_claimed from renderState. Pending solo slots and their amount are shown even
  // with peers connected, while the solo status lines apply only at zero peers.
  if (!in.signer_address.empty() && r.shared_capacity && st.welcome_claimed) {
    if (r.solo_slots > 0) {
      st.solo_slots = static_cast<int64_t>(r.solo_slots);
      st.solo_pending = ledger::FormatAmount(r.solo_amount);
    }
    if (r.peers == 0) {
      st.status = "Checking Tor connection";
      ov.sync_status = "Checking connectivity for solo storage rewards";
      if (r.solo_online) {
        st.solo_online = true;
        st.status = "Online · solo";
        ov.sync_status = "Solo rewards pending · a second validator is needed for settlement";
      }
    }
  }
  // A peer ends solo mode, so the flag and both lines from the blocks above are replaced.
  if (r.peers > 0) {
    st.solo_online = false;
    st.status = "Online";
    ov.sync_status = "Peer connected · awaiting ledger sync";
    const bool committee = r.live.IsCommittee();
    // A successful sync outranks the local signer line. A committee chain that has not synced
    // keeps the "awaiting" line even when this node runs an engine.
    if (r.mesh_sync_ok) {
      ov.sync_status = "Last synchronization with a peer succeeded";
    } else if (r.engine && !committee) {
      ov.sync_status = "Local signing node";
    }
    if (committee && !r.mesh_sync_ok) st.status = "Peer connected · ledger sync pending";
  }
}

// A stored file whose payment the ledger may not have confirmed yet.
bool outstanding(const fileFacts& f, const runningInputs& r) {
  // An ended lease, a needed quote or a revoked file takes the record out of the reckoning, so its
  // unconfirmed nonce cannot hold up the queued files' line.
  if (r.slot >= f.lease_end_slot || f.needs_quote || f.revoked_or_unavailable) return false;
  const uint64_t confirmed = r.account.Nonce;
  // With 7 confirmed, nonce 8 is outstanding and nonce 7 is settled.
  return f.payment_nonce > confirmed ||
         (f.pending_upload_nonce && *f.pending_upload_nonce > confirmed);
}

}  // namespace

std::string uploadReceiptStatus(const FileRecord& r) {
  int copies = 0;
  int acknowledged = 0;
  for (size_t i = 0; i < r.Placements.size(); ++i) {
    const int holders = static_cast<int>(r.Placements[i].Replicas.size());
    copies += holders;
    // Without masks the first UploadedShards pieces count with all their holders. With masks each
    // set bit is one copy, so masks 3 and 1 over two pieces of two holders give 2 + 1 = 3 of 4. A
    // piece beyond the last mask adds nothing.
    if (r.ReceiptMasks.empty()) {
      if (static_cast<int64_t>(i) < r.UploadedShards) acknowledged += holders;
    } else if (i < r.ReceiptMasks.size()) {
      acknowledged += std::popcount(r.ReceiptMasks[i]);
    }
  }
  // The copies > 0 test keeps a record without placements, where 0 equals 0, from reading as saved
  // on hosts.
  if (r.ReservedUpload && copies > 0 && acknowledged == copies) {
    return std::string(kStatusProofsOrPrior);
  }
  return base::Sprintf("Upload pending · %d of %d fragment copies acknowledged", acknowledged,
                       copies);
}

// Later rules replace earlier ones, so the order is the precedence: deletion, receipt, repair,
// expiry, then payment, queue and the record's own status. The copy count is the one rule that
// appends.
std::string fileStatus(const fileFacts& f, const runningInputs& r, bool earlier_outstanding) {
  std::string line = f.status;
  const bool pending = f.pending_upload_nonce.has_value();
  if (f.queued && !f.needs_quote) {
    line = earlier_outstanding
               ? "Upload pending · encrypted locally, waiting for the previous payment"
               : "Upload pending · encrypted locally, queued for approval";
  }
  if (f.paid_by_wallet && !pending) line = "Stored · payment confirmed";
  if (r.live.ChainID.starts_with(kLabPrefix) && !f.puzzle && !f.needs_quote && !f.queued &&
      !pending && !f.piece_replicas.empty()) {
    // Starts at the cap, so the result is the smaller of kCopiesCounted and the worst-held piece.
    // Pieces with 2 and 3 holders give 2. A piece with no holder gives 0 and adds no suffix.
    size_t least = kCopiesCounted;
    for (size_t n : f.piece_replicas) least = std::min(least, n);
    if (least == 1) {
      line += " · one copy only (no redundancy)";
    } else if (least >= 2) {
      line += base::Sprintf(" · %d copies per shard", static_cast<int>(least));
    }
  }
  // Repair is tested before expiry, so a file being repaired shows the repair line even past its
  // lease end.
  if (f.revision_pending || f.placements_dirty) {
    line = "Repaired · updating lease";
  } else if (r.slot >= f.lease_end_slot) {
    line = "Lease expired · retention not guaranteed";
  }
  if (f.receipt) line = *f.receipt;
  if (f.deletion) line = *f.deletion;
  return line;
}

fileFacts factsOf(const FileRecord& r, bool paid_by_wallet) {
  fileFacts f{
      .id = r.ID,
      .name = r.Name,
      .size = r.Size,
      .price = r.Price,
      .created = r.Created,
      .status = r.Status,
      .until_deleted = r.Lease.UntilDeleted,
      // A lease until deletion has no end slot to reach.
      .lease_end_slot =
          r.Lease.UntilDeleted ? std::numeric_limits<uint64_t>::max() : r.Lease.EndSlot,
      .needs_quote = r.NeedsQuote,
      .queued = r.QueuedUpload,
      .puzzle = r.Puzzle,
      .revision_pending = r.RevisionPending,
      .placements_dirty = r.PlacementsDirty,
      .revoked_or_unavailable = r.Deletion && (r.Deletion->Revoked || r.Deletion->Unavailable),
      .payment_nonce = r.PaymentNonce,
      .paid_by_wallet = paid_by_wallet};
  if (r.PendingUpload) f.pending_upload_nonce = r.PendingUpload->Nonce;
  if (r.Deletion) f.deletion = deletionStatus(*r.Deletion);
  // The receipt line overrides most others in fileStatus, so it is made just for a signed payment,
  // or a reservation that needs no new quote, once pieces have been placed.
  if ((r.PendingUpload || (r.ReservedUpload && !r.NeedsQuote)) && !r.Placements.empty()) {
    f.receipt = uploadReceiptStatus(r);
  }
  f.piece_replicas.reserve(r.Placements.size());
  for (const Placement& p : r.Placements) f.piece_replicas.push_back(p.Replicas.size());
  return f;
}

State renderState(const stateInputs& in) {
  // A start in progress supplies a complete State, which is returned untouched; no other input is
  // looked at.
  if (in.starting) return *in.starting;
  State st;
  st.screen = "setup";
  st.balance = "0.00000000";
  st.startup_error = in.startup_error;
  // Makes the list present but empty, so it is written as [] and not as null.
  st.files.emplace();
  st.payouts = in.payouts;
  st.logs = in.logs;
  st.transfers = in.transfers;

  const bool fixed_pair = in.fixed && in.fixed->ledger.ChainID.starts_with(ledger::kPairPrefix);
  st.allocation_min_gb = fixed_pair ? 10 : 5;
  if (!in.running) st.allocation_max_gb = wholeGB(in.volume_limit);
  // Leaves before the wallet check, so a wallet on disk does not lead to the unlock screen while
  // no network is chosen.
  if (in.choose_network) {
    st.screen = "network";
    return st;
  }
  if (in.fixed) {
    const ledger::Config& g = in.fixed->ledger;
    st.public_testnet = in.public_testnet;
    st.hourly_payouts = g.EconomyVersion == 3;
    st.rotating = rotatingChain(g.ChainID);
    if (st.hourly_payouts) {
      st.genesis_id = in.fixed->genesis_id;
      st.chain_id = g.ChainID;
    }
    if (in.public_testnet && in.has_test_starter) {
      st.starter_available = in.signer_address.empty();
      st.starter_ready = !in.signer_address.empty() && in.signer_address == g.TestStarter;
    }
    st.can_export_invite = !in.public_testnet;
    profileKeys(st, g);
  }
  // Follows the fixed network's keys, so setup and unlock both carry them; a running node then
  // replaces the screen with "dashboard".
  if (in.wallet_file) st.screen = "unlock";
  if (!in.running) return st;

  const runningInputs& r = *in.running;
  // From here the ledger's live profile decides the economy flags, in place of the fixed one
  // applied above.
  profileKeys(st, r.live);
  if (r.unit_rate != 0) st.storage_unit_rate = ledger::FormatAmount(r.unit_rate);
  st.screen = "dashboard";
  st.running = true;
  if (in.public_testnet && r.live.IsCommittee()) st.sync_pending = !(r.mesh_sync_ok && r.peers > 0);
  st.usage = in.usage;
  st.address = r.address;
  st.pending_transfers = in.pending_transfers;

  st.balance = ledger::FormatAmount(r.account.Balance);
  st.hourly_payouts = r.live.EconomyVersion == 3;
  if (st.hourly_payouts && r.account.Accrued != 0) {
    st.accrued = ledger::FormatAmount(r.account.Accrued);
  }
  const ledger::Totals& t = r.totals;
  st.overview = LedgerOverview{
      .tip = t.Tip,
      .sync_status = "Waiting for a peer",
      .height = std::to_string(t.Height),
      .minted = ledger::FormatAmount(t.Minted),
      .burned = ledger::FormatAmount(t.Burned),
      .circulating = ledger::FormatAmount(t.Circulating),
      .welcome_remaining = ledger::FormatAmount(
          t.WelcomeIssued >= kWelcomePool ? 0 : kWelcomePool - t.WelcomeIssued),
      .remaining_lifetime_cap =
          ledger::FormatAmount(t.Minted >= kLifetimeCap ? 0 : kLifetimeCap - t.Minted),
  };

  st.capacity = r.vault.Capacity;
  st.used = r.vault.Used;
  st.occupied = r.vault.Occupied;
  // The chain name comes from the configuration, not from the live profile. The larger of the base
  // and the rounded-up vault minimum wins, so stored shards still fit the smallest choice.
  const int64_t base_gb = r.cfg.network.ledger.ChainID.starts_with(ledger::kPairPrefix) ? 10 : 5;
  st.allocation_min_gb = std::max(base_gb, gbUp(r.vault.MinimumCapacity()));
  st.allocation_max_gb = wholeGB(in.volume_limit);

  st.peer_id = r.peer_id;
  st.addresses = r.addresses;
  st.chain_id = r.cfg.network.ledger.ChainID;
  st.genesis_id = ledger::GenesisID(r.cfg.network.ledger);
  // Running an engine is the fallback answer; on a chain with ValidatorFields their is_validator
  // overrides it.
  st.is_validator = r.engine;
  if (r.validator) {
    const ValidatorFields& v = *r.validator;
    st.rotating = v.rotating;
    st.validator_count = v.count;
    st.validator_quorum = v.quorum;
    st.community_independent = v.community_independent;
    st.is_validator = v.is_validator;
    st.validator_rounds = v.rounds;
    st.validator_span = v.span;
    st.validator_recent = v.recent;
    st.validator_status = v.status;
  }
  st.launch_status = r.launch_line;
  st.launch_hours = r.launch_hours;
  st.launch_pending = r.launch_pending;

  // Must precede the two calls below: welcomeStatus tests it for the claim line and connection for
  // the solo block.
  st.welcome_claimed = r.account.Welcomed;
  st.welcome_status = welcomeStatus(st, r);
  connection(st, in, r);

  // Worked out once over the whole list, since a queued file's line depends on the other files'
  // payments.
  const bool earlier =
      std::ranges::any_of(r.files, [&](const fileFacts& f) { return outstanding(f, r); });
  st.files->reserve(r.files.size());
  for (const fileFacts& f : r.files) {
    st.files->push_back(FileSummary{.until_deleted = f.until_deleted,
                                    .id = f.id,
                                    .name = f.name,
                                    .size = f.size,
                                    .price = f.price,
                                    .created = f.created,
                                    .status = fileStatus(f, r, earlier)});
  }
  // Compares the timestamps as text, largest first, which puts later dates ahead because the year
  // leads.
  std::ranges::sort(*st.files, std::greater<>{}, &FileSummary::created);
  return st;
}

State CurrentState(Service& s) {
  stateInputs in;
  localfs::FileSystem& fs = s.fs();
  // The folder is read before mu: nothing waits while holding it.
  auto present = [&](std::string_view name) {
    return static_cast<bool>(fs.Lstat(s.DataDir() + "/" + std::string(name)));
  };
  // A killed creation's wallet is taken away by the next creation: the user
  // sets up again rather than unlocking a node that was never made.
  in.wallet_file = present(kWalletFile) && !(present(kCreationMarkerFile) && !present(kConfigFile));
  // The queue locks mu itself and reads its files: its rows come first.
  std::shared_ptr<PaymentQueue> payments;
  {
    // Takes just a shared pointer under mu. The queue stays alive through pendingRows, which locks
    // mu itself and would block on it if called from inside this scope.
    std::lock_guard lk(s.mu_);
    payments = s.payments_;
  }
  if (payments) payments->pendingRows(s, in.pending_transfers);
  std::lock_guard lk(s.mu_);
  if (s.starting_) return *s.starting_;
  in.startup_error = s.startup_error_;
  in.logs.assign(s.logs_.begin(), s.logs_.end());
  if (s.bulk_) {
    if (auto flows = s.bulk_->snapshots()) in.transfers = std::move(*flows);
  }
  if (s.scheduled_) in.payouts = s.scheduled_->payouts;
  if (s.usage_) in.usage = *s.usage_;
  in.choose_network = !s.desktop_root_.empty() && !s.fixed_network_;
  in.fixed = s.fixed_network_;
  in.public_testnet = s.public_testnet_;
  if (s.test_kit_signer_) in.signer_address = s.test_kit_signer_->Address();
  in.has_test_starter = s.fixed_network_ && hasTestStarter(*s.fixed_network_);

  // Any one of the four being absent means no running node. The record then gets the volume limit
  // and stops, with in.running left empty.
  if (!s.node_ || !s.ledger_ || !s.wallet_ || !s.vault_) {
    base::Result<int64_t> limit = storage::AllocationLimit(s.DataDir(), 0, fs);
    // A failed lookup reads as 0, so the largest offered size becomes 0 and the snapshot still
    // succeeds.
    in.volume_limit = limit ? *limit : 0;
    return renderState(in);
  }
  runningInputs& r = in.running.emplace();
  const ledger::Ledger& l = *s.ledger_;
  r.live = l.Config();
  r.unit_rate = l.StorageUnitRate();
  r.cfg = s.cfg_;
  r.address = s.wallet_->Address();
  std::tie(r.account, r.totals) = l.WalletTotals(r.address);
  r.starter_open = l.StarterOpen();
  r.vault = s.vault_->Stats();
  base::Result<int64_t> limit = storage::AllocationLimit(s.DataDir(), r.vault.Capacity, fs);
  in.volume_limit = limit ? *limit : 0;
  r.peer_id = s.node_->ID();
  r.addresses = s.node_->Addresses();
  r.peers = s.node_->Peers();
  r.engine = s.engine_ != nullptr;
  if (s.rpc_) {
    r.shared_capacity = s.rpc_->SharedCapacityEnabled();
    // The same signer, capacity and welcome conditions guard the solo block in connection, so the
    // pending total is not fetched when it would go unshown.
    if (!in.signer_address.empty() && r.shared_capacity && r.account.Welcomed) {
      std::tie(r.solo_slots, r.solo_amount) = s.rpc_->SoloPending();
    }
  }
  r.mesh_sync_ok = s.mesh_sync_ok_;
  r.start_online = s.start_online_;
  r.solo_online = s.clock().Now() < s.solo_online_until_;
  r.slot = s.currentSlot(s.clock().Now());
  // Stays empty on other chains, which leaves renderState's name-based and engine-based answers in
  // place.
  if (r.live.Rotating()) r.validator = validatorStateLocked(s, r.live);
  r.launch_line = s.launch_line_;
  r.launch_hours = s.launch_hours_;
  r.launch_pending = s.launch_pending_;
  const FileMap& files = filesLocked(s);
  r.files.reserve(files.size());
  for (const auto& [id, record] : files) {
    r.files.push_back(factsOf(record, l.StoragePaidBy(record.Lease.ID, r.address)));
  }
  return renderState(in);
}

base::Result<std::string> NetworkBytes(Service& s) {
  // The profile is copied under mu and encoded after the lock is released.
  NetworkConfig net;
  {
    std::lock_guard lk(s.mu_);
    if (!s.node_) return base::Fail(ErrStartNodeFirst);
    if (s.fixed_network_) {
      net = *s.fixed_network_;
    } else {
      net = s.cfg_.network;
      if (net.transport.empty() && net.authority_peer_id == s.node_->ID()) {
        net.bootstrap = s.node_->Addresses();
      }
    }
  }
  return json::EncodeIndent(net);
}

base::Task<base::Status> AllowUploader(Service& s, base::Context ctx, std::string peer_id) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  // A blank string has no first character to keep and becomes empty, which then fails the parse
  // below.
  const size_t first = peer_id.find_first_not_of(kSpace);
  peer_id = first == std::string::npos
                ? std::string()
                : peer_id.substr(first, peer_id.find_last_not_of(kSpace) - first + 1);
  if (!libp2p::PeerId::Parse(peer_id)) co_return base::Fail(ErrUploaderID);

  // op is taken before mu, and there is no co_await inside a mu scope, so a long wait here does
  // not stop CurrentState.
  EKV_CO_CHECK(co_await s.lockOpExclusive(ctx));
  Held op(s.op_, Held::kExclusive);
  std::shared_ptr<p2p::Node> node;
  std::optional<std::vector<std::string>> before;
  std::vector<std::string> after;
  {
    std::lock_guard lk(s.mu_);
    if (!s.node_) co_return base::Fail(ErrStartNodeFirst);
    // Kept as an optional so a rollback restores an absent list as absent, not as an empty one.
    before = s.cfg_.uploaders;
    after = before.value_or(std::vector<std::string>{});
    // A listed peer succeeds early: no node call, no write and no log line.
    if (std::ranges::find(after, peer_id) != after.end()) co_return base::Ok();
    after.push_back(peer_id);
    s.cfg_.uploaders = after;
    node = s.node_;
  }
  base::Status done = node->SetWriteAllowlist(after);
  if (done) {
    done = s.saveConfig();
    // The node had accepted the new list by now, so it is given the old one back before cfg_ is
    // restored below.
    if (!done) (void)node->SetWriteAllowlist(before.value_or(std::vector<std::string>{}));
  }
  if (!done) {
    std::lock_guard lk(s.mu_);
    s.cfg_.uploaders = before;
    co_return done;
  }
  s.log(kUploaderAddedLine);
  co_return base::Ok();
}

}  // namespace ekv::app

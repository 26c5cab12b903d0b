// What the state record is computed from, gathered under mu, and the
// computation itself: kept apart so that its rules can be shown on fixed
// inputs. Package-internal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/committee/committee.hpp"
#include "app/config/config.hpp"
#include "app/state/state.hpp"
#include "ledger/genesis.hpp"
#include "ledger/ledger.hpp"
#include "storage/format.hpp"
#include "storage/vault.hpp"

namespace ekv::app {

inline constexpr ledger::Amount kWelcomePool = 10'000'000'000'000;
inline constexpr ledger::Amount kLifetimeCap = 7'500'000'000'000'000;
inline constexpr size_t kCopiesCounted = 4;

// One catalog record, as far as its status line needs it.
struct fileFacts {
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string price;
  std::string created;
  std::string status;  // as stored
  bool until_deleted = false;
  uint64_t lease_end_slot = 0;
  bool needs_quote = false;
  bool queued = false;
  bool puzzle = false;
  bool revision_pending = false;
  bool placements_dirty = false;
  bool revoked_or_unavailable = false;
  std::optional<uint64_t> pending_upload_nonce;  // the signed payment not yet registered
  uint64_t payment_nonce = 0;
  bool paid_by_wallet = false;         // the ledger lists this wallet as a payer of the lease
  std::vector<size_t> piece_replicas;  // holders of each piece
  std::optional<std::string> deletion;  // the deletion line of a record being deleted
  // An upload on its way to the hosts and the chain: its receipt line.
  std::optional<std::string> receipt;
};

// What a running node adds.
struct runningInputs {
  ledger::Config live;  // the ledger's live genesis profile
  ledger::Amount unit_rate = 0;
  LocalConfig cfg;
  std::string address;
  ledger::Account account;
  ledger::Totals totals;
  bool starter_open = false;
  storage::Stats vault;
  std::string peer_id;
  std::vector<std::string> addresses;
  size_t peers = 0;
  bool engine = false;
  bool shared_capacity = false;
  size_t solo_slots = 0;
  ledger::Amount solo_amount = 0;
  bool mesh_sync_ok = false;
  bool start_online = false;
  bool solo_online = false;  // now is before the solo online deadline
  uint64_t slot = 0;         // the current slot
  std::optional<ValidatorFields> validator;  // rotating chains
  std::string launch_line;
  int64_t launch_hours = 0;
  std::string launch_pending;
  std::vector<fileFacts> files;
};

struct stateInputs {
  const State* starting = nullptr;  // the provisional state of a desktop unlock
  std::string startup_error;
  std::vector<Payout> payouts;
  std::vector<std::string> logs;
  std::map<std::string, TransferSnapshot> transfers;
  std::vector<PendingTransfer> pending_transfers;
  std::optional<NodeUsage> usage;
  bool choose_network = false;  // the private-test distribution before a network is chosen
  std::optional<NetworkConfig> fixed;
  bool public_testnet = false;
  std::string signer_address;  // the test-kit signer's, empty without one
  bool has_test_starter = false;
  bool wallet_file = false;
  int64_t volume_limit = 0;  // bytes the volume allows the vault, 0 when unknown
  std::optional<runningInputs> running;
};

State renderState(const stateInputs& in);

// What the status rules read of a record; paid_by_wallet is the ledger's.
fileFacts factsOf(const FileRecord& r, bool paid_by_wallet);

// The line of one record, before the summaries are sorted.
std::string fileStatus(const fileFacts& f, const runningInputs& r, bool earlier_outstanding);

}  // namespace ekv::app

// The record the front end reads again and again, and the small read-outs
// beside it. Nothing here takes op but AllowUploader: the window keeps
// answering while a long operation or a waiting unlock holds it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog.hpp"
#include "app/scheduler/scheduler.hpp"
#include "app/service/service.hpp"
#include "app/transfer/flows.hpp"
#include "app/usage/usage.hpp"
#include "platform/base/async.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/json/json.hpp"

namespace ekv::app {

inline const base::Sentinel ErrStartNodeFirst{"start node first"};
inline const base::Sentinel ErrUploaderID{"enter a valid uploader peer ID"};
inline constexpr std::string_view kUploaderAddedLine =
    "Authorized an uploader to consume space within the chosen allocation.";
inline constexpr std::string_view kStatusProofsOrPrior =
    "Upload pending · saved on hosts, waiting for proofs or prior payments";

struct FileSummary {
  bool until_deleted = false;
  std::string id;
  std::string name;
  int64_t size = 0;
  std::string price;
  std::string created;
  std::string status;

  template <class V>
  void Fields(V& v) {
    v("untilDeleted", until_deleted);
    v("id", id);
    v("name", name);
    v("size", size);
    v("price", price);
    v("created", created);
    v("status", status);
  }
};

struct LedgerOverview {
  std::string tip;
  std::string sync_status;
  std::string height;
  std::string minted;
  std::string burned;
  std::string circulating;
  std::string welcome_remaining;
  std::string remaining_lifetime_cap;

  template <class V>
  void Fields(V& v) {
    v("tip", tip);
    v("syncStatus", sync_status);
    v("height", height);
    v("minted", minted);
    v("burned", burned);
    v("circulating", circulating);
    v("welcomeRemaining", welcome_remaining);
    v("remainingLifetimeCap", remaining_lifetime_cap);
  }
};

struct PendingTransfer {
  std::string id;
  std::string recipient;
  std::string amount;
  std::string status;
  std::string txid;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("recipient", recipient);
    v("amount", amount);
    v("status", status);
    v("txid", txid, json::kOmitEmpty);
  }
};

struct State {
  std::string launch_status;
  int64_t launch_hours = 0;
  std::string launch_pending;
  bool rotating = false;
  std::string validator_status;
  uint64_t validator_rounds = 0;
  uint64_t validator_span = 0;
  bool validator_recent = false;
  int64_t validator_count = 0;
  int64_t validator_quorum = 0;
  bool community_independent = false;
  bool hourly_payouts = false;
  std::string accrued;
  bool starting = false;
  bool sync_pending = false;
  std::string startup_error;
  bool solo_online = false;
  std::string solo_pending;
  int64_t solo_slots = 0;
  std::map<std::string, TransferSnapshot> transfers;
  std::vector<PendingTransfer> pending_transfers;
  bool storage_choice = false;
  bool one_time_storage = false;
  std::string storage_unit_rate;
  int64_t allocation_min_gb = 0;
  int64_t allocation_max_gb = 0;
  std::optional<NodeUsage> usage;
  bool can_export_invite = false;
  bool starter_available = false;
  bool starter_ready = false;
  bool public_testnet = false;
  std::optional<LedgerOverview> overview;
  bool lab = false;
  std::string screen;  // "setup", "unlock", "dashboard" or "network"
  bool running = false;
  std::string address;
  std::string balance;
  int64_t capacity = 0;
  int64_t used = 0;
  int64_t occupied = 0;
  std::string peer_id;
  std::string chain_id;
  std::string genesis_id;
  bool is_validator = false;
  bool automatic_welcome = false;
  bool welcome_claimed = false;
  std::string welcome_status;
  std::optional<std::vector<FileSummary>> files;  // absent: null; a running node's: a list
  std::vector<Payout> payouts;                    // empty: null
  std::vector<std::string> logs;                  // empty: null
  std::string status;
  // The node's own dialable addresses; never shown.
  std::vector<std::string> addresses;

  template <class V>
  void Fields(V& v) {
    v("launchStatus", launch_status, json::kOmitEmpty);
    v("launchHours", launch_hours, json::kOmitEmpty);
    v("launchPending", launch_pending, json::kOmitEmpty);
    v("rotating", rotating);
    v("validatorStatus", validator_status);
    v("validatorRounds", validator_rounds);
    v("validatorSpan", validator_span);
    v("validatorRecent", validator_recent);
    v("validatorCount", validator_count);
    v("validatorQuorum", validator_quorum);
    v("communityIndependent", community_independent);
    v("hourlyPayouts", hourly_payouts);
    v("accrued", accrued, json::kOmitEmpty);
    v("starting", starting, json::kOmitEmpty);
    v("syncPending", sync_pending, json::kOmitEmpty);
    v("startupError", startup_error, json::kOmitEmpty);
    v("soloOnline", solo_online);
    v("soloPending", solo_pending, json::kOmitEmpty);
    v("soloSlots", solo_slots);
    v("transfers", transfers, json::kOmitEmpty);
    v("pendingTransfers", pending_transfers, json::kOmitEmpty);
    v("storageChoice", storage_choice);
    v("oneTimeStorage", one_time_storage);
    v("storageUnitRate", storage_unit_rate, json::kOmitEmpty);
    v("allocationMinGB", allocation_min_gb);
    v("allocationMaxGB", allocation_max_gb);
    v("usage", usage, json::kOmitEmpty);
    v("canExportInvite", can_export_invite);
    v("starterAvailable", starter_available, json::kOmitEmpty);
    v("starterReady", starter_ready, json::kOmitEmpty);
    v("publicTestnet", public_testnet, json::kOmitEmpty);
    v("overview", overview, json::kOmitEmpty);
    v("lab", lab);
    v("screen", screen);
    v("running", running);
    v("address", address);
    v("balance", balance);
    v("capacity", capacity);
    v("used", used);
    v("occupied", occupied);
    v("peerID", peer_id);
    v("chainID", chain_id);
    v("genesisID", genesis_id);
    v("isValidator", is_validator);
    v("automaticWelcome", automatic_welcome);
    v("welcomeClaimed", welcome_claimed);
    v("welcomeStatus", welcome_status);
    v("files", files);
    v("payouts", payouts);
    v("logs", logs);
    v("status", status);
  }
};

// "Upload pending · 3 of 4 fragment copies acknowledged" and the like: the
// line of an upload in progress, from its placements and receipts.
std::string uploadReceiptStatus(const FileRecord& record);

// The record as the service stands, under mu only; never fails.
State CurrentState(Service& s);

// The network profile to hand to another node, two-space indented: the
// fixed network, else the configured one, whose authority bootstraps from
// its own addresses when it has no transport.
base::Result<std::string> NetworkBytes(Service& s);

// Lets the peer upload into this node's allocation, in the node and in
// node.json; either failing leaves the old list in both.
base::Task<base::Status> AllowUploader(Service& s, base::Context ctx, std::string peer_id);

}  // namespace ekv::app

namespace ekv::json {

// A payout row as the window reads it: "time", "amount", "detail".
template <>
struct Codec<app::Payout> {
  static void Write(Writer& w, const app::Payout& p) {
    w.BeginObject();
    w.Key("time");
    w.String(p.time);
    w.Key("amount");
    w.String(p.amount);
    w.Key("detail");
    w.String(p.detail);
    w.EndObject();
  }
};

}  // namespace ekv::json

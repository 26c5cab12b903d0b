/*
 * Checks the record at two depths. The first tests fill stateInputs or file facts by hand, change
 * a few fields and compare the text that comes out, so no node or lock takes part. The later ones
 * drive a real Service, most through the Node fixture on a temporary directory, and look at
 * locking, rollback and flows reaching the monitor. Cases built on labValidator share slot 100 and
 * confirmed nonce 7, and several expected lines turn on sitting just at or above those two
 * numbers.
 */
#include "app/state/state.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>

#include "app/lifecycle/lifecycle.hpp"
#include "app/lifecycle/testing.hpp"
#include "app/monitor/monitor.hpp"
#include "app/state/internal.hpp"
#include "app/upload/upload.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "p2p/node.hpp"
#include "platform/base/pool.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "support/eventually.hpp"
#include "support/golden_lines.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using localfs::testing::FaultFs;

constexpr std::string_view kPassword = "correct-pony";
// The same value factsOf gives a lease until deletion, so no slot used here reaches it.
constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();

std::string golden(std::string_view name) {
  return support::GoldenText(std::filesystem::path(EKV_SOURCE_DIR "/src/app/state/golden") /
                             (std::string(name) + ".json"));
}

// Records a failure and returns an empty string, so the caller's comparison still runs and fails
// with its own message.
std::string encoded(const State& st) {
  base::Result<std::string> text = json::Encode(st);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

// Thirty-two copies of one byte: distinct n give distinct keys that are the same on each run.
base::Bytes key(uint8_t n) { return base::Bytes(32, n); }

// Fixed in every field it sets, so the golden text can depend on it. The chain name has the lab
// prefix but not the v2 one, which with economy 2 selects the 10 EKV grant and the copy-count
// suffix.
ledger::Config labProfile() {
  ledger::Config g;
  g.ChainID = "ekv-lab-golden";
  g.GenesisTime = 1699999200;
  g.EconomyVersion = 2;
  for (uint8_t i = 1; i <= 32; ++i) g.ValidatorPublicKey.push_back(i);
  return g;
}

NetworkConfig pairNetwork() {
  NetworkConfig n;
  n.transport = "tor-mesh";
  n.version = kNetworkVersion;
  n.ledger.ChainID = std::string(ledger::kPairPrefix) + "s1-0123456789abcdef01234567";
  n.ledger.GenesisTime = 1699999200;
  n.ledger.EconomyVersion = 3;
  n.ledger.CommitteeAddresses = {wallet::AddressFromPublicKey(key(1)),
                                 wallet::AddressFromPublicKey(key(2))};
  // Sorted before the genesis ID is taken, since the ID is computed from the ledger profile as it
  // stands at that moment.
  std::ranges::sort(n.ledger.CommitteeAddresses);
  n.genesis_id = ledger::GenesisID(n.ledger);
  return n;
}

// The letter drives the sample values: 'a' gives size 10 and price 0.00000100, 'c' gives 30 and
// 0.00000300. The lease ends at 1000, well past the slot 100 of labValidator.
fileFacts file(char c, std::string name, std::string created, std::string status) {
  fileFacts f;
  f.id = std::string(32, c);
  f.name = std::move(name);
  f.size = (c - 'a' + 1) * 10;
  f.price = base::Sprintf("0.00000%d00", c - 'a' + 1);
  f.created = std::move(created);
  f.status = std::move(status);
  f.lease_end_slot = 1000;
  return f;
}

// A dashboard whose six files each land on a different status rule. The files are listed out of
// date order, so the golden text also shows the sort.
runningInputs labValidator() {
  runningInputs r;
  r.live = labProfile();
  r.unit_rate = 2500;
  r.cfg.network.ledger = labProfile();
  r.address = "ekv1golden";
  r.account.Balance = 150'000'000;
  r.account.Nonce = 7;
  // The issued welcome total leaves less than one EKV in the pool, too little for the lab's 10 EKV
  // grant, so the dashboard shows the pool as fully claimed.
  r.totals = {.Height = 42,
              .Minted = 2'000'000'000,
              .Burned = 5,
              .Circulating = 1'999'999'995,
              .WelcomeIssued = 9'999'950'000'000};
  for (int i = 0; i < 32; ++i) r.totals.Tip += "ab";
  r.vault = {.Capacity = 5'000'000'000, .Used = 12'582'912, .Shards = 3, .Occupied = 12'587'008};
  r.peer_id = "12D3KooWGolden";
  r.addresses = {"/ip4/127.0.0.1/tcp/4001"};
  r.peers = 1;
  r.engine = true;
  r.slot = 100;

  // Paid, with 2 and 3 holders: the payment line replaces the status and the smaller count is
  // appended, "2 copies per shard".
  fileFacts a = file('a', "old.txt", "2026-12-01T10:00:00Z", "Stored");
  a.piece_replicas = {2, 3};
  a.paid_by_wallet = true;
  a.payment_nonce = 5;
  // One piece has a single holder, so four holders of the other do not help and the line warns of
  // one copy.
  fileFacts b = file('b', "single.bin", "2026-12-02T10:00:00Z", "Stored");
  b.piece_replicas = {1, 4};
  b.payment_nonce = 6;
  // Queued while file d below has an unconfirmed payment, so its line says it waits for the
  // previous payment.
  fileFacts q = file('c', "queued.doc", "2026-12-03T10:00:00.500Z", "Encrypted locally");
  q.queued = true;
  q.piece_replicas = {2};
  // Signed with nonce 8 while the account has confirmed 7: outstanding.
  fileFacts d = file('d', "paying.pdf", "2026-12-02T12:00:00Z", "Payment submitted");
  // The pending nonce keeps both the "payment confirmed" line and the copy count away although
  // paid_by_wallet is set, leaving "Payment submitted".
  d.payment_nonce = 8;
  d.pending_upload_nonce = 8;
  d.paid_by_wallet = true;
  d.piece_replicas = {2, 2};
  fileFacts e = file('e', "expired.txt", "2026-11-01T00:00:00Z", "Stored");
  // Ended at slot 50 while the ledger is at 100, so expiry replaces the copy-count line.
  e.lease_end_slot = 50;
  e.piece_replicas = {3};
  fileFacts f = file('f', "repaired.txt", "2026-11-15T00:00:00Z", "Stored");
  // A pending revision gives the repair line, which also hides the one-copy warning that its
  // single holder would otherwise earn.
  f.revision_pending = true;
  f.until_deleted = true;
  f.lease_end_slot = kForever;
  f.piece_replicas = {1};
  r.files = {a, b, q, d, e, f};
  return r;
}

// No fixed network and no public testnet, so the keys come from the running ledger's profile. The
// volume limit of 77,500,000,000 bytes is offered as 77 GB.
stateInputs labDashboard() {
  stateInputs in;
  in.wallet_file = true;
  in.volume_limit = 77'500'000'000;
  in.payouts = {{.time = "2026-12-19 12:00:00", .amount = "0.10000000", .detail = "Proof reward"}};
  in.logs = {"12:00:00  Node started.", "12:00:02  Ledger synchronized."};
  in.running = labValidator();
  return in;
}

// The fuller counterpart of labDashboard: fixed network, transfers, pending payments and usage are
// all filled, so the optional keys appear in the golden text.
stateInputs pairDashboard() {
  stateInputs in;
  in.fixed = pairNetwork();
  in.public_testnet = true;
  in.wallet_file = true;
  // The transfers are a map, so "download-2" is written before "upload-1" whatever the order of
  // insertion.
  in.transfers["upload-1"] = {.transport = "tor",
                              .hosts = 3,
                              .acknowledged = 1'048'576,
                              .receipt_rate = 65'536,
                              .direction = "upload",
                              .bytes = 2'097'152,
                              .total = 4'194'304,
                              .rate = 131'072,
                              .target = 262'144};
  in.transfers["download-2"] = {
      .direction = "download", .bytes = 5, .total = 10, .rate = 1, .target = 2};
  // The first row has no txid and the second has one, covering both the omitted and the written
  // key.
  in.pending_transfers = {
      {.id = "p1", .recipient = "ekv1friend", .amount = "0.00000005", .status = "Queued"},
      {.id = "p2",
       .recipient = "ekv1other",
       .amount = "0.00000007",
       .status = "Submitted",
       .txid = std::string(64, 'e')}};
  in.usage = NodeUsage{.since = 1'766'000'000,
                       .running_seconds = 3600,
                       .received = 100,
                       .sent = 200,
                       .hours = {{.start = 1'766'142'000, .received = 10, .sent = 20}}};
  runningInputs& r = in.running.emplace();
  r.live = pairNetwork().ledger;
  r.cfg.network = pairNetwork();
  r.address = "ekv1pair";
  r.account.Balance = 5;
  // Shown because economy 3 pays hourly and the amount is not zero: 1,200,000,500 units read as
  // 12.00000500.
  r.account.Accrued = 1'200'000'500;
  r.account.Welcomed = true;
  r.totals.Height = 7;
  for (int i = 0; i < 32; ++i) r.totals.Tip += "cd";
  // More than the welcome pool holds, so the remaining amount must be clamped to zero.
  r.totals.WelcomeIssued = 12'000'000'000'000;
  // On a pair chain 2000 shards need less than the base of 10 GB, so the base stays the smallest
  // allocation.
  r.vault = {.Capacity = 10'000'000'000, .Shards = 2000};
  r.peer_id = "12D3KooWPair";
  r.peers = 2;
  return in;
}

// Compares the whole encoded text, so key order, omitted keys and null against [] are checked
// together with the values.
TEST(StateGolden, EachScreenAsTheIndependentEncoderWritesIt) {
  struct Case {
    const char* name;
    stateInputs in;
  };
  stateInputs setup;
  // The odd 999 bytes must vanish: the limit reads as 250 GB.
  setup.volume_limit = 250'000'000'999;
  stateInputs unlock;
  unlock.fixed = pairNetwork();
  unlock.public_testnet = true;
  unlock.wallet_file = true;
  unlock.startup_error =
      "Could not start the node. ledger and node configuration have different genesis "
      "commitments";
  unlock.logs = {"12:00:00  Wallet unlocked. Synchronizing the network ledger."};
  stateInputs network;
  network.choose_network = true;
  // One byte short of 43 GB, so it has to round down to 42.
  network.volume_limit = 42'999'999'999;
  const Case cases[] = {{"setup", setup},
                        {"unlock", unlock},
                        {"network", network},
                        {"dashboard", labDashboard()},
                        {"dashboard_committee", pairDashboard()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(renderState(c.in)), golden(c.name));
  }
}

// Feeds validator fields that disagree with the engine flag and checks which side wins, then
// checks where the keys stand in the text.
TEST(StateValidator, TheCommitteeReadOutAndTheCheckpointLine) {
  stateInputs in = pairDashboard();
  runningInputs& r = *in.running;
  // On its own this would make is_validator true; the fields below say false and must override it.
  r.engine = true;
  r.validator = ValidatorFields{.count = 2,
                                .quorum = 2,
                                .community_independent = true,
                                .is_validator = false,
                                .rounds = 7,
                                .span = 120,
                                .recent = true,
                                .status = "retired"};
  r.launch_line =
      "Checking hours without certified activity · 2 provisional hours · "
      "0.50000000 EKV pending (not spendable)";
  r.launch_hours = 2;
  r.launch_pending = "0.50000000";
  const State st = renderState(in);
  EXPECT_TRUE(st.rotating);
  EXPECT_EQ(st.validator_status, "retired");
  EXPECT_FALSE(st.is_validator) << "a rotating chain's validator is the one holding a voter";
  EXPECT_EQ(std::tie(st.validator_rounds, st.validator_span, st.validator_recent),
            std::make_tuple(7u, 120u, true));
  EXPECT_EQ(std::tie(st.validator_count, st.validator_quorum), std::make_tuple(2, 2));
  EXPECT_TRUE(st.community_independent);
  const std::string text = encoded(st);
  // The launch keys are omitted when empty, so this beginning also proves that they are written
  // first once they have values.
  EXPECT_TRUE(text.starts_with(
      R"j({"launchStatus":"Checking hours without certified activity · 2 provisional hours · )j"
      R"j(0.50000000 EKV pending (not spendable)","launchHours":2,"launchPending":"0.50000000",)j"
      R"j("rotating":true,"validatorStatus":"retired","validatorRounds":7,"validatorSpan":120,)j"
      R"j("validatorRecent":true,"validatorCount":2,"validatorQuorum":2,)j"
      R"j("communityIndependent":true,)j"))
      << text.substr(0, 400);
}

// Covers an amount above one EKV, one below it that needs leading zeros, and one with a small
// fraction after a two-digit whole part.
TEST(StateAmounts, BaseUnitsReadAsEightDigits) {
  for (auto [units, want] : {std::pair<ledger::Amount, const char*>{150'000'000, "1.50000000"},
                             {5, "0.00000005"},
                             {1'200'000'500, "12.00000500"}}) {
    stateInputs in = labDashboard();
    in.running->account.Balance = units;
    EXPECT_EQ(renderState(in).balance, want);
  }
}

// The smallest size is the larger of the chain's base, 5 or 10, and the vault's need rounded up.
// On the pair chain 2000 shards stay at the base of 10, while 3000 push it to 13.
TEST(StateAllocation, SmallestSizeHoldsEveryStoredShard) {
  struct Case {
    const char* chain;
    int64_t shards;
    int64_t want;
  };
  const std::string pair = pairNetwork().ledger.ChainID;
  const Case cases[] = {
      {"ekv-dev-a", 0, 5},      {"ekv-dev-a", 300, 5},    {"ekv-dev-a", 2000, 9},
      {pair.c_str(), 2000, 10}, {pair.c_str(), 3000, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %d", c.chain, static_cast<int>(c.shards)));
    stateInputs in = labDashboard();
    // Set in the configuration and not in r.live, because renderState takes the base size from the
    // configured chain.
    in.running->cfg.network.ledger.ChainID = c.chain;
    in.running->vault.Shards = c.shards;
    EXPECT_EQ(renderState(in).allocation_min_gb, c.want);
  }
}

// Walks the peer block of connection. The two committee rows differ in the sync result, the last
// two in whether the node signs for itself.
TEST(StateConnection, StatusAndSyncLines) {
  struct Case {
    const char* what;
    size_t peers;
    bool committee;
    bool synced;
    bool engine;
    const char* status;
    const char* sync;
  };
  const Case cases[] = {
      {"alone", 0, true, false, false, "Waiting for peers", "Waiting for a peer"},
      {"committee, not synced", 1, true, false, true, "Peer connected · ledger sync pending",
       "Peer connected · awaiting ledger sync"},
      {"committee, synced", 1, true, true, false, "Online",
       "Last synchronization with a peer succeeded"},
      {"own signer", 1, false, false, true, "Online", "Local signing node"},
      {"plain participant", 1, false, false, false, "Online",
       "Peer connected · awaiting ledger sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stateInputs in = labDashboard();
    // Without the public testnet flag sync_pending stays false, and the last check of the loop
    // would have nothing to show.
    in.public_testnet = true;
    runningInputs& r = *in.running;
    r.peers = c.peers;
    r.mesh_sync_ok = c.synced;
    r.engine = c.engine;
    // Replaces the live profile alone, since the committee test reads that one. The other rows
    // keep the lab profile, which has no committee.
    if (c.committee) r.live = pairNetwork().ledger;
    State st = renderState(in);
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.overview->sync_status, c.sync);
    // Pending on a committee chain until a sync has succeeded and a peer is connected; one without
    // the other is not enough.
    EXPECT_EQ(st.sync_pending, c.committee && !(c.synced && c.peers > 0));
  }
}

// Sets the initial-wallet, solo and peer conditions together to show which block of connection has
// the last word.
TEST(StateConnection, TestStartAndSoloLines) {
  const std::string signer = "ekv1signer";
  struct Case {
    const char* what;
    bool start_online;
    bool solo_online;
    size_t peers;
    const char* status;
    const char* sync;
  };
  // The second row is the telling one: start_online alone would give "Online · initial wallet",
  // yet with shared capacity and no peer the solo block overwrites it.
  const Case cases[] = {
      {"test start, offline", false, false, 0, "Checking Tor connection",
       "Checking connectivity for solo storage rewards"},
      {"test start reached", true, false, 0, "Checking Tor connection",
       "Checking connectivity for solo storage rewards"},
      {"solo online", true, true, 0, "Online · solo",
       "Solo rewards pending · a second validator is needed for settlement"},
      {"peer connected", true, true, 1, "Online", "Local signing node"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stateInputs in = labDashboard();
    in.signer_address = signer;
    runningInputs& r = *in.running;
    r.live.TestStarter = signer;
    // Together with the matching signer this opens the initial-wallet block, so the solo lines are
    // proved to replace real text and not the defaults.
    r.starter_open = true;
    r.start_online = c.start_online;
    r.shared_capacity = true;
    r.account.Welcomed = true;
    r.solo_slots = 3;
    r.solo_amount = 150'000'000;
    r.solo_online = c.solo_online;
    r.peers = c.peers;
    State st = renderState(in);
    EXPECT_EQ(st.status, c.status);
    EXPECT_EQ(st.overview->sync_status, c.sync);
    // The pending slots and amount do not depend on peers, so they hold in every row, including
    // the one with a peer.
    EXPECT_EQ(st.solo_slots, 3);
    EXPECT_EQ(st.solo_pending, "1.50000000");
    // A connected peer clears the flag even when the input says solo is online.
    EXPECT_EQ(st.solo_online, c.solo_online && c.peers == 0);
  }
  // Without shared capacity only the test-start lines apply.
  stateInputs in = labDashboard();
  in.signer_address = signer;
  in.running->live.TestStarter = signer;
  in.running->starter_open = true;
  in.running->start_online = true;
  in.running->peers = 0;
  State st = renderState(in);
  EXPECT_EQ(st.status, "Online · initial wallet");
  EXPECT_EQ(st.overview->sync_status,
            "Initial wallet online · second activation requires another validator");
  EXPECT_EQ(st.solo_slots, 0);
  // The amount stays an empty string without the solo block, and the encoder leaves an empty
  // soloPending out.
  EXPECT_EQ(encoded(st).find("soloPending"), std::string::npos);
}

// Each row stops at a different return of welcomeStatus, except that the claim and confirmation
// wording is also tried with the 10 EKV grant.
TEST(StateWelcome, LinesByGrantAndPool) {
  struct Case {
    const char* what;
    const char* chain;
    uint8_t economy;
    bool claimed;
    ledger::Amount issued;
    bool validator;
    const char* want;
  };
  // The pool row leaves less than 100,000,000 units, one EKV, which is too little for even the
  // smaller grant. The v2 row has economy 3, so its automatic bonus comes from the chain name and
  // not from the economy version.
  const Case cases[] = {
      {"lab grant claimed", "ekv-lab-x", 2, true, 0, false,
       "10 experimental EKV confirmed for this wallet."},
      {"lab grant to claim", "ekv-lab-x", 2, false, 0, false,
       "Claim 10 experimental EKV once for this wallet."},
      {"dev grant to claim", "ekv-dev-x", 2, false, 0, false, "Claim 1 EKV once for this wallet."},
      {"pool spent", "ekv-dev-x", 2, false, 9'999'900'000'001, false,
       "The welcome pool has been fully claimed."},
      {"automatic, operator", "ekv-dev-x", 1, false, 0, true,
       "The network operator does not claim an automatic wallet bonus."},
      {"automatic", "ekv-lab-public-v2-x", 3, false, 0, false,
       "Waiting for the network to confirm your 1 EKV activation bonus."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stateInputs in = labDashboard();
    runningInputs& r = *in.running;
    r.live.ChainID = c.chain;
    r.live.EconomyVersion = c.economy;
    r.account.Welcomed = c.claimed;
    r.totals.WelcomeIssued = c.issued;
    // No ValidatorFields are present, so the engine flag alone decides is_validator and with it
    // the operator's line.
    r.engine = c.validator;
    EXPECT_EQ(renderState(in).welcome_status, c.want);
  }
}

// Calls fileStatus directly with the earlier-payment flag given by hand. Each case starts from a
// plain stored file whose lease ends at 1000, read at slot 100.
TEST(StateFiles, StatusRules) {
  runningInputs r = labValidator();
  struct Case {
    const char* what;
    std::function<void(fileFacts&, runningInputs&)> set;
    bool earlier;
    const char* want;
  };
  const Case cases[] = {
      {"queued, nothing outstanding", [](fileFacts& f, runningInputs&) { f.queued = true; }, false,
       "Upload pending · encrypted locally, queued for approval"},
      {"queued, needs a new quote",
       [](fileFacts& f, runningInputs&) {
         // Needing a quote switches the queue line off, so the record's own status shows through
         // even though an earlier payment is flagged.
         f.queued = true;
         f.needs_quote = true;
       },
       true, "Stored"},
      {"more than four copies count as four",
       [](fileFacts& f, runningInputs&) {
         // The minimum search starts from the cap of 4, so 6 and 5 holders both lose to it.
         f.piece_replicas = {6, 5};
       },
       false, "Stored · 4 copies per shard"},
      {"no copies suffix off the lab chains",
       [](fileFacts& f, runningInputs& r) {
         // A single holder on a chain without the lab prefix: no warning is appended.
         f.piece_replicas = {1};
         r.live.ChainID = "ekv-dev-x";
       },
       false, "Stored"},
      {"no copies suffix on a puzzle",
       [](fileFacts& f, runningInputs&) {
         f.piece_replicas = {1};
         f.puzzle = true;
       },
       false, "Stored"},
      {"paid, with a copy count",
       [](fileFacts& f, runningInputs&) {
         f.paid_by_wallet = true;
         f.piece_replicas = {3, 3};
       },
       false, "Stored · payment confirmed · 3 copies per shard"},
      {"placements changed",
       [](fileFacts& f, runningInputs&) {
         // The lease ended at slot 1, long before slot 100, yet the repair line is tested first
         // and wins.
         f.placements_dirty = true;
         f.lease_end_slot = 1;
       },
       false, "Repaired · updating lease"},
      {"lease ends at this slot", [](fileFacts& f, runningInputs&) { f.lease_end_slot = 100; },
       false, "Lease expired · retention not guaranteed"},
      {"an upload's receipt line after its lease ended",
       [](fileFacts& f, runningInputs&) {
         // The lease end equals the current slot, which counts as expired, but the receipt line is
         // applied afterwards and replaces it.
         f.lease_end_slot = 100;
         f.receipt = "Upload pending · 1 of 2 fragment copies acknowledged";
       },
       false, "Upload pending · 1 of 2 fragment copies acknowledged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fileFacts f = file('a', "x", "2026-01-01T00:00:00Z", "Stored");
    // A fresh copy for each case, since some cases change the chain name and would otherwise leak
    // it into the next.
    runningInputs rr = r;
    c.set(f, rr);
    EXPECT_EQ(fileStatus(f, rr, c.earlier), c.want);
  }
}

// Looks at the rule from outside: one file's nonces and flags are changed, and the answer is read
// from the line of another file that is queued.
TEST(StateFiles, WhatMakesAnEarlierPaymentOutstanding) {
  struct Case {
    const char* what;
    std::function<void(fileFacts&)> set;
    bool outstanding;
  };
  // The account has confirmed 7, so 8 and 9 are outstanding and 7 is not. The last three rows keep
  // nonce 8 and show that an ended lease, a needed quote or a revocation cancels it.
  const Case cases[] = {
      {"payment above the confirmed number", [](fileFacts& f) { f.payment_nonce = 8; }, true},
      {"payment confirmed", [](fileFacts& f) { f.payment_nonce = 7; }, false},
      {"pending upload above it", [](fileFacts& f) { f.pending_upload_nonce = 9; }, true},
      {"lease ended",
       [](fileFacts& f) {
         f.payment_nonce = 8;
         f.lease_end_slot = 100;
       },
       false},
      {"needs a new quote",
       [](fileFacts& f) {
         f.payment_nonce = 8;
         f.needs_quote = true;
       },
       false},
      {"being revoked",
       [](fileFacts& f) {
         f.payment_nonce = 8;
         f.revoked_or_unavailable = true;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stateInputs in = labDashboard();
    runningInputs& r = *in.running;
    fileFacts other = file('b', "other", "2026-01-01T00:00:00Z", "Stored");
    c.set(other);
    // Dated a day after the other file, so the sort puts it in front, where the checks look.
    fileFacts queued = file('c', "queued", "2026-01-02T00:00:00Z", "Encrypted");
    queued.queued = true;
    r.files = {other, queued};
    State st = renderState(in);
    ASSERT_EQ(st.files->size(), 2u);
    EXPECT_EQ(st.files->front().id, queued.id) << "newest first";
    EXPECT_EQ(st.files->front().status,
              c.outstanding ? "Upload pending · encrypted locally, waiting for the previous payment"
                            : "Upload pending · encrypted locally, queued for approval");
  }
}

// A stored record whose ID and lease ID repeat its letter, so two letters give two records that
// cannot be confused.
FileRecord record(char c, std::string created, uint64_t end_slot) {
  FileRecord r;
  r.ID = std::string(32, c);
  r.Name = std::string(1, c) + ".txt";
  r.Size = 100;
  r.Price = "0.00000100";
  r.Created = std::move(created);
  r.Status = "Stored";
  r.Lease.ID = std::string(64, c);
  r.Lease.EndSlot = end_slot;
  return r;
}

// One placement per number, with that many replicas: {2, 1} gives a piece held by p0 and p1 and
// another held by p0.
std::vector<Placement> placed(std::initializer_list<size_t> holders) {
  std::vector<Placement> out;
  for (size_t n : holders) {
    Placement p{.Hash = std::string(64, '0'), .Copies = static_cast<int64_t>(n)};
    for (size_t i = 0; i < n; ++i) p.Replicas.push_back({.PeerID = base::Sprintf("p%d", int(i))});
    out.push_back(std::move(p));
  }
  return out;
}

// Goes one step further back than StatusRules: real catalog records pass through factsOf first, so
// the mapping of flags and the conditions for a receipt line are covered too.
TEST(StateFiles, CatalogRecordsReadThroughTheirFlags) {
  struct Case {
    const char* what;
    std::function<void(FileRecord&, FileRecord&)> set;  // the record, and another beside it
    const char* want;
  };
  const Case cases[] = {
      {"one holder of a piece",
       [](FileRecord& r, FileRecord&) {
         // Two holders of one piece and one of the other: the weaker piece decides.
         r.Placements = placed({2, 1});
       },
       "Stored · one copy only (no redundancy)"},
      {"until deletion never expires",
       [](FileRecord& r, FileRecord&) {
         r.Lease.UntilDeleted = true;
         // An end slot of 0 would count as expired at slot 100; UntilDeleted must make factsOf
         // ignore it.
         r.Lease.EndSlot = 0;
       },
       "Stored"},
      {"queued behind a signed, unregistered payment",
       [](FileRecord& r, FileRecord& other) {
         r.QueuedUpload = true;
         other.PendingUpload = ledger::Transaction{};
         // Nonce 9 is above the confirmed 7, so the neighbour's signed transaction keeps the
         // queued file waiting although no PaymentNonce is set.
         other.PendingUpload->Nonce = 9;
       },
       "Upload pending · encrypted locally, waiting for the previous payment"},
      {"queued beside a revoked deletion's payment",
       [](FileRecord& r, FileRecord& other) {
         r.QueuedUpload = true;
         other.PaymentNonce = 9;
         // The neighbour's nonce 9 would count as outstanding, but a revoked deletion takes it
         // out, so the queued file does not wait for it.
         other.Deletion = FileDeletion{.Revoked = true};
       },
       "Upload pending · encrypted locally, queued for approval"},
      {"placements changed by repair", [](FileRecord& r, FileRecord&) { r.PlacementsDirty = true; },
       "Repaired · updating lease"},
      {"signed payment with receipts",
       [](FileRecord& r, FileRecord&) {
         r.Placements = placed({2, 2});
         // Mask 3 has two bits and mask 1 has one, giving 3 acknowledged of the 2 + 2 copies
         // placed.
         r.ReceiptMasks = {3, 1};
         r.PendingUpload = ledger::Transaction{};
         r.PendingUpload->Nonce = 8;
       },
       "Upload pending · 3 of 4 fragment copies acknowledged"},
      {"reserved, every copy on its host",
       [](FileRecord& r, FileRecord&) {
         r.Placements = placed({2, 1});
         // Three bits for three copies. On a reservation that means saved on the hosts, and the
         // receipt line also replaces the queue line set by QueuedUpload.
         r.ReceiptMasks = {3, 1};
         r.QueuedUpload = true;
         r.ReservedUpload = true;
       },
       "Upload pending · saved on hosts, waiting for proofs or prior payments"},
      {"reserved, needing a new quote",
       [](FileRecord& r, FileRecord&) {
         r.Placements = placed({2, 1});
         r.QueuedUpload = true;
         r.ReservedUpload = true;
         // Switches off both the receipt line and the queue line, which lets the record's own
         // status about the price through.
         r.NeedsQuote = true;
         r.Status = "Storage price changed · select file for a new quote";
       },
       "Storage price changed · select file for a new quote"},
      {"signed payment before any placement",
       [](FileRecord& r, FileRecord&) {
         // With no placements there is nothing to count, so no "0 of 0" line is made and the
         // status stays.
         r.PendingUpload = ledger::Transaction{};
         r.PendingUpload->Nonce = 8;
       },
       "Stored"},
      {"signed payment, nothing acknowledged yet",
       [](FileRecord& r, FileRecord&) {
         r.Placements = placed({1});
         r.PendingUpload = ledger::Transaction{};
         r.PendingUpload->Nonce = 8;
       },
       "Upload pending · 0 of 1 fragment copies acknowledged"},
      {"being deleted during its upload",
       [](FileRecord& r, FileRecord&) {
         r.Placements = placed({1});
         r.PendingUpload = ledger::Transaction{};
         // The signed upload and its placement produce a receipt line too; the deletion line is
         // applied last and must win.
         r.Deletion = FileDeletion{.Revoked = true, .Remaining = {{"peer", std::string(64, 'a')}}};
       },
       "Deletion pending · 1 replica acknowledgements outstanding"},
      {"being deleted after its lease ended",
       [](FileRecord& r, FileRecord&) {
         // Slot 10 is past at slot 100, so this shows the deletion line over the expiry line.
         r.Lease.EndSlot = 10;
         r.Deletion = FileDeletion{.Revoked = true, .Remaining = {{"peer", std::string(64, 'a')}}};
       },
       "Deletion pending · 1 replica acknowledgements outstanding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileRecord r = record('a', "2026-02-01T00:00:00Z", 1000);
    FileRecord other = record('b', "2026-01-01T00:00:00Z", 1000);
    c.set(r, other);
    stateInputs in = labDashboard();
    // The neighbour is passed first although it is older, so finding r in front depends on the
    // sort.
    in.running->files = {factsOf(other, false), factsOf(r, false)};
    State st = renderState(in);
    ASSERT_EQ(st.files->size(), 2u);
    EXPECT_EQ(st.files->front().id, r.ID);
    EXPECT_EQ(st.files->front().status, c.want);
    EXPECT_EQ(st.files->front().until_deleted, r.Lease.UntilDeleted);
  }
}

// Copies acknowledged count the receipt bits, or without masks the holders
// of the pieces sent so far; a reservation whose copies are all in waits.
TEST(StateFiles, UploadReceiptLine) {
  struct Row {
    const char* name;
    base::Bytes masks;
    int64_t uploaded;
    bool reserved;
    const char* want;
  };
  // Each row has two pieces of two holders, four copies in total. In the last row the second piece
  // has no mask and counts zero, even though UploadedShards says 2.
  const Row rows[] = {
      {"masks 3 and 1", {3, 1}, 1, false, "Upload pending · 3 of 4 fragment copies acknowledged"},
      {"no masks, one piece done",
       {},
       1,
       false,
       "Upload pending · 2 of 4 fragment copies acknowledged"},
      {"reserved, all acknowledged",
       {3, 3},
       2,
       true,
       "Upload pending · saved on hosts, waiting for proofs or prior payments"},
      {"paid, all acknowledged",
       {3, 3},
       2,
       false,
       "Upload pending · 4 of 4 fragment copies acknowledged"},
      {"reserved, none yet", {}, 0, true, "Upload pending · 0 of 4 fragment copies acknowledged"},
      {"fewer masks than pieces",
       {3},
       2,
       false,
       "Upload pending · 2 of 4 fragment copies acknowledged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileRecord r;
    r.Placements = placed({2, 2});
    r.ReceiptMasks = row.masks;
    r.UploadedShards = row.uploaded;
    // Separates the two fully acknowledged rows: reserved gives the waiting line, paid keeps the
    // "4 of 4" count.
    r.ReservedUpload = row.reserved;
    EXPECT_EQ(uploadReceiptStatus(r), row.want);
  }
}

// --- through a real service ---

struct Node {
  localfs::testing::TempDir dir{"ekv-state"};
  // Declared before sparse and svc, which refer to it. Members are destroyed in reverse order, so
  // the service goes first and its file system outlives it.
  FaultFs fs;
  testing::SparseDisk sparse{fs};
  std::unique_ptr<Service> svc;
  // Listens on loopback with port 0, so the system picks a free port and nodes of parallel tests
  // do not collide.
  explicit Node(ServiceOptions o = {}) {
    ::setenv("EKV_LISTEN", "/ip4/127.0.0.1/tcp/0", 1);
    o.fs = &sparse;
    svc = std::make_unique<Service>(dir.path(), std::move(o));
  }
  void start(base::IoThreads& io) {
    // A failed ASSERT here leaves this helper only, not the calling test, which then goes on to
    // its own checks.
    ASSERT_TRUE(support::RunOn(io, GenerateWallet(*svc, {})));
    auto st = support::RunOn(io, StartNode(*svc, {}, std::string(kPassword), 5, "", ""));
    ASSERT_TRUE(st) << st.error().Message();
  }
  std::shared_ptr<p2p::Node> node() {
    // The pointer is copied under mu, so the caller holds the node safely after the lock is gone.
    std::lock_guard lk(svc->mu_);
    return svc->node_;
  }
};

// A real, parseable peer ID built from a fixed key, with no node behind it.
std::string otherPeer(uint8_t n) { return libp2p::PeerId::FromEd25519(key(n)).ToString(); }

// Follows one service through its life: built, started, given a catalog and payouts by hand,
// closed, and finally left with the traces of an interrupted creation. The screen is read at each
// stage.
TEST(StateService, BuiltThenRunningDevelopmentNode) {
  base::IoThreads io;
  Node n;
  State built = CurrentState(*n.svc);
  EXPECT_EQ(built.screen, "setup");
  EXPECT_EQ(built.balance, "0.00000000");
  EXPECT_FALSE(built.running);
  // Both searches landing on the same position means the first "files" key is the one followed by
  // []. The null checks for logs and payouts work the same way.
  EXPECT_EQ(encoded(built).find("\"files\":[]"), encoded(built).find("\"files\""));
  EXPECT_EQ(encoded(built).find("\"logs\":null"), encoded(built).find("\"logs\""));
  EXPECT_GT(built.allocation_max_gb, 0) << "the sparse disk's volume";
  base::Result<std::string> before = NetworkBytes(*n.svc);
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().Is(ErrStartNodeFirst));

  n.start(io);
  State st = CurrentState(*n.svc);
  EXPECT_EQ(st.screen, "dashboard");
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.peer_id, n.node()->ID());
  EXPECT_EQ(st.capacity, 5 * kBytesPerGB);
  EXPECT_EQ(st.allocation_min_gb, 5);
  EXPECT_TRUE(st.is_validator);
  EXPECT_EQ(st.status, "Waiting for peers");
  ASSERT_TRUE(st.files);
  EXPECT_TRUE(st.files->empty());
  // A log line starts with an eight-character time and two spaces, so the text begins at index 10.
  EXPECT_EQ(st.logs.back().substr(10), kNodeStartedLine);
  EXPECT_EQ(encoded(st).find("\"payouts\":null"), encoded(st).find("\"payouts\""));

  // The catalog and the scheduler's payouts as the service holds them. The
  // scheduler publishes its own record once its task runs, which would
  // replace one set before it.
  ASSERT_TRUE(support::Eventually(
      [&] {
        std::lock_guard lk(n.svc->mu_);
        return n.svc->scheduled_ != nullptr;
      },
      std::chrono::seconds(30)));
  {
    // Replaces the service's own catalog and payouts under mu, as CurrentState reads both under
    // the same lock.
    std::lock_guard lk(n.svc->mu_);
    auto catalog = std::make_shared<Catalog>();
    for (auto [c, created] : {std::pair{'a', "2026-03-01T00:00:00Z"},
                              {'b', "2026-05-01T00:00:00.250Z"},
                              {'c', "2026-04-01T00:00:00Z"}}) {
      FileRecord r = record(c, created, kForever);
      r.Placements = placed({1});
      catalog->Files[r.ID] = r;
    }
    n.svc->files_ = std::move(catalog);
    n.svc->scheduled_ = std::make_shared<Scheduled>();
    n.svc->scheduled_->payouts = {
        {.time = "2026-12-19T12:00:00Z", .amount = "0.00000005", .detail = "Proof reward"}};
  }
  State listed = CurrentState(*n.svc);
  ASSERT_TRUE(listed.files);
  std::vector<std::string> order;
  for (const FileSummary& f : *listed.files) order.push_back(f.name);
  // May, April, March: newest first, unlike the order of insertion.
  EXPECT_EQ(order, (std::vector<std::string>{"b.txt", "c.txt", "a.txt"}));
  EXPECT_EQ(listed.files->front().status, "Stored") << "no copy count off the lab chains";
  // The running scheduler may append payouts of its own blocks behind it.
  EXPECT_NE(encoded(listed).find("\"payouts\":[{\"time\":\"2026-12-19T12:00:00Z\",\"amount\":"
                                 "\"0.00000005\",\"detail\":\"Proof reward\"}"),
            std::string::npos);
  {
    std::lock_guard lk(n.svc->mu_);
    EXPECT_EQ(st.genesis_id, ledger::GenesisID(n.svc->cfg_.network.ledger));
  }

  // The authority of a network without transport hands out its own addresses.
  base::Result<std::string> bytes = NetworkBytes(*n.svc);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  NetworkConfig back;
  ASSERT_TRUE(decodeConfig(base::AsBytes(*bytes), back));
  // The configured profile carries the node's present addresses as bootstrap, which NetworkBytes
  // fills in just for the authority of a network with no transport.
  EXPECT_EQ(back.bootstrap, std::optional(n.node()->Addresses()));
  EXPECT_EQ(back.authority_peer_id, n.node()->ID());
  EXPECT_NE(bytes->find("\n  \"genesis_id\""), std::string::npos) << "two-space indent";
  EXPECT_TRUE(support::RunOn(io, Close(*n.svc)));

  State locked = CurrentState(*n.svc);
  EXPECT_EQ(locked.screen, "unlock");
  EXPECT_FALSE(locked.running);

  // A creation marker beside "node.json" is a finished creation; without it,
  // a killed one, whose leftover wallet the next creation removes.
  const std::string marker = n.dir.path() + "/" + std::string(kCreationMarkerFile);
  // With both the marker and node.json present the creation counts as finished, so the wallet can
  // still be unlocked.
  ASSERT_TRUE(localfs::AtomicWrite(marker, base::AsBytes("{}"), n.sparse));
  EXPECT_EQ(CurrentState(*n.svc).screen, "unlock");
  // Now the marker stands without node.json, which hides the wallet and sends the user back to
  // setup.
  ASSERT_TRUE(n.sparse.Remove(n.dir.path() + "/" + std::string(kConfigFile)));
  EXPECT_EQ(CurrentState(*n.svc).screen, "setup");
}

// The keys a fixed network gives before any node runs, read through a built
// service: the test starter's offer, the invitation export, the screen.
TEST(StateService, FixedNetworkKeysBeforeANodeRuns) {
  base::Result<wallet::Wallet> made = wallet::Wallet::Generate();
  ASSERT_TRUE(made);
  auto signer = std::make_shared<const wallet::Wallet>(std::move(*made));
  NetworkConfig mesh = pairNetwork();
  // The v2 lab prefix together with economy 3 turns on the lab, automatic-welcome, storage-choice
  // and hourly flags at once, which the loop checks in one line.
  mesh.ledger.ChainID = "ekv-lab-public-v2-golden";
  mesh.ledger.TestStarter = signer->Address();
  struct Case {
    const char* what;
    NetworkConfig net;
    bool public_testnet;
    std::shared_ptr<const wallet::Wallet> signer;
    bool available, ready, invite;
  };
  NetworkConfig no_starter = mesh;
  no_starter.ledger.TestStarter.clear();
  NetworkConfig relay = mesh;
  relay.transport = "tor-relay";
  // The starter is offered while no signer is set and ready once the signer's address matches.
  // Both need a public network whose profile has a test starter on the mesh; the invitation is
  // offered just on the private one.
  const Case cases[] = {
      {"public, starter, no signer", mesh, true, nullptr, true, false, false},
      {"public, the starter signs", mesh, true, signer, false, true, false},
      {"public, no starter in the profile", no_starter, true, nullptr, false, false, false},
      {"public, not a mesh", relay, true, nullptr, false, false, false},
      {"private network", mesh, false, nullptr, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    localfs::testing::TempDir dir{"ekv-state"};
    // Built but not started, so the keys come from the fixed profile and not from a ledger.
    Service s(dir.path(), ServiceOptions{.fixed_network = c.net,
                                         .public_testnet = c.public_testnet,
                                         .test_kit_signer = c.signer});
    State st = CurrentState(s);
    EXPECT_EQ(st.screen, "setup");
    EXPECT_EQ(st.starter_available, c.available);
    EXPECT_EQ(st.starter_ready, c.ready);
    EXPECT_EQ(st.can_export_invite, c.invite);
    EXPECT_EQ(st.public_testnet, c.public_testnet);
    EXPECT_TRUE(st.lab && st.automatic_welcome && st.storage_choice && st.hourly_payouts);
    EXPECT_EQ(st.chain_id, c.net.ledger.ChainID) << "economy 3 shows its network";
    // The chain name lacks the pair prefix, so the base stays at 5.
    EXPECT_EQ(st.allocation_min_gb, 5);
  }
}

// Closes the node first, so the unlock runs against a wallet and configuration already on disk and
// returns its provisional record.
TEST(StateService, ProvisionalStateOfADesktopUnlock) {
  base::IoThreads io;
  Node n;
  n.start(io);
  ASSERT_TRUE(support::RunOn(io, Close(*n.svc)));
  base::Result<State> shown = support::RunOn(io, UnlockDesktop(*n.svc, {}, std::string(kPassword)));
  ASSERT_TRUE(shown) << shown.error().Message();
  State masked = *shown;
  ASSERT_FALSE(masked.address.empty());
  ASSERT_TRUE(masked.chain_id.starts_with("ekv-dev-"));
  ASSERT_EQ(masked.genesis_id.size(), 64u);
  // These three differ from run to run, so they are checked for shape above and then replaced by
  // the fixed words the golden text uses.
  masked.address = "ADDRESS";
  masked.chain_id = "CHAIN";
  masked.genesis_id = "GENESIS";
  EXPECT_EQ(encoded(masked), golden("provisional"));
  EXPECT_TRUE(support::RunOn(io, Close(*n.svc)));
}

TEST(AllowUploader, AddsOnceAndRestoresOnFailure) {
  base::IoThreads io;
  Node n;
  const std::string peer = otherPeer(7);
  // The peer ID is valid, so the refusal comes from the absent node and not from the parse.
  base::Status early = support::RunOn(io, AllowUploader(*n.svc, {}, peer));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrStartNodeFirst));
  n.start(io);

  // Blank, foreign and cut-short IDs are all refused by the parse, before op is asked for.
  for (const char* bad : {"", "   ", "not-a-peer", "12D3KooW"}) {
    base::Status st = support::RunOn(io, AllowUploader(*n.svc, {}, bad));
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().Is(ErrUploaderID));
  }

  // The surrounding blanks must be trimmed: the list read back below holds the bare ID.
  ASSERT_TRUE(support::RunOn(io, AllowUploader(*n.svc, {}, " \t" + peer + "\n")));
  const libp2p::PeerId id = *libp2p::PeerId::Parse(peer);
  EXPECT_TRUE(n.node()->Allowed(id));
  // Reads the list from disk, so the change is confirmed in the file as well as in the running
  // node.
  auto saved = readNodeConfig(n.dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->uploaders, std::optional(std::vector<std::string>{peer}));
  EXPECT_EQ(n.svc->logLines().back().substr(10), kUploaderAddedLine);

  // Listed already: nothing is written, nothing logged.
  const int calls = n.fs.Calls();
  const size_t lines = n.svc->logLines().size();
  ASSERT_TRUE(support::RunOn(io, AllowUploader(*n.svc, {}, peer)));
  EXPECT_EQ(n.fs.Calls(), calls);
  EXPECT_EQ(n.svc->logLines().size(), lines);

  // node.json cannot be replaced: the node and the record keep the old list.
  const std::string second = otherPeer(8);
  // Fails just the rename onto node.json, the last step of replacing it, so the node has accepted
  // the new list by the time saving fails.
  n.fs.hook = [](const localfs::testing::Op& op) {
    return op.kind == localfs::testing::Op::kRename && op.to.filename() == "node.json" ? EIO : 0;
  };
  base::Status failed = support::RunOn(io, AllowUploader(*n.svc, {}, second));
  n.fs.hook = nullptr;
  ASSERT_FALSE(failed);
  // The rollback has to reach the node, the record in memory and the file: the second peer is gone
  // from each and the first is still there.
  EXPECT_FALSE(n.node()->Allowed(*libp2p::PeerId::Parse(second)));
  EXPECT_TRUE(n.node()->Allowed(id));
  {
    std::lock_guard lk(n.svc->mu_);
    EXPECT_EQ(n.svc->cfg_.uploaders, std::optional(std::vector<std::string>{peer}));
  }
  saved = readNodeConfig(n.dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->uploaders, std::optional(std::vector<std::string>{peer}));
  EXPECT_TRUE(support::RunOn(io, Close(*n.svc)));
}

// The uploads' flows reach the record and the monitor through the started
// service; idle, neither shows a transfer.
TEST(StateService, AnUploadFlowInTheRecordAndTheMonitorQueue) {
  base::IoThreads io;
  Node n;
  n.start(io);
  Service& s = *n.svc;
  const std::string id(32, 'f');
  // The storage queue leaves a record alone while its stripe is held.
  ASSERT_TRUE(s.fileWork(id).TryLock());
  uint64_t slot = 0;
  {
    std::lock_guard lk(s.mu_);
    FileRecord r = record('f', "2026-12-01T00:00:00Z", kForever);
    // Marks the record as an upload in progress, which is why the monitor counts it as a retry
    // while no flow runs for it.
    r.ReservedUpload = true;
    s.files_->Files[r.ID] = r;
    slot = s.currentSlot(s.clock().Now());
  }
  // Returns uploading, retry, sent and acknowledged in that order, so one comparison covers what
  // the monitor says about the record.
  auto queue = [&] {
    monitor::Sample m;
    monitorQueue(s, m, 0, slot);
    return std::vector<int64_t>{m.Uploading, m.Retry, m.SentBytes, m.AckBytes};
  };
  const State idle = CurrentState(s);
  EXPECT_TRUE(idle.transfers.empty());
  EXPECT_EQ(encoded(idle).find("\"transfers\""), std::string::npos);
  EXPECT_EQ(queue(), (std::vector<int64_t>{0, 1, 0, 0})) << "no flow, no step: a retry";

  // Starts at 1,048,576 of 4,194,304 bytes. The add below puts another 1,048,576 on top, which the
  // monitor then reads as 2,097,152 sent with 1,048,576 acknowledged.
  BulkManager::Started flow =
      uploadRun(s)->bulk.startFlow(id, kDirectionUpload, 4'194'304, 1'048'576);
  flow.flow->describeRoute("", 3);
  flow.flow->add(1'048'576);
  const State moving = CurrentState(s);
  base::Result<std::string> transfers = json::Encode(moving.transfers);
  ASSERT_TRUE(transfers);
  EXPECT_EQ(*transfers, golden("transfers_upload"));
  // Looks for the whole run from soloSlots to storageChoice, so the transfers key must stand
  // between those two.
  EXPECT_NE(
      encoded(moving).find("\"soloSlots\":0,\"transfers\":" + *transfers + ",\"storageChoice\""),
      std::string::npos)
      << "in its place among the keys";
  EXPECT_EQ(queue(), (std::vector<int64_t>{1, 0, 2'097'152, 1'048'576}));

  // Ending the flow empties the record's transfers and turns the upload back into a retry, as
  // before it began.
  flow.finish();
  EXPECT_TRUE(CurrentState(s).transfers.empty());
  EXPECT_EQ(queue(), (std::vector<int64_t>{0, 1, 0, 0}));
  s.fileWork(id).Unlock();
  EXPECT_TRUE(support::RunOn(io, Close(s)));
}

// A long shared holder of op and an exclusive taker waiting behind it: the
// record still answers, and the uploader change gives up at its bound. The
// record is asked while the taker is known to wait: a record that queued for
// op would end only after the taker gave up, whatever the machine's load, so
// the taker's bound is kept well above a loaded machine's answer time.
TEST(StateService, AnswersWhileAnExclusiveTakerWaitsForOp) {
  base::IoThreads io;
  // The bound after which AllowUploader gives up on op. It has to stay above the two seconds
  // allowed for the record's answer.
  Node n(ServiceOptions{.exclusive_wait = std::chrono::milliseconds(3000)});
  n.start(io);
  // The scheduler's first pass may hold op for a moment after start.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polled every 10 ms for up to 10 seconds, because an exclusive holder makes a single attempt
  // fail.
  bool held = n.svc->op_.TryLockShared();
  while (!held && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    held = n.svc->op_.TryLockShared();
  }
  ASSERT_TRUE(held);
  std::future<base::Status> waiting =
      asio::co_spawn(io.Executor(), AllowUploader(*n.svc, {}, otherPeer(9)), asio::use_future);
  // Still unfinished after 50 ms, which shows the uploader change is held up behind the shared
  // holder and has not failed early.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const auto began = std::chrono::steady_clock::now();
  State st = CurrentState(*n.svc);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2000));
  EXPECT_TRUE(st.running);
  // Asked with no wait right after the record arrived: the taker was pending throughout, so the
  // answer did not come from op being freed.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the taker still waits";
  // Blocks until the three-second bound runs out. The shared hold is kept until then, so the
  // result has to be the busy error.
  base::Status refused = waiting.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBusy)) << refused.error().Message();
  n.svc->op_.UnlockShared();
  {
    std::lock_guard lk(n.svc->mu_);
    // op is taken before the configuration is edited, so giving up leaves the list absent as it
    // was, not empty.
    EXPECT_FALSE(n.svc->cfg_.uploaders) << "nothing changed";
  }
  EXPECT_TRUE(support::RunOn(io, Close(*n.svc)));
}

}  // namespace
}  // namespace ekv::app

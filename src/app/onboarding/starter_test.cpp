/*
 * Tests the starter import against a real Service in a temporary directory. StarterDesktop builds
 * a two-seat network and a service fixed to it, and the helpers write seat files and read back
 * what was saved. The tests cover a good import followed by a refused second one, sealing under
 * one of two private keyrings, and a table of refusals that must leave neither a saved file nor a
 * signer.
 */
#include "app/onboarding/starter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/kits/kits.hpp"
#include "localfs/fault_fs.hpp"
#include "platform/base/pool.hpp"
#include "platform/dataprotect/dataprotect.hpp"
#include "support/keyring.hpp"
#include "support/run_on.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

namespace fs = std::filesystem;

// A two-seat test network over Tor whose first seat is the test starter.
NetworkConfig starterNetwork(std::vector<wallet::Wallet>& seats) {
  seats.clear();
  seats.push_back(*wallet::Wallet::Generate());
  seats.push_back(*wallet::Wallet::Generate());
  NetworkConfig n;
  n.transport = "tor-mesh";
  n.version = 6;
  n.ledger.ChainID = "ekv-lab-public-v2-starter-test";
  n.ledger.GenesisTime = 1'700'000'000;
  for (const auto& w : seats) n.ledger.CommitteeAddresses.push_back(w.Address());
  // Only the ledger's list is sorted. The seats vector keeps its order of generation, so seats[0]
  // is the starter whichever address sorts first.
  std::sort(n.ledger.CommitteeAddresses.begin(), n.ledger.CommitteeAddresses.end());
  n.ledger.TestStarter = seats[0].Address();
  // Computed from the ledger, so it has to follow the last change to the ledger's fields.
  n.genesis_id = ledger::GenesisID(n.ledger);
  for (const auto& w : seats) {
    auto point = MeshSeedFor(&w, n.ledger);
    n.onion_seeds.push_back({.PeerID = point->first, .Hostname = point->second});
  }
  return n;
}

// Pairs the network's genesis id with one wallet's phrase. Passing seats[1] changes the phrase
// alone, so the genesis still matches and the refusal of that seat comes down to the wallet.
std::string seatOf(const NetworkConfig& n, const wallet::Wallet& w) {
  return R"({"genesis":")" + n.genesis_id + R"(","test_validator_phrase":")" + w.Mnemonic() +
         R"("})";
}

std::string writeSeat(const fs::path& p, std::string_view text,
                      fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  // The unnamed stream closes at the end of this statement, so the text is in the file before the
  // mode changes. Setting the mode explicitly makes it independent of the umask.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
  return p.string();
}

// A file that cannot be opened reads as empty text, so callers that look for the absence of
// something must check that the file exists.
std::string starterText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Seals as a keyring would, visibly.
base::Result<base::Bytes> tagSeal(base::ByteView seat) {
  // The prefix proves that the sealer's output was saved and not the plain seat: "ab" becomes
  // "s:ab".
  base::Bytes out = base::Bytes{'s', ':'};
  out.insert(out.end(), seat.begin(), seat.end());
  return out;
}

// Member order matters: net's initializer fills seats, so seats must be constructed before it, and
// svc is destroyed before the directory it works in.
struct StarterDesktop {
  localfs::testing::TempDir dir{"ekv-starter"};
  std::vector<wallet::Wallet> seats;
  NetworkConfig net = starterNetwork(seats);
  std::unique_ptr<Service> svc;
  explicit StarterDesktop(bool public_testnet = true) {
    ServiceOptions o;
    o.fixed_network = net;
    o.public_testnet = public_testnet;
    svc = std::make_unique<Service>(dir.Path("service"), std::move(o));
  }
  fs::path saved() const { return fs::path(dir.path()) / "service" / kSavedStarterFile; }
};

TEST(ImportTestStarter, SealsTheStarterOnceAndSetsTheKitSigner) {
  base::IoThreads io;
  StarterDesktop d;
  const std::string starter = writeSeat(d.dir.Path("starter.json"), seatOf(d.net, d.seats[0]));
  auto st = support::RunOn(io, ImportTestStarter(*d.svc, {}, starter, tagSeal));
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(d.svc->test_kit_signer_);
  EXPECT_EQ(d.svc->test_kit_signer_->Address(), d.seats[0].Address());
  EXPECT_EQ(starterText(d.saved()), "s:" + seatOf(d.net, d.seats[0]));
  // The mask drops the set-id and sticky bits, leaving the nine access bits to compare with 0600.
  EXPECT_EQ(fs::status(d.saved()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second import is refused and the saved seat stays as it was.
  auto again = support::RunOn(io, ImportTestStarter(*d.svc, {}, starter, tagSeal));
  // The first import left test_kit_signer_ set, so importable refuses before the file is even
  // read.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "activate the Mac starter before unlocking a participant wallet");
  EXPECT_EQ(starterText(d.saved()), "s:" + seatOf(d.net, d.seats[0]));
}

// Sealed for the importing user's Secret Service: the file opens under that
// user's keyring and under no other user's.
TEST(ImportTestStarter, TheSealedFileOpensOnlyUnderThisUsersKeyring) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libsecret talks D-Bus on a worker thread of glib, whose locks TSan does not see";
#endif
  for (const char* tool : {"dbus-daemon", "gnome-keyring-daemon"}) {
    if (!ekv::testing::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup)";
  }
  StarterDesktop d;
  ekv::testing::KeyringSession alice, bob;
  // Declared before the first ASSERT, which returns from the test when it fails, so both sessions
  // are stopped on that path too.
  struct Stop {
    ekv::testing::KeyringSession &a, &b;
    ~Stop() {
      a.stop();
      b.stop();
    }
  } stop{alice, bob};
  ASSERT_TRUE(alice.start(d.dir.path(), "alice", true) && bob.start(d.dir.path(), "bob", true));
  for (ekv::testing::KeyringSession* user : {&alice, &bob}) {
    std::optional<std::string> open;
    // Polls until the keyring answers. An empty optional differs from "ready", so the first try
    // runs at once; the other 99 each wait 50 ms, giving about 5 seconds of sleep per user at
    // most.
    for (int i = 0; i < 100 && open != "ready"; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      open = ekv::testing::inKeyringSession(user->address, [] {
        auto p = dataprotect::Protector::Open();
        return p ? std::string("ready") : p.error().Message();
      });
    }
    ASSERT_EQ(open, "ready") << "the private keyring did not start";
  }

  const std::string starter = writeSeat(d.dir.Path("starter.json"), seatOf(d.net, d.seats[0]));
  EXPECT_EQ(ekv::testing::inKeyringSession(alice.address,
                                           [&] {
                                             // No sealer is passed, so sealForUser runs against
                                             // alice's keyring. The test calls the worker directly
                                             // without taking op, as nothing else uses this
                                             // service.
                                             base::Status saved = saveTestStarter(*d.svc, starter);
                                             return saved ? std::string("saved")
                                                          : saved.error().Message();
                                           }),
            "saved");
  // Needed before the search below, which would also find no phrase in a missing file.
  ASSERT_TRUE(fs::exists(d.saved()));
  EXPECT_EQ(starterText(d.saved()).find(d.seats[0].Mnemonic()), std::string::npos);

  const std::string exe = d.dir.Path("app/kestrowin");
  // Turns each outcome into text: the signer's address, "none" when loading succeeds without a
  // kit, or the error message. A failed unseal therefore cannot pass for an absent file.
  auto signer = [&](const ekv::testing::KeyringSession& user) {
    return ekv::testing::inKeyringSession(user.address, [&] {
      auto unseal = [](base::ByteView sealed) -> base::Result<dataprotect::SecretBytes> {
        auto p = EKV_TRY(dataprotect::Protector::Open());
        return p->Unseal(sealed);
      };
      base::Result<Kit> kit = loadDesktopSigner(exe, d.svc->DataDir(), d.net, unseal);
      if (!kit) return kit.error().Message();
      return *kit ? (*kit)->Address() : std::string("none");
    });
  };
  EXPECT_EQ(signer(alice), d.seats[0].Address());
  EXPECT_EQ(signer(bob), "cannot read the saved Mac starter");
}

TEST(ImportTestStarter, RefusalsWriteNothing) {
  base::IoThreads io;
  // The defaults describe an import that would succeed, so each case sets just the field that
  // breaks it, plus the expected result.
  struct Case {
    std::string name;
    bool public_testnet = true;
    int seat = 0;  // -1: no file
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
    bool seal_fails = false;
    // Either the exact error message or the marker "unprotected", which selects a check by error
    // kind because that message contains the path.
    std::string want;
  };
  const Case cases[] = {
      {.name = "not a public-test desktop",
       .public_testnet = false,
       .want = "activate the Mac starter before unlocking a participant wallet"},
      {.name = "no such file", .seat = -1, .want = "cannot read the selected starter file"},
      {.name = "a committee seat that is not the starter",
       .seat = 1,
       .want = "choose private-test-seat.json from the matching Mac M2 kit"},
      {.name = "readable by others",
       .mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
       .want = "unprotected"},
      {.name = "no keyring to seal with",
       .seal_fails = true,
       .want = "cannot save the Mac starter. Reopen the app and check the role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh desktop for each case keeps a file or signer left by one from hiding a fault in the
    // next.
    StarterDesktop d(c.public_testnet);
    std::string path = d.dir.Path("private-test-seat.json");
    if (c.seat >= 0) writeSeat(path, seatOf(d.net, d.seats[c.seat]), c.mode);
    SeatSealer seal = tagSeal;
    if (c.seal_fails) {
      // The seat file is good here, so the import gets through reading and validation and fails at
      // the sealing step.
      seal = [](base::ByteView) -> base::Result<base::Bytes> {
        return base::Fail(dataprotect::ErrUnavailable);
      };
    }
    auto st = support::RunOn(io, ImportTestStarter(*d.svc, {}, path, seal));
    ASSERT_FALSE(st);
    if (c.want == "unprotected") {
      EXPECT_TRUE(st.error().Is(ErrSeatUnprotected)) << st.error().Message();
      EXPECT_NE(st.error().Message().find("chmod 600 " + path), std::string::npos);
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
    }
    // Both results are checked because the file is written before the signer is set.
    EXPECT_FALSE(fs::exists(d.saved()));
    EXPECT_FALSE(d.svc->test_kit_signer_);
  }
}

}  // namespace
}  // namespace ekv::app

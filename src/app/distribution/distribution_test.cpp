/*
 * Checks how a node service is built from a signed profile, how a data root gets tied to one
 * genesis, and how a founder's files move to the certified network. Most tests lay out an
 * application folder and a data root in a temporary folder, describe the build in a Construction,
 * and compare the outcome with an expected text, where "ok" means success. Crash tests stop one
 * operation at a numbered file step or at a random moment, then run it again on the real disk and
 * require the same final bytes. Tests that need a second process fork one and coordinate with it
 * through pipes and exit codes.
 */
#include "app/distribution/distribution.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "app/kits/kits.hpp"
#include "community/community.hpp"
#include "launchproof/launchproof.hpp"
#include "ledger/block.hpp"
#include "ledger/ledger.hpp"
#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "onion/tor.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/libp2p/core/peer_id.hpp"
#include "support/golden_lines.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

namespace fs = std::filesystem;
using localfs::testing::FaultFs;
using localfs::testing::Op;
using localfs::testing::TempDir;

const fs::path kGolden = fs::path(EKV_SOURCE_DIR) / "src/app/distribution/golden";
// The fake clock starts here, and peer lists are issued relative to it, so whether a list has
// expired never depends on the machine's real time.
constexpr int64_t kNow = 1'800'000'000;

// A missing file reads as an empty string, not as an error. A test that must tell the two apart
// has to check that the file exists as well.
std::string readText(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// Makes the missing parent folders first, so a test can plant a file anywhere below a root that
// does not exist yet. Existing content is replaced, but the mode is not set here; a test that
// depends on permissions must set them afterwards.
void writeText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string golden(std::string_view name) { return support::GoldenText(kGolden / name); }

// "name value" lines the signer writes beside the profiles.
std::string goldenValue(std::string_view name) {
  // Reads whitespace-separated pairs, so neither a name nor a value may contain a space.
  std::istringstream lines(golden("genesis.txt"));
  std::string key, value;
  while (lines >> key >> value) {
    if (key == name) return value;
  }
  // Records a failure but does not stop the test, because a function that returns a value cannot
  // use the ASSERT macros. The caller goes on with an empty value.
  ADD_FAILURE() << "no " << name << " in genesis.txt";
  return {};
}
// Puts a genesis ID into the framed form that the build settings carry: "ab" becomes
// "KESTROWIN_GENESIS_V1[ab]".
std::string pinOf(std::string_view genesis) {
  return std::string("KESTROWIN_GENESIS_V1[").append(genesis).append("]");
}

// Takes the same two steps as a real start: the signed document is verified first, and only the
// profile bytes that come out of it are decoded and checked as a network. Tests can then change
// fields of the returned copy, which no signature covers any more.
NetworkConfig networkOf(std::string_view profile_file) {
  auto profile = community::VerifyProfile(base::AsBytes(golden(profile_file)));
  EXPECT_TRUE(profile) << profile.error().Message();
  auto n = validatedSharedNetwork(base::AsBytes(*profile));
  EXPECT_TRUE(n) << n.error().Message();
  return *n;
}

// Turns success into "ok", so one table column can hold both the good outcome and the exact
// refusal. The overload below does the same for results that carry a value.
std::string errorText(const base::Status& st) { return st ? "ok" : st.error().Message(); }
template <class T>
std::string errorText(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// An application folder, a data root and the build's settings.
class Folders : public ::testing::Test {
 protected:
  // These two only compute paths. Neither folder exists until a test writes into it, which lets a
  // test show that a missing data root is created on demand.
  fs::path app() const { return fs::path(tmp_.path()) / "app"; }
  fs::path root() const { return fs::path(tmp_.path()) / "data"; }

  // The pin must name the same genesis as the profile a test puts beside the application, or
  // opening fails with the pin error. The executable is only a path and need not exist. The clock
  // is borrowed from the fixture, so the returned value must not outlive it.
  Construction build(std::string_view pin_of = "pair-a") {
    Construction c;
    c.settings.distribution = std::string(kCommunityDistribution);
    c.settings.genesis_pin = pinOf(goldenValue(pin_of));
    c.settings.embedded_shared_profile = "null";
    c.executable = (app() / "kestrowin").string();
    c.clock = &clock_;
    return c;
  }
  // With both validator flags false, the state goes below the community folder. The validator
  // tests call openBoundCommunity themselves with both set to true.
  base::Result<BoundCommunity> open(const Construction& c) {
    return openBoundCommunity(root().string(), desktopPackageDir(c.executable), false, false, c);
  }

  TempDir tmp_{"ekv-dist"};
  base::FakeClock clock_ = base::FakeClock::AtUnix(kNow);
};

// --- where the signed profile comes from, and what it must be ---

class BoundProfile : public Folders {};

// Each row places a profile beside the application, in the data root, in both or in neither. The
// rows fix the order of search and show that a file found beside the application decides the
// outcome even when it is unusable.
TEST_F(BoundProfile, FolderMatrix) {
  const std::string a = goldenValue("pair-a");
  std::string forged = golden("pair-a.json");
  // The searched text is 13 characters long, so adding 13 to its position lands on the first
  // character of the signature itself.
  char& digit = forged[forged.rfind("\"signature\":\"") + 13];  // the last contact's
  // An 'A' becomes 'B' and anything else becomes 'A', so the character is certain to change
  // whatever the golden file holds. The JSON stays well formed, and the refusal comes from the
  // signature check rather than from the parser.
  digit = digit == 'A' ? 'B' : 'A';
  // One byte over the limit: 32,769 against 32,768. The row that uses it also has a good profile
  // in the root, and the refusal proves that an oversized file is not skipped in favour of the
  // next place.
  const std::string oversized(kMaxProfileBytes + 1, ' ');
  struct Case {
    const char* name;
    std::string beside;  // empty: no file
    std::string in_root;
    const char* exe;   // below the application folder
    std::string want;  // "ok" or the refusal
  } cases[] = {
      {"beside wins", golden("pair-a.json"), golden("pair-b.json"), "kestrowin", "ok"},
      {"root when none beside", "", golden("pair-a.json"), "kestrowin", "ok"},
      {"bundle looks three up", golden("pair-a.json"), "", "K.app/Contents/MacOS/kestrowin", "ok"},
      {"oversized beside hides the root's", oversized, golden("pair-a.json"), "kestrowin",
       ErrNeedsProfile.Text().data()},
      {"none anywhere", "", "", "kestrowin", ErrNeedsProfile.Text().data()},
      {"three seats", golden("three-seat.json"), "", "kestrowin",
       "invalid signed Kestrowin launch profile: two validators and a whole UTC hour are "
       "required"},
      {"forged contact", forged, "", "kestrowin",
       "invalid signed Kestrowin launch profile: contact signature, genesis or operator mismatch"},
      {"founder stage", golden("founder-a.json"), "", "kestrowin", ErrProvisional.Text().data()},
      {"another genesis than the pin", golden("pair-b.json"), "", "kestrowin",
       community::ErrPin.Text().data()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets its own folders. A genesis record left by a successful case would otherwise
    // break the check below that a refusal leaves none.
    TempDir tmp("ekv-dist-case");
    const fs::path app = fs::path(tmp.path()) / "app", root = fs::path(tmp.path()) / "data";
    fs::create_directories(app);
    if (!k.beside.empty()) writeText(app / kProfileFile, k.beside);
    if (!k.in_root.empty()) writeText(root / kProfileFile, k.in_root);
    Construction c = build();
    // The bundle path below the application folder is not created on disk, so the package folder
    // has to be worked out from the text of the path.
    c.executable = (app / k.exe).string();
    auto bound =
        openBoundCommunity(root.string(), desktopPackageDir(c.executable), false, false, c);
    ASSERT_EQ(errorText(bound), k.want);
    if (!bound) {
      // A refused profile must not leave a record. If it did, the root would be locked to a
      // network the user never managed to join.
      EXPECT_FALSE(fs::exists(root / kCommunityDir / kAcceptedGenesisFile));
      continue;
    }
    EXPECT_EQ(bound->network.genesis_id, a);
    EXPECT_EQ(bound->service->DataDir(), (root / kCommunityDir / a).string());
    // This has to stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(bound->service->fixed_network_);
    EXPECT_EQ(bound->service->fixed_network_->genesis_id, a);
    EXPECT_TRUE(bound->service->public_testnet_);
    EXPECT_FALSE(fs::exists(bound->service->DataDir())) << "construction starts no node";
  }
}

// The bound service checks launch stamps against the build's issuer fingerprint
// and, without one, refuses to capture before any request.
TEST_F(BoundProfile, TheLaunchIssuerComesFromTheBuildSettings) {
  writeText(app() / kProfileFile, golden("pair-a.json"));
  // Has the right length and form for a SHA-256 fingerprint in hex, but belongs to no certificate
  // here. It only has to count as present, since the stamp used below is filler that no issuer
  // signed.
  const std::string pinned(64, 'b');
  struct Case {
    const char* name;
    std::string issuer;
    bool ready;
  } cases[] = {
      {"pinned", pinned, true},
      {"absent", "", false},
      {"zero", std::string(64, '0'), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp("ekv-dist-issuer");
    const fs::path root = fs::path(tmp.path()) / "data";
    Construction c = build();
    c.settings.launch_issuer_sha256 = k.issuer;
    auto bound =
        openBoundCommunity(root.string(), desktopPackageDir(c.executable), false, false, c);
    ASSERT_TRUE(bound) << bound.error().Message();
    // The authorities belong to the bound service, so the reference is good only while bound is
    // alive in this iteration.
    const launchproof::Authorities& checks = *bound->service->launchAuthorities();
    EXPECT_EQ(static_cast<bool>(checks.ready), k.ready);
    if (!k.ready) {
      EXPECT_TRUE(checks.ready.error().Is(launchstamp::ErrNoIssuer));
    }
    // No stamp passes either way here; without the issuer the refusal says so.
    const base::Bytes stamp(launchstamp::kCompactSize, 1), bundle(100, 2), message(32, 3);
    auto verified = checks.verify_stamp(stamp, bundle, message);
    ASSERT_FALSE(verified);
    // Compares in both directions. With an issuer the refusal must come from some other rule, and
    // without one it must be the missing-issuer error; for the pinned row the right side is false,
    // so that error would fail the test.
    EXPECT_EQ(verified.error().Is(launchstamp::ErrNoIssuer), !k.ready)
        << verified.error().Message();
  }
}

// Only the first row builds a service. An unknown distribution name is refused, and the portable
// one is refused when either kind of network is embedded. The embedded text has spaces and a
// newline around it and still counts as a network, while "null" does not.
TEST_F(BoundProfile, TheDesktopConstructorChoosesByDistribution) {
  writeText(app() / kProfileFile, golden("pair-a.json"));
  struct Case {
    const char* distribution;
    const char* shared;
    std::optional<std::string> public_profile;
    std::string want;
  } cases[] = {
      {"community-v1", "null", std::nullopt, "ok"},
      {"community-v2", "null", std::nullopt, ErrUnsupportedDistribution.Text().data()},
      {"portable-public-v1", " {\"version\":6}\n", std::nullopt, ErrPortableConflict.Text().data()},
      {"portable-public-v1", "null", std::string("{}"), ErrPortableConflict.Text().data()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.distribution);
    Construction c = build();
    c.settings.distribution = k.distribution;
    c.settings.embedded_shared_profile = k.shared;
    c.settings.embedded_public_profile = k.public_profile;
    auto s = NewFixedDesktop(root().string(), c);
    EXPECT_EQ(errorText(s), k.want);
  }
}

TEST(LaunchProfileShape, OnlyTheTwoSeatMeshPairOfEconomyThree) {
  // A signed document cannot carry these (its plan is recomputed), so the
  // shape check is shown on the network itself.
  const NetworkConfig pair = networkOf("pair-a.json");
  // The untouched pair has to pass first. Otherwise the refusals below could come from something
  // in the golden profile and not from the single change each case makes.
  ASSERT_TRUE(checkLaunchProfile(pair));
  struct Case {
    const char* name;
    void (*change)(NetworkConfig&);
  } cases[] = {
      {"three seats",
       [](NetworkConfig& n) { n.ledger.CommitteeAddresses.push_back(n.ledger.LaunchOperator()); }},
      {"economy 2", [](NetworkConfig& n) { n.ledger.EconomyVersion = 2; }},
      {"test starter",
       [](NetworkConfig& n) { n.ledger.TestStarter = n.ledger.CommitteeAddresses[0]; }},
      {"tor relay", [](NetworkConfig& n) { n.transport = "tor-relay"; }},
      {"open family",
       [](NetworkConfig& n) {
         // Drops the first 36 characters of the chain ID and puts the open prefix in their place.
         // The rest of the ID is kept, so only its front tells the two families apart.
         n.ledger.ChainID = std::string(ledger::kOpenPrefix) + n.ledger.ChainID.substr(36);
       }},
  };
  for (const Case& k : cases) {
    // Works on a fresh copy each time, so changes do not add up and each refusal belongs to one
    // altered field.
    NetworkConfig n = pair;
    k.change(n);
    EXPECT_EQ(errorText(checkLaunchProfile(n)), ErrIncompatibleProfile.Text()) << k.name;
  }
}

TEST(SharedNetworkCheck, TheProfileRulesComeFirst) {
  LocalConfig dev;
  ASSERT_TRUE(decodeConfig(base::AsBytes(support::GoldenText(fs::path(EKV_SOURCE_DIR) /
                                                             "src/app/config/golden/devnet.json")),
                           dev));
  const std::string authority = dev.network.authority_peer_id;
  // Uses a 32-byte digest as if it were a public key, which gives a well-formed peer ID that
  // differs from the authority's. The refusal is then about who the peer is, not about a malformed
  // address.
  const std::string other =
      libp2p::PeerId::FromEd25519(crypto::Sha256(base::AsBytes("x"))).ToString();
  // The profile's own rules already pin a LAN list to the authority, so the
  // identity check behind them only backs them up.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> bootstrap;
    std::string want;
  } cases[] = {
      {"the authority on the LAN",
       std::vector<std::string>{"/ip4/192.168.1.2/tcp/47000/p2p/" + authority}, "ok"},
      {"another peer", std::vector<std::string>{"/ip4/192.168.1.2/tcp/47000/p2p/" + other},
       "invalid Kestrowin network profile: invalid pinned LAN bootstrap address"},
      {"no list", std::nullopt,
       "invalid Kestrowin network profile: invalid shared LAN bootstrap list"},
  };
  for (const Case& k : cases) {
    NetworkConfig n = dev.network;
    n.bootstrap = k.bootstrap;
    // The check takes bytes, so the altered network is written out as JSON and decoded again. An
    // unset list and a list with a wrong peer reach it as different documents and give different
    // refusals.
    auto text = json::Encode(n);
    EXPECT_EQ(errorText(validatedSharedNetwork(base::AsBytes(*text))), k.want) << k.name;
  }
  // Only the start of the message is fixed here, which leaves the decoder free to word its own
  // detail.
  auto bad = validatedSharedNetwork(base::AsBytes("{\"version\":6,\"surplus\":1}"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid Kestrowin network profile: "))
      << bad.error().Message();
}

// --- the genesis lock ---

class GenesisLock : public Folders {};

// Goes through the whole life of the record: written by the first opening, accepted by the second,
// and then left as it was by each attempt that does not match it.
TEST_F(GenesisLock, TheFirstGenesisStaysForGood) {
  const std::string a = goldenValue("pair-a"), b = goldenValue("pair-b");
  const fs::path record = root() / kCommunityDir / kAcceptedGenesisFile;
  writeText(app() / kProfileFile, golden("pair-a.json"));
  ASSERT_TRUE(open(build("pair-a")));
  EXPECT_EQ(readText(record), a);
  ASSERT_TRUE(open(build("pair-a")));

  // The new profile is properly signed and the build's pin agrees with it, so the stored record is
  // the one thing left that can refuse.
  writeText(app() / kProfileFile, golden("pair-b.json"));
  EXPECT_EQ(errorText(open(build("pair-b"))), ErrGenesisLocked.Text());
  EXPECT_EQ(readText(record), a);

  // Three damaged records: one byte too long, the right length with the wrong content, and empty.
  // An empty record must not be taken for a missing one, or a damaged root could be locked again
  // to another network. None of them is repaired, as the second check in the loop shows.
  for (const std::string& held : {a + "\n", std::string(a.rbegin(), a.rend()), std::string()}) {
    writeText(record, held);
    writeText(app() / kProfileFile, golden("pair-a.json"));
    EXPECT_EQ(errorText(open(build("pair-a"))), ErrGenesisLocked.Text()) << held.size();
    EXPECT_EQ(readText(record), held);
  }
}

TEST_F(GenesisLock, FounderStageAndBoundGenesisByLayout) {
  const NetworkConfig pair = networkOf("pair-a.json"), founder = networkOf("founder-a.json");
  const std::string r = root().string();
  // In the community layout a founder-stage network is refused outright. The folder is still
  // created, but no record goes into it.
  EXPECT_EQ(errorText(verifyLocalGenesis(r, false, founder)), ErrProvisional.Text());
  EXPECT_TRUE(fs::is_directory(root() / kCommunityDir));
  EXPECT_FALSE(fs::exists(root() / kCommunityDir / kAcceptedGenesisFile));

  const fs::path validators = root() / kValidatorsDir;
  // The validator layout lets the founder stage run but writes no record for it. That leaves the
  // root free to be locked later to the certified genesis, as the next steps do.
  EXPECT_TRUE(verifyLocalGenesis(r, true, founder));
  EXPECT_FALSE(fs::exists(validators / kAcceptedGenesisFile));
  ASSERT_TRUE(verifyLocalGenesis(r, true, pair));
  EXPECT_EQ(readText(validators / kAcceptedGenesisFile), pair.genesis_id);
  // Once the certified genesis is recorded, going back to the founder stage counts as another
  // network.
  EXPECT_EQ(errorText(verifyLocalGenesis(r, true, founder)), ErrGenesisLocked.Text());

  // When a bound-genesis file exists it must agree as well. The accepted record still matches the
  // pair here, and the call is refused all the same until the second file is rewritten.
  writeText(validators / kBoundGenesisFile, founder.genesis_id);
  EXPECT_EQ(errorText(verifyLocalGenesis(r, true, pair)), ErrGenesisLocked.Text());
  writeText(validators / kBoundGenesisFile, pair.genesis_id);
  EXPECT_TRUE(verifyLocalGenesis(r, true, pair));
}

TEST_F(GenesisLock, APowerCutAtEveryStepLeavesNoRecordOrTheWholeOne) {
  const NetworkConfig pair = networkOf("pair-a.json");
  // The number says which file step is made to fail. It grows until the operation has fewer steps
  // than that, which shows as a fault that never fired; that run must succeed and ends the loop.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    TempDir tmp("ekv-dist-cut");
    const fs::path record = fs::path(tmp.path()) / kCommunityDir / kAcceptedGenesisFile;
    FaultFs faults;
    faults.FailAt(n, true);
    const base::Status st = verifyLocalGenesis(tmp.path(), false, pair, faults);
    if (!faults.Fired()) {
      ASSERT_TRUE(st);
      // Guards against a loop that tested nothing. The first clean run must come at 3 or later, so
      // the cuts at 1 and 2 really happened.
      ASSERT_GT(n, 2);
      break;
    }
    faults.PowerCut();
    if (fs::exists(record)) {
      EXPECT_EQ(readText(record), pair.genesis_id);
    }
    // The retry uses the real disk. It can succeed only if the cut left no partial record, since a
    // record of the wrong length is refused for good.
    ASSERT_TRUE(verifyLocalGenesis(tmp.path(), false, pair));
    EXPECT_EQ(readText(record), pair.genesis_id);
  }
}

TEST_F(GenesisLock, KilledAtRandomMomentsNothingAcknowledgedIsLost) {
  const NetworkConfig pair = networkOf("pair-a.json");
  // The fixed seed repeats the same sequence of draws on each run. Where a kill lands in the work
  // still depends on the speed of the machine.
  std::mt19937_64 rng(54);
  for (int i = 0; i < 40; ++i) {
    TempDir tmp("ekv-dist-kill");
    const fs::path record = fs::path(tmp.path()) / kCommunityDir / kAcceptedGenesisFile;
    auto killed = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          // Leaves with _exit so that the child does not run the test program's own cleanup. The
          // acknowledgement is sent only after the call has returned success, so an acknowledged
          // run must have its record on disk.
          if (!verifyLocalGenesis(tmp.path(), false, pair)) ::_exit(1);
          ack(1);
        },
        std::chrono::microseconds(3000), rng);
    if (killed.finished) {
      ASSERT_EQ(killed.exit_code, 0);
    }
    // Without an acknowledgement the record may be missing, but if it exists it must be whole.
    // With one, it must be there; a missing file would read as empty and fail the comparison.
    if (!killed.acked.empty() || fs::exists(record)) {
      ASSERT_EQ(readText(record), pair.genesis_id);
    }
    ASSERT_TRUE(verifyLocalGenesis(tmp.path(), false, pair));
  }
}

// Two children try to lock one empty root to different networks at the same moment. Exactly one
// may win, and the record must name the winner's genesis.
TEST_F(GenesisLock, TwoProcessesOfDifferentGenesisOnOneRoot) {
  const std::string a = goldenValue("pair-a"), b = goldenValue("pair-b");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir tmp("ekv-dist-race");
    const fs::path root = fs::path(tmp.path()) / "data";
    const fs::path record = root / kCommunityDir / kAcceptedGenesisFile;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::map<pid_t, std::string> children;
    for (const char* name : {"pair-a", "pair-b"}) {
      const fs::path app = fs::path(tmp.path()) / name;
      writeText(app / kProfileFile, golden(std::string(name) + ".json"));
      Construction c = build(name);
      c.executable = (app / "kestrowin").string();
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        // The child has just closed its own copy of the write end. If it kept that copy, the read
        // below would never reach end of file and the child would wait forever.
        char byte;
        if (::read(go[0], &byte, 1) != 0) ::_exit(3);  // both start when the pipe closes
        auto bound = openBoundCommunity(root.string(), app.string(), false, false, c);
        if (bound) ::_exit(0);
        ::_exit(bound.error().Is(ErrGenesisLocked) ? 1 : 2);
      }
      children[pid] = name;
    }
    ::close(go[0]);
    ::close(go[1]);
    // Keyed by exit code: 0 for the winner, 1 for a genesis lock refusal, 2 for another error and
    // 3 for a broken start. Two children with the same code would share one entry, so a size of 2
    // proves that their outcomes differ.
    std::map<int, std::string> by_code;
    for (auto& [pid, name] : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // The exit code means something only if the child ended normally, so this comes before it is
      // read.
      ASSERT_TRUE(WIFEXITED(status));
      by_code[WEXITSTATUS(status)] = name;
    }
    ASSERT_EQ(by_code.size(), 2u);
    ASSERT_TRUE(by_code.contains(0) && by_code.contains(1));
    EXPECT_EQ(readText(record), by_code[0] == "pair-a" ? a : b);
  }
}

// --- the optional public peer list ---

class PeerList : public Folders {
 protected:
  // Signs and encodes a one-entry list as of the given moment rather than the current time. That
  // is how a list that has already expired at kNow can be built at all.
  base::Bytes hints(int64_t issued) {
    const base::Bytes seed(32, 7);
    auto key = *crypto::Ed25519PrivateKey::FromSeed(seed);
    // The signer takes the private key as 64 bytes: the 32-byte seed followed by the 32-byte
    // public key.
    base::Bytes priv = seed;
    priv.insert(priv.end(), key.PublicKey().begin(), key.PublicKey().end());
    const base::TimePoint at{std::chrono::seconds(issued)};
    auto hint = peercontact::SignHint(priv, goldenValue("pair-a"),
                                      onion::HostFromKey(crypto::Sha256(seed)), at);
    EXPECT_TRUE(hint) << hint.error().Message();
    return *peercontact::EncodeHints({*hint}, goldenValue("pair-a"), at);
  }
  // Compares only the end of each line, so whatever the service puts in front of the text does not
  // matter. Returning a count lets tests tell one message from a repeated one.
  size_t logged(Service& s, std::string_view line) {
    size_t n = 0;
    for (const std::string& l : s.logLines()) n += l.ends_with(line);
    return n;
  }
};

TEST_F(PeerList, AnExpiredListBesideGivesWayToTheRootsAndIsCopiedOnce) {
  const std::string a = goldenValue("pair-a");
  writeText(app() / kProfileFile, golden("pair-a.json"));
  // Issued a full lifetime and one minute ago, so it ran out 60 seconds before kNow. The other
  // list was issued 60 seconds ago and is still good.
  const base::Bytes expired = hints(kNow - peercontact::kHintLifetime - 60);
  const base::Bytes valid = hints(kNow - 60);
  writeText(app() / kPeersFile, base::AsText(expired));
  writeText(root() / kPeersFile, base::AsText(valid));

  auto bound = open(build());
  ASSERT_TRUE(bound) << bound.error().Message();
  Service& s = *bound->service;
  EXPECT_EQ(logged(s, kPeersInvalidLine), 1u);
  EXPECT_EQ(logged(s, kPeersUnsavedLine), 0u);
  const fs::path copy = fs::path(s.DataDir()) / kPeersFile;
  // The saved copy is not the raw input. It holds the entries still alive at the current time,
  // encoded again, so the expected bytes are built in the same way.
  auto live = peercontact::LiveHints(valid, a, clock_.Now());
  ASSERT_TRUE(live);
  EXPECT_EQ(readText(copy), base::AsText(*peercontact::EncodeHints(*live, a, clock_.Now())));

  // The same bytes again: nothing is written.
  FaultFs counting;
  // No fault is set, so this file system only records what is done to it. The service is made
  // directly on the same folder, which leaves the import as the one thing being watched.
  ServiceOptions o;
  o.fixed_network = bound->network;
  o.fs = &counting;
  o.clock = &clock_;
  Service again(s.DataDir(), o);
  importCommunityHints(again, app().string(), root().string());
  for (const Op& op : counting.Ops()) EXPECT_FALSE(op.Changes()) << op.path;
  // The expired list beside the application is read and reported again for the new service, even
  // though the root's list is already saved.
  EXPECT_EQ(logged(again, kPeersInvalidLine), 1u);
}

TEST_F(PeerList, AFailedSaveIsLoggedAndConstructionGoesOn) {
  writeText(app() / kProfileFile, golden("pair-a.json"));
  writeText(app() / kPeersFile, base::AsText(hints(kNow - 60)));
  ServiceOptions o;
  o.fixed_network = networkOf("pair-a.json");
  FaultFs faults;
  // The list is valid and the first file step is the one that fails. The log must therefore blame
  // saving and not the list, and the import returns normally.
  faults.FailAt(1, true);
  o.fs = &faults;
  o.clock = &clock_;
  Service s((root() / "svc").string(), o);
  importCommunityHints(s, app().string(), root().string());
  EXPECT_EQ(logged(s, kPeersUnsavedLine), 1u);
  EXPECT_EQ(logged(s, kPeersInvalidLine), 0u);
}

TEST(PublicContact, NeedsARunningCommunityNode) {
  ServiceOptions o;
  o.fixed_network = networkOf("pair-a.json");
  // Neither service is started, so the folder need not exist. One has a fixed network and the
  // other has none, and both give the same refusal.
  Service s("/nonexistent", o);
  EXPECT_EQ(errorText(PublicPeerHints(s)), ErrNoPublicContact.Text());
  Service plain("/nonexistent");
  EXPECT_EQ(errorText(PublicPeerHints(plain)), ErrNoPublicContact.Text());
}

// --- binding a node's configuration to the fixed network ---

TEST(FixedNetwork, OverridesAreRefusedButBlanks) {
  // Spaces, tabs and line ends count as no override, but a lone comma does not and is refused. A
  // service without a fixed network accepts each of these arguments.
  ServiceOptions o;
  o.fixed_network = networkOf("pair-a.json");
  Service fixed("/nonexistent", o);
  Service open("/nonexistent");
  struct Case {
    const char* bootstrap;
    const char* file;
    bool refused;
  } cases[] = {
      {"", "", false},        {" \t\r\n ", "  ", false}, {"/ip4/127.0.0.1/tcp/1/p2p/x", "", true},
      {"", "net.json", true}, {" , ", "", true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(errorText(checkFixedArguments(fixed, k.bootstrap, k.file)),
              k.refused ? ErrFixedNetwork.Text() : "ok")
        << "[" << k.bootstrap << "] [" << k.file << "]";
    EXPECT_TRUE(checkFixedArguments(open, k.bootstrap, k.file));
  }
}

TEST(FixedNetwork, BindingTable) {
  auto w = wallet::Wallet::Generate();
  auto other = wallet::Wallet::Generate();
  ASSERT_TRUE(w && other);
  const NetworkConfig pair = networkOf("pair-a.json");
  NetworkConfig dev = pair;  // only the fields the binding reads matter here
  dev.transport.clear();
  dev.onion_seeds.clear();
  dev.authority_peer_id = "12D3KooWauthority";
  // Makes the first wallet the validator of the development network. This is why that wallet
  // listens on port 47000 in the table, while any other wallet gets port 0 and lets the system
  // choose.
  const crypto::Ed25519PublicKey own_key = w->PublicKey();
  dev.ledger.ValidatorPublicKey.assign(own_key.begin(), own_key.end());
  NetworkConfig internet = dev;
  internet.transport = "internet";

  LocalConfig founder_node;
  ASSERT_TRUE(decodeConfig(base::AsBytes(golden("founder-node.json")), founder_node));
  // Holds a version but no saved network, so it has nothing that could conflict with the fixed
  // one. The successful cases start from this.
  LocalConfig fresh;
  fresh.version = kConfigVersion;
  // Carries only the transport, with no genesis, so the refusal it gets is the one about Tor and
  // not the one about another network.
  LocalConfig relay_node = fresh;
  relay_node.network.transport = "tor-relay";
  // Shows that an equal genesis is not enough: a saved node that trusts another authority is
  // refused too.
  LocalConfig same_genesis_other_authority = fresh;
  same_genesis_other_authority.network = dev;
  same_genesis_other_authority.network.authority_peer_id = "12D3KooWsomeoneelse";

  using Listen = std::vector<std::string>;
  struct Case {
    const char* name;
    const NetworkConfig* fixed;
    LocalConfig cfg;
    const wallet::Wallet* wallet;
    std::string want;
    bool allow_private = false;
    Listen listen = {};
  } cases[] = {
      {"saved node of another genesis", &pair, founder_node, &*w, ErrOtherNetwork.Text().data()},
      {"same genesis, another authority", &dev, same_genesis_other_authority, &*w,
       ErrOtherNetwork.Text().data()},
      {"a Tor relay wallet", &pair, relay_node, &*w, ErrTorWallet.Text().data()},
      {"mesh", &pair, fresh, &*w, "ok", true, Listen{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"}},
      {"development, the validator", &dev, fresh, &*w, "ok", true,
       Listen{"/ip4/0.0.0.0/tcp/47000"}},
      {"development, another wallet", &dev, fresh, &*other, "ok", true,
       Listen{"/ip4/0.0.0.0/tcp/0"}},
      {"internet", &internet, fresh, &*other, "ok", false,
       Listen{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"}},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServiceOptions o;
    o.fixed_network = *k.fixed;
    Service s("/nonexistent", o);
    LocalConfig cfg = k.cfg;
    ASSERT_EQ(errorText(applySharedNetwork(s, *k.wallet, cfg)), k.want);
    if (k.want != "ok") {
      // The configuration is passed by reference and changed in place. A refusal must leave it
      // exactly as it was, or a later save could overwrite the node's own network.
      EXPECT_EQ(*json::Encode(cfg), *json::Encode(k.cfg)) << "unchanged on refusal";
      continue;
    }
    EXPECT_EQ(*json::Encode(cfg.network), *json::Encode(*k.fixed));
    EXPECT_EQ(cfg.allow_private, k.allow_private);
    EXPECT_EQ(cfg.listen, std::optional<Listen>(k.listen));
  }
  // With no fixed network the call succeeds and changes nothing, even for a node saved on some
  // other genesis.
  Service open("/nonexistent");
  LocalConfig cfg = founder_node;
  ASSERT_TRUE(applySharedNetwork(open, *w, cfg));
  EXPECT_EQ(*json::Encode(cfg), *json::Encode(founder_node));
}

// --- founder promotion ---

constexpr std::string_view kPassword = "launch-password-1";

// An unsealer that needs no Secret Service: the sealed form is "sealed:" and the password.
base::Result<dataprotect::SecretBytes> fakeUnseal(base::ByteView sealed) {
  // Cuts off the 7 characters of the marker: "sealed:launch-password-1" gives back
  // "launch-password-1". Input without the marker fails as a sealed secret that does not open.
  std::string_view text = base::AsText(sealed);
  if (!text.starts_with("sealed:")) return base::Fail(dataprotect::ErrDoesNotOpen);
  text.remove_prefix(7);
  return dataprotect::SecretBytes(base::Bytes(text.begin(), text.end()));
}

// The members are public because the lambdas in RefusalTable reach them through a Promotion
// reference, and C++ does not let a derived test class use protected members that way.
class Promotion : public ::testing::Test {
 public:
  // Creates and encrypts the wallet once for the whole suite and keeps its bytes. SetUp runs for
  // each test and again for each row of RefusalTable, and only has to write those bytes out.
  static void SetUpTestSuite() {
    auto w = wallet::Wallet::Generate();
    ASSERT_TRUE(w);
    TempDir tmp("ekv-dist-wallet");
    ASSERT_TRUE(w->Save(tmp.Path("wallet.enc"), kPassword));
    wallet_bytes_ = new std::string(readText(tmp.Path("wallet.enc")));
  }
  static void TearDownTestSuite() { delete wallet_bytes_; }

  // Builds a complete founder stage: configuration, wallet, sealed password, vault, empty ledger
  // and launch folder. Tests then take away or damage one part, so anything missing here would
  // cause refusals they do not expect.
  void SetUp() override {
    certified_ = networkOf("pair-a.json");
    ASSERT_TRUE(decodeConfig(base::AsBytes(golden("founder-node.json")), stage_));
    founder_ = stage_.network.genesis_id;
    // The founder genesis derived from the signed profile must equal the one in the saved node. If
    // the golden files drifted apart, promotion would look in a folder that this fixture never
    // filled.
    ASSERT_EQ(founder_, *community::FounderGenesis(base::AsBytes(golden("pair-a.json"))));
    fs::create_directories(S() / kLaunchDir / "2026");
    writeText(S() / kLaunchDir / "2026" / "hour-1", "launch point");
    writeText(S() / kConfigFile, golden("founder-node.json"));
    writeText(S() / kWalletFile, *wallet_bytes_);
    writeText(S() / kServicePasswordFile, std::string("sealed:").append(kPassword));
    writeText(S() / kVaultFile, std::string(64, 'v'));
    auto ledger = ledger::Ledger::New(stage_.network.ledger);
    ASSERT_TRUE(ledger);
    ASSERT_TRUE((*ledger)->Save((S() / kLedgerFile).string()));
    c_.unseal = fakeUnseal;
  }

  fs::path R() const { return tmp_.path(); }
  // The stage being promoted and its destination below are sibling folders under the validators
  // folder, each named after its own genesis ID.
  fs::path S() const { return R() / kValidatorsDir / founder_; }
  fs::path T() const { return R() / kValidatorsDir / certified_.genesis_id; }
  // Works on a copy of the settings, so a fault file system used by one call does not stay behind
  // in the fixture. Without an argument the call uses the real disk, which is how interrupted runs
  // are resumed.
  base::Status promote(localfs::FileSystem& fs = localfs::Os()) {
    Construction c = c_;
    c.fs = &fs;
    return promoteFounder(R().string(), base::AsBytes(golden("pair-a.json")), T().string(),
                          certified_, c);
  }

  // Every file below dir with its bytes, folders as "/"; not the lock, nor
  // the temporary files a cut write may leave behind.
  static std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // A missing folder gives an empty map, the same as a folder that holds nothing but the lock.
    // Tests use this to say that nothing was copied.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(e.path(), dir).string();
      if (rel == kServerLockFile || rel.starts_with('.')) continue;
      out[rel] = e.is_directory() ? "/" : readText(e.path());
    }
    return out;
  }

  static std::string* wallet_bytes_;
  TempDir tmp_{"ekv-dist-promote"};
  NetworkConfig certified_;
  LocalConfig stage_;
  std::string founder_;
  Construction c_;
};
std::string* Promotion::wallet_bytes_ = nullptr;

TEST_F(Promotion, MovesTheFounderStageOnceAndKeepsItsRecords) {
  const auto before = tree(S());
  // The second call runs only when the first has failed, to obtain a message.
  ASSERT_TRUE(promote()) << errorText(promote());
  const auto t = tree(T());
  // Both records hold the founder genesis. The import record lets a later run recognise a move
  // already begun, and the completion record turns later runs into no-ops.
  EXPECT_EQ(t.at(std::string(kFounderImportFile)), founder_);
  EXPECT_EQ(t.at(std::string(kFounderCompleteFile)), founder_);
  EXPECT_EQ(t.at(std::string(kWalletFile)), before.at(std::string(kWalletFile)));
  EXPECT_EQ(t.at(std::string(kServicePasswordFile)), before.at(std::string(kServicePasswordFile)));
  EXPECT_EQ(t.at(std::string(kVaultFile)), before.at(std::string(kVaultFile)));
  EXPECT_EQ(t.at("launch-v1/2026/hour-1"), "launch point");
  // The ledger is not the founder's file carried over. It loads under the certified network's
  // rules and has no blocks.
  auto ledger = ledger::Ledger::Load((T() / kLedgerFile).string(), certified_.ledger);
  ASSERT_TRUE(ledger);
  EXPECT_EQ((*ledger)->Height(), 0u);
  auto node = readNodeConfig(T());
  ASSERT_TRUE(node);
  // The new node takes the certified network and keeps only the allocation from the founder stage.
  // Listen addresses, uploaders and the private address setting must all be back to unset.
  EXPECT_EQ(*json::Encode(node->network), *json::Encode(certified_));
  EXPECT_EQ(node->allocation, stage_.allocation);
  EXPECT_FALSE(node->listen || node->uploaders || node->allow_private);

  const auto s = tree(S());
  // These files are copied, so the founder folder keeps its originals unchanged. The vault and the
  // launch folder are moved instead and must be gone from it.
  for (std::string_view kept : {kConfigFile, kLedgerFile, kServicePasswordFile, kWalletFile}) {
    EXPECT_EQ(s.at(std::string(kept)), before.at(std::string(kept))) << kept;
  }
  EXPECT_FALSE(s.contains(std::string(kVaultFile)) || s.contains(std::string(kLaunchDir)));

  // Done is done: nothing is touched again.
  FaultFs counting;
  ASSERT_TRUE(promote(counting));
  for (const Op& op : counting.Ops()) EXPECT_FALSE(op.Changes()) << op.path;
  EXPECT_EQ(tree(T()), t);
}

TEST_F(Promotion, APowerCutAtEveryStepResumesToTheSameFiles) {
  std::map<std::string, std::string> want;
  {
    // An uninterrupted run on a copy gives the expected tree. Comparing whole files works because
    // promotion writes the same bytes each time; a timestamp or random value in any of them would
    // break these tests.
    TempDir ref("ekv-dist-ref");
    fs::copy(R(), ref.path(), fs::copy_options::recursive);
    ASSERT_TRUE(promoteFounder(
        ref.path(), base::AsBytes(golden("pair-a.json")),
        (fs::path(ref.path()) / kValidatorsDir / certified_.genesis_id).string(), certified_, c_));
    want = tree(fs::path(ref.path()) / kValidatorsDir / certified_.genesis_id);
  }
  // Lies next to the temporary folder and not inside it, so clearing the root before each step
  // does not delete it. For the same reason it has to be removed by hand at the end.
  const fs::path pristine = fs::path(tmp_.path()).string() + "-pristine";
  fs::copy(R(), pristine, fs::copy_options::recursive);
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    fs::remove_all(R());
    fs::copy(pristine, R(), fs::copy_options::recursive);
    FaultFs faults;
    faults.FailAt(n, true);
    const base::Status cut = promote(faults);
    if (!faults.Fired()) {
      ASSERT_TRUE(cut) << errorText(cut);
      ASSERT_GT(n, 10);
      break;
    }
    faults.PowerCut();
    // Nothing of the founder stage is lost at any moment.
    const auto s = tree(S()), t = tree(T());
    // On two booleans, != means exactly one of them. The vault must be in the old folder or the
    // new one, never in both and never in neither; the launch file follows the same rule.
    EXPECT_TRUE(s.contains(std::string(kVaultFile)) != t.contains(std::string(kVaultFile)));
    EXPECT_TRUE(s.contains("launch-v1/2026/hour-1") != t.contains("launch-v1/2026/hour-1"));
    const base::Status resumed = promote();
    ASSERT_TRUE(resumed) << errorText(resumed);
    EXPECT_EQ(tree(T()), want);
  }
  fs::remove_all(pristine);
}

TEST_F(Promotion, KilledAtRandomMomentsItCompletesOnTheNextRun) {
  std::mt19937_64 rng(6160);
  const fs::path pristine = fs::path(tmp_.path()).string() + "-pristine";
  fs::copy(R(), pristine, fs::copy_options::recursive);
  const auto started = std::chrono::steady_clock::now();
  // Run once only to time it and to get the expected tree. It uses up the founder stage in the
  // root, which is why the clean copy was taken first.
  ASSERT_TRUE(promote());
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  const auto want = tree(T());
  for (int i = 0; i < 12; ++i) {
    fs::remove_all(R());
    fs::copy(pristine, R(), fs::copy_options::recursive);
    auto killed = localfs::testing::RunAndKill(
        [&](const std::function<void(uint64_t)>& ack) {
          if (!promote()) ::_exit(1);
          ack(1);
        },
        took * 3 / 2, rng);
    if (killed.finished) {
      ASSERT_EQ(killed.exit_code, 0);
    }
    // An acknowledged run must already be complete at this point, before the next call gets a
    // chance to finish anything.
    if (!killed.acked.empty()) {
      EXPECT_EQ(tree(T()), want);
    }
    ASSERT_TRUE(promote()) << errorText(promote());
    EXPECT_EQ(tree(T()), want);
  }
  fs::remove_all(pristine);
}

TEST_F(Promotion, AFounderLedgerWithABlockStopsItBeforeAnyCopy) {
  // A founder-stage chain can apply no block, so the file is made by hand.
  std::string text = readText(S() / kLedgerFile);
  ledger::Block b;
  b.ChainID = stage_.network.ledger.ChainID;
  b.Height = 1;
  b.PreviousHash = founder_;
  const std::string block = *json::Encode(b);
  // A ledger without blocks is saved with null after this key. The first null that follows is
  // replaced, all 4 characters of it, by a list holding the one block.
  const size_t at = text.find("\"blocks\":");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find("null", at);
  ASSERT_NE(end, std::string::npos);
  text.replace(end, 4, "[" + block + "]");
  writeText(S() / kLedgerFile, text);
  EXPECT_EQ(errorText(promote()), ErrProvisionalHistory.Text());
  // The history check has to come before the first write to the new folder, so not even an import
  // record may be there.
  EXPECT_EQ(tree(T()), (std::map<std::string, std::string>{}));
}

TEST_F(Promotion, ALockHeldByAnotherProcessRefusesIt) {
  // One pipe carries the child's report that it holds the lock. The other keeps the child alive,
  // and so the lock held, until the parent closes its end.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // The lock lasts as long as this object keeps the file open, so it must stay in scope until
    // the child exits. It is taken on the founder's folder, which promotion must therefore lock
    // too.
    auto held = startupLock(S().string());
    const char ok = held ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
    char byte;
    (void)::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(errorText(promote()), ErrOperatorRunning.Text());
  // The refusal has to come before the move is recorded as begun, or a later run would take it for
  // one to resume.
  EXPECT_FALSE(fs::exists(T() / kFounderImportFile));
  ::close(done[1]);
  int status = 0;
  // Waiting for the child makes sure that its lock is gone before the final promotion, which must
  // then succeed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(ready[0]);
  EXPECT_TRUE(promote());
}

TEST_F(Promotion, RefusalTable) {
  struct Case {
    const char* name;
    // Each case spoils one thing in a complete founder stage. The row without a wallet is the
    // exception that succeeds, because there is then nothing to promote.
    std::function<void(Promotion&)> arrange;
    std::string want;
  } cases[] = {
      {"nothing to promote", [](Promotion& p) { fs::remove(p.S() / kWalletFile); }, "ok"},
      {"another founder completed",
       [](Promotion& p) { writeText(p.T() / kFounderCompleteFile, std::string(64, 'a')); },
       ErrTransitionRecord.Text().data()},
      {"operator state in the way", [](Promotion& p) { writeText(p.T() / kVaultFile, "x"); },
       ErrExistingOperator.Text().data()},
      {"another stage's configuration",
       [](Promotion& p) {
         // Keeps the stage's own settings but names the certified network, so the folder and the
         // configuration inside it no longer agree.
         LocalConfig other = p.stage_;
         other.network = p.certified_;
         ASSERT_TRUE(writeNodeConfig(p.S(), other));
       },
       ErrFounderState.Text().data()},
      {"a password that does not open the wallet",
       [](Promotion& p) { writeText(p.S() / kServicePasswordFile, "sealed:wrong-password-1"); },
       "cannot verify launch wallet: "},
      {"a linked vault",
       [](Promotion& p) {
         fs::rename(p.S() / kVaultFile, p.R() / "elsewhere");
         fs::create_symlink(p.R() / "elsewhere", p.S() / kVaultFile);
       },
       ErrUnsafeMove.Text().data()},
      {"a vault neither here nor there", [](Promotion& p) { fs::remove(p.S() / kVaultFile); },
       ErrIncompleteMove.Text().data()},
      {"a different copy already begun",
       [](Promotion& p) {
         // The import record makes this an unfinished move, so the differing wallet is reported as
         // a different file. Without that record, the earlier row with a vault in the way is
         // refused as existing operator state.
         writeText(p.T() / kFounderImportFile, p.founder_);
         writeText(p.T() / kWalletFile, "another wallet");
       },
       ErrDifferentFile.Text().data()},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The fixture is rebuilt by hand for each row. The temporary folder itself stays the same, so
    // it is emptied and created again before SetUp fills it.
    TearDown();
    fs::remove_all(R());
    fs::create_directories(R());
    SetUp();
    k.arrange(*this);
    const std::string got = errorText(promote());
    // Compares only the beginning, because the wallet refusal goes on with the reason the wallet
    // would not open.
    EXPECT_TRUE(got.starts_with(k.want)) << got;
  }
}

TEST(SameOrNew, AcceptsOnlyTheSameBytes) {
  TempDir tmp("ekv-dist-same");
  const fs::path p = tmp.Path("f");
  ASSERT_TRUE(sameOrNew(p, base::AsBytes("abc")));
  EXPECT_TRUE(sameOrNew(p, base::AsBytes("abc")));
  // One text of equal length with another last byte, one shorter and one longer. A check of only
  // the size or only a common start would let one of them through.
  for (const char* other : {"abd", "ab", "abcd"}) {
    EXPECT_EQ(errorText(sameOrNew(p, base::AsBytes(other))), ErrDifferentFile.Text()) << other;
  }
  EXPECT_EQ(readText(p), "abc");
}

// The step up happens only for the exact pair Contents/MacOS.
// "/opt/k/K.app/Contents/MacOS/kestrowin" loses its file name and then three folders, which leaves
// "/opt/k"; a path with only one of the two names keeps its own folder.
TEST(PackageDir, BundleRule) {
  struct Case {
    const char* exe;
    const char* want;
  } cases[] = {
      {"/opt/k/kestrowin", "/opt/k"},
      {"/opt/k/K.app/Contents/MacOS/kestrowin", "/opt/k"},
      {"/opt/k/MacOS/kestrowin", "/opt/k/MacOS"},
      {"/opt/k/Contents/bin/kestrowin", "/opt/k/Contents/bin"},
  };
  for (const Case& k : cases) EXPECT_EQ(desktopPackageDir(k.exe), k.want) << k.exe;
}

TEST(DataRoot, ArgumentThenEnvironmentThenConfigFolder) {
  const char* saved_data = std::getenv("EKV_DATA_DIR");
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the pointers from getenv may no longer be valid after the setenv calls
  // below.
  const std::string keep_data = saved_data ? saved_data : "";
  const std::string keep_xdg = saved_xdg ? saved_xdg : "";
  ::setenv("EKV_DATA_DIR", "/tmp/from-env", 1);
  ::setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
  EXPECT_EQ((*New("/tmp/given"))->DataDir(), "/tmp/given");
  EXPECT_EQ((*New(""))->DataDir(), "/tmp/from-env");
  ::unsetenv("EKV_DATA_DIR");
  EXPECT_EQ((*New(""))->DataDir(), "/tmp/xdg/Kestrowin-v6-devnet");
  // The folder name uses the first 24 of the 64 characters of the genesis ID.
  EXPECT_EQ(*LabDataDir(std::string(64, 'a')),
            std::string("/tmp/xdg/Kestrowin-v6-fastlab-").append(24, 'a'));
  // The length is still 64, so the capital letter alone causes the refusal.
  EXPECT_EQ(errorText(LabDataDir(std::string("A").append(63, 'a'))), ErrLabGenesis.Text());
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != 0) {
    EXPECT_EQ(*userConfigDir(), std::string(home) + "/.config");
  }
  if (!keep_data.empty()) ::setenv("EKV_DATA_DIR", keep_data.c_str(), 1);
  if (!keep_xdg.empty()) ::setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1);
}

}  // namespace
}  // namespace ekv::app

namespace ekv::app {
namespace {

// A development network on the LAN, the form of an invitation.
std::string lanProfile(int64_t hour = 1'699'999'200) {
  LocalConfig dev;
  EXPECT_TRUE(decodeConfig(base::AsBytes(support::GoldenText(fs::path(EKV_SOURCE_DIR) /
                                                             "src/app/config/golden/devnet.json")),
                           dev));
  NetworkConfig n = dev.network;
  n.ledger.GenesisTime = hour;
  // The ID is derived from the ledger settings, so it must be computed after the hour is set. Two
  // different hours therefore give two different networks.
  n.genesis_id = ledger::GenesisID(n.ledger);
  // The address must name the network's own authority, or the shared profile rules refuse the
  // list.
  n.bootstrap = std::vector<std::string>{"/ip4/192.168.1.2/tcp/47000/p2p/" + n.authority_peer_id};
  return *json::Encode(n);
}

TEST(PrivateTestDesktop, WhereItsNetworkAndStateComeFrom) {
  // The second network starts one hour, 3,600 seconds, after the first. Their IDs differ, so each
  // case can tell which source was used.
  const std::string invited = lanProfile(), embedded = lanProfile(1'699'999'200 + 3600);
  const std::string invited_id = validatedSharedNetwork(base::AsBytes(invited))->genesis_id;
  const std::string embedded_id = validatedSharedNetwork(base::AsBytes(embedded))->genesis_id;
  LocalConfig saved_node;
  saved_node.version = kConfigVersion;
  ASSERT_TRUE(decodeConfig(base::AsBytes(invited), saved_node.network));
  LocalConfig unusable_node = saved_node;
  // Without a bootstrap list the saved network no longer passes the shared profile rules. The case
  // that uses it expects a start with no network at all, not an error.
  unusable_node.network.bootstrap.reset();

  struct Case {
    const char* name;
    // The embedded profile is passed by reference because it belongs to the build settings and not
    // to any folder, so a case can change it before construction.
    std::function<void(const fs::path& data, const fs::path& app, std::string& shared)> arrange;
    std::string want;        // "ok" or the start of the refusal
    std::string genesis;     // of the fixed network; empty: none
    std::string dir;         // below the data folder
    bool desktop = false;    // the private-test root is kept
    std::string relay = "";  // below the data folder
  } cases[] = {
      {"nothing yet", [](auto&, auto&, auto&) {}, "ok", "", "desktop-network", true},
      {"an invitation beside the application",
       [&](auto&, const fs::path& app, auto&) { writeText(app / kInvitationFile, invited); }, "ok",
       invited_id, ""},
      {"an embedded network first",
       [&](auto&, const fs::path& app, std::string& shared) {
         // Both sources are present with different networks, so the embedded one must be seen to
         // win.
         writeText(app / kInvitationFile, invited);
         shared = embedded;
       },
       "ok", embedded_id, ""},
      {"an older node's saved network",
       [&](const fs::path& data, auto&, auto&) { ASSERT_TRUE(writeNodeConfig(data, saved_node)); },
       "ok", invited_id, ""},
      {"an older node's network that no longer passes",
       [&](const fs::path& data, auto&, auto&) {
         ASSERT_TRUE(writeNodeConfig(data, unusable_node));
       },
       "ok", "", "desktop-network", true},
      {"an active network without its invitation",
       [](const fs::path& data, auto&, auto&) {
         // An active network folder that lacks its invitation is an error. Falling back to the
         // empty start would hide the network the user had already joined.
         fs::create_directories(data / "desktop-network/active");
       },
       "read saved network: ", "", ""},
      {"an active network",
       [&](const fs::path& data, auto&, auto&) {
         writeText(data / "desktop-network/active/invitation.json", invited);
       },
       "ok", invited_id, "", true},
      {"an active network with its relay operator",
       [&](const fs::path& data, auto&, auto&) {
         writeText(data / "desktop-network/active/invitation.json", invited);
         // The mere presence of this folder moves the node's data to the signer folder beside it
         // and sets the managed relay path.
         fs::create_directories(data / "desktop-network/active/operator");
       },
       "ok", invited_id, "desktop-network/active/signer", true, "desktop-network/active/operator"},
  };
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp("ekv-dist-private");
    const fs::path data = fs::path(tmp.path()) / "data", app = fs::path(tmp.path()) / "app";
    fs::create_directories(data);
    fs::create_directories(app);
    Construction c;
    // An empty distribution name selects the private test desktop.
    c.settings.distribution.clear();
    c.settings.embedded_shared_profile = "null\n";
    c.settings.embedded_public_profile.reset();
    c.executable = (app / "kestrowin").string();
    k.arrange(data, app, c.settings.embedded_shared_profile);
    auto s = NewFixedDesktop(data.string(), c);
    const std::string got = errorText(s);
    ASSERT_TRUE(got.starts_with(k.want)) << got;
    if (!s) continue;
    Service& svc = **s;
    EXPECT_EQ(svc.fixed_network_ ? svc.fixed_network_->genesis_id : "", k.genesis);
    EXPECT_EQ(svc.DataDir(), k.dir.empty() ? data.string() : (data / k.dir).string());
    EXPECT_EQ(svc.managed_relay_, k.relay.empty() ? "" : (data / k.relay).string());
    EXPECT_EQ(svc.desktop_root_, k.desktop ? (data / "desktop-network").string() : "");
    EXPECT_EQ(svc.desktop_data_dir_, k.desktop ? data.string() : "");
  }
}

TEST(DataRoot, TheCommunityRootIsInTheConfigFolder) {
  TempDir tmp("ekv-dist-xdg");
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", tmp.Path("config").c_str(), 1);
  const fs::path app = fs::path(tmp.path()) / "app";
  writeText(app / kProfileFile, golden("pair-a.json"));
  Construction c;
  c.settings.distribution = std::string(kCommunityDistribution);
  c.settings.genesis_pin = pinOf(goldenValue("pair-a"));
  // An empty root means the default place, here a Kestrowin folder inside the configuration folder
  // named by the environment. The application folder is passed directly, so no executable path is
  // needed.
  auto bound = openBoundCommunity("", app.string(), false, false, c);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->service->DataDir(),
            (fs::path(tmp.Path("config")) / "Kestrowin" / kCommunityDir / goldenValue("pair-a"))
                .string());
  if (keep.empty()) {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  }
}

}  // namespace
}  // namespace ekv::app

namespace ekv::app {
namespace {

class ValidatorFolders : public Folders {
 protected:
  fs::path serviceDir() const { return root() / kValidatorsDir / goldenValue("pair-a"); }
};

TEST_F(ValidatorFolders, TheOperatorIdentityMustBeTheReleases) {
  const NetworkConfig pair = networkOf("pair-a.json");
  const std::string launcher = goldenValue("launcher");
  std::string other_seat;
  // The pair has two seats, so the address that is not the launcher's must be the other operator.
  for (const std::string& a : pair.ledger.CommitteeAddresses) {
    if (a != launcher) other_seat = a;
  }
  // The decoder below returns this wallet in each case along with whatever address the case
  // states. The checks therefore work on the stated address, and the wallet only has to come
  // through unchanged.
  auto signer = std::make_shared<const wallet::Wallet>(*wallet::Wallet::Generate());
  const sharedprofile::Seed own_seed = pair.onion_seeds[0];
  // Joins one seat's peer ID to the other seat's host name. Both parts occur in the profile, but
  // never together, so the contact has to be matched as a pair.
  const sharedprofile::Seed stranger{pair.onion_seeds[0].PeerID, pair.onion_seeds[1].Hostname};

  struct Case {
    const char* name;
    const char* file;  // empty: none; "link": a link to a valid one
    std::string address;
    sharedprofile::Seed seed;
    bool founder_record_differs;
    std::string want;
    bool group_readable = false;
  } cases[] = {
      {"no identity file", "", launcher, own_seed, false, ErrValidatorFile.Text().data()},
      {"a link", "link", launcher, own_seed, false, ErrValidatorFile.Text().data()},
      {"a key outside the committee", "{}", signer->Address(), own_seed, false,
       ErrValidatorIdentity.Text().data()},
      {"a meeting point the profile does not name", "{}", launcher, stranger, false,
       ErrOperatorContact.Text().data()},
      {"the other seat", "{}", other_seat, own_seed, false, "ok"},
      {"readable by the group", "{}", launcher, own_seed, false,
       "private-validator.json holds a recovery phrase and must be a file of this user that no "
       "other account can read; run chmod 600 " +
           (serviceDir() / kValidatorFile).string(),
       true},
      {"the launch operator resumes its promotion", "{}", launcher, own_seed, true,
       "resume founder transition: inconsistent founder transition record"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the identity file, its permissions and the genesis record of the previous case, so
    // that each row starts from an empty root.
    fs::remove_all(root());
    writeText(app() / kProfileFile, golden("pair-a.json"));
    const fs::path file = serviceDir() / kValidatorFile;
    // The link points to a readable file with acceptable content, so the link itself is the reason
    // for the refusal.
    if (std::string_view(k.file) == "link") {
      writeText(root() / "elsewhere.json", "{}");
      fs::create_directories(serviceDir());
      fs::create_symlink(root() / "elsewhere.json", file);
    } else if (*k.file != 0) {
      writeText(file, k.file);
      // Sets the exact mode, so the result does not depend on the umask of whoever runs the tests.
      // The two choices differ only in the group's right to read.
      fs::permissions(file, k.group_readable ? fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read
                                             : fs::perms::owner_read | fs::perms::owner_write);
    }
    if (k.founder_record_differs) {
      // A founder stage to move, and a completion record of another one.
      const std::string founder = goldenValue("founder-a");
      // The wallet file is what makes promotion see something to move. The completion record then
      // names another founder, and the refusal proves that opening the service as the launch
      // operator starts the promotion.
      writeText(root() / kValidatorsDir / founder / kWalletFile, "w");
      writeText(serviceDir() / kFounderCompleteFile, std::string(64, 'e'));
    }
    Construction c = build();
    base::Bytes seen;
    c.decode_validator = [&](base::ByteView bytes, const NetworkConfig& n) {
      EXPECT_EQ(n.genesis_id, pair.genesis_id);
      seen.assign(bytes.begin(), bytes.end());
      return base::Result<ValidatorIdentity>(ValidatorIdentity{signer, k.address, k.seed});
    };
    auto bound = openBoundCommunity(root().string(), app().string(), true, true, c);
    ASSERT_EQ(errorText(bound), k.want);
    // The decoder must receive the file's exact bytes. Rows without a file, with a link or with a
    // group-readable file are left out because they are refused earlier.
    if (*k.file != 0 && std::string_view(k.file) != "link" && !k.group_readable) {
      EXPECT_EQ(base::AsText(seen), k.file);
    }
    if (!bound) continue;
    EXPECT_EQ(bound->service->DataDir(), serviceDir().string());
    // Compares pointers, so the service must hold the very wallet the decoder returned and not a
    // copy.
    EXPECT_EQ(bound->service->test_kit_signer_, signer);
    // The record lies in the validators folder itself, one level above the service folder, so one
    // root accepts one genesis for all the networks below it.
    EXPECT_EQ(readText(root() / kValidatorsDir / kAcceptedGenesisFile), pair.genesis_id);
  }
  // Without a decoder given, the file is read as a test seat of the network.
  Construction bare = build();
  writeText(serviceDir() / kValidatorFile, "{}");
  fs::permissions(serviceDir() / kValidatorFile, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(errorText(openBoundCommunity(root().string(), app().string(), true, true, bare)),
            ErrSeatGenesis.Text());
}

}  // namespace
}  // namespace ekv::app

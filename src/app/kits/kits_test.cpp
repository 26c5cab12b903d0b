/*
 * Exercises seat decoding, the search for seat files and the derived Tor identities against
 * generated wallets and real files in temporary folders. Network builds a consistent two-seat
 * network, and the tests copy its configuration and spoil one part to reach a given refusal. Most
 * checks go through textOf, which reduces a result to an error text, a wallet address or "none".
 * The file tests run as a sequence: each step adds to or overwrites what earlier steps left on
 * disk, so their order matters.
 */
#include "app/kits/kits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "localfs/fault_fs.hpp"
#include "localfs/localfs.hpp"
#include "relayhost/relayhost.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

namespace fs = std::filesystem;

// A two-seat test network meeting over Tor; the first seat is its test
// starter, and each seat's meeting point is pinned.
struct Network {
  // In order of creation: seats[0] is the starter, and onion_seeds[i] belongs to seats[i]. Tests
  // rely on both when they erase a seed or compare by index.
  std::vector<wallet::Wallet> seats;
  wallet::Wallet outsider = *wallet::Wallet::Generate();
  NetworkConfig net;
  explicit Network(std::string chain = "ekv-lab-public-v2-kit-test") {
    seats.push_back(*wallet::Wallet::Generate());
    seats.push_back(*wallet::Wallet::Generate());
    net.transport = "tor-mesh";
    net.version = 6;
    ledger::Config& g = net.ledger;
    g.ChainID = std::move(chain);
    g.GenesisTime = 1'700'000'000;
    for (const auto& w : seats) g.CommitteeAddresses.push_back(w.Address());
    // Sorts the addresses alone and leaves seats as it was, so a seat's place in the committee
    // need not equal its index in seats.
    std::sort(g.CommitteeAddresses.begin(), g.CommitteeAddresses.end());
    g.TestStarter = seats[0].Address();
    // Every ledger field must be set by now. The ID depends on them, and the meeting points below
    // are derived from the same ledger.
    net.genesis_id = ledger::GenesisID(g);
    for (const auto& w : seats) {
      auto point = MeshSeedFor(&w, g);
      net.onion_seeds.push_back({.PeerID = point->first, .Hostname = point->second});
    }
  }
};

// Joins the text without escaping, which suffices for hexadecimal IDs and plain words. A quote or
// backslash in an argument would break the JSON.
std::string seat(std::string_view genesis, std::string_view phrase) {
  return std::string(R"({"genesis":")") + std::string(genesis) + R"(","test_validator_phrase":")" +
         std::string(phrase) + R"("})";
}

// Sets the mode explicitly after writing, so the result depends neither on the umask nor on the
// mode of a file that is being overwritten.
void write(const fs::path& p, std::string_view text,
           fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// Keeps apart the three outcomes of a loader: a failure gives its message, a null Kit "none", and
// a wallet its address, which also tells which seat was chosen.
std::string textOf(const base::Result<Kit>& r) {
  if (!r) return r.error().Message();
  return *r ? (*r)->Address() : "none";
}

TEST(DecodeMeshSigner, EachRefusalHasItsText) {
  Network n;
  const std::string& gid = n.net.genesis_id;
  const std::string phrase = n.seats[1].Mnemonic();
  // Has its own wallets and genesis, but the row pairs its genesis with a phrase from n. The
  // network kind is refused first, so that mismatch never shows.
  Network lan("ekv-lab-kit-test");  // not a public test chain
  NetworkConfig no_committee = n.net;
  // The stored genesis_id stays that of the full ledger and still matches the seat's, leaving the
  // missing committee as the reason for refusal.
  no_committee.ledger.CommitteeAddresses.clear();
  struct Case {
    std::string name;
    const NetworkConfig* net;
    std::string seat;
    std::string want;
  };
  const Case cases[] = {
      {"a lab chain outside the public ones", &lan.net, seat(lan.net.genesis_id, phrase),
       "test validator keys require a committee test genesis"},
      {"no committee", &no_committee, seat(gid, phrase),
       "test validator keys require a committee test genesis"},
      {"another genesis", &n.net, seat(std::string(64, 'a'), phrase),
       "test seat belongs to a different genesis"},
      {"an extra key", &n.net, seat(gid, phrase).insert(1, R"("x":1,)"),
       "test seat belongs to a different genesis"},
      {"trailing data", &n.net, seat(gid, phrase) + "{}",
       "test seat belongs to a different genesis"},
      {"not 12 valid words", &n.net, seat(gid, "abandon abandon abandon"), "invalid test seat"},
      {"a seat outside the committee", &n.net, seat(gid, n.outsider.Mnemonic()),
       "test seat is not authorized by the genesis"},
      {"the second seat", &n.net, seat(gid, phrase), n.seats[1].Address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textOf(decodeMeshSigner(base::AsBytes(c.seat), *c.net)), c.want);
  }
}

TEST(ValidatedStarter, OnlyTheNetworksPinnedStarter) {
  Network n;
  const std::string& gid = n.net.genesis_id;
  NetworkConfig no_starter = n.net;
  no_starter.ledger.TestStarter.clear();
  NetworkConfig unpinned = n.net;
  // Drops the entry of seats[0], the starter. The seat itself stays valid, so the refusal can come
  // from the pinned-point check alone.
  unpinned.onion_seeds.erase(unpinned.onion_seeds.begin());
  struct Case {
    std::string name;
    const NetworkConfig* net;
    std::string seat;
    std::string want;
  };
  const Case cases[] = {
      {"no test starter", &no_starter, seat(gid, n.seats[0].Mnemonic()),
       "this network does not support a test starter"},
      {"a committee seat that is not the starter", &n.net, seat(gid, n.seats[1].Mnemonic()),
       "choose private-test-seat.json from the matching Mac M2 kit"},
      {"a bad seat", &n.net, seat(gid, "x"),
       "choose private-test-seat.json from the matching Mac M2 kit"},
      {"the starter without its meeting point", &unpinned, seat(gid, n.seats[0].Mnemonic()),
       "the starter does not match this network's meeting points"},
      {"the starter", &n.net, seat(gid, n.seats[0].Mnemonic()), n.seats[0].Address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textOf(validatedStarter(base::AsBytes(c.seat), *c.net)), c.want);
  }
}

TEST(LoadMeshSigner, FindsThePackagesSeat) {
  Network n;
  const std::string good = seat(n.net.genesis_id, n.seats[1].Mnemonic());
  localfs::testing::TempDir dir{"ekv-kit"};
  const fs::path base = dir.path();
  const fs::path bundle = base / "Kestrowin.app";
  // Has the form base/Kestrowin.app/Contents/MacOS/kestrowin, which the loader takes for a bundle.
  // Neither executable is ever created, since the search works on the path alone.
  const std::string bundled = (bundle / "Contents" / "MacOS" / "kestrowin").string();
  const std::string plain = (base / "plain" / "kestrowin").string();

  // Neither in "Resources" nor beside the bundle: no seat, no failure.
  EXPECT_EQ(textOf(loadMeshSigner(bundled, n.net)), "none");
  // Beside the bundle.
  write(base / kSeatFile, good);
  EXPECT_EQ(textOf(loadMeshSigner(bundled, n.net)), n.seats[1].Address());
  // "Resources" comes first.
  write(bundle / "Contents" / "Resources" / kSeatFile,
        seat(n.net.genesis_id, n.seats[0].Mnemonic()));
  EXPECT_EQ(textOf(loadMeshSigner(bundled, n.net)), n.seats[0].Address());
  // Beside a plain executable.
  write(base / "plain" / kSeatFile, good);
  EXPECT_EQ(textOf(loadMeshSigner(plain, n.net)), n.seats[1].Address());

  // 2,049 bytes are refused; 2,048 are read.
  std::string padded = good;
  // The blanks go in before the closing brace, where JSON allows them. The length becomes
  // good.size() + (2,048 - good.size()) = 2,048, the largest seat that is read.
  padded.insert(padded.size() - 1, std::string(2'048 - good.size(), ' '));
  write(base / "plain" / kSeatFile, padded);
  EXPECT_EQ(textOf(loadMeshSigner(plain, n.net)), n.seats[1].Address());
  write(base / "plain" / kSeatFile, padded + " ");
  auto big = loadMeshSigner(plain, n.net);
  ASSERT_FALSE(big);
  // The mode is still 0600, so the protection check passes and the size limit is what refuses the
  // file.
  EXPECT_TRUE(big.error().Is(localfs::ErrInvalidStateFile)) << big.error().Message();

  // A seat others can read, or a link to one, is refused with the fix.
  const fs::path file = base / "plain" / kSeatFile;
  write(file, good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto open = loadMeshSigner(plain, n.net);
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Is(ErrSeatUnprotected));
  EXPECT_EQ(open.error().Message(),
            "private-test-seat.json holds a recovery phrase and must be a file of this user that "
            "no other account can read; run chmod 600 " +
                file.string());
  write(file, good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_TRUE(loadMeshSigner(plain, n.net).error().Is(ErrSeatUnprotected));
  // The old file has to go first, as create_symlink fails on an existing name. The link's target
  // has mode 0600 and valid content, so the link itself is the sole ground for refusal.
  fs::remove(file);
  write(base / "elsewhere.json", good);
  fs::create_symlink(base / "elsewhere.json", file);
  EXPECT_TRUE(loadMeshSigner(plain, n.net).error().Is(ErrSeatUnprotected));

  // The network check comes before any read.
  Network lan("ekv-lab-kit-test");
  // The link from the step above still lies beside this executable. Reading it would give the
  // unprotected-file error, so the genesis text shows that no read took place.
  EXPECT_EQ(textOf(loadMeshSigner(plain, lan.net)),
            "test validator keys require a committee test genesis");
}

// The saved starter is unsealed by the given unsealer; here one that
// unseals what it was given, as the keyring would for this user.
base::Result<dataprotect::SecretBytes> clearUnseal(base::ByteView sealed) {
  return dataprotect::SecretBytes(base::Bytes(sealed.begin(), sealed.end()));
}

TEST(LoadDesktopSigner, TheSavedStarterAndThePackageMustAgree) {
  Network n;
  localfs::testing::TempDir dir{"ekv-kit"};
  const fs::path base = dir.path();
  // Not a bundle path, so the package's seat is sought in "app" alone, while the saved starter
  // lives in the separate service folder.
  const std::string exe = (base / "app" / "kestrowin").string();
  const fs::path service = base / "service";
  // Nothing saved, nothing packed.
  EXPECT_EQ(textOf(loadDesktopSigner(exe, service.string(), n.net, clearUnseal)), "none");
  // A saved starter alone.
  write(service / kSavedStarterFile, seat(n.net.genesis_id, n.seats[0].Mnemonic()));
  EXPECT_EQ(textOf(loadDesktopSigner(exe, service.string(), n.net, clearUnseal)),
            n.seats[0].Address());
  // A package seat of another wallet.
  write(base / "app" / kSeatFile, seat(n.net.genesis_id, n.seats[1].Mnemonic()));
  // seats[1] is a valid committee seat and loads without error on its own. The refusal comes from
  // comparing its address with the starter's.
  EXPECT_EQ(textOf(loadDesktopSigner(exe, service.string(), n.net, clearUnseal)),
            "this kit conflicts with the saved Mac starter");
  // The package's seat is the starter itself.
  write(base / "app" / kSeatFile, seat(n.net.genesis_id, n.seats[0].Mnemonic()));
  EXPECT_EQ(textOf(loadDesktopSigner(exe, service.string(), n.net, clearUnseal)),
            n.seats[0].Address());
  // A saved file that does not unseal.
  auto refuse = [](base::ByteView) -> base::Result<dataprotect::SecretBytes> {
    return base::Fail(dataprotect::ErrDoesNotOpen);
  };
  // The package still holds the starter's seat from the step before, yet the call fails: a good
  // package seat does not make up for a saved file that won't open.
  EXPECT_EQ(textOf(loadDesktopSigner(exe, service.string(), n.net, refuse)),
            "cannot read the saved Mac starter");
}

TEST(MeshTransportIdentity, TheSeatsPinnedPointAndItsOnionKey) {
  Network n;
  localfs::testing::TempDir dir{"ekv-kit"};
  const std::string service = dir.Path("service");
  // The service folder must exist beforehand in this test; the starter's subfolder is left for
  // meshTransportIdentity to create.
  fs::create_directories(service);
  for (size_t i = 0; i < n.seats.size(); ++i) {
    SCOPED_TRACE("seat " + std::to_string(i));
    const wallet::Wallet& w = n.seats[i];
    // The starter's Tor service lives apart, under "test-starter".
    const std::string tor = meshTorDirectory(service, &w, n.net);
    EXPECT_EQ(tor, i == 0 ? service + "/test-starter" : service);
    auto key = meshTransportIdentity(w, service, n.net);
    ASSERT_TRUE(key) << key.error().Message();
    // The returned key is the node's network identity, so the peer ID computed from it has to be
    // the one pinned for this seat.
    EXPECT_EQ(relayhost::PeerID(key->view())->ToString(), n.net.onion_seeds[i].PeerID);
    // Reads back the host name stored with the installed onion key, which ties the files on disk
    // to the second half of the pinned point.
    std::ifstream f(fs::path(tor) / "tor-participant" / "service" / "hostname");
    std::string host;
    f >> host;
    EXPECT_EQ(host, n.net.onion_seeds[i].Hostname);
    // Installed once; a later start finds the same key files.
    EXPECT_TRUE(meshTransportIdentity(w, service, n.net));
  }
  EXPECT_EQ(meshTorDirectory(service, nullptr, n.net), service);
  NetworkConfig unpinned = n.net;
  // Removes the seed of seats[1], the very seat used below. seats[0] would still be accepted with
  // this configuration.
  unpinned.onion_seeds.pop_back();
  auto refused = meshTransportIdentity(n.seats[1], service, unpinned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "test kit identity is not a pinned meeting point for this genesis");
  EXPECT_EQ(MeshSeedFor(nullptr, n.net.ledger).error().Message(), "missing test kit identity");
}

}  // namespace
}  // namespace ekv::app

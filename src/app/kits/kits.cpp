/*
 * Turns seat files into wallets that hold a committee place, and ties such a wallet to its pinned
 * peer ID and onion host. loadDesktopSigner starts with the package's seat, read by readSeatFile
 * and decoded by decodeMeshSigner, then lets a saved starter, checked by validatedStarter, take
 * its place if both agree. MeshSeedFor derives the meeting point that validatedStarter and
 * meshTransportIdentity compare with the network's onion_seeds. Nothing is kept between calls, and
 * a successful result with a null Kit means that no seat was found.
 */
#include "app/kits/kits.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "localfs/localfs.hpp"
#include "onion/participant.hpp"
#include "platform/crypto/crypto.hpp"
#include "relayhost/relayhost.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using localfs::Path;

constexpr std::string_view kLabV2Prefix = "ekv-lab-public-v2-";
constexpr std::string_view kLabV1Prefix = "ekv-lab-public-v1-";

bool publicLab(const ledger::Config& g) {
  return g.ChainID.starts_with(kLabV2Prefix) || g.ChainID.starts_with(kLabV1Prefix);
}

// Wipes on every way out of the scope, early returns included. It holds a reference, so the bytes
// must be declared before it and outlive it.
struct Wiped {
  base::Bytes& bytes;
  ~Wiped() { wallet::wipe(bytes); }
};

const base::Sentinel ErrSeatAbsent{"no seat file"};

// The seat of folder, or ErrSeatAbsent.
base::Result<base::Bytes> seatIn(const Path& folder, localfs::FileSystem& fs) {
  // Absence is decided on the entry itself, so a dangling link counts as present and is refused
  // later. Other failures of this call are left for readSeatFile to report.
  auto info = fs.Lstat(folder / kSeatFile);
  if (!info && info.error().IsNotExist()) return base::Fail(ErrSeatAbsent);
  return readSeatFile(folder / kSeatFile, fs);
}

}  // namespace

bool hasTestStarter(const NetworkConfig& n) {
  const ledger::Config& g = n.ledger;
  return n.transport == "tor-mesh" && publicLab(g) && g.IsCommittee() && !g.TestStarter.empty();
}

base::Result<Kit> decodeMeshSigner(base::ByteView seat, const NetworkConfig& n) {
  if (!publicLab(n.ledger) || !n.ledger.IsCommittee()) return base::Fail(ErrSeatGenesisKind);
  MeshKit kit;
  const json::DecodeOptions strict{.disallow_unknown_fields = true, .exact_names = true};
  // A malformed seat and one for another genesis share one error. The phrase is wiped here too,
  // because decoding may have filled it before the refusal.
  if (!json::DecodeInto(seat, kit, strict) || kit.genesis != n.genesis_id) {
    wallet::wipe(base::MutableByteView(reinterpret_cast<uint8_t*>(kit.test_validator_phrase.data()),
                                       kit.test_validator_phrase.size()));
    return base::Fail(ErrSeatGenesis);
  }
  auto w = wallet::Wallet::FromMnemonic(kit.test_validator_phrase, "");
  // Comes before the test of w, so the phrase is gone whether or not it gave a wallet.
  wallet::wipe(base::MutableByteView(reinterpret_cast<uint8_t*>(kit.test_validator_phrase.data()),
                                     kit.test_validator_phrase.size()));
  if (!w) return base::Fail(ErrSeatPhrase);
  const crypto::Ed25519PublicKey key = w->PublicKey();
  if (!n.ledger.CommitteeIndex(base::ByteView(key.data(), key.size())).second) {
    return base::Fail(ErrSeatUnauthorized);
  }
  return std::make_shared<const wallet::Wallet>(std::move(*w));
}

base::Result<std::pair<std::string, std::string>> MeshSeedFor(const wallet::Wallet* w,
                                                              const ledger::Config& g) {
  if (w == nullptr) return base::Fail(ErrNoKitIdentity);
  const std::string genesis = ledger::GenesisID(g);
  // The two contexts give one wallet separate peer and onion seeds, and the genesis as salt gives
  // it another meeting point on each network.
  crypto::SecretBytes peer_seed =
      EKV_TRY(w->DeriveKey(wallet::kContextMeshPeer, base::AsBytes(genesis)));
  const std::string peer = EKV_TRY(relayhost::PeerID(peer_seed.view())).ToString();
  crypto::SecretBytes onion_seed =
      EKV_TRY(w->DeriveKey(wallet::kContextMeshOnion, base::AsBytes(genesis)));
  std::string host = EKV_TRY(onion::ParticipantHostname(onion_seed.view()));
  return std::pair<std::string, std::string>(peer, std::move(host));
}

base::Result<Kit> validatedStarter(base::ByteView seat, const NetworkConfig& n) {
  if (!hasTestStarter(n)) return base::Fail(ErrNoStarterNetwork);
  auto kit = decodeMeshSigner(seat, n);
  // Every decoding failure is folded into ErrNotStarter, so the user is told which file to choose
  // and not what was wrong inside it.
  if (!kit || (*kit)->Address() != n.ledger.TestStarter) return base::Fail(ErrNotStarter);
  auto point = MeshSeedFor(kit->get(), n.ledger);
  if (!point) return base::Fail(ErrStarterMeetingPoint);
  const bool pinned = std::any_of(n.onion_seeds.begin(), n.onion_seeds.end(), [&](const auto& s) {
    return s.PeerID == point->first && s.Hostname == point->second;
  });
  if (!pinned) return base::Fail(ErrStarterMeetingPoint);
  return *kit;
}

base::Result<base::Bytes> readSeatFile(const Path& path, localfs::FileSystem& fs) {
  auto info = fs.Lstat(path);
  if (!info) return base::Fail(info.error());
  const std::string name = path.filename().string();
  bool foreign = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) foreign = st.st_uid != ::geteuid();
  // The mask keeps the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077 is 040 and is
  // refused.
  if (!info->regular || info->symlink || (info->mode & 077) != 0 || foreign) {
    // The message names the file and the remedy, while the wrapped sentinel lets callers recognise
    // the case with Is.
    return base::Fail(base::Error::Wrapped(
        name +
            " holds a recovery phrase and must be a file of this user that no other account "
            "can read; run chmod 600 " +
            path.string(),
        base::Fail(ErrSeatUnprotected).error()));
  }
  return localfs::Read(path, kMaxSeatBytes, fs);
}

base::Result<Kit> loadMeshSigner(const std::string& executable, const NetworkConfig& n,
                                 localfs::FileSystem& fs) {
  if (!publicLab(n.ledger) || !n.ledger.IsCommittee()) return base::Fail(ErrSeatGenesisKind);
  const Path dir = Path(executable).parent_path();
  // For /A/X.app/Contents/MacOS/x, dir is MacOS and contents is Contents. The seat is sought in
  // Contents/Resources first, then in /A, beside the bundle.
  const Path contents = dir.parent_path();
  const bool bundle = dir.filename() == "MacOS" && contents.filename() == "Contents" &&
                      contents.parent_path().extension() == ".app";
  base::Result<base::Bytes> seat = seatIn(bundle ? contents / "Resources" : dir, fs);
  // Just an absent seat moves the search on. An unprotected or unreadable one in Resources ends it
  // with its error, so it is not silently replaced by the seat beside the bundle.
  if (!seat && bundle && seat.error().Is(ErrSeatAbsent)) {
    seat = seatIn(contents.parent_path().parent_path(), fs);
  }
  if (!seat && seat.error().Is(ErrSeatAbsent)) return Kit{};
  if (!seat) return base::Fail(seat.error());
  Wiped wipe{*seat};
  return decodeMeshSigner(*seat, n);
}

base::Result<Kit> loadDesktopSigner(const std::string& executable, const std::string& service_dir,
                                    const NetworkConfig& n, const SeatUnsealer& unseal,
                                    localfs::FileSystem& fs) {
  Kit kit = EKV_TRY(loadMeshSigner(executable, n, fs));
  if (!hasTestStarter(n)) return kit;
  // The limit is the seat's; the sealed form only adds its fixed header.
  auto sealed = localfs::Read(Path(service_dir) / kSavedStarterFile, 4 * kMaxSeatBytes, fs);
  if (!sealed && sealed.error().IsNotExist()) return kit;
  // An empty unsealer counts as an unreadable file: once a starter is saved, it is not ignored in
  // favour of the package's seat.
  if (!sealed || !unseal) return base::Fail(ErrSavedStarterUnreadable);
  auto seat = unseal(*sealed);
  // The read above admits up to 8,192 sealed bytes, so the seat's own limit of 2,048 has to be
  // applied again to the unsealed content.
  if (!seat || seat->size() > static_cast<size_t>(kMaxSeatBytes)) {
    return base::Fail(ErrSavedStarterUnreadable);
  }
  Kit starter = EKV_TRY(validatedStarter(seat->View(), n));
  if (kit && kit->Address() != starter->Address()) return base::Fail(ErrKitConflict);
  return starter;
}

// Gives the starter a folder of its own, so its onion key and that of another seat run from the
// same base don't share one.
std::string meshTorDirectory(const std::string& base, const wallet::Wallet* w,
                             const NetworkConfig& n) {
  const std::string& starter = n.ledger.TestStarter;
  if (w != nullptr && !starter.empty() && w->Address() == starter) {
    return (Path(base) / "test-starter").string();
  }
  return base;
}

base::Result<crypto::SecretBytes> meshTransportIdentity(const wallet::Wallet& kit,
                                                        const std::string& service_dir,
                                                        const NetworkConfig& n,
                                                        localfs::FileSystem& fs) {
  const auto point = EKV_TRY(MeshSeedFor(&kit, n.ledger));
  const bool pinned = std::any_of(n.onion_seeds.begin(), n.onion_seeds.end(), [&](const auto& s) {
    return s.PeerID == point.first && s.Hostname == point.second;
  });
  if (!pinned) return base::Fail(ErrKitNotPinned);
  // MeshSeedFor salts with the ID computed from the ledger, this code with the stored one. They
  // must be equal, or the installed keys would not belong to the point just checked.
  const base::ByteView salt = base::AsBytes(n.genesis_id);
  {
    crypto::SecretBytes onion_seed = EKV_TRY(kit.DeriveKey(wallet::kContextMeshOnion, salt));
    const std::string dir = meshTorDirectory(service_dir, &kit, n);
    if (dir != service_dir) EKV_CHECK(localfs::PrivateDir(dir, fs));
    EKV_CHECK(onion::InstallParticipantIdentity(dir, onion_seed.view(), fs));
  }
  return kit.DeriveKey(wallet::kContextMeshPeer, salt);
}

}  // namespace ekv::app

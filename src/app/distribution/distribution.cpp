/*
 * Chooses the network, the data folder and, for committee seats, the signing wallet of a start,
 * then builds the Service bound to them. NewFixedDesktop branches on the build's distribution
 * setting; the branches read a profile from the settings or from disk, turn it into a
 * NetworkConfig through validatedSharedNetwork, and hand it to New as the fixed network. Community
 * starts also check a signed profile, keep a record of the genesis accepted on this machine, and
 * may carry a founder-stage operator folder over into the certified one. The functions share no
 * globals: settings, file system and clock arrive in Construction, and what has to survive a
 * restart lives in marker files. The order of those disk writes is what lets an interrupted run be
 * repeated.
 */
#include "app/distribution/distribution.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "app/kits/kits.hpp"
#include "app/service/ledgers.hpp"
#include "community/community.hpp"
#include "ledger/ledger.hpp"
#include "localfs/localfs.hpp"
#include "onion/tor.hpp"
#include "p2p/node.hpp"
#include "peercontact/peercontact.hpp"
#include "platform/base/pool.hpp"
#include "platform/encoding/encoding.hpp"
#include "platform/libp2p/core/multiaddr.hpp"
#include "sharedprofile/sharedprofile.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

using localfs::Path;

// Unset and empty variables both come back as an empty string, so callers treat them alike and
// move on to their next default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

localfs::FileSystem& fsOf(const Construction& c) { return c.fs != nullptr ? *c.fs : localfs::Os(); }

// The launch proof checks of the build: its authority with the pinned issuer.
std::shared_ptr<const launchproof::Authorities> launchChecksOf(const BuildSettings& s) {
  launchstamp::Profile tsa = launchstamp::kAuthority;
  tsa.issuer_sha256 = s.launch_issuer_sha256;
  return std::make_shared<const launchproof::Authorities>(launchproof::ProductionAuthorities(tsa));
}

ServiceOptions optionsOf(const Construction& c) {
  ServiceOptions o;
  o.fs = c.fs;
  o.clock = c.clock;
  o.launch_authorities = launchChecksOf(c.settings);
  return o;
}

// The whitespace set is spelled out, so the result does not depend on the process locale. A string
// of spaces alone becomes empty, which checkFixedArguments counts as not given.
std::string trimmed(std::string_view s) {
  auto space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool communityChain(const NetworkConfig& n) {
  const std::string& chain = n.ledger.ChainID;
  return chain.starts_with(ledger::kPairPrefix) || chain.starts_with(ledger::kOpenPrefix);
}

// An explicit path wins over the /proc link. A failed link lookup gives an empty string rather
// than an error; newPublicTestDesktop refuses that, while desktopPackageDir turns it into an empty
// folder, so file names joined to it are relative to the working directory.
std::string executablePath(const Construction& c) {
  if (!c.executable.empty()) return c.executable;
  std::error_code ec;
  Path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The folder name is appended only to the user's config directory. A given root is used exactly as
// it stands, so the config directory need not be resolvable in that case.
base::Result<std::string> dataRoot(std::string_view given, std::string_view folder) {
  if (!given.empty()) return std::string(given);
  const std::string config = EKV_TRY(userConfigDir());
  return (Path(config) / folder).string();
}

Path folderOf(const std::string& root, bool validator_layout) {
  return Path(root) / (validator_layout ? kValidatorsDir : kCommunityDir);
}

// Wipes a buffer of file bytes on every path out of a scope.
struct Wiped {
  // Holds a reference, so it must be declared after the buffer it guards: locals are destroyed in
  // reverse order, and the bytes are then wiped before their memory is freed.
  base::Bytes& bytes;
  ~Wiped() { wallet::wipe(bytes); }
};

const base::Sentinel ErrPeersInvalid{"unreadable peer list"};

// POSIX lets a refused file lock report either EAGAIN or EACCES, so both are read as another
// process holding it.
bool heldElsewhere(const base::Error& e) {
  return e.Is(std::errc::resource_unavailable_try_again) || e.Is(std::errc::permission_denied);
}

// A lookup that does not follow a final link.
struct Entry {
  bool present = false;
  std::optional<base::Error> failure;  // the lookup failed otherwise than by absence
  localfs::FileInfo info;
  bool failed() const { return failure.has_value(); }
};
// Three outcomes are kept apart: present, absent, and lookup failed. Callers must test failed() as
// well, because a failed lookup also has present set to false and would otherwise pass for a
// missing entry.
Entry lookUp(localfs::FileSystem& fs, const Path& p) {
  auto info = fs.Lstat(p);
  if (info) return {true, std::nullopt, *info};
  if (info.error().IsNotExist()) return {};
  return {false, info.error(), {}};
}

// Moves one entry of the founder-stage folder into the certified one.
base::Status moveEntry(localfs::FileSystem& fs, const Path& from_dir, const Path& to_dir,
                       std::string_view name, bool folder) {
  const Path from = from_dir / name;
  const Path to = to_dir / name;
  const Entry src = lookUp(fs, from);
  // A symlink is the wrong kind for both files and folders, so a link is neither moved nor
  // accepted as the result of an earlier move.
  auto right_kind = [folder](const localfs::FileInfo& i) {
    return !i.symlink && (folder ? i.directory : !i.directory);
  };
  if (src.present) {
    const Entry dst = lookUp(fs, to);
    // The destination must be known to be absent, since a POSIX rename silently replaces an
    // existing file.
    if (!right_kind(src.info) || dst.present || dst.failed()) return base::Fail(ErrUnsafeMove);
    EKV_CHECK(fs.Rename(from, to));
    // The new name first: a cut between the two flushes leaves both names,
    // and the next run takes the certified one as moved before.
    EKV_CHECK(fs.SyncDir(to_dir));
    return fs.SyncDir(from_dir);
  }
  // With the source gone, an earlier run may have moved it already, and a destination of the right
  // kind proves that. A folder missing on both sides is fine because it may never have been made,
  // but a file missing on both sides is an incomplete move.
  if (src.failed()) return base::Fail(ErrUnsafeMove);
  const Entry dst = lookUp(fs, to);
  if (dst.present && right_kind(dst.info)) return base::Ok();
  if (folder && !dst.present && !dst.failed()) return base::Ok();
  return base::Fail(ErrIncompleteMove);
}

// The source stays in place, unlike in moveEntry. A repeated run passes too, because sameOrNew
// accepts a destination that already holds the same bytes.
base::Status copyEntry(localfs::FileSystem& fs, const Path& from_dir, const Path& to_dir,
                       std::string_view name) {
  base::Bytes data = EKV_TRY(localfs::Read(from_dir / name, kMaxMovedFileBytes, fs));
  Wiped wipe{data};
  return sameOrNew(to_dir / name, data, fs);
}

base::Result<dataprotect::SecretBytes> unsealWithSecretService(base::ByteView sealed) {
  auto protector = EKV_TRY(dataprotect::Protector::Open());
  return protector->Unseal(sealed);
}

// The operator's signing wallet is a test seat of the network.
base::Result<ValidatorIdentity> decodeValidator(base::ByteView file, const NetworkConfig& n) {
  Kit kit = EKV_TRY(decodeMeshSigner(file, n));
  // The meeting point is derived from the same kit as the address, so openBoundCommunity can check
  // both against the profile. The kit is moved into the result last, after both uses.
  auto point = EKV_TRY(MeshSeedFor(kit.get(), n.ledger));
  ValidatorIdentity id;
  id.address = kit->Address();
  id.meeting_point = {.PeerID = std::move(point.first), .Hostname = std::move(point.second)};
  id.signer = std::move(kit);
  return id;
}

}  // namespace

// Files shipped with the app are looked for beside the executable, or beside the whole bundle on
// macOS. For example /Apps/X.app/Contents/MacOS/x gives /Apps, while /opt/x/bin gives /opt/x.
std::string desktopPackageDir(const std::string& executable) {
  Path dir = Path(executable).parent_path();
  if (dir.filename() == "MacOS" && dir.parent_path().filename() == "Contents") {
    return dir.parent_path().parent_path().parent_path().string();
  }
  return dir.string();
}

std::string readEmbeddedSharedProfile(const BuildSettings& s) { return s.embedded_shared_profile; }

base::Result<std::string> userConfigDir() {
  if (std::string xdg = env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  const std::string home = env("HOME");
  if (home.empty()) return base::Fail(ErrNoConfigDir);
  return (Path(home) / ".config").string();
}

// The id must be 32 bytes of hex in exactly the spelling HexEncode produces; the round trip
// refuses other spellings, which would otherwise name a second folder for the same genesis. The
// first 24 hex digits, 12 bytes, go into the folder name.
base::Result<std::string> LabDataDir(std::string_view genesis_id) {
  auto raw = encoding::HexDecode(genesis_id);
  if (!raw || raw->size() != 32 || encoding::HexEncode(*raw) != genesis_id) {
    return base::Fail(ErrLabGenesis);
  }
  const std::string config = EKV_TRY(userConfigDir());
  return (Path(config) / std::string("Kestrowin-v6-fastlab-").append(genesis_id.substr(0, 24)))
      .string();
}

// The folder comes from the argument, then EKV_DATA_DIR, then a default under the config
// directory. It is made absolute here, so a later change of working directory cannot move the
// service's data.
base::Result<std::unique_ptr<Service>> New(std::string_view data_dir, ServiceOptions options) {
  std::string dir(data_dir);
  if (dir.empty()) dir = env("EKV_DATA_DIR");
  if (dir.empty()) dir = EKV_TRY(dataRoot({}, "Kestrowin-v6-devnet"));
  std::error_code ec;
  Path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return base::Fail(base::Error::FromCode(ec, "resolve data folder"));
  return std::make_unique<Service>(absolute.string(), std::move(options));
}

// EKV_DATA_DIR is resolved once, before the branch, so every kind of build honours it. A
// distribution name that is set but unknown is refused instead of falling through to the test
// desktops, which are for an empty name only.
base::Result<std::unique_ptr<Service>> NewFixedDesktop(std::string_view data_dir,
                                                       const Construction& c) {
  std::string folder(data_dir);
  if (folder.empty()) folder = env("EKV_DATA_DIR");
  const std::string& distribution = c.settings.distribution;
  const std::string app_dir = desktopPackageDir(executablePath(c));
  if (distribution == kCommunityDistribution) {
    BoundCommunity bound = EKV_TRY(openBoundCommunity(folder, app_dir, false, false, c));
    return std::move(bound.service);
  }
  const std::optional<std::string>& public_profile = c.settings.embedded_public_profile;
  if (distribution == kPortablePublicDistribution) {
    // The portable build takes its profile from a file beside the app, so it must carry no other:
    // no public profile, and a shared profile whose text is the JSON word null.
    if (!public_profile && trimmed(readEmbeddedSharedProfile(c.settings)) == "null") {
      return newPortablePublicDesktop(folder, app_dir, c);
    }
    return base::Fail(ErrPortableConflict);
  }
  if (!distribution.empty()) return base::Fail(ErrUnsupportedDistribution);
  if (public_profile) return newPublicTestDesktop(folder, base::AsBytes(*public_profile), c);
  return newPrivateTestDesktop(folder, c);
}

// All conditions must hold together: a pair chain, economy version 3, no test starter, the Tor
// mesh transport and exactly two committee seats. A profile with a valid signature is still
// refused if one of them differs.
base::Status checkLaunchProfile(const NetworkConfig& n) {
  const ledger::Config& l = n.ledger;
  if (!l.ChainID.starts_with(ledger::kPairPrefix) || l.EconomyVersion != 3 ||
      !l.TestStarter.empty() || n.transport != sharedprofile::kTorMesh || l.CommitteeSize() != 2) {
    return base::Fail(ErrIncompatibleProfile);
  }
  return base::Ok();
}

// The two flags are independent. validator_folders picks the service folder and demands a seat
// wallet; validator_layout picks where the genesis records live, limits the profile to the one
// beside the app, and skips the founder-only refusal and the pin check here.
base::Result<BoundCommunity> openBoundCommunity(std::string_view data_root,
                                                const std::string& app_dir, bool validator_folders,
                                                bool validator_layout, const Construction& c) {
  localfs::FileSystem& fs = fsOf(c);
  const std::string root = EKV_TRY(dataRoot(data_root, "Kestrowin"));

  auto document = localfs::Read(Path(app_dir) / kProfileFile, kMaxProfileBytes, fs);
  // Only a missing file leads to the copy in the data root. A profile beside the app that exists
  // but cannot be read stops the start, so it is not quietly replaced by another one.
  if (!document && document.error().IsNotExist() && !validator_layout) {
    document = localfs::Read(Path(root) / kProfileFile, kMaxProfileBytes, fs);
  }
  if (!document) return base::Fail(ErrNeedsProfile);

  auto profile = community::VerifyProfile(*document);
  if (!profile) return base::Fail(base::Error::Wrap(ErrSignedProfile.Text(), profile.error()));
  NetworkConfig network = EKV_TRY(validatedSharedNetwork(base::AsBytes(*profile)));
  EKV_CHECK(checkLaunchProfile(network));
  // In a community build the user's side runs only on a certified network whose genesis matches
  // the pin in the build settings. A valid signature alone is not enough.
  if (c.settings.distribution == kCommunityDistribution && !validator_layout) {
    if (network.ledger.FounderOnly()) return base::Fail(ErrProvisional);
    EKV_CHECK(community::VerifyPin(c.settings.genesis_pin, network.genesis_id));
  }

  // The genesis id is part of the path, so two networks under one root never share a wallet or
  // ledger.
  const Path dir =
      Path(root) / (validator_folders ? kValidatorsDir : kCommunityDir) / network.genesis_id;
  ServiceOptions options = optionsOf(c);
  options.fixed_network = network;
  options.public_testnet = true;

  std::string signer_address;
  if (validator_folders) {
    const Path path = dir / kValidatorFile;
    // Lstat does not follow a final link, so a symlink to a wallet elsewhere is refused along with
    // folders and missing files.
    auto info = fs.Lstat(path);
    if (!info || !info->regular || info->symlink) return base::Fail(ErrValidatorFile);
    // The file holds the operator's recovery phrase in clear.
    base::Bytes file = EKV_TRY(readSeatFile(path, fs));
    Wiped wipe{file};
    ValidatorIdentity id = EKV_TRY(c.decode_validator ? c.decode_validator(file, network)
                                                      : decodeValidator(file, network));
    const auto& seats = network.ledger.CommitteeAddresses;
    // The wallet must match the profile twice: its address has to be a committee seat, and its
    // peer id and hostname together have to be one of the published onion seeds. A seat whose
    // contact differs from the profile is refused.
    if (!id.signer || std::find(seats.begin(), seats.end(), id.address) == seats.end()) {
      return base::Fail(ErrValidatorIdentity);
    }
    const auto& seeds = network.onion_seeds;
    if (std::find(seeds.begin(), seeds.end(), id.meeting_point) == seeds.end()) {
      return base::Fail(ErrOperatorContact);
    }
    options.test_kit_signer = std::move(id.signer);
    signer_address = std::move(id.address);
  }
  // The service comes first because promotion needs its resolved DataDir, and the hints are
  // installed through it. If a later check fails, the unique_ptr destroys it on return.
  std::unique_ptr<Service> service = EKV_TRY(New(dir.string(), std::move(options)));

  EKV_CHECK(verifyLocalGenesis(root, validator_layout, network, fs));
  // Promotion concerns one seat only, the launch operator, and only once the network is past its
  // founder-only stage. Without validator_folders no signer address was set, so this is skipped.
  if (validator_folders && !network.ledger.FounderOnly() &&
      signer_address == network.ledger.LaunchOperator()) {
    base::Status promoted = promoteFounder(root, *document, service->DataDir(), network, c);
    if (!promoted) return base::Fail(base::Error::Wrap(ErrResumeFounder.Text(), promoted.error()));
  }
  importCommunityHints(*service, app_dir, root);
  return BoundCommunity{std::move(service), std::move(network)};
}

// Parse checks the document as a shared profile first; its result is dropped, and the bytes are
// decoded again into the NetworkConfig that callers use. Nothing is returned unless both readings
// and validateNetwork succeed.
base::Result<NetworkConfig> validatedSharedNetwork(base::ByteView profile) {
  sharedprofile::Network parsed;
  if (base::Status st = sharedprofile::Parse(profile, parsed); !st) {
    return base::Fail(base::Error::Wrap(ErrNetworkProfile.Text(), st.error()));
  }
  NetworkConfig n;
  EKV_CHECK(decodeConfig(profile, n));
  EKV_CHECK(validateNetwork(n));
  if (n.bootstrap) {
    for (const std::string& entry : *n.bootstrap) {
      libp2p::Multiaddr addr = EKV_TRY(libp2p::Multiaddr::Parse(entry));
      std::optional<libp2p::PeerId> peer = addr.TrailingPeer();
      // Each bootstrap address must end in a peer id. When no transport is named, that id must
      // also be the authority's, so one entry naming another peer rejects the whole profile.
      if (!peer || (n.transport.empty() && peer->ToString() != n.authority_peer_id)) {
        return base::Fail(ErrBootstrapIdentity);
      }
    }
  }
  return n;
}

namespace {

// newFixedService with the record's other construction-time fields.
base::Result<std::unique_ptr<Service>> fixedService(std::string folder, base::ByteView profile,
                                                    ServiceOptions options) {
  NetworkConfig network = EKV_TRY(validatedSharedNetwork(profile));
  // A lab network gets a folder of its own per genesis, but only if the user chose none.
  // EKV_DATA_DIR is checked here because New reads it only for an empty folder, and filling in the
  // lab path would override it.
  if (network.ledger.ChainID.starts_with("ekv-lab-") && folder.empty() &&
      env("EKV_DATA_DIR").empty()) {
    folder = EKV_TRY(LabDataDir(network.genesis_id));
  }
  options.fixed_network = std::move(network);
  return New(folder, std::move(options));
}

}  // namespace

base::Result<std::unique_ptr<Service>> newFixedService(std::string_view data_dir,
                                                       base::ByteView profile,
                                                       const Construction& c) {
  return fixedService(std::string(data_dir), profile, optionsOf(c));
}

// An existing "active" entry decides everything. Without one, the sources are tried in order:
// embedded profile, invitation file beside the app, network saved by an older node, and last an
// empty desktop root waiting for a network. Missing files lead to the next source, but read errors
// end the start.
base::Result<std::unique_ptr<Service>> newPrivateTestDesktop(std::string_view data_dir,
                                                             const Construction& c) {
  localfs::FileSystem& fs = fsOf(c);
  const std::string folder(data_dir);
  const Path root = folder.empty() ? Path(EKV_TRY(dataRoot({}, "Kestrowin-network")))
                                   : Path(folder) / "desktop-network";
  const Entry active = lookUp(fs, root / "active");
  if (active.failed()) return base::Fail(*active.failure);
  if (!active.present) {
    const std::string embedded = readEmbeddedSharedProfile(c.settings);
    if (trimmed(embedded) != "null") return newFixedService(folder, base::AsBytes(embedded), c);
    const std::string app_dir = desktopPackageDir(executablePath(c));
    auto invitation = localfs::Read(Path(app_dir) / kInvitationFile, kMaxNetworkBytes, fs);
    if (invitation) return newFixedService(folder, *invitation, c);
    if (!invitation.error().IsNotExist()) return base::Fail(invitation.error());

    // Built with no fixed network, this service shows through DataDir which folder New resolves an
    // empty argument to; that is where an older node's config would be.
    std::unique_ptr<Service> fresh = EKV_TRY(New(folder, optionsOf(c)));
    auto saved = localfs::Read(Path(fresh->DataDir()) / kConfigFile, kMaxNetworkBytes, fs);
    if (!saved && !saved.error().IsNotExist()) return base::Fail(saved.error());
    if (saved) {
      LocalConfig cfg;
      EKV_CHECK(decodeConfig(*saved, cfg));
      // The saved network of an older node becomes the fixed network.
      const std::string network = EKV_TRY(json::Encode(cfg.network));
      // A saved network that does not pass validation is not an error: the start goes on as if
      // there were none. If it passes, the fixed service keeps the same data folder.
      if (validatedSharedNetwork(base::AsBytes(network))) {
        return newFixedService(fresh->DataDir(), base::AsBytes(network), c);
      }
    }
    // No network yet: the state lives under the root until one is made or joined.
    ServiceOptions options = optionsOf(c);
    options.desktop_root = root.string();
    options.desktop_data_dir = folder;
    return New(root.string(), std::move(options));
  }
  auto invitation = localfs::Read(root / "active" / "invitation.json", kMaxNetworkBytes, fs);
  if (!invitation) return base::Fail(base::Error::Wrap(ErrSavedNetwork.Text(), invitation.error()));
  ServiceOptions options = optionsOf(c);
  options.desktop_root = root.string();
  options.desktop_data_dir = folder;
  std::string service_dir = folder;
  const Path operator_dir = root / "active" / "operator";
  const Entry op = lookUp(fs, operator_dir);
  if (op.failed()) return base::Fail(*op.failure);
  // A network operated from this desktop runs on its signer folder and manages the relay in the
  // operator folder. Otherwise the caller's folder is kept, and if that is empty fixedService or
  // New chooses one.
  if (op.present) {
    service_dir = (root / "active" / "signer").string();
    options.managed_relay = operator_dir.string();
  }
  return fixedService(service_dir, *invitation, std::move(options));
}

// Accepts just two shapes beyond the chain prefix: a Tor mesh whose ledger has a committee, or a
// Tor relay whose main and extra onion hosts are all well formed. One bad extra host rejects the
// profile.
base::Result<NetworkConfig> PublicTestProfile(base::ByteView profile) {
  NetworkConfig n = EKV_TRY(validatedSharedNetwork(profile));
  const std::string& chain = n.ledger.ChainID;
  if (!chain.starts_with("ekv-lab-public-v2-") && !chain.starts_with("ekv-lab-public-v1-")) {
    return base::Fail(ErrPublicTestGenesis);
  }
  if (n.transport == sharedprofile::kTorMesh && n.ledger.IsCommittee()) return n;
  if (n.transport == sharedprofile::kTorRelay) {
    bool valid = onion::ValidHost(n.onion_host);
    for (const std::string& h : n.extra_onions) valid = valid && onion::ValidHost(h);
    if (!valid) return base::Fail(ErrPublicRendezvous);
    return n;
  }
  return base::Fail(ErrPinnedRendezvous);
}

base::Result<std::unique_ptr<Service>> newPublicTestDesktop(std::string_view data_dir,
                                                            base::ByteView profile,
                                                            const Construction& c) {
  const std::string executable = executablePath(c);
  if (executable.empty()) return base::Fail(ErrExecutablePath);
  return newPublicTestDesktopAt(data_dir, profile, executable, c);
}

base::Result<std::unique_ptr<Service>> newPublicTestDesktopAt(std::string_view data_dir,
                                                              base::ByteView profile,
                                                              const std::string& executable,
                                                              const Construction& c) {
  NetworkConfig network = EKV_TRY(PublicTestProfile(profile));
  const std::string root = EKV_TRY(dataRoot(data_dir, "Kestrowin"));
  const Path dir = Path(root) / "public-testnet" / network.genesis_id;
  ServiceOptions options = optionsOf(c);
  // Only committee networks need a signer here. It is loaded while network is still intact; the
  // move into fixed_network further down must stay after this block.
  if (network.ledger.IsCommittee()) {
    SeatUnsealer unseal = c.unseal ? SeatUnsealer(c.unseal) : SeatUnsealer(unsealWithSecretService);
    options.test_kit_signer =
        EKV_TRY(loadDesktopSigner(executable, dir.string(), network, unseal, fsOf(c)));
  }
  options.fixed_network = std::move(network);
  options.public_testnet = true;
  return New(dir.string(), std::move(options));
}

// The app folder can be replaced while the data stays, so the profile found there is compared with
// the config already saved. No saved config means a first start, and the service is returned as it
// is.
base::Result<std::unique_ptr<Service>> newPortablePublicDesktop(std::string_view data_dir,
                                                                const std::string& app_dir,
                                                                const Construction& c) {
  localfs::FileSystem& fs = fsOf(c);
  auto profile = localfs::Read(Path(app_dir) / kPortableProfileFile, kMaxNetworkBytes, fs);
  if (!profile && profile.error().IsNotExist()) return base::Fail(ErrPortableMissing);
  if (!profile) return base::Fail(base::Error::Wrap(ErrPortableRead.Text(), profile.error()));
  std::unique_ptr<Service> svc = EKV_TRY(newPublicTestDesktop(data_dir, *profile, c));
  auto saved = localfs::Read(Path(svc->DataDir()) / kConfigFile, kMaxNetworkBytes, fs);
  if (!saved && saved.error().IsNotExist()) return svc;
  if (!saved) return base::Fail(saved.error());
  LocalConfig cfg;
  EKV_CHECK(decodeConfig(*saved, cfg));
  const NetworkConfig& fixed = *svc->fixed_network_;
  if (cfg.network.genesis_id != fixed.genesis_id ||
      cfg.network.authority_peer_id != fixed.authority_peer_id ||
      cfg.network.transport != fixed.transport) {
    return base::Fail(ErrPortableConflictSaved);
  }
  return svc;
}

// Both refusals come before the first write, so cfg is unchanged on failure. A config with an
// empty genesis id has joined no network yet and may take the fixed one; without a fixed network
// nothing is done.
base::Status applySharedNetwork(const Service& s, const wallet::Wallet& w, LocalConfig& cfg) {
  if (!s.fixed_network_) return base::Ok();
  const NetworkConfig& fixed = *s.fixed_network_;
  if (!cfg.network.genesis_id.empty() &&
      (cfg.network.genesis_id != fixed.genesis_id ||
       cfg.network.authority_peer_id != fixed.authority_peer_id)) {
    return base::Fail(ErrOtherNetwork);
  }
  // Settings saved for the Tor relay may not be carried to another transport, even when genesis
  // and authority match.
  if (cfg.network.transport == sharedprofile::kTorRelay &&
      fixed.transport != sharedprofile::kTorRelay) {
    return base::Fail(ErrTorWallet);
  }
  cfg.network = fixed;
  cfg.allow_private = fixed.transport != sharedprofile::kInternet;
  if (!fixed.transport.empty()) {
    // Port 0 lets the system pick a free port, on both IPv4 and IPv6.
    cfg.listen = std::vector<std::string>{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"};
  } else {
    const crypto::Ed25519PublicKey key = w.PublicKey();
    const base::Bytes& validator = fixed.ledger.ValidatorPublicKey;
    // The sizes are compared first, so an empty or odd-length validator key never matches and
    // std::equal cannot read past the wallet's key. Only the validator's own wallet listens on the
    // known port that others can dial; the rest get port 0.
    const bool own = validator.size() == key.size() &&
                     std::equal(validator.begin(), validator.end(), key.begin());
    cfg.listen =
        std::vector<std::string>{base::Sprintf("/ip4/0.0.0.0/tcp/%d", own ? kValidatorPort : 0)};
  }
  return base::Ok();
}

base::Status checkFixedArguments(const Service& s, std::string_view bootstrap,
                                 std::string_view network_file) {
  if (s.fixed_network_ && (!trimmed(bootstrap).empty() || !trimmed(network_file).empty())) {
    return base::Fail(ErrFixedNetwork);
  }
  return base::Ok();
}

// Peer hints are optional, so a failure here is at most logged and never stops the start. The app
// folder is tried before the data root, and the first list that is readable and can be encoded
// again ends the search, even if installing it then fails.
void importCommunityHints(Service& s, const std::string& app_dir, const std::string& data_root) {
  if (!s.fixed_network_ || !communityChain(*s.fixed_network_)) return;
  const std::string genesis = s.fixed_network_->genesis_id;
  localfs::FileSystem& fs = s.fs();
  for (const std::string& folder : {app_dir, data_root}) {
    // One reading of the clock serves the three hint calls for this file, so a record cannot
    // expire between being judged live and being installed.
    const base::TimePoint now = s.clock().Now();
    const Path path = Path(folder) / kPeersFile;
    // Disk work off the caller's thread, as every wait on files is.
    auto read = [&] { return localfs::Read(path, kMaxPeersBytes, fs); };
    // Get waits for the task, which is why the lambda may capture locals by reference.
    base::Result<base::Bytes> data = base::Submit(base::BlockingPool(), read).Get();
    if (!data && data.error().IsNotExist()) continue;
    // Starts out as a failure, so a file that could not be read and one that could not be parsed
    // share the same log line.
    base::Result<std::vector<peercontact::Record>> live = base::Fail(ErrPeersInvalid);
    if (data) live = peercontact::LiveHints(*data, genesis, now);
    if (!live) {
      s.log(kPeersInvalidLine);
      continue;
    }
    if (!peercontact::EncodeHints(*live, genesis, now)) continue;
    auto install = [&] { return peercontact::InstallHints(*data, s.DataDir(), genesis, now, fs); };
    if (!base::Submit(base::BlockingPool(), install).Get()) s.log(kPeersUnsavedLine);
    return;
  }
}

base::Result<base::Bytes> PublicPeerHints(Service& s) {
  std::shared_ptr<p2p::Node> node;
  bool community = false;
  {
    // The node pointer is copied under the lock and used after its release. The copy keeps the
    // node alive if the service drops it meanwhile, and a slow call does not block other users of
    // the mutex.
    std::lock_guard lk(s.mu_);
    node = s.node_;
    community = s.fixed_network_ && communityChain(*s.fixed_network_);
  }
  if (!community || !node) return base::Fail(ErrNoPublicContact);
  return node->PublicPeerHints();
}

// Ties a root to the first certified genesis it sees. For example, a first start with genesis A
// writes the record, a second with A reads it back and passes, and one with B gets
// ErrGenesisLocked.
base::Status verifyLocalGenesis(const std::string& data_root, bool validator_layout,
                                NetworkConfig network, localfs::FileSystem& fs) {
  const Path dir = folderOf(data_root, validator_layout);
  EKV_CHECK(localfs::PrivateDir(dir, fs));
  const std::string& genesis = network.genesis_id;
  if (validator_layout) {
    auto bound = localfs::Read(dir / kBoundGenesisFile, kGenesisRecordBytes, fs);
    if (bound && base::AsText(*bound) != genesis) return base::Fail(ErrGenesisLocked);
    if (!bound && !bound.error().IsNotExist()) return base::Fail(bound.error());
  }
  const Path record = dir / kAcceptedGenesisFile;
  if (network.ledger.FounderOnly()) {
    // A founder-only network is allowed in the validator layout alone, and only while no certified
    // genesis has been accepted. It writes no record itself, so the certified genesis can still
    // claim the root later.
    if (!validator_layout) return base::Fail(ErrProvisional);
    const Entry accepted = lookUp(fs, record);
    if (accepted.present || accepted.failed()) return base::Fail(ErrGenesisLocked);
    return base::Ok();
  }
  // Creating the file and testing for it are a single step, so two starts at once cannot both
  // claim the root; the one that loses falls through to the comparison.
  base::Status written = localfs::WriteNew(record, base::AsBytes(genesis), fs);
  if (written) return base::Ok();
  if (!written.error().IsExist()) return written;
  auto held = localfs::Read(record, kGenesisRecordBytes, fs);
  if (!held || base::AsText(*held) != genesis) return base::Fail(ErrGenesisLocked);
  return base::Ok();
}

// Returns the open, locked file: the caller holds the folder for as long as it keeps the handle.
// The lock file is left in place, so finding it on disk does not mean that someone is running.
base::Result<std::unique_ptr<localfs::RandomFile>> startupLock(const std::string& folder,
                                                               localfs::FileSystem& fs) {
  const Path path = Path(folder) / kServerLockFile;
  auto file = fs.Open(path, localfs::Access::kReadWrite);
  if (!file && file.error().IsNotExist()) {
    file = fs.Create(path);
    // Another process made it first.
    if (!file && file.error().IsExist()) file = fs.Open(path, localfs::Access::kReadWrite);
  }
  if (!file) return base::Fail(file.error());
  if (base::Status locked = (*file)->Lock(); !locked) {
    (void)(*file)->Close();
    if (heldElsewhere(locked.error())) return base::Fail(ErrOperatorRunning);
    return base::Fail(locked.error());
  }
  return std::move(*file);
}

// Writes the file once and never overwrites it. An existing file passes only with identical bytes,
// which makes the call repeatable; one that cannot be read within the length of data counts as
// different.
base::Status sameOrNew(const localfs::Path& path, base::ByteView data, localfs::FileSystem& fs) {
  base::Status written = localfs::WriteNew(path, data, fs);
  if (written || !written.error().IsExist()) return written;
  auto held = localfs::Read(path, static_cast<int64_t>(data.size()), fs);
  if (!held) return base::Fail(ErrDifferentFile);
  // The bytes read back may be a copy of a wallet or a sealed password, so they are wiped as well.
  Wiped wipe{*held};
  if (!std::equal(held->begin(), held->end(), data.begin(), data.end())) {
    return base::Fail(ErrDifferentFile);
  }
  return base::Ok();
}

// Carries the founder-stage operator into the certified folder and can be run again after a cut at
// any step. Checks come first, then the import marker, the files, a height-zero ledger, the config
// and last the completion marker. The founder's wallet, password, config and ledger stay where
// they are, because a repeated run reads them again.
base::Status promoteFounder(const std::string& data_root, base::ByteView profile,
                            const std::string& certified_dir, const NetworkConfig& certified,
                            const Construction& c) {
  localfs::FileSystem& fs = fsOf(c);
  const std::string founder = EKV_TRY(community::FounderGenesis(profile));
  const base::ByteView founder_bytes = base::AsBytes(founder);
  const Path from = Path(data_root) / kValidatorsDir / founder;
  const Path to = certified_dir;

  const Entry wallet_file = lookUp(fs, from / kWalletFile);
  if (wallet_file.failed()) return base::Fail(*wallet_file.failure);
  // No founder wallet means this machine never ran the founder stage, so there is nothing to carry
  // over.
  if (!wallet_file.present) return base::Ok();

  auto complete = localfs::Read(to / kFounderCompleteFile, kGenesisRecordBytes, fs);
  if (complete && base::AsText(*complete) == founder) return base::Ok();
  // Reached when the marker names another founder genesis or cannot be read. Only a missing marker
  // means the work is still to be done.
  if (complete || !complete.error().IsNotExist()) return base::Fail(ErrTransitionRecord);

  // Both locks last until the function returns, so no other process that takes them can use either
  // folder meanwhile. The certified folder is prepared before its lock, since the lock file is
  // created inside it.
  auto from_lock = EKV_TRY(startupLock(from.string(), fs));
  EKV_CHECK(localfs::PrivateDir(to, fs));
  auto to_lock = EKV_TRY(startupLock(to.string(), fs));

  base::Bytes saved = EKV_TRY(localfs::Read(from / kConfigFile, kMaxMovedFileBytes, fs));
  LocalConfig stage;
  // The saved config must be a valid founder-only network with the expected genesis. Equal launch
  // journal ids tie it to the certified network, so the launch folder moved below belongs to the
  // same launch.
  if (!decodeConfig(saved, stage) || stage.version != kConfigVersion ||
      stage.network.genesis_id != founder || !stage.network.ledger.FounderOnly() ||
      !validateNetwork(stage.network) ||
      ledger::LaunchJournalID(stage.network.ledger) != ledger::LaunchJournalID(certified.ledger)) {
    return base::Fail(ErrFounderState);
  }
  const std::shared_ptr<const launchproof::Authorities> checks = launchChecksOf(c.settings);
  auto history = openLedger((from / kLedgerFile).string(), stage.network.ledger, fs, checks);
  // The founder ledger is not carried over, so one that has grown past height 0 is refused rather
  // than having its blocks left behind.
  if (!history || (*history)->Height() > 0) return base::Fail(ErrProvisionalHistory);

  base::Bytes sealed = EKV_TRY(localfs::Read(from / kServicePasswordFile, kMaxMovedFileBytes, fs));
  const Unsealer unseal = c.unseal ? c.unseal : Unsealer(unsealWithSecretService);
  dataprotect::SecretBytes password = EKV_TRY(unseal(sealed));
  // A trial opening: the loaded wallet is not used further. It proves that the password and wallet
  // belong together before any operator file is written to the certified folder.
  auto opened = wallet::Load((from / kWalletFile).string(), base::AsText(password.View()), fs);
  if (!opened) return base::Fail(base::Error::Wrap(ErrLaunchWallet.Text(), opened.error()));

  const Entry import = lookUp(fs, to / kFounderImportFile);
  if (import.failed()) return base::Fail(*import.failure);
  // Without the import marker, any of these names in the certified folder belongs to some other
  // setup and must not be touched. With it, they are taken as leftovers of an interrupted run, and
  // the steps below check them.
  if (!import.present) {
    for (std::string_view name :
         {kLedgerFile, kConfigFile, kServicePasswordFile, kWalletFile, kVaultFile, kLaunchDir}) {
      const Entry e = lookUp(fs, to / name);
      if (e.present || e.failed()) return base::Fail(ErrExistingOperator);
    }
  }
  // Must come before the first copy. If a cut left copied files without this marker, the next run
  // would take them for another operator's and refuse. On a repeated run this call also confirms
  // that the marker names the same founder.
  EKV_CHECK(sameOrNew(to / kFounderImportFile, founder_bytes, fs));

  // Copied, not moved: a repeated run looks for the founder wallet first and would return success
  // with the work half done if it were gone.
  EKV_CHECK(copyEntry(fs, from, to, kWalletFile));
  EKV_CHECK(copyEntry(fs, from, to, kServicePasswordFile));
  EKV_CHECK(moveEntry(fs, from, to, kLaunchDir, true));
  EKV_CHECK(moveEntry(fs, from, to, kVaultFile, false));

  const std::string ledger_path = (to / kLedgerFile).string();
  const Entry ledger_file = lookUp(fs, ledger_path);
  if (ledger_file.failed()) return base::Fail(*ledger_file.failure);
  if (!ledger_file.present) {
    auto fresh = EKV_TRY(createLedger(certified.ledger, checks));
    EKV_CHECK(fresh->Save(ledger_path, fs));
  } else {
    // A ledger left by an earlier run is accepted only if it opens under the certified config and
    // is still at height 0.
    auto existing = openLedger(ledger_path, certified.ledger, fs, checks);
    if (!existing || (*existing)->Height() != 0) return base::Fail(ErrCertifiedLedger);
  }

  LocalConfig next;
  next.version = kConfigVersion;
  next.network = certified;
  // Only the allocation is taken from the founder config; the network is the certified one and the
  // other fields keep their defaults.
  next.allocation = stage.allocation;
  EKV_CHECK(writeNodeConfig(to, next, fs));
  // Written last, because later runs return early on seeing it and would never finish a step still
  // open.
  return sameOrNew(to / kFounderCompleteFile, founder_bytes, fs);
}

}  // namespace ekv::app

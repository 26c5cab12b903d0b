// Building the one node service for the distribution this program was built
// as: which network it may join, where its state lives, and the guards that
// tie a data root to one genesis for good.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/config.hpp"
#include "app/service/service.hpp"
#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/error.hpp"
#include "platform/dataprotect/dataprotect.hpp"
#include "sharedprofile/seed.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::app {

inline constexpr std::string_view kCommunityDistribution = "community-v1";
inline constexpr std::string_view kPortablePublicDistribution = "portable-public-v1";

inline constexpr std::string_view kProfileFile = "kestrowin-public.json";
inline constexpr int64_t kMaxProfileBytes = 32'768;
inline constexpr std::string_view kValidatorFile = "private-validator.json";
inline constexpr int64_t kMaxValidatorBytes = 2'048;
inline constexpr std::string_view kInvitationFile = "kestrowin-network.json";
inline constexpr std::string_view kPortableProfileFile = "kestrowin-public-test.json";
inline constexpr int64_t kMaxPeersBytes = 32'768;

inline constexpr std::string_view kCommunityDir = "community";
inline constexpr std::string_view kValidatorsDir = "validators";
inline constexpr std::string_view kAcceptedGenesisFile = "accepted-genesis-v1";
inline constexpr std::string_view kBoundGenesisFile = "bound-genesis";
inline constexpr int64_t kGenesisRecordBytes = 64;
inline constexpr std::string_view kServerLockFile = "server.lock";
inline constexpr std::string_view kFounderImportFile = "founder-import";
inline constexpr std::string_view kFounderCompleteFile = "founder-complete";
inline constexpr std::string_view kServicePasswordFile = "service-password";
inline constexpr std::string_view kLaunchDir = "launch-v1";
inline constexpr int64_t kMaxMovedFileBytes = 1'048'576;
inline constexpr int kValidatorPort = 47000;

inline const base::Sentinel ErrUnsupportedDistribution{"unsupported desktop distribution"};
inline const base::Sentinel ErrPortableConflict{
    "portable test package contains conflicting built-in network settings"};
inline const base::Sentinel ErrNeedsProfile{
    "Kestrowin 1.0.0 needs kestrowin-public.json beside the application. Obtain the signed "
    "public profile from the network release, then reopen Deroz. Your existing wallet is "
    "unchanged."};
inline const base::Sentinel ErrSignedProfile{"invalid signed Kestrowin launch profile"};
inline const base::Sentinel ErrNetworkProfile{"invalid Kestrowin network profile"};
inline const base::Sentinel ErrIncompatibleProfile{"incompatible launch profile"};
inline const base::Sentinel ErrProvisional{"provisional operator profile cannot be used by Deroz"};
inline const base::Sentinel ErrValidatorFile{
    "missing or unprotected private-validator.json for this operator. Complete KestrowinSetup "
    "under the same OS account"};
inline const base::Sentinel ErrValidatorIdentity{
    "local validator identity does not match the release"};
inline const base::Sentinel ErrOperatorContact{
    "operator contact does not match its signed public profile"};
inline const base::Sentinel ErrResumeFounder{"resume founder transition"};
inline const base::Sentinel ErrBootstrapIdentity{"shared bootstrap identity mismatch"};
inline const base::Sentinel ErrSavedNetwork{"read saved network"};
inline const base::Sentinel ErrFixedNetwork{
    "network is fixed in this application; custom genesis and bootstrap overrides are disabled"};
inline const base::Sentinel ErrOtherNetwork{
    "this wallet's saved node belongs to another test network; preserve its data and use a "
    "separate data directory"};
inline const base::Sentinel ErrTorWallet{
    "this wallet uses Tor; restore its original Tor network profile or a compatible expanded "
    "profile"};
inline const base::Sentinel ErrNoPublicContact{
    "Start the community wallet before exporting its public Tor contact."};
inline const base::Sentinel ErrLabGenesis{"invalid lab genesis"};
inline const base::Sentinel ErrNoConfigDir{"no user configuration folder: HOME is not set"};
inline const base::Sentinel ErrPublicTestGenesis{
    "public test releases require a public beta test-EKV genesis"};
inline const base::Sentinel ErrPublicRendezvous{
    "public rendezvous has an invalid v3 onion address"};
inline const base::Sentinel ErrPinnedRendezvous{
    "public test releases require pinned Tor rendezvous addresses"};
inline const base::Sentinel ErrPortableMissing{
    "extract the complete participant ZIP from the network operator. The package needs "
    "kestrowin-public-test.json beside the app"};
inline const base::Sentinel ErrPortableRead{"read the participant package profile"};
inline const base::Sentinel ErrPortableConflictSaved{
    "this participant pack conflicts with the network saved for this wallet. Reopen the original "
    "pack"};
inline const base::Sentinel ErrExecutablePath{"cannot find the running program's path"};

inline const base::Sentinel ErrGenesisLocked{
    "this installation is locked to another Genesis. Preserve the original data and restore its "
    "signed profile"};
inline const base::Sentinel ErrOperatorRunning{
    "stop the running operator before changing profiles"};
inline const base::Sentinel ErrDifferentFile{"a different file already exists in the destination"};
inline const base::Sentinel ErrTransitionRecord{"inconsistent founder transition record"};
inline const base::Sentinel ErrFounderState{"founder state does not match the signed launch"};
inline const base::Sentinel ErrProvisionalHistory{"unexpected history in provisional storage"};
inline const base::Sentinel ErrLaunchWallet{"cannot verify launch wallet"};
inline const base::Sentinel ErrExistingOperator{"refusing to replace existing operator state"};
inline const base::Sentinel ErrUnsafeMove{"unsafe founder migration path"};
inline const base::Sentinel ErrIncompleteMove{"incomplete founder move"};
inline const base::Sentinel ErrCertifiedLedger{"cannot replace an existing certified ledger"};

inline constexpr std::string_view kPeersInvalidLine =
    "Optional public peer list expired or invalid. Using existing contacts.";
inline constexpr std::string_view kPeersUnsavedLine =
    "Could not save optional public peer list. Using existing contacts.";

// What the build fixes; the program's own values come from settings.cpp.
struct BuildSettings {
  std::string distribution;
  std::string genesis_pin;
  // SHA-256 of the launch time-stamping authority's issuer certificate, lowercase
  // hex; without it no launch checkpoint is captured or accepted.
  std::string launch_issuer_sha256;
  std::string embedded_shared_profile;  // "null" when the build embeds none
  std::optional<std::string> embedded_public_profile;
};
const BuildSettings& CompiledSettings();

// A validator operator's identity, decoded from "private-validator.json".
struct ValidatorIdentity {
  std::shared_ptr<const wallet::Wallet> signer;
  std::string address;                // the signer's
  sharedprofile::Seed meeting_point;  // derived from the signer for this genesis
};
using ValidatorDecoder =
    std::function<base::Result<ValidatorIdentity>(base::ByteView file, const NetworkConfig&)>;
using Unsealer = std::function<base::Result<dataprotect::SecretBytes>(base::ByteView sealed)>;

// The seams of construction; the defaults are the program's own.
struct Construction {
  BuildSettings settings = CompiledSettings();
  localfs::FileSystem* fs = nullptr;   // the real disk when null
  const base::Clock* clock = nullptr;  // the system clock when null
  std::string executable;              // the running program's path when empty
  ValidatorDecoder decode_validator;   // unset: the file is a test seat of the network
  Unsealer unseal;                     // unset: the user's Secret Service
};

// The only constructor the desktop calls.
base::Result<std::unique_ptr<Service>> NewFixedDesktop(std::string_view data_dir,
                                                       const Construction& c = {});
// A fresh record for the folder (argument, else EKV_DATA_DIR, else the
// development folder); nothing is created on disk.
base::Result<std::unique_ptr<Service>> New(std::string_view data_dir, ServiceOptions options = {});

struct BoundCommunity {
  std::unique_ptr<Service> service;
  NetworkConfig network;
};
base::Result<BoundCommunity> openBoundCommunity(std::string_view data_root,
                                                const std::string& app_dir, bool validator_folders,
                                                bool validator_layout, const Construction& c = {});

// The network of a shared profile, checked as every fixed network is.
base::Result<NetworkConfig> validatedSharedNetwork(base::ByteView profile);
// The pair network's shape: two seats meeting over Tor, economy 3, no starter.
base::Status checkLaunchProfile(const NetworkConfig& n);

base::Result<std::unique_ptr<Service>> newFixedService(std::string_view data_dir,
                                                       base::ByteView profile,
                                                       const Construction& c = {});
base::Result<std::unique_ptr<Service>> newPrivateTestDesktop(std::string_view data_dir,
                                                             const Construction& c = {});
// A public-test network: a public lab chain meeting over Tor at pinned
// rendezvous addresses.
base::Result<NetworkConfig> PublicTestProfile(base::ByteView profile);
base::Result<std::unique_ptr<Service>> newPublicTestDesktopAt(std::string_view data_dir,
                                                              base::ByteView profile,
                                                              const std::string& executable,
                                                              const Construction& c = {});
base::Result<std::unique_ptr<Service>> newPublicTestDesktop(std::string_view data_dir,
                                                            base::ByteView profile,
                                                            const Construction& c = {});
base::Result<std::unique_ptr<Service>> newPortablePublicDesktop(std::string_view data_dir,
                                                                const std::string& app_dir,
                                                                const Construction& c = {});

// The folder that holds the application: beside the executable, or beside
// the bundle when it runs from one's "Contents/MacOS".
std::string desktopPackageDir(const std::string& executable);
std::string readEmbeddedSharedProfile(const BuildSettings& s = CompiledSettings());
// $XDG_CONFIG_HOME, else ~/.config.
base::Result<std::string> userConfigDir();
base::Result<std::string> LabDataDir(std::string_view genesis_id);

// Binds a node's configuration to the service's fixed network (none: no change).
base::Status applySharedNetwork(const Service& s, const wallet::Wallet& w, LocalConfig& cfg);
base::Status checkFixedArguments(const Service& s, std::string_view bootstrap,
                                 std::string_view network_file);
// Copies a valid optional public peer list into the service directory.
void importCommunityHints(Service& s, const std::string& app_dir, const std::string& data_root);
// The running node's signed public Tor contact as a hints file.
base::Result<base::Bytes> PublicPeerHints(Service& s);

// The genesis lock and founder promotion.
base::Status verifyLocalGenesis(const std::string& data_root, bool validator_layout,
                                NetworkConfig network, localfs::FileSystem& fs = localfs::Os());
// Held while the file is open.
base::Result<std::unique_ptr<localfs::RandomFile>> startupLock(
    const std::string& folder, localfs::FileSystem& fs = localfs::Os());
base::Status sameOrNew(const localfs::Path& path, base::ByteView data,
                       localfs::FileSystem& fs = localfs::Os());
base::Status promoteFounder(const std::string& data_root, base::ByteView profile,
                            const std::string& certified_dir, const NetworkConfig& certified,
                            const Construction& c = {});

}  // namespace ekv::app

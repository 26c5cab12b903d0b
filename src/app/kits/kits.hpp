// Test seats: the small file that hands a committee seat of a "tor-mesh"
// test network to a person, where the desktop finds it, and the meeting
// point (peer ID and onion host) a seat's wallet has on its network.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/config/config.hpp"
#include "ledger/genesis.hpp"
#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/dataprotect/dataprotect.hpp"
#include "platform/json/json.hpp"

namespace ekv::wallet {
class Wallet;
}

namespace ekv::app {

inline constexpr std::string_view kSeatFile = "private-test-seat.json";
inline constexpr std::string_view kSavedStarterFile = "mac-test-starter.json";
inline constexpr int64_t kMaxSeatBytes = 2'048;

inline const base::Sentinel ErrSeatGenesisKind{
    "test validator keys require a committee test genesis"};
inline const base::Sentinel ErrSeatGenesis{"test seat belongs to a different genesis"};
inline const base::Sentinel ErrSeatPhrase{"invalid test seat"};
inline const base::Sentinel ErrSeatUnauthorized{"test seat is not authorized by the genesis"};
inline const base::Sentinel ErrNoStarterNetwork{"this network does not support a test starter"};
inline const base::Sentinel ErrNotStarter{
    "choose private-test-seat.json from the matching Mac M2 kit"};
inline const base::Sentinel ErrStarterMeetingPoint{
    "the starter does not match this network's meeting points"};
inline const base::Sentinel ErrSavedStarterUnreadable{"cannot read the saved Mac starter"};
inline const base::Sentinel ErrKitConflict{"this kit conflicts with the saved Mac starter"};
// Recognises the refusal of a seat file others could read; its text names
// the file.
inline const base::Sentinel ErrSeatUnprotected{"unprotected seat file"};
inline const base::Sentinel ErrNoKitIdentity{"missing test kit identity"};
inline const base::Sentinel ErrKitNotPinned{
    "test kit identity is not a pinned meeting point for this genesis"};

// The test seat file, decoded strictly.
struct MeshKit {
  std::string genesis;
  std::string test_validator_phrase;

  template <class V>
  void Fields(V& v) {
    v("genesis", genesis);
    v("test_validator_phrase", test_validator_phrase);
  }
};

using Kit = std::shared_ptr<const wallet::Wallet>;
// Unseals "mac-test-starter.json" for this user account.
using SeatUnsealer = std::function<base::Result<dataprotect::SecretBytes>(base::ByteView sealed)>;

bool hasTestStarter(const NetworkConfig& n);
base::Result<Kit> decodeMeshSigner(base::ByteView seat, const NetworkConfig& n);
base::Result<Kit> validatedStarter(base::ByteView seat, const NetworkConfig& n);
// The wallet's meeting point on the network of g: (peer ID, onion host).
base::Result<std::pair<std::string, std::string>> MeshSeedFor(const wallet::Wallet* w,
                                                              const ledger::Config& g);

// A seat file's bytes. The file holds a recovery phrase in clear, so one
// that other accounts may read, a link, or one of another owner is refused.
base::Result<base::Bytes> readSeatFile(const localfs::Path& path,
                                       localfs::FileSystem& fs = localfs::Os());

// The package's seat, if it has one (none is no failure).
base::Result<Kit> loadMeshSigner(const std::string& executable, const NetworkConfig& n,
                                 localfs::FileSystem& fs = localfs::Os());
// The kit signer of a public-test desktop: the package's seat, or the saved
// test starter of the service folder, which must agree.
base::Result<Kit> loadDesktopSigner(const std::string& executable, const std::string& service_dir,
                                    const NetworkConfig& n, const SeatUnsealer& unseal,
                                    localfs::FileSystem& fs = localfs::Os());

// The folder under which the seat's Tor service lives: base/"test-starter"
// for the network's test starter, else base.
std::string meshTorDirectory(const std::string& base, const wallet::Wallet* w,
                             const NetworkConfig& n);
// Installs the seat's onion key for its meeting point and answers the
// 32-byte network identity of the node. Waits on the disk.
base::Result<crypto::SecretBytes> meshTransportIdentity(const wallet::Wallet& kit,
                                                        const std::string& service_dir,
                                                        const NetworkConfig& n,
                                                        localfs::FileSystem& fs = localfs::Os());

}  // namespace ekv::app

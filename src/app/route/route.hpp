// The file route: how the pieces of the user's files travel between this
// node and the hosts ("tor", "auto" or "relay"), while wallet and consensus
// traffic stay on the private mesh. The user may choose it only on public
// networks; it is remembered in "file-transport-v1", bound to the genesis.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/catalog/catalog.hpp"
#include "app/service/service.hpp"
#include "localfs/fs.hpp"
#include "p2p/file_route.hpp"
#include "platform/base/async.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

inline constexpr int64_t kFileRouteReadLimit = 256;

inline const base::Sentinel ErrChooseRoute{"choose Tor, Auto or Relay only"};
inline const base::Sentinel ErrRouteNotPublic{
    "file route selection requires a public test network profile"};
inline const base::Sentinel ErrRouteNotCleared{
    "Tor active now. Previous file preference could not be cleared. Check settings on restart."};
inline constexpr std::string_view kRouteUnsaved = "Tor active. Could not save file mode";
inline constexpr std::string_view kRouteUnsupported = "unsupported";

// --- the file ---

// The route the content names for this genesis; anything else is "tor".
std::string parseFileTransport(base::ByteView content, std::string_view genesis);
// The content that names route for this genesis.
std::string encodeFileTransport(std::string_view route, std::string_view genesis);
// The route saved in dir; every problem with the file gives "tor".
std::string readFileTransport(const std::string& dir, std::string_view genesis,
                              localfs::FileSystem& fs);
base::Status saveFileTransport(const std::string& dir, std::string_view route,
                               std::string_view genesis, localfs::FileSystem& fs);

// --- the rules, given the current route ---

// The route a transfer of the record's pieces takes now.
std::string activeUploadMode(const FileRecord& r, std::string_view current);
// The record's pieces cannot move under the current route.
bool fileRoutePaused(const FileRecord& r, std::string_view current);
// The state record's status line s of a puzzle record, with its placement.
std::string puzzleStatus(const FileRecord& r, std::string_view s, std::string_view current);

// --- on the service ---

// The route in force: "tor" when none is set.
std::string currentFileRoute(Service& s);
// The running node's relay service on for "auto" and "relay", off otherwise;
// then the route is the node's default and the service's current one.
void applyFileMode(Service& s, std::string_view route);
// The start's loader: "tor", then the saved route on public networks.
std::string loadFileTransport(Service& s);
// "unsupported" when no node runs or the network is not public.
std::string GetFileTransport(Service& s);
base::Task<base::Status> SetFileTransport(Service& s, base::Context ctx, std::string route);
// ctx carrying the current route; a later change leaves it as it is.
p2p::TransferContext withFileTransport(Service& s, base::Context ctx);
std::string activeUploadMode(Service& s, const FileRecord& r);
bool fileRoutePaused(Service& s, const FileRecord& r);

}  // namespace ekv::app

// What the service directory holds: the state of one node on one network.
#pragma once

#include <string_view>

#include "app/config/config.hpp"

namespace ekv::app {

inline constexpr std::string_view kWalletFile = "wallet.enc";
inline constexpr std::string_view kVaultFile = "vault.dat";
inline constexpr std::string_view kLedgerFile = "ledger.json";
inline constexpr std::string_view kCoordinatorFile = "coordinator.enc";
inline constexpr std::string_view kCommitteeDir = "committee";
inline constexpr std::string_view kSoloRewardsDir = "solo-rewards";
inline constexpr std::string_view kWalletContactsFile = "wallet-contacts.json";
inline constexpr std::string_view kRoutingHintsFile = "routing-hints.json";
inline constexpr std::string_view kPeersFile = "kestrowin-peers.json";
inline constexpr std::string_view kUptimeFile = "uptime.json";
inline constexpr std::string_view kCatalogFile = "catalog.enc";
inline constexpr std::string_view kWalletPaymentsFile = "wallet-payments.enc";
inline constexpr std::string_view kUsageFile = "node-usage.json";
inline constexpr std::string_view kMonitorLinkFile = "monitor-link.json";
inline constexpr std::string_view kFileRouteFile = "file-transport-v1";
inline constexpr std::string_view kStagedUploadsDir = "staged-uploads";
inline constexpr std::string_view kDeletedFileIDsDir = "deleted-file-ids";
inline constexpr std::string_view kParcelOutboxDir = "parcel-outbox";
// Present, without "node.json", only while a creation is under way or after
// one was killed.
inline constexpr std::string_view kCreationMarkerFile = "node-creation.json";

}  // namespace ekv::app

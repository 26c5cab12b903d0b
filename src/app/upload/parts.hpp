// What the upload steps take from a running node service: its node and chain
// service behind the seams, its write gate, its catalog's write path. The
// file route's budget and host memory, and the route itself, come from the
// caller until the route lives on the service.
#pragma once

#include <memory>
#include <string>

#include "app/service/service.hpp"
#include "app/transfer/flows.hpp"
#include "app/upload/hosts.hpp"
#include "app/upload/sending.hpp"
#include "app/upload/stage.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

// Host selection of one upload on the running node; ErrNotRunning without one.
struct ServiceHosts {
  std::shared_ptr<UploadHostNetwork> net;
  HostSelection selection;  // selection.net points into net
};
base::Result<std::unique_ptr<ServiceHosts>> serviceHosts(Service& s, HostPerformance& history,
                                                         std::string route);

StagingParts serviceStaging(Service& s, StageBudget& budget, BulkManager& bulk);

// Sending a record's staged pieces from the running node.
base::Result<ShardSending> serviceSending(Service& s, BulkManager& bulk, HostPerformance& history,
                                          const FileRecord& record, std::string route, bool paused);

// Downloading over the running node (puzzle pieces through fetch_assigned,
// which the caller sets).
base::Result<ShardFetching> serviceFetching(Service& s, BulkManager& bulk, std::string route);

}  // namespace ekv::app

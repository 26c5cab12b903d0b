// The one opener of every ledger the service creates or loads: each gets the
// build's launch page check, without which it refuses launch and gap blocks.
#pragma once

#include <memory>
#include <string>

#include "launchproof/launchproof.hpp"
#include "ledger/ledger.hpp"
#include "localfs/fs.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

// The check of launch pages against a; without a, against the build's
// authorities with no issuer fingerprint (no page passes).
ledger::PageValidator pageValidator(std::shared_ptr<const launchproof::Authorities> a = nullptr);
base::Result<std::unique_ptr<ledger::Ledger>> createLedger(
    ledger::Config cfg, std::shared_ptr<const launchproof::Authorities> a = nullptr);
base::Result<std::unique_ptr<ledger::Ledger>> openLedger(
    const std::string& path, ledger::Config cfg, localfs::FileSystem& fs,
    std::shared_ptr<const launchproof::Authorities> a = nullptr);

}  // namespace ekv::app

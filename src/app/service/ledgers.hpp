// The one opener of every ledger the service creates or loads: each gets the
// build's launch page check, without which it refuses launch and gap blocks.
#pragma once

#include <memory>
#include <string>

#include "ledger/ledger.hpp"
#include "localfs/fs.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

ledger::PageValidator pageValidator();
base::Result<std::unique_ptr<ledger::Ledger>> createLedger(ledger::Config cfg);
base::Result<std::unique_ptr<ledger::Ledger>> openLedger(const std::string& path,
                                                         ledger::Config cfg,
                                                         localfs::FileSystem& fs);

}  // namespace ekv::app

#include "app/service/ledgers.hpp"

#include "launchproof/launchproof.hpp"

namespace ekv::app {

ledger::PageValidator pageValidator() { return launchproof::Validate; }

base::Result<std::unique_ptr<ledger::Ledger>> createLedger(ledger::Config cfg) {
  return ledger::Ledger::New(std::move(cfg), pageValidator());
}

base::Result<std::unique_ptr<ledger::Ledger>> openLedger(const std::string& path,
                                                         ledger::Config cfg,
                                                         localfs::FileSystem& fs) {
  return ledger::Ledger::Load(path, std::move(cfg), fs, pageValidator());
}

}  // namespace ekv::app

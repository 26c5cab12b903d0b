/*
 * Binds a launch page check to a ledger at the moment it is built. Creating and loading both go
 * through the same validator factory, so a ledger from either path applies one rule.
 */
#include "app/service/ledgers.hpp"

namespace ekv::app {

ledger::PageValidator pageValidator(std::shared_ptr<const launchproof::Authorities> a) {
  if (!a) {
    a = std::make_shared<const launchproof::Authorities>(
        launchproof::ProductionAuthorities(launchstamp::kAuthority));
  }
  // The closure captures the shared pointer by value, so the authorities stay alive as long as a
  // ledger keeps the validator.
  return [a](const ledger::Page& page, std::string_view journal, int64_t start,
             std::string_view operator_address, uint64_t from, uint64_t to) {
    return launchproof::Validate(*a, page, journal, start, operator_address, from, to);
  };
}

base::Result<std::unique_ptr<ledger::Ledger>> createLedger(
    ledger::Config cfg, std::shared_ptr<const launchproof::Authorities> a) {
  return ledger::Ledger::New(std::move(cfg), pageValidator(std::move(a)));
}

base::Result<std::unique_ptr<ledger::Ledger>> openLedger(
    const std::string& path, ledger::Config cfg, localfs::FileSystem& fs,
    std::shared_ptr<const launchproof::Authorities> a) {
  return ledger::Ledger::Load(path, std::move(cfg), fs, pageValidator(std::move(a)));
}

}  // namespace ekv::app

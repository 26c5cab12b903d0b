/*
 * Builds the mail object around the node, wallet and ledger it is given, and derives the state
 * folder and protocol names; with an empty ledger path the parcel folders and the short ingress
 * map stay unset.
 */
#include "chainnet/mail/mail.hpp"

namespace ekv::chainnet {

Mail::Mail(Node* node, const wallet::Wallet* wallet, ledger::Ledger* ledger,
           std::string ledger_path, std::string genesis, localfs::FileSystem& fs,
           base::TaskGroup& tasks, Call call, GetIdentity identity)
    : node_(node),
      wallet_(wallet),
      ledger_(ledger),
      ledgerPath_(std::move(ledger_path)),
      genesis_(std::move(genesis)),
      fs_(&fs),
      tasks_(&tasks),
      call_(std::move(call)),
      identity_(std::move(identity)) {
  if (!ledgerPath_.empty()) {
    folders_ = ParcelFolders(stateFolder(), fs);
    shortIngress_.emplace();
  }
}

std::vector<std::string> Mail::protocols() const {
  const std::string parcel = parcelProtocol();
  const std::string mailbox = mailProtocol();
  return {parcel + "/short", mailbox + "/short", parcel, mailbox};
}

localfs::Path Mail::stateFolder() const {
  if (ledgerPath_.empty()) return {};
  // A bare file name such as "ledger.db" has an empty parent, so "." is returned; an empty result
  // is kept for having no ledger path.
  localfs::Path folder = localfs::Path(ledgerPath_).parent_path();
  return folder.empty() ? localfs::Path(".") : folder;
}

}  // namespace ekv::chainnet

// The mail concern of one running node: its own contact and the directory of
// others', the inbox, direct delivery over the parcel streams, and the
// mailboxes that hold parcels for offline recipients with their receipts,
// recalls and relay loop. The service owns it and hands it its calls to
// peers; it refers to the node, wallet and ledger and owns none of them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chainnet/mail/mailbox.hpp"
#include "chainnet/mail/parcel_ids.hpp"
#include "chainnet/wire/identity.hpp"
#include "chainnet/wire/messages.hpp"
#include "chainnet/wire/node.hpp"
#include "ledger/ledger.hpp"
#include "localfs/fs.hpp"
#include "parcel/parcel.hpp"
#include "platform/base/async_rw_lock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/task_group.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

inline constexpr std::chrono::seconds kMailPeriod{2};

// One parcel of the inbox as the user interface lists it.
struct InboxItem {
  std::string ID;
  std::string Sender;
  template <class V>
  void Fields(V& v) {
    v("id", ID);
    v("sender", Sender);
  }
  friend bool operator==(const InboxItem&, const InboxItem&) = default;
};

class Mail {
 public:
  using CallResult = std::pair<response, base::Status>;
  // What mail asks of the service: one request to one peer (an answer with
  // "error" text fails with that text), and a peer's verified identity.
  using Call = std::function<base::Task<CallResult>(CallContext, std::string, request)>;
  using GetIdentity = std::function<base::Task<base::Result<Identity>>(CallContext, std::string)>;

  // Spawns into tasks, which must outlive it. An empty ledger_path leaves
  // the node without inbox, directory and mailbox.
  Mail(Node* node, const wallet::Wallet* wallet, ledger::Ledger* ledger, std::string ledger_path,
       std::string genesis, localfs::FileSystem& fs, base::TaskGroup& tasks, Call call,
       GetIdentity identity);
  Mail(const Mail&) = delete;
  Mail& operator=(const Mail&) = delete;

  // The parcel and mailbox protocols, short classes first; served only with
  // a ledger path.
  std::vector<std::string> protocols() const;
  // One parcel or mailbox stream; the caller counts it as a handler.
  base::Task<void> serve(std::shared_ptr<libp2p::Stream> s);
  // The relay loop; returns when ctx ends.
  base::Task<void> run(base::Context ctx);

  // Parcels: the own contact, the inbox, deletion and recall. The inbox
  // calls wait on the disk: callers run them off the I/O threads.
  std::string parcelProtocol() const;
  base::Result<crypto::X25519PrivateKey> parcelKey() const;
  base::Result<parcel::Contact> Contact() const;
  base::Status acceptParcel(std::string_view id, base::ByteView sealed);
  base::Result<std::vector<InboxItem>> Inbox();
  base::Result<parcel::Payload> ReadParcel(std::string_view id);
  base::Status DeleteInboxParcel(std::string_view id);
  response acceptRecall(const std::optional<parcelRecallRequest>& req);
  base::Task<base::Status> RecallParcel(CallContext ctx, parcel::Contact recipient,
                                        ledger::Transaction tx);
  base::Task<base::Status> Deliver(CallContext ctx, parcel::Contact recipient, std::string tx_id,
                                   base::Bytes sealed);
  base::Task<base::Status> forwardParcel(CallContext ctx, parcel::Contact recipient,
                                         std::string tx_id, base::Bytes sealed);
  // protocol is the parcel or mailbox identifier without "/short"; prefix is
  // the mailbox protocol's contact-code block.
  base::Task<base::Status> sendEnvelope(CallContext ctx, std::string peer, std::string protocol,
                                        std::string tx_id, base::Bytes sealed,
                                        base::Bytes prefix = {});
  const ParcelFolders& parcelFolders() const { return folders_; }

  // Contacts of other wallets, one file each beside the ledger file.
  base::Status validContact(const parcel::Contact& c) const;
  localfs::Path directoryPath(std::string_view address) const;
  base::Result<parcel::Contact> cachedContact(std::string_view address) const;
  base::Status cacheContact(const parcel::Contact& c);
  base::Task<void> publishContact();
  base::Task<base::Result<parcel::Contact>> ResolveContact(CallContext ctx, std::string address);
  response announceContact(const std::string& peer, const request& r);
  response lookupContact(const request& r) const;

  // Mailboxes: parcels held for offline recipients, their receipts and
  // recalls, and the loop that carries them on.
  std::string mailProtocol() const;
  localfs::Path mailDir() const;
  base::Result<custodyRecord> readCustody(std::string_view id) const;
  base::Status writeCustody(std::string_view id, const custodyRecord& r);
  base::Task<base::Status> releaseCustody(std::string id, custodyRecord r);
  base::Task<base::Status> acceptCustody(std::string id, base::Bytes sealed,
                                         parcel::Contact recipient);
  base::Task<std::vector<std::string>> MailHosts(CallContext ctx, std::string recipient,
                                                 int64_t size);
  base::Task<base::Status> DepositMail(CallContext ctx, std::string host, std::string id,
                                       parcel::Contact recipient, base::Bytes sealed);
  base::Task<response> mailReceipt(std::string id);
  base::Task<base::Result<base::Bytes>> signedMailReceipt(CallContext ctx, std::string peer,
                                                          std::string id, std::string kind,
                                                          parcel::Contact recipient);
  base::Task<bool> hasMailReceipt(CallContext ctx, std::string id, std::vector<std::string> peers,
                                  parcel::Contact recipient, std::string kind);
  base::Task<bool> DeliveredMail(CallContext ctx, std::string id, std::vector<std::string> hosts,
                                 parcel::Contact recipient);
  base::Task<bool> RecalledMail(CallContext ctx, std::string id, std::vector<std::string> hosts,
                                parcel::Contact recipient);
  localfs::Path mailCancellation(std::string_view id) const;
  base::Status cancelIncomingMail(std::string_view id, base::ByteView signature);
  base::Task<response> mailRecall(std::optional<parcelRecallRequest> req);
  base::Task<base::Status> RecallMailHost(CallContext ctx, std::string host, std::string id);
  base::Task<void> relayMail(base::Context ctx, std::string id);
  // The receipt (empty for none) and whether the recipient answered.
  base::Task<std::pair<base::Bytes, bool>> relayReceipt(base::Context ctx, std::string id,
                                                        parcel::Contact recipient);

 private:
  friend struct ServiceTestAccess;

  const base::Context& ctx() const { return tasks_->Ctx(); }
  base::Task<CallResult> call(CallContext ctx, std::string peer, request r) {
    return call_(std::move(ctx), std::move(peer), std::move(r));
  }
  localfs::Path stateFolder() const;
  base::Task<void> receiveParcel(std::shared_ptr<libp2p::Stream> s, bool short_class);
  base::Task<void> relayTask(std::string id, std::shared_ptr<mailReports> reports);
  base::Task<void> publishTask(std::shared_ptr<mailReports> reports);

  Node* const node_;
  const wallet::Wallet* const wallet_;
  ledger::Ledger* const ledger_;
  const std::string ledgerPath_;
  const std::string genesis_;
  localfs::FileSystem* const fs_;
  base::TaskGroup* const tasks_;
  const Call call_;
  const GetIdentity identity_;

  // Peers with a parcel stream in progress, by class; the short class only
  // with a ledger path.
  std::mutex ingressMu_;
  std::map<std::string, bool> parcelIngress_;                // under ingressMu_
  std::optional<std::map<std::string, bool>> shortIngress_;  // under ingressMu_
  // One body of each class in flight; claimed without waiting.
  std::atomic<bool> parcelReceiving_{false}, shortReceiving_{false};
  // Every inbox and marker change and read; never held across an await.
  std::mutex parcelMu_;
  ParcelFolders folders_;
  // Every directory write; reads take none.
  std::mutex directoryMu_;
  // Every read-modify-write of custody records, vault writes included.
  base::AsyncMutex mailMu_;
};

}  // namespace ekv::chainnet

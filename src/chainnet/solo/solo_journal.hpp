// The solo capacity journal of a three-seat test kit: signed observations of
// the slots a member spent without any peer, kept on disk one page per 60
// slots until the reconnected committee settles them.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chainnet/wire/messages.hpp"
#include "ledger/ledger.hpp"
#include "localfs/fs.hpp"
#include "wallet/wallet.hpp"

namespace ekv::chainnet {

inline constexpr uint64_t kSoloPageSlots = 60;
inline constexpr size_t kSoloPendingLimit = 8'640;
inline constexpr int64_t kSoloPageBytes = 65'536;
inline constexpr size_t kSoloPageNameChars = 25;

inline constexpr char kSoloNeedsKit[] = "solo observations require a three-seat test kit";
inline constexpr char kSoloOpenedTwice[] = "solo journal already initialized";
inline constexpr char kSoloBadPage[] = "invalid solo journal page";
inline constexpr char kSoloBadData[] = "invalid solo journal data";
inline constexpr char kSoloWrongPage[] = "solo slot in wrong page";
inline constexpr char kSoloBadObservation[] = "invalid signed solo observation";
inline constexpr char kSoloNoVault[] = "solo reward needs an open eligible test vault";
inline constexpr char kSoloClosed[] = "solo journal not initialized";
inline constexpr char kSoloFull[] =
    "solo journal full; reconnect another validator to settle pending rewards";

// Who observes: every observation and the folder name carry all four.
struct soloSigners {
  std::string genesis;
  std::string peer;
  const wallet::Wallet* host = nullptr;  // the node wallet
  const wallet::Wallet* seat = nullptr;  // the wallet holding the seat
};

// The journal's own folder under parent: a different chain, peer key, node
// wallet or seat signer never reads another's pages.
std::string soloFolderName(std::string_view genesis, std::string_view peer,
                           std::string_view host_address, std::string_view seat_address);
localfs::Path soloFolder(const localfs::Path& parent, const soloSigners& who);
localfs::Path soloPage(const localfs::Path& dir, uint64_t n);

// A page name's number; nullopt for a name the journal does not own.
// Numbers that do not parse give max + 1.
std::optional<uint64_t> soloPageNumber(std::string_view name, uint64_t max);
base::Result<std::string> encodeSoloPage(const std::vector<capacityReport>& page);
// Nullopt unless a JSON list of 1 to 60 reports.
std::optional<std::vector<capacityReport>> decodeSoloPage(std::string_view text);

// Whether the report is anchored to the welcome blocks and a block of l.
bool soloAnchorOK(const ledger::Ledger& l, const capacityReport& r);
// Fills the anchor fields from l (the welcome heights given in r are kept),
// then checks them.
bool setSoloAnchor(const ledger::Ledger& l, capacityReport& r);

class soloJournal {
 public:
  // Everything but the kit check. On a chain whose report rule refuses solo
  // reports the journal opens without touching the disk and records nothing.
  base::Status open(const localfs::Path& parent, const ledger::Ledger& l, const soloSigners& who,
                    localfs::FileSystem& fs);
  // Records the latest completed slot at now with bytes reserved; isolated
  // is asked again just before the page is written.
  base::Status record(const ledger::Ledger& l, const soloSigners& who, uint64_t bytes, int64_t now,
                      const std::function<bool()>& isolated);
  std::pair<size_t, ledger::Amount> pending(const ledger::Ledger& l);
  // Copies of the oldest min(limit, pending) observations.
  std::vector<capacityReport> reports(const ledger::Ledger& l, int limit);

 private:
  void prune(const ledger::Ledger& l);

  std::mutex mu_;
  bool opened_ = false;
  localfs::Path dir_;  // empty while closed, and on a chain that refuses solo reports
  std::vector<capacityReport> pending_;
  ledger::Amount projected_ = 0;
  std::vector<uint64_t> trash_;
  uint64_t own_ = 0;
  uint64_t other_ = 0;
  localfs::FileSystem* fs_ = nullptr;
};

}  // namespace ekv::chainnet

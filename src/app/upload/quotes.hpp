// Storage quotes: what storing one chosen local file costs, held under a
// random token until an upload takes it. They live only in memory and belong
// to the running node that made them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/service/service.hpp"
#include "localfs/fs.hpp"
#include "platform/base/async.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace ekv::p2p {
class Node;
}

namespace ekv::app {

inline constexpr size_t kMaxOpenQuotes = 32;
inline constexpr int64_t kMaxQuotedBytes = 3'000'000'000;
inline constexpr std::chrono::seconds kQuoteLife{900};
inline constexpr size_t kQuoteTokenBytes = 16;

inline const base::Sentinel ErrQuoteFile{
    "choose a regular file within the development upload limit"};
inline const base::Sentinel ErrTooManyQuotes{"too many open upload quotes"};
inline const base::Sentinel ErrQuoteExpired{"upload quote expired; choose the file again"};
inline const base::Sentinel ErrQuotedFileChanged{"file changed after the quote; choose it again"};

// What the window receives.
struct Quote {
  bool UntilDeleted = false;
  std::string Token;  // 32 lowercase hexadecimal digits
  std::string Name;   // the file's base name
  int64_t Size = 0;
  std::string Price;    // for the size and term, "%d.%08d"
  std::string Balance;  // confirmed, same form
  friend bool operator==(const Quote&, const Quote&) = default;
  template <class V>
  void Fields(V& v) {
    v("untilDeleted", UntilDeleted);
    v("token", Token);
    v("name", Name);
    v("size", Size);
    v("price", Price);
    v("balance", Balance);
  }
};

// One open quote: the file as it was when first quoted.
struct FileQuote {
  Quote quote;
  std::string path;
  localfs::FileInfo info;   // not through a final link
  base::TimePoint created;  // of the first quote of this file; requotes keep it
};

struct UploadRun;  // app/upload/upload.hpp

struct StorageQuotes {
  std::weak_ptr<p2p::Node> node;  // the node whose run they belong to
  std::map<std::string, FileQuote, std::less<>> open;
  // What the uploads of the same run share; made by uploadRun.
  std::shared_ptr<UploadRun> run;
};
// The quotes of the running node; a node started again gets fresh ones.
// The caller holds mu.
StorageQuotes& storageQuotesLocked(Service& s);

base::Task<base::Result<Quote>> quoteStorage(Service& s, base::Context ctx, std::string path,
                                             std::optional<bool> until_deleted);
// Without a term: until deleted on networks of one-time storage, monthly on the others.
base::Task<base::Result<Quote>> QuotePath(Service& s, base::Context ctx, std::string path);
base::Task<base::Result<Quote>> QuotePathForTerm(Service& s, base::Context ctx, std::string path,
                                                 bool until_deleted);
// The same file for another term under a new token; the old token ends and
// the validity still runs from the first quote.
base::Task<base::Result<Quote>> RequoteStorage(Service& s, base::Context ctx, std::string token,
                                               bool until_deleted);

// The upload's first step: removes the quote at once, whether or not the
// upload then succeeds.
base::Result<FileQuote> takeQuote(Service& s, std::string_view token);
// The file is still the one quoted: same identity, size and modification time.
base::Status checkQuotedFile(Service& s, const FileQuote& q);

}  // namespace ekv::app

// What the operations folder's sources and tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "app/operations/operations.hpp"
#include "app/service/service.hpp"
#include "filecrypto/filecrypto.hpp"
#include "localfs/fs.hpp"
#include "platform/base/error.hpp"

namespace ekv::app {

// The seams' network, else the running node's.
std::shared_ptr<OperationNetwork> operationNetwork(Service& s);

// A download's temporary file beside its destination. Its name is created
// unflushed and removed before the folder's one flush, so that a power cut at
// any moment leaves either nothing or the published file, never the
// temporary.
class DownloadTemp {
 public:
  static base::Result<std::unique_ptr<DownloadTemp>> Create(localfs::FileSystem& fs,
                                                            localfs::Path destination);
  DownloadTemp(const DownloadTemp&) = delete;
  DownloadTemp& operator=(const DownloadTemp&) = delete;
  // Closes the file and removes the temporary name if it is still there.
  ~DownloadTemp();

  localfs::RandomFile& file() { return *file_; }
  const localfs::Path& path() const { return temp_; }
  // Appends; the plaintext arrives in order.
  filecrypto::Writer writer();
  // Flushes and closes the file, links the destination to it (never
  // replacing), removes the temporary name and flushes the folder.
  base::Status Publish();

 private:
  DownloadTemp(localfs::FileSystem& fs, localfs::Path destination, localfs::Path temp,
               std::unique_ptr<localfs::RandomFile> file);

  localfs::FileSystem& fs_;
  const localfs::Path destination_;
  const localfs::Path temp_;
  std::unique_ptr<localfs::RandomFile> file_;
  int64_t written_ = 0;
  bool named_ = true;
};

}  // namespace ekv::app

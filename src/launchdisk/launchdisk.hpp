// The launch sample file "launch-sample-v1.bin": 2 MiB of pages that anyone can
// regenerate from an identity and a key, created once, checked whole, and sampled four
// pages at a time to answer a challenge. Verifiers compute the same answer without it.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "localfs/fs.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/error.hpp"
#include "platform/crypto/crypto.hpp"

namespace ekv::launchdisk {

using base::ByteView;
using base::Result;
using base::Status;
using Path = std::filesystem::path;

inline const base::Sentinel ErrInvalidIdentity{"invalid launch disk identity"};
inline const base::Sentinel ErrInvalidChallenge{"invalid launch disk challenge"};
inline const base::Sentinel ErrMissingDirectory{"missing launch disk directory"};
inline const base::Sentinel ErrInvalidDirectory{"invalid launch disk directory"};
inline const base::Sentinel ErrInvalidFile{"invalid launch disk file or size"};
inline const base::Sentinel ErrChangedWhileOpening{"launch disk changed while opening"};
inline const base::Sentinel ErrContentMismatch{"launch disk content mismatch"};
inline const base::Sentinel ErrSampleMismatch{"launch disk sample mismatch"};
inline const base::Sentinel ErrChangedBeforeRelease{"launch disk changed before release"};

inline constexpr std::string_view kFileName = "launch-sample-v1.bin";
inline constexpr size_t kPageSize = 4096;
inline constexpr size_t kPages = 512;
inline constexpr size_t kFileSize = kPageSize * kPages;

// Creates dir and the file if they are missing, then checks every page. dir is
// made owner-only, as localfs::PrivateDir makes it.
Status Prepare(const Path& dir, std::string_view identity, ByteView key,
               localfs::FileSystem& fs = localfs::Os());
// The sample digest read from the file (created if missing).
Result<crypto::Hash256> Sample(const Path& dir, std::string_view identity, ByteView key,
                               ByteView challenge, localfs::FileSystem& fs = localfs::Os());
// The same digest computed without the file.
Result<crypto::Hash256> Expected(std::string_view identity, ByteView key, ByteView challenge);
// Removes an intact file; a missing directory or file is success.
Status Release(const Path& dir, std::string_view identity, ByteView key,
               localfs::FileSystem& fs = localfs::Os());

namespace internal {
// The four page indices a challenge selects, one per quarter of the file.
std::array<size_t, 4> Selection(std::string_view identity, ByteView key, ByteView challenge);
}  // namespace internal

}  // namespace ekv::launchdisk

#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "launchproof/launchproof.hpp"
#include "launchstamp/launchstamp.hpp"
#include "platform/base/bytes.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/context.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"

namespace ekv::launchproof::internal {

using base::ByteView;

using Authorities = launchproof::Authorities;

base::Result<std::chrono::sys_seconds> boundary(int64_t start, uint64_t hour);
// The beacon round in force at t.
uint64_t roundAt(std::chrono::sys_seconds t);
crypto::Hash256 payload(std::string_view journal, ByteView operator_key, std::string_view recipient,
                        uint64_t hour, ByteView beacon, ByteView sample);
crypto::Hash256 imprint(ByteView statement, ByteView signature);
base::Status checkPoint(const Authorities& a, std::string_view journal, int64_t start,
                        ByteView operator_key, std::string_view recipient, uint64_t hour,
                        ByteView point, ByteView bundle);
base::Status Validate(const Authorities& a, const Page& page, std::string_view journal,
                      int64_t start, std::string_view operator_address, uint64_t from, uint64_t to);

}  // namespace ekv::launchproof::internal

#include "launchproof/journal.hpp"

namespace ekv::launchproof::internal {

// Open against other authorities (copied).
base::Result<Journal> OpenJournal(const Authorities& a, const Journal::Path& dir,
                                  std::string_view genesis, int64_t start, ByteView operator_key,
                                  std::string_view recipient, localfs::FileSystem& fs);
// A week file's checksum over the bytes of its records.
crypto::Hash256 checksum(std::string_view genesis, ByteView operator_key,
                         std::string_view recipient, ByteView records);
// The records of a week file called name, or a failure for any file Open refuses
// (hours repeated across files are Open's to find).
base::Result<std::vector<std::pair<uint64_t, base::Bytes>>> parseWeek(
    std::string_view genesis, ByteView operator_key, std::string_view recipient, int64_t start,
    std::string_view name, ByteView content);
// Names of the journal's files inside its directory.
std::string weekName(uint64_t hour);
std::string certName(const crypto::Hash256& digest);

}  // namespace ekv::launchproof::internal

/*
 * Keeps the service's shared state and the locks around it. Short reads and writes of the
 * configuration, log, vault and node pointers happen under mu_, while op_ is held across
 * suspensions for whole operations such as a resize. Slot arithmetic reads atomics instead, so it
 * needs no lock. A resize shows the order: take op_, copy what is needed under mu_, do the disk
 * work without mu_, then store and save the setting.
 */
#include "app/service/service.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "launchproof/launchproof.hpp"
#include "ledger/genesis.hpp"
#include "platform/base/pool.hpp"
#include "platform/crypto/crc32.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/encoding/encoding.hpp"
#include "storage/vault.hpp"

namespace ekv::app {

// The mask picks a valid stripe evenly only if kStripes is a power of two. Equal ids share a
// stripe, but different ids may collide on one too.
size_t stripeOf(std::string_view id) { return crypto::Crc32(base::AsBytes(id)) & (kStripes - 1); }

// n counts bytes, so the text is twice as long: 8 gives 16 hex digits.
base::Result<std::string> randomID(size_t n) {
  base::Bytes b = EKV_TRY(crypto::RandomBytes(n));
  return encoding::HexEncode(b);
}

// Splits at newline, carriage return or comma, trims each piece and drops empty ones. "a, b\r\nc"
// gives "a", "b", "c": the empty piece between \r and \n is skipped.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t start = 0;
  // start may equal the size, which yields one empty piece; end + 1 then passes the size and ends
  // the loop.
  while (start <= text.size()) {
    size_t end = text.find_first_of("\n\r,", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    start = end + 1;
  }
  return out;
}

// EKV_LISTEN replaces the default addresses only if it holds at least one non-empty piece.
// EKV_ALLOW_PRIVATE must be exactly "true"; "1" or "TRUE" leaves it off.
LocalConfig newLocalConfig(NetworkConfig network, int64_t allocation) {
  LocalConfig cfg;
  cfg.version = kConfigVersion;
  cfg.network = std::move(network);
  cfg.allocation = allocation;
  if (const char* listen = std::getenv("EKV_LISTEN")) {
    std::vector<std::string> pieces = splitLines(listen);
    if (!pieces.empty()) cfg.listen = std::move(pieces);
  }
  const char* allow = std::getenv("EKV_ALLOW_PRIVATE");
  cfg.allow_private = allow != nullptr && std::string_view(allow) == "true";
  return cfg;
}

// Lets go of its own locks before taking over the other's, and leaves the other with null pointers
// so that one lock is not released twice.
Held& Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    Release();
    lock_ = std::exchange(o.lock_, nullptr);
    mutex_ = std::exchange(o.mutex_, nullptr);
    mode_ = o.mode_;
  }
  return *this;
}

// Pointers are cleared as they are read, so a second call does nothing. The mode must match how
// the lock was taken, since it selects the unlock call.
void Held::Release() {
  if (auto* m = std::exchange(mutex_, nullptr)) m->Unlock();
  if (auto* l = std::exchange(lock_, nullptr)) {
    if (mode_ == kExclusive) {
      l->Unlock();
    } else {
      l->UnlockShared();
    }
  }
}

// The path is made absolute here, so a later change of working directory does not move the data.
// dir_ points into dirs_, which therefore has to be initialised first.
Service::Service(std::string dir, ServiceOptions options)
    : fixed_network_(std::move(options.fixed_network)),
      public_testnet_(options.public_testnet),
      test_kit_signer_(std::move(options.test_kit_signer)),
      desktop_root_(std::move(options.desktop_root)),
      desktop_data_dir_(std::move(options.desktop_data_dir)),
      managed_relay_(std::move(options.managed_relay)),
      tor_args_(std::move(options.tor_args)),
      dirs_{std::filesystem::absolute(dir).lexically_normal().string()},
      dir_(&dirs_.front()),
      fs_(options.fs != nullptr ? *options.fs : localfs::Os()),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock::Instance()),
      launch_authorities_(options.launch_authorities
                              ? std::move(options.launch_authorities)
                              : std::make_shared<const launchproof::Authorities>(
                                    launchproof::ProductionAuthorities(launchstamp::kAuthority))),
      exclusive_wait_(options.exclusive_wait) {}

// The new directory is appended rather than written over the old one, so a reader still holding
// the earlier pointer sees an intact string. This relies on dirs_ not moving its elements when it
// grows.
void Service::selectNetwork(NetworkConfig network, std::string dir, std::string managed_relay) {
  std::lock_guard lk(mu_);
  fixed_network_ = std::move(network);
  managed_relay_ = std::move(managed_relay);
  dirs_.push_back(std::filesystem::absolute(dir).lexically_normal().string());
  dir_.store(&dirs_.back(), std::memory_order_release);
  pending_.reset();
}

// The time is UTC. The line is formatted before mu_ is taken, and the oldest lines go once
// kLogLines is exceeded.
void Service::log(std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock_.Now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  std::string line = base::Sprintf("%02d:%02d:%02d  %.*s", utc.tm_hour, utc.tm_min, utc.tm_sec,
                                   static_cast<int>(message.size()), message.data());
  std::lock_guard lk(mu_);
  logs_.push_back(std::move(line));
  while (logs_.size() > kLogLines) logs_.pop_front();
}

std::vector<std::string> Service::logLines() {
  std::lock_guard lk(mu_);
  return {logs_.begin(), logs_.end()};
}

base::Status Service::assertRunning() {
  std::lock_guard lk(mu_);
  if (!node_) return base::Fail(ErrNotRunning);
  return base::Ok();
}

// Zero is returned for a zero slot length, which also avoids dividing by it, and for times before
// genesis. With genesis at 1000 and 10-second slots, time 1025 gives 25 / 10 = slot 2.
uint64_t Service::currentSlot(base::TimePoint t) const {
  const uint64_t len = slot_seconds_.load(std::memory_order_acquire);
  if (len == 0) return 0;
  const int64_t since = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count() -
                        genesis_unix_.load(std::memory_order_acquire);
  if (since < 0) return 0;
  return static_cast<uint64_t>(since) / len;
}

// l refers into cfg, so both values must be read before cfg is moved away.
void Service::setConfig(LocalConfig cfg) {
  const ledger::Config& l = cfg.network.ledger;
  genesis_unix_.store(l.GenesisTime, std::memory_order_release);
  slot_seconds_.store(l.SlotSeconds(), std::memory_order_release);
  std::lock_guard lk(mu_);
  cfg_ = std::move(cfg);
}

// Writes from a copy, so mu_ is not held during disk work. Callers must have released mu_ first.
base::Status Service::saveConfig() {
  LocalConfig copy;
  {
    std::lock_guard lk(mu_);
    copy = cfg_;
  }
  return writeNodeConfig(DataDir(), copy, fs_);
}

// On success op_ stays locked and the caller has to release it.
base::Task<base::Status> Service::lockOpExclusive(base::Context ctx) {
  base::Context bounded = ctx.WithTimeout(exclusive_wait_);
  base::Status st = co_await op_.Lock(bounded);
  if (st) co_return st;
  // Tells the two causes of failure apart: the caller's own cancellation or deadline is reported
  // as such, and running out of exclusive_wait_ becomes ErrBusy.
  if (base::Status own = ctx.Err(); !own) co_return own;
  co_return base::Fail(ErrBusy);
}

base::Task<base::Status> Service::lockFileWork(base::Context ctx, std::string_view file_id) {
  base::AsyncMutex& m = fileWork(file_id);
  co_return co_await m.Lock(ctx);
}

base::Task<base::Status> Service::ResizeAllocation(base::Context ctx, int64_t gigabytes) {
  base::Status taken = co_await lockOpExclusive(ctx);
  if (!taken) co_return taken;
  // Takes charge of the lock already acquired, so every return below releases it.
  Held op(op_, Held::kExclusive);

  const bool pair =
      fixed_network_ && fixed_network_->ledger.ChainID.starts_with(ledger::kPairPrefix);
  // The upper limit in the message is fixed text and must be changed together with
  // kMaxAllocationGB.
  const int64_t least = pair ? 10 : 5;
  if (gigabytes < least || gigabytes > kMaxAllocationGB) {
    co_return base::Fail(
        base::Sprintf("enter a whole number between %d and 16,000 GB", static_cast<int>(least)));
  }
  // The shared pointer copy keeps the vault alive through the resize, when mu_ is no longer held.
  std::shared_ptr<storage::Deroz> vault;
  std::optional<base::Context> node_ctx;
  {
    std::lock_guard lk(mu_);
    vault = vault_;
    node_ctx = ctx_;
  }
  if (!vault || !node_ctx) co_return base::Fail(ErrNoVault);
  const int64_t bytes = gigabytes * kBytesPerGB;
  // Growing zero-fills the new space: disk work, off the event loop.
  auto resize = [vault, node = *node_ctx, bytes] { return vault->Resize(node, bytes); };
  // The work runs under the node's context, not ctx, so a caller that gives up does not cancel a
  // resize in progress.
  base::Status resized = co_await base::RunOn(base::BlockingPool(), resize);
  if (!resized) co_return resized;
  {
    // Set after the vault has changed, so a failed resize leaves the old allocation in place.
    std::lock_guard lk(mu_);
    cfg_.allocation = bytes;
  }
  // The vault and the setting in memory keep the new size if this fails; the error says that the
  // resize itself succeeded.
  if (base::Status saved = saveConfig(); !saved) {
    co_return base::Fail(base::Error::Wrap(
        "vault resized, but saving the allocation setting failed", saved.error()));
  }
  co_return base::Ok();
}

}  // namespace ekv::app

/*
 * Reads a test starter's seat from a file and makes it the service's kit signer. ImportTestStarter
 * takes op exclusively and hands the blocking work to a pool thread, where saveTestStarter checks
 * the seat, seals it, writes the sealed copy to the data directory and only then sets
 * test_kit_signer_. Service fields are read and set under mu_, which is free during the file work.
 */
#include "app/onboarding/starter.hpp"

#include <filesystem>

#include "app/kits/kits.hpp"
#include "app/lifecycle/lifecycle.hpp"
#include "localfs/localfs.hpp"
#include "platform/base/pool.hpp"
#include "platform/dataprotect/dataprotect.hpp"
#include "wallet/wallet.hpp"

namespace ekv::app {
namespace {

base::Result<base::Bytes> sealForUser(base::ByteView seat) {
  auto protector = EKV_TRY(dataprotect::Protector::Open());
  return protector->Seal(seat);
}

bool importable(Service& s) {
  std::lock_guard lk(s.mu_);
  return !s.node_ && s.public_testnet_ && s.fixed_network_ && hasTestStarter(*s.fixed_network_) &&
         !s.test_kit_signer_;
}

}  // namespace

base::Status saveTestStarter(Service& s, const std::string& path, const SeatSealer& seal) {
  // op is held: no start and no other import runs, so the checks stay true
  // while the file work runs outside mu.
  if (!importable(s)) return base::Fail(ErrActivateStarter);
  auto read = readSeatFile(path, s.fs());
  if (!read) {
    if (read.error().Is(ErrSeatUnprotected)) return base::Fail(read.error());
    return base::Fail(ErrReadStarter);
  }
  base::Bytes seat = std::move(*read);
  // Wipes the plain seat on every return below, including the early ones inside EKV_TRY.
  struct Wiped {
    base::Bytes& b;
    ~Wiped() { wallet::wipe(b); }
  } wipe{seat};
  NetworkConfig network;
  {
    std::lock_guard lk(s.mu_);
    network = *s.fixed_network_;
  }
  Kit starter = EKV_TRY(validatedStarter(seat, network));
  const localfs::Path dir(s.DataDir());
  auto sealed = seal ? seal(seat) : sealForUser(seat);
  // The chain stops at its first failure, so a failed seal touches no directory and writes no
  // file.
  if (!sealed || !localfs::PrivateDir(dir, s.fs()) ||
      !localfs::WriteNew(dir / kSavedStarterFile, *sealed, s.fs())) {
    return base::Fail(ErrSaveStarter);
  }
  std::lock_guard lk(s.mu_);
  s.test_kit_signer_ = std::move(starter);
  return base::Ok();
}

base::Task<base::Result<State>> ImportTestStarter(Service& s, base::Context ctx, std::string path,
                                                  SeatSealer seal) {
  EKV_CO_CHECK(co_await s.lockOpExclusive(ctx));
  Held op(s.op_, Held::kExclusive);
  // The captured references point into this coroutine's frame, which stays alive while it awaits
  // the job.
  auto work = [&s, &path, &seal] { return saveTestStarter(s, path, seal); };
  auto job = base::RunOn(base::BlockingPool(), work);
  base::Status saved = co_await std::move(job);
  if (!saved) co_return base::Fail(saved.error());
  co_return currentState(s);
}

}  // namespace ekv::app

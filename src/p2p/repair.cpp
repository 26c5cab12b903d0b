// Moving copies the network already holds: read one from a holder, store one
// under a lease on a target (possibly this node), and release a lease's claim.
#include "p2p/lanes.hpp"
#include "platform/base/pool.hpp"

namespace ekv::p2p {

Task<Result<Bytes>> Node::ReadReplica(TransferContext ctx, std::string holder, std::string hash) {
  if (!validHash(hash)) co_return base::Fail("invalid shard hash");
  auto data = co_await fetchOneProgress(ctx, hash, holder, {});
  if (!data) co_return data;
  std::string name;
  if (!data->empty() && data->size() <= kMaxShard)
    name = co_await base::RunOn(base::CpuPool(), [&data] { return hashData(*data); });
  if (name != hash) co_return base::Fail("invalid repair ciphertext");
  co_return data;
}

Task<Status> Node::StoreRepair(Context ctx, std::string target, std::string lease, Bytes data,
                               UploadAuthorizer admit) {
  if (target != ID()) {
    auto r = co_await PutForLease(ctx, target, data, lease);
    if (!r) co_return base::Fail(r.error());
    co_return base::Ok();
  }
  if (!vault_ || !validHash(lease) || data.empty() || data.size() > kMaxShard)
    co_return base::Fail("invalid local repair write");
  UploadAuthorizer authorize = Authorizer();
  if (!authorize) co_return base::Fail("local repair admission unavailable");
  if (admit) authorize = std::move(admit);
  const std::string name =
      co_await base::RunOn(base::CpuPool(), [&data] { return hashData(data); });
  auto stripe = co_await stripes_.Lock(shardStripe(name), ctx);
  if (!stripe) co_return base::Fail(stripe.error());
  // The caller's context reaches the authorizer, with its deadline.
  EKV_CO_CHECK(co_await authorize(ctx, target, lease, name, static_cast<uint32_t>(data.size())));
  auto* v = vault_;
  auto stored =
      co_await base::RunOn(base::BlockingPool(), [&] { return v->PutForLease(data, lease); });
  if (!stored) co_return base::Fail(stored.error());
  if (*stored != name) co_return base::Fail("local repair digest mismatch");
  co_return base::Ok();
}

bool Node::HasLeaseReplica(const std::string& hash, const std::string& lease) const {
  return vault_ && vault_->HasLease(hash, lease);
}

Task<Status> Node::PurgeAuthorized(Context ctx, std::string lease, std::string hash,
                                   AuthorizeFunc authorize) {
  if (!vault_ || !validHash(hash) || !validHash(lease) || !authorize)
    co_return base::Fail("invalid replica release");
  // Held across the check and the release, so no put of this shard slips between.
  auto stripe = co_await stripes_.Lock(shardStripe(hash), ctx);
  if (!stripe) co_return base::Fail(stripe.error());
  EKV_CO_CHECK(ctx.Err());
  EKV_CO_CHECK(co_await authorize(ctx));
  EKV_CO_CHECK(ctx.Err());
  // Puts of this stripe authorized before now check again.
  stripe->Revoke();
  auto* v = vault_;
  auto r = co_await base::RunOn(base::BlockingPool(), [&] { return v->ReleaseLease(hash, lease); });
  co_return r;
}

}  // namespace ekv::p2p

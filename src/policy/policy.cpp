/*
 * Prices a parcel by its wire size, refusing zero and anything over the limit.
 */
#include "policy/policy.hpp"

namespace ekv::policy {

base::Result<uint64_t> ParcelFee(uint64_t wire_size) {
  if (wire_size == 0 || wire_size > kParcelMaxBytes) return base::Fail(ErrParcelSize);
  return (wire_size + 99) / 100 + kParcelFeeBase;
}

}  // namespace ekv::policy

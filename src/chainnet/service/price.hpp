// The answer of a storage quorum or of the authority to a request priced
// under an earlier storage price, so that callers tell it by identity.
#pragma once

#include "platform/base/error.hpp"

namespace ekv::chainnet {

inline const base::Sentinel ErrPriceChanged{"storage price changed; request a new quote"};

}  // namespace ekv::chainnet

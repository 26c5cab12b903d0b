// What the road's programs share.
#pragma once

#include <array>
#include <string_view>

namespace ekv::road {

// The two founders' recovery phrases; fixed so that a failed run can be
// replayed by hand with the same seats.
inline constexpr std::array<std::string_view, 2> kFounderPhrases = {
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about",
    "legal winner thank year wave sausage worth useful legal winner thank yellow",
};

}  // namespace ekv::road

// CRC-32 with the IEEE polynomial, reflected (zlib's and gzip's): a checksum
// for spreading keys, never an integrity check.
#pragma once

#include <cstdint>

#include "platform/base/bytes.hpp"

namespace ekv::crypto {

uint32_t Crc32(base::ByteView data);

}  // namespace ekv::crypto

/*
 * Computes a CRC-32 in one call through ISA-L, starting from zero.
 */
#include <isa-l/crc.h>

#include "platform/crypto/crc32.hpp"

namespace ekv::crypto {

uint32_t Crc32(base::ByteView data) { return crc32_gzip_refl(0, data.data(), data.size()); }

}  // namespace ekv::crypto

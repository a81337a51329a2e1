// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/packahead.h"

#include <lzo/lzo1x.h>

namespace korv {

namespace {
thread_local const PackedChunk* t_offered = nullptr;
}  // namespace

bool PackChunk(const uint8_t* plain, uint32_t length, uint8_t* out, uint8_t* work, uint32_t& packedLength) {
  lzo_uint packed = 0;
  int z = lzo1x_1_compress(plain, length, out, &packed, work);
  if (z != LZO_E_OK || packed >= length) return false;
  packedLength = static_cast<uint32_t>(packed);
  return true;
}

const uint8_t* StoredForm(const uint8_t* plain, uint32_t length, uint8_t* out, uint8_t* work, uint32_t& stored) {
  if (PackChunk(plain, length, out, work, stored)) return out;
  stored = length;
  return plain;
}

const PackedChunk* OfferedPack() { return t_offered; }

PackOfferScope::PackOfferScope(const PackedChunk* chunk) : previous_(t_offered) { t_offered = chunk; }
PackOfferScope::~PackOfferScope() { t_offered = previous_; }

}  // namespace korv

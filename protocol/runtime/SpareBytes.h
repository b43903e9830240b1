#pragma once

#include <cstddef>
#include <span>

#include "protocol/runtime/WireFormat.h"

namespace ovpb {

// The heap blocks of long bytes values that messages freed on this thread, for the next parse on
// it: a block of a kilobyte or more comes from malloc's slow path (and first makes it merge every
// small block freed since), which cost a message carrying a certificate more than the rest of its
// parse. Shorter blocks come from malloc's per-thread cache as cheaply as from here.
inline constexpr size_t kShortestSpareBytes = 1024;

// Takes `value`'s block for the thread's spare blocks when it is long enough and there is room
// among them; `value` is left empty either way. What a message's destructor calls on each of its
// bytes fields.
void keepSpareBytesBlock(Bytes& value) noexcept;
inline void keepSpareBytes(Bytes& value) noexcept {
  if (value.capacity() >= kShortestSpareBytes) keepSpareBytesBlock(value);
}

// Sets the empty `value` to `bytes`, in the smallest spare block that holds them when there is
// one, else in a new block.
void assignFromSpareBytes(Bytes& value, std::span<const uint8_t> bytes);

}  // namespace ovpb

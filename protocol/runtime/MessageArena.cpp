#include "protocol/runtime/MessageArena.h"

#include <algorithm>
#include <new>
#include <utility>

#include "protocol/runtime/Encoding.h"

namespace ovpb {

namespace {

// The blocks of the arenas last freed on this thread, for its next parses: a block from malloc
// costs as much again as the messages a small parse puts in it, and one of a kilobyte or more
// first makes malloc merge every small block freed since (the last parse's texts), which cost a
// third of some parses when only one block was kept. Plain data, so an arena freed late in the
// thread's end (by another thread-local object) may still look at it.
constexpr size_t kSpareBlocks = 16;
struct SpareBlocks {
  void* memory[kSpareBlocks];
  size_t size[kSpareBlocks];
  size_t count;
  bool releaseRegistered;
  bool threadEnding;
};
thread_local constinit SpareBlocks spareBlocks{{}, {}, 0, false, false};

}  // namespace

struct MessageArenaThreadEnd {
  ~MessageArenaThreadEnd() {
    for (size_t i = 0; i < spareBlocks.count; ++i) ::operator delete(spareBlocks.memory[i]);
    spareBlocks.count = 0;
    ::operator delete(MessageArena::idleFirst_);
    MessageArena::idleFirst_ = nullptr;
    // The heap block of the encoding freed last on this thread (Encoding.h), kept for the next
    // long encoding written: a block of a kilobyte or more from malloc cost as much as writing it.
    Encoding::keepsBlocks_ = false;
    ::operator delete(Encoding::spareBlock_);
    Encoding::spareBlock_ = nullptr;
    spareBlocks.threadEnding = true;
    MessagePool::releaseAll();
  }
};

namespace {

thread_local MessageArenaThreadEnd spareBlocksRelease;

}  // namespace

namespace {

size_t aligned(size_t size, size_t alignment) { return (size + alignment - 1) & ~(alignment - 1); }

}  // namespace

bool MessagePool::startAccepting() noexcept {
  if (spareBlocks.threadEnding) return false;
  // Touching the release makes it run at the thread's end.
  static_cast<void>(&spareBlocksRelease);
  spareBlocks.releaseRegistered = true;
  lists_.accepting = true;
  for (size_t& room : lists_.room) room = kKeptPerSlot;
  return true;
}

void MessagePool::keepOrFree(size_t slot, void* memory) noexcept {
  if (lists_.room[slot] != 0 || (!lists_.accepting && startAccepting())) {
    keep(lists_, slot, memory);
  } else {
    ::operator delete(memory);
  }
}

void MessagePool::releaseAll() noexcept {
  lists_.accepting = false;
  for (size_t slot = 0; slot < kSlots; ++slot) {
    while (FreeBlock* block = lists_.head[slot]) {
      lists_.head[slot] = block->next;
      ::operator delete(block);
    }
    lists_.room[slot] = 0;
  }
}

void MessageArena::destroy() noexcept {
  Block* block = blocks_;
  this->~MessageArena();
  SpareBlocks& spare = spareBlocks;
  // The registration of the release is done by then (below, at the first spare block).
  if (block->previous == nullptr && idleFirst_ == nullptr && spare.releaseRegistered &&
      !spare.threadEnding) {
    idleFirst_ = block;
    return;
  }
  while (block != nullptr) {
    Block* previous = block->previous;
    if (!spare.threadEnding && spare.count < kSpareBlocks) {
      if (!spare.releaseRegistered) {
        // Touching the release makes it run at the thread's end. A thread may free an arena
        // another thread made, so this is where its spare blocks begin.
        static_cast<void>(&spareBlocksRelease);
        spare.releaseRegistered = true;
      }
      spare.memory[spare.count] = block;
      spare.size[spare.count] = block->size;
      ++spare.count;
    } else {
      ::operator delete(block);
    }
    block = previous;
  }
}

MessageArena::Block* MessageArena::takeBlock(size_t size) {
  SpareBlocks& spare = spareBlocks;
  // An idle first block too small for this parse joins the others.
  if (idleFirst_ != nullptr && spare.count < kSpareBlocks) {
    spare.memory[spare.count] = idleFirst_;
    spare.size[spare.count] = idleFirst_->size;
    ++spare.count;
    idleFirst_ = nullptr;
  }
  // The block on top, the last parse's first, almost always fits the next parse's first.
  if (spare.count != 0 && spare.size[spare.count - 1] >= size) {
    --spare.count;
    auto* block = static_cast<Block*>(spare.memory[spare.count]);
    block->size = spare.size[spare.count];
    return block;
  }
  for (size_t i = spare.count; i-- > 0;) {
    if (spare.size[i] < size) continue;
    auto* block = static_cast<Block*>(spare.memory[i]);
    block->size = spare.size[i];
    --spare.count;
    spare.memory[i] = spare.memory[spare.count];
    spare.size[i] = spare.size[spare.count];
    return block;
  }
  auto* block = static_cast<Block*>(::operator new(size));
  block->size = size;
  return block;
}

void MessageArena::addBlock(size_t minimum) {
  const size_t header = aligned(sizeof(Block), kAlignment);
  Block* block = takeBlock(std::max(nextBlockSize_, minimum + header));
  block->previous = blocks_;
  blocks_ = block;
  next_ = reinterpret_cast<char*>(block) + header;
  end_ = reinterpret_cast<char*>(block) + block->size;
  nextBlockSize_ = std::min(nextBlockSize_ * 2, kLargestBlock);
}

Encoding::Block* Encoding::takeNewBlock(size_t room) {
  auto* block = static_cast<Block*>(::operator new(kBlockHeader + room));
  block->room = room;
  return block;
}

void Encoding::giveBackBlockSlow(Block* block) noexcept {
  SpareBlocks& spare = spareBlocks;
  if (spare.threadEnding || block->room > kLongestKeptBlock) {
    ::operator delete(block);
    return;
  }
  if (!spare.releaseRegistered) {
    // Touching the release makes it run at the thread's end.
    static_cast<void>(&spareBlocksRelease);
    spare.releaseRegistered = true;
  }
  keepsBlocks_ = true;
  // The larger of the two stays, for the longer encodings.
  Block* kept = spareBlock_;
  if (kept != nullptr && kept->room >= block->room) {
    ::operator delete(block);
    return;
  }
  ::operator delete(kept);
  spareBlock_ = block;
}

}  // namespace ovpb

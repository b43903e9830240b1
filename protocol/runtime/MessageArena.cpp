#include "protocol/runtime/MessageArena.h"

#include <algorithm>
#include <new>
#include <utility>

namespace ovpb {

namespace {

// Blocks stay below the size from which malloc maps memory of its own, which would be mapped
// and unmapped again for every parse.
constexpr size_t kLargestBlock = 4 * 1024;
constexpr size_t kSmallestBlock = 512;

// The largest block of the last arena freed on this thread, for the next parse here: a block
// from malloc costs as much again as the messages a small parse puts in it. Plain data, so an
// arena freed late in the thread's end (by another thread-local object) may still look at it.
struct SpareBlock {
  void* memory;
  size_t size;
  bool threadEnding;
};
thread_local constinit SpareBlock spareBlock{nullptr, 0, false};

struct SpareBlockRelease {
  ~SpareBlockRelease() {
    ::operator delete(spareBlock.memory);
    spareBlock = {nullptr, 0, true};
  }
};
thread_local SpareBlockRelease spareBlockRelease;

}  // namespace

MessageArena::Scope::Scope(size_t inputSize) : outer_(current_), inputSize_(inputSize) {
  current_ = this;
}

MessageArena::Scope::~Scope() {
  current_ = outer_;
  if (arena_ != nullptr) arena_->close();
}

namespace {

size_t aligned(size_t size, size_t alignment) { return (size + alignment - 1) & ~(alignment - 1); }

}  // namespace

MessageArena* MessageArena::open(size_t inputSize) {
  // A parse makes a few bytes of messages for each byte read.
  const size_t header = aligned(sizeof(Block), kAlignment);
  const size_t self = aligned(sizeof(MessageArena), kAlignment);
  Block* block = takeBlock(std::clamp(inputSize * 2, kSmallestBlock, kLargestBlock));
  block->previous = nullptr;
  char* start = reinterpret_cast<char*>(block);
  auto* arena = new (start + header) MessageArena();
  arena->blocks_ = block;
  arena->next_ = start + header + self;
  arena->end_ = start + block->size;
  arena->nextBlockSize_ = std::min(block->size * 2, kLargestBlock);
  return arena;
}

void MessageArena::destroy() noexcept {
  Block* block = blocks_;
  this->~MessageArena();
  SpareBlock& spare = spareBlock;
  while (block != nullptr) {
    Block* previous = block->previous;
    if (!spare.threadEnding && block->size <= kLargestBlock && block->size > spare.size) {
      // Touching the release makes it run at the thread's end.
      static_cast<void>(&spareBlockRelease);
      ::operator delete(spare.memory);
      spare.memory = block;
      spare.size = block->size;
    } else {
      ::operator delete(block);
    }
    block = previous;
  }
}

MessageArena::Block* MessageArena::takeBlock(size_t size) {
  SpareBlock& spare = spareBlock;
  Block* block;
  if (spare.memory != nullptr && spare.size >= size) {
    block = static_cast<Block*>(std::exchange(spare.memory, nullptr));
    size = std::exchange(spare.size, 0);
  } else {
    block = static_cast<Block*>(::operator new(size));
  }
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

void MessageArena::close() noexcept { dropReferences(kOpenBias - made_); }

}  // namespace ovpb

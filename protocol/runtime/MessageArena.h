#pragma once

#include <sys/single_threaded.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>

namespace ovpb {

// Memory for the messages one parse of a whole encoding makes. A parse makes a message for every
// nested message it meets, and the heap's cost per block, paid again when each is freed, came to
// a third of a parse's time; here a message costs a bump of a pointer.
//
// Each message keeps its own reference count as before; the arena counts the messages still alive
// and frees its blocks with the last of them, on whichever thread that is. So a message kept long
// after its parse keeps its parse's blocks (never more than the parse made) until it goes.
class MessageArena {
 public:
  MessageArena(const MessageArena&) = delete;
  MessageArena& operator=(const MessageArena&) = delete;

  // Makes the messages made on this thread until its end come from one arena, opened when the
  // first is made. `inputSize` (the encoding's length) sizes the first block.
  class Scope {
   public:
    explicit Scope(size_t inputSize) : outer_(current_), inputSize_(inputSize) { current_ = this; }
    ~Scope() {
      current_ = outer_;
      if (arena_ != nullptr) arena_->close();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // The arena, opened at the scope's first message. Only the opening is out of line: inlined
    // whole, the call to it was left a call in most places that make a nested message.
    MessageArena* arena() {
      if (arena_ == nullptr) [[unlikely]]
        openOutOfLine();
      return arena_;
    }
    // Opens the arena, for the caller that makes the scope's first message.
    MessageArena* openNow() {
      arena_ = MessageArena::open(inputSize_);
      return arena_;
    }

   private:
    [[gnu::noinline]] void openOutOfLine() { openNow(); }

    Scope* outer_;
    MessageArena* arena_ = nullptr;
    size_t inputSize_;
  };

  // The scope open on this thread, or null.
  static Scope* currentScope() { return current_; }

  // `size` bytes aligned for any message; the block the memory comes from stays until the memory
  // is given back with release().
  void* allocate(size_t size) {
    size = (size + kAlignment - 1) & ~(kAlignment - 1);
    if (size > static_cast<size_t>(end_ - next_)) addBlock(size);
    void* memory = next_;
    next_ += size;
    ++made_;
    return memory;
  }
  // Gives back one allocation; the last one frees the arena once its scope has ended.
  void release() noexcept { dropReferences(1); }

 private:
  static constexpr size_t kAlignment = alignof(std::max_align_t);
  // A scope's count while it is open: more than it can ever make, so the messages it gives back
  // during the parse never bring the count to zero.
  static constexpr size_t kOpenBias = static_cast<size_t>(1) << (sizeof(size_t) * 8 - 2);

  struct Block {
    Block* previous;
    size_t size;
  };

  friend struct MessageArenaThreadEnd;

  MessageArena() = default;
  ~MessageArena() = default;
  // Blocks stay below the size from which malloc maps memory of its own, which would be mapped
  // and unmapped again for every parse.
  static constexpr size_t kLargestBlock = 4 * 1024;
  static constexpr size_t kSmallestBlock = 1024;
  // A parse makes a few bytes of messages for each byte read, and more for a small tree of small
  // messages (one of a few flags takes some eighty bytes with its count and is written in four):
  // a smaller first block cost such a parse a second block's search and release.
  static size_t firstBlockSize(size_t inputSize) {
    return std::clamp(inputSize * 4, kSmallestBlock, kLargestBlock);
  }
  // The arena lives at the start of its own first block, which saves the heap a block per parse.
  // Inline up to the reuse of the idle first block, which most parses take.
  static MessageArena* open(size_t inputSize) {
    Block* block = idleFirst_;
    if (block != nullptr && block->size >= firstBlockSize(inputSize)) {
      idleFirst_ = nullptr;
      return startIn(block);
    }
    return startIn(takeBlock(firstBlockSize(inputSize)));
  }
  static MessageArena* startIn(Block* block) {
    constexpr size_t header = (sizeof(Block) + kAlignment - 1) & ~(kAlignment - 1);
    constexpr size_t self = (sizeof(MessageArena) + kAlignment - 1) & ~(kAlignment - 1);
    block->previous = nullptr;
    char* start = reinterpret_cast<char*>(block);
    auto* arena = new (start + header) MessageArena();
    arena->blocks_ = block;
    arena->next_ = start + header + self;
    arena->end_ = start + block->size;
    arena->nextBlockSize_ = std::min(block->size * 2, kLargestBlock);
    return arena;
  }
  // Frees the blocks, the arena's own last.
  void destroy() noexcept;
  // A block of at least `size` bytes, the thread's spare one when it is large enough.
  static Block* takeBlock(size_t size);
  void addBlock(size_t minimum);
  // Called by the scope at its end: the count becomes the messages still alive.
  void close() noexcept { dropReferences(kOpenBias - made_); }
  void dropReferences(size_t count) noexcept {
    // As the standard library's shared pointers do, a process with one thread skips the locked
    // instruction: no other thread can hold a message then.
    size_t left;
    if (__libc_single_threaded) {
      left = alive_.load(std::memory_order_relaxed) - count;
      alive_.store(left, std::memory_order_relaxed);
    } else {
      left = alive_.fetch_sub(count, std::memory_order_acq_rel) - count;
    }
    if (left == 0) destroy();
  }

  static inline thread_local constinit Scope* current_ = nullptr;
  // The first block of the arena this thread freed last, whole, for its next parse, which most
  // often is as small and takes it back with one test instead of a search of the spare blocks.
  // Kept only once the thread's release of its blocks at its end is registered.
  static inline thread_local constinit Block* idleFirst_ = nullptr;

  std::atomic<size_t> alive_{kOpenBias};
  size_t made_ = 0;
  char* next_ = nullptr;
  char* end_ = nullptr;
  Block* blocks_ = nullptr;
  size_t nextBlockSize_ = 0;
};

// Memory for the messages made outside a parse's arena: the one message of a parse of a class
// that holds no messages, and the messages builders make. malloc and free cost more than such a
// parse's fields, so each thread keeps a few freed blocks of each size for its next messages (a
// message freed on another thread joins that thread's blocks).
class MessagePool {
 public:
  // Always inline: the compiler left it a call in large generated files, and the call cost more
  // than taking the block from the list.
  template <size_t Size>
  [[gnu::always_inline]] static void* allocate() {
    if constexpr (slotOf(Size) < kSlots) {
      constexpr size_t slot = slotOf(Size);
      FreeBlock* block = lists_.head[slot];
      if (block != nullptr) {
        lists_.head[slot] = block->next;
        ++lists_.room[slot];
        return block;
      }
      // Rounded up, so that the block serves any size of its slot once freed.
      return ::operator new(kGranule*(slot + 1));
    }
    return ::operator new(Size);
  }
  template <size_t Size>
  static void deallocate(void* memory) noexcept {
    if constexpr (slotOf(Size) < kSlots) {
      constexpr size_t slot = slotOf(Size);
      Lists& lists = lists_;
      if (lists.room[slot] != 0) {
        keep(lists, slot, memory);
        return;
      }
      // Out of line, so the common path above needs no frame of its own.
      keepOrFree(slot, memory);
      return;
    }
    ::operator delete(memory);
  }
  // How many freed blocks the thread keeps for messages of `Size` bytes.
  template <size_t Size>
  static size_t keptBlocks() {
    size_t kept = 0;
    for (FreeBlock* block = lists_.head[slotOf(Size)]; block != nullptr; block = block->next)
      ++kept;
    return kept;
  }

 private:
  friend struct MessageArenaThreadEnd;

  static constexpr size_t kGranule = 64;
  static constexpr size_t kSlots = 8;
  static constexpr size_t kKeptPerSlot = 8;
  static constexpr size_t slotOf(size_t size) { return (size + kGranule - 1) / kGranule - 1; }

  struct FreeBlock {
    FreeBlock* next;
  };
  // Plain data, so a message freed late in the thread's end (by another thread-local object)
  // may still look at it.
  struct Lists {
    FreeBlock* head[kSlots];
    // How many more blocks each slot may keep: none until the thread may keep blocks, so the
    // common path of a message's return tests one number.
    size_t room[kSlots];
    // Set once the release of the blocks at the thread's end is registered, until it has run.
    bool accepting;
  };

  static void keep(Lists& lists, size_t slot, void* memory) noexcept {
    auto* block = static_cast<FreeBlock*>(memory);
    block->next = lists.head[slot];
    lists.head[slot] = block;
    --lists.room[slot];
  }
  // Keeps the block when its slot has room and the thread may keep blocks, else frees it.
  [[gnu::noinline]] static void keepOrFree(size_t slot, void* memory) noexcept;
  // Registers the release of the blocks at the thread's end; false once that has run.
  static bool startAccepting() noexcept;
  // Frees the blocks kept, at the thread's end.
  static void releaseAll() noexcept;

  static inline thread_local constinit Lists lists_{{}, {}, false};
};

}  // namespace ovpb

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "protocol/runtime/WireFormat.h"

namespace ovpb {

// The encoding of one message, as `Message::data()` answers it. Encodings up to kInlineCapacity
// bytes live inside the object: most messages are that short, and a heap block for each (taken,
// then freed by the caller) cost more than writing the message. A longer one takes one heap block.
// The content is read-only; a caller that needs a buffer of its own converts to `Bytes`.
class Encoding {
 public:
  static constexpr size_t kInlineCapacity = 240;

  Encoding() noexcept : data_(inline_) {}
  // `size` bytes left for the writer to fill.
  explicit Encoding(size_t size)
      : data_(size <= kInlineCapacity ? inline_ : bytesOf(takeBlock(size + kHeapSpare))) {
    size_ = size;
  }
  Encoding(const Encoding& other) : Encoding(other.size_) {
    std::memcpy(data_, other.data_, size_);
  }
  Encoding(Encoding&& other) noexcept { takeFrom(other); }
  Encoding& operator=(const Encoding& other) {
    if (this != &other) *this = Encoding(other);
    return *this;
  }
  Encoding& operator=(Encoding&& other) noexcept {
    if (this != &other) {
      release();
      takeFrom(other);
    }
    return *this;
  }
  ~Encoding() { release(); }

  const uint8_t* data() const { return data_; }
  // For the writer that fills it. The writer may use the space up to writableEnd(), past
  // size() (the rest of the inline block, or a few spare bytes of a heap block): a field then
  // checks its room against the longest it can be, not its exact size, and the caller checks
  // that the writer stopped at size().
  uint8_t* writableData() { return data_; }
  uint8_t* writableEnd() {
    return data_ == inline_ ? inline_ + kInlineCapacity : data_ + size_ + kHeapSpare;
  }
  // For a writer that filled an encoding without knowing its size first: no more than the room.
  void setWrittenSize(size_t size) { size_ = size; }
  // For a writer that fills an encoding as made (empty, its bytes inline) in place, as a function
  // that returns the encoding it fills does: `size` bytes left to fill, in the inline block or a
  // heap block.
  void makeRoomToWrite(size_t size) {
    if (size > kInlineCapacity) {
      makeRoomBeyondInline(size);
    } else {
      size_ = size;
    }
  }
  // The same for a size known to be past the inline block, which is not tested again.
  void makeRoomBeyondInline(size_t size) {
    data_ = bytesOf(takeBlock(size + kHeapSpare));
    size_ = size;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t index) const { return data_[index]; }

  // The bytes stay in this object: the span lives no longer than it.
  operator std::span<const uint8_t>() const { return {data_, size_}; }
  operator Bytes() const { return Bytes(begin(), end()); }

  bool operator==(const Encoding& other) const { return sameBytes(other.data_, other.size_); }
  bool operator==(const Bytes& other) const { return sameBytes(other.data(), other.size()); }

 private:
  static constexpr size_t kHeapSpare = 16;
  // A heap block keeps its room before the bytes. The block freed last on a thread stays for the
  // next long encoding on it (up to kLongestKeptBlock, until the thread ends), so a long encoding
  // written and dropped in turn takes no block from malloc.
  struct Block {
    size_t room;
  };
  // The bytes start 16-byte aligned, as malloc's did.
  static constexpr size_t kBlockHeader = 16;
  static constexpr size_t kLongestKeptBlock = 64 * 1024;
  // The kept block's taking and giving back inline, as a call cost a long encoding a tenth of its
  // writing; the rest (malloc, a second block, the thread's first or last) out of line.
  static Block* takeBlock(size_t room) {
    Block* spare = spareBlock_;
    if (spare != nullptr && spare->room >= room) {
      spareBlock_ = nullptr;
      return spare;
    }
    return takeNewBlock(room);
  }
  static void giveBackBlock(Block* block) noexcept {
    if (spareBlock_ == nullptr && keepsBlocks_ && block->room <= kLongestKeptBlock) {
      spareBlock_ = block;
    } else {
      giveBackBlockSlow(block);
    }
  }
  static Block* takeNewBlock(size_t room);
  static void giveBackBlockSlow(Block* block) noexcept;
  // Set once the thread's release of its kept blocks at its end is registered, and until it ran.
  static inline thread_local constinit bool keepsBlocks_ = false;
  static inline thread_local constinit Block* spareBlock_ = nullptr;
  friend struct MessageArenaThreadEnd;
  static uint8_t* bytesOf(Block* block) noexcept {
    return reinterpret_cast<uint8_t*>(block) + kBlockHeader;
  }
  static Block* blockOf(uint8_t* bytes) noexcept {
    return reinterpret_cast<Block*>(bytes - kBlockHeader);
  }
  void release() noexcept {
    if (data_ != inline_) giveBackBlock(blockOf(data_));
  }
  // Leaves `other` empty.
  void takeFrom(Encoding& other) noexcept {
    size_ = other.size_;
    if (other.data_ == other.inline_) {
      data_ = inline_;
      copyInline(other);
    } else {
      data_ = other.data_;
      other.data_ = other.inline_;
    }
    other.size_ = 0;
  }
  // The first 64 bytes in whole blocks, bytes past size() copied as they are: a call to memcpy
  // cost more than the few moves a short encoding takes.
  void copyInline(const Encoding& other) noexcept {
    copyBlock(other, 0);
    if (size_ <= 16) return;
    copyBlock(other, 16);
    if (size_ <= 32) return;
    copyBlock(other, 32);
    copyBlock(other, 48);
    if (size_ > 64) std::memcpy(inline_ + 64, other.inline_ + 64, size_ - 64);
  }
  void copyBlock(const Encoding& other, size_t at) noexcept {
    uint8_t block[16];
    std::memcpy(block, other.inline_ + at, sizeof block);
    std::memcpy(inline_ + at, block, sizeof block);
  }
  static_assert(kInlineCapacity >= 64);

  bool sameBytes(const uint8_t* bytes, size_t size) const {
    return size == size_ && (size == 0 || std::memcmp(data_, bytes, size) == 0);
  }

  uint8_t* data_;
  size_t size_ = 0;
  uint8_t inline_[kInlineCapacity];
};

}  // namespace ovpb

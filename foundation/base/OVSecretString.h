#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that holds a secret, a private key's PEM form above all: its bytes are overwritten before
// its memory goes back to the allocator, so a key does not linger in freed memory.
class OVSecretString {
 public:
  OVSecretString() = default;
  OVSecretString(const char* data, size_t size) : text_(data, size) {}
  // Takes over the buffer of `text`, which is left empty.
  explicit OVSecretString(std::string&& text) : text_(std::move(text)) {}
  OVSecretString(const OVSecretString& other) : text_(other.text_) {}
  OVSecretString(OVSecretString&& other) noexcept : text_(std::move(other.text_)) {}
  OVSecretString& operator=(const OVSecretString& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  OVSecretString& operator=(OVSecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
    }
    return *this;
  }
  ~OVSecretString() { wipe(); }

  // Appends `more`; the old buffer is wiped when the text has to grow.
  void append(std::string_view more) {
    if (text_.size() + more.size() > text_.capacity()) {
      OVSecretString grown;
      grown.text_.reserve(text_.size() + more.size());
      grown.text_.append(text_);
      *this = std::move(grown);
    }
    text_.append(more);
  }

  const std::string& str() const { return text_; }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  void wipe() {
    // Volatile stores, so that the compiler cannot drop them as dead.
    volatile char* bytes = text_.data();
    for (size_t i = 0; i < text_.size(); ++i) bytes[i] = 0;
    text_.clear();
  }

  std::string text_;
};

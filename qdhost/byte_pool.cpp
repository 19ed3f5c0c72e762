/*
 * Hands out byte buffers whose capacity is 64 bytes times a power of two, reusing a freed buffer
 * of the same class before calling the heap. A Bytes owns one buffer and hands it back through
 * give when it is reset, moved over or destroyed. give keeps the buffer on its class's free list
 * or deletes it.
 */
#include "byte_pool.h"

#include <bit>
#include <cstring>
#include <new>
#include <utility>

namespace qdhost {

namespace {

std::size_t class_size(unsigned cls) {
  return BytePool::kSmallest << cls;
}

} // namespace

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = std::exchange(o.pool_, nullptr);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cls_ = o.cls_;
  }
  return *this;
}

void Bytes::reset() {
  if (data_ != nullptr) {
    pool_->give(data_, cls_);
  }
  pool_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

BytePool::~BytePool() {
  release_free();
}

void BytePool::release_free() {
  for (auto& list : free_) {
    for (std::byte* p : list) {
      ::operator delete(p);
    }
    list.clear();
  }
}

Bytes BytePool::take(std::size_t n) {
  Bytes b;
  if (n == 0) {
    return b;
  }
  // Rounds up to 64-byte units and takes the class from the bit width of units - 1. For example, n
  // 100 gives 2 units and class 1 (128 bytes), and n 64 gives class 0.
  const std::size_t units = (n + kSmallest - 1) / kSmallest;
  const auto cls = static_cast<unsigned>(std::bit_width(units - 1));
  if (cls >= kClasses) {
    throw std::bad_alloc(); // larger than any packet
  }
  auto& list = free_[cls];
  if (!list.empty()) {
    b.data_ = list.back();
    list.pop_back();
  } else {
    b.data_ = static_cast<std::byte*>(::operator new(class_size(cls)));
    ++heap_calls_;
  }
  b.pool_ = this;
  b.size_ = n;
  b.cls_ = cls;
  return b;
}

Bytes BytePool::copy(std::span<const std::byte> bytes) {
  Bytes b = take(bytes.size());
  if (!bytes.empty()) {
    std::memcpy(b.data(), bytes.data(), bytes.size());
  }
  return b;
}

void BytePool::give(std::byte* p, unsigned cls) {
  auto& list = free_[cls];
  // A class keeps up to kKeepBytes of free buffers, and always at least four. Class 14 buffers are
  // 1 MiB each, so by bytes alone two would fit, but the floor lets four stay.
  if ((list.size() + 1) * class_size(cls) <= kKeepBytes || list.size() < 4) {
    list.push_back(p);
  } else {
    ::operator delete(p);
  }
}

} // namespace qdhost

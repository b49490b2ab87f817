#include "base/byte_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace quillmar {
namespace {

// Below this a heap block is cheaper; above it, remapping beats copying.
constexpr std::size_t kMapThreshold = 1u << 20;

std::size_t round_to_pages(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    // The old memory must go before its only pointer is overwritten.
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { clear(); }

void ByteBuffer::clear() noexcept {
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  mapped_ = false;
}

bool ByteBuffer::append_uninitialized(std::size_t n) {
  if (n > capacity_ - size_) {
    // Keeps size_ + n within half of size_t, so neither that sum nor the doubling and page
    // rounding in grow can wrap.
    if (n > std::numeric_limits<std::size_t>::max() / 2 - size_) return false;
    if (!grow(size_ + n)) return false;
  }
  size_ += n;
  return true;
}

bool ByteBuffer::grow(std::size_t need) {
  // Doubling keeps the number of moves logarithmic; untouched room costs no memory.
  std::size_t capacity = std::max({need, 2 * capacity_, std::size_t{256}});
  // A mapped buffer never gets here: its capacity is at least kMapThreshold already, and doubling
  // only raises it, so realloc sees only heap blocks or null.
  if (capacity < kMapThreshold) {
    void* block = std::realloc(data_, capacity);
    if (block == nullptr) return false;
    data_ = static_cast<char*>(block);
    capacity_ = capacity;
    return true;
  }
  capacity = round_to_pages(capacity);
  void* mapping = mapped_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                          : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mremap leaves the old mapping in place, so the buffer is still intact.
  if (mapping == MAP_FAILED) return false;
  if (!mapped_) {
    // The one copy: leaving the heap, at most kMapThreshold bytes.
    if (size_ > 0) std::memcpy(mapping, data_, size_);
    std::free(data_);
    mapped_ = true;
  }
  data_ = static_cast<char*>(mapping);
  capacity_ = capacity;
  return true;
}

}  // namespace quillmar

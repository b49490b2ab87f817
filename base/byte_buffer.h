// A growable run of bytes for data that arrives in pieces, such as a WebSocket message
// of up to 64 MiB assembled from its frames.
//
// Unlike std::string, new room is not zero-filled (the caller writes it at once), and a
// large buffer grows without copying: past 1 MiB the bytes live in a memory mapping of
// their own, which the kernel enlarges or moves by remapping its pages, so growing never
// holds two copies of the data. Only the pages written count towards the process's memory.
//
// One owner, one thread at a time; movable, not copyable.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmar {

class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }

  // Adds n bytes at the end, their values unspecified until the caller writes them (from
  // data() + the size before). The bytes before keep their values, but pointers into the
  // buffer are invalidated. False when memory runs out, and the buffer is as it was.
  bool append_uninitialized(std::size_t n);

  // Empties the buffer and gives its memory back.
  void clear() noexcept;

 private:
  bool grow(std::size_t need);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;  // data_ is a mapping of capacity_ bytes, not a heap block
};

}  // namespace quillmar

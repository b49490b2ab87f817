// Writers that send part of their bytes, then wait for the test's go for the rest: for
// connections stalled inside a frame. However the test ends, they are let go and joined.
#pragma once

#include <atomic>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillmar::test_support {

class HeldWriters {
 public:
  ~HeldWriters() {
    go();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Client: anything with send(std::string). The views must outlive the writer.
  template <typename Client>
  void start(Client* client, std::string_view first, std::string_view rest) {
    threads_.emplace_back([this, client, first, rest, going = going_] {
      client->send(std::string(first));
      ++first_sent_;
      going.wait();
      client->send(std::string(rest));
    });
  }
  void go() {
    if (!released_) go_.set_value();
    released_ = true;
  }
  void join(std::size_t i) { threads_[i].join(); }
  int first_sent() const { return first_sent_; }

 private:
  std::promise<void> go_;
  std::shared_future<void> going_ = go_.get_future().share();
  bool released_ = false;
  std::atomic<int> first_sent_{0};
  std::vector<std::thread> threads_;
};

}  // namespace quillmar::test_support

#pragma once
// The native end of one binary channel to the page: a shared-memory ring of
// two slots and a SOCK_SEQPACKET socket to the web-process extension. Sending
// never touches the window's thread.
#include <cstdint>
#include <mutex>
#include <vector>

#include "client/core/app_handle.hpp"

namespace norbe::shell {

// The notice for one message: which slot, how long, for which page channel.
struct FrameNotice {
  std::uint32_t slot;
  std::uint32_t length;
  std::uint32_t channel;
  std::uint32_t seq;
};
static_assert(sizeof(FrameNotice) == 16);

class FrameChannel final : public client::VideoChannel {
 public:
  static constexpr std::uint32_t kSlots = 2;
  // Large enough for 4096 x 4096 RGBA plus the 8-byte header; pages are only
  // backed once written.
  static constexpr std::uint64_t kSlotSize = 8 + 4096ull * 4096 * 4 + 4088;

  // Makes the ring and the socket pair; the memfd and the extension's socket
  // end are handed over by the caller (take_remote_fds).
  static Result<std::shared_ptr<FrameChannel>> create(std::uint32_t page_channel);
  ~FrameChannel() override;

  // Copies the message into a free slot and notifies the extension. With both
  // slots busy (one being drawn, one waiting) the message is dropped and the
  // send still succeeds: at most one frame ever waits.
  Result<void> send(std::vector<std::uint8_t> message) override;

  std::uint32_t page_channel() const { return page_channel_; }
  // The memfd and the extension's socket end, once.
  std::pair<int, int> take_remote_fds();

  // Counters for tests and the benchmark.
  std::uint64_t sent() const;
  std::uint64_t dropped() const;

 private:
  FrameChannel() = default;
  void drain_releases();

  std::mutex mu_;
  std::uint32_t page_channel_ = 0;
  int memfd_ = -1;
  int sock_ = -1;
  int remote_sock_ = -1;
  std::uint8_t* map_ = nullptr;
  bool busy_[kSlots] = {};
  std::uint32_t seq_ = 0;
  std::uint64_t sent_ = 0, dropped_ = 0;
  bool closed_ = false;
};

}  // namespace norbe::shell

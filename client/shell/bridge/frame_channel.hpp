#pragma once
// The native end of one binary channel to the page: a shared-memory triple
// buffer and a SOCK_SEQPACKET socket to the web-process extension. Sending
// never touches the window's thread and never waits for the page.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "client/core/app_handle.hpp"

namespace norbe::shell {

// The wake-up sent after each message: which slot was published, how long,
// for which page channel. The extension takes the newest slot from the ring's
// control block, whatever notices it has queued.
struct FrameNotice {
  std::uint32_t slot;
  std::uint32_t length;
  std::uint32_t channel;
  std::uint32_t seq;
};
static_assert(sizeof(FrameNotice) == 16);

// The first page of the shared memory. Each side always owns exactly one
// slot (the writer the one being written, the reader the one being read);
// the third is exchanged through `middle`. `length[s]` is written only by
// the owner of slot s before it is published.
struct RingControl {
  std::uint32_t middle;       // slot index, | kFresh while it holds a message not yet taken
  std::uint32_t reader_slot;  // the slot the reader owns before its first take
  std::uint32_t length[3];
};
inline constexpr std::uint32_t kRingFresh = 0x100;
inline constexpr std::uint32_t kRingIndexMask = 0xff;

class FrameChannel final : public client::VideoChannel {
 public:
  static constexpr std::uint32_t kSlots = 3;
  static constexpr std::uint64_t kControlSize = 4096;
  // Large enough for 4096 x 4096 RGBA plus the 8-byte header; pages are only
  // backed once written.
  static constexpr std::uint64_t kSlotSize = 8 + 4096ull * 4096 * 4 + 4088;

  // The part of each slot written ahead of the first picture: a 1920 x 1080
  // message. Fresh pages cost a fault each on their first write.
  static constexpr std::uint64_t kPreparedSize = 8 + 1920ull * 1080 * 4;

  // Makes the ring and the socket pair; the memfd and the extension's socket
  // end are handed over by the caller (take_remote_fds). With `prepare`, a
  // thread of its own writes zeros over the first kPreparedSize bytes of each
  // slot until something is sent, so that the first pictures find their
  // memory backed; the page never reads a slot before it is published.
  static Result<std::shared_ptr<FrameChannel>> create(std::uint32_t page_channel, bool prepare = true);
  ~FrameChannel() override;

  // Copies the message into the writer's slot and publishes it. A message the
  // page has not taken yet is replaced by the newer one: at most one waits.
  Result<void> send(std::vector<std::uint8_t> message) override;
  // The same, with the picture written straight into the slot.
  Result<void> send_frame(std::uint32_t width, std::uint32_t height, const client::FrameFill& fill) override;
  bool closed() const override;

  std::uint32_t page_channel() const { return page_channel_; }
  // The memfd and the extension's socket end, once.
  std::pair<int, int> take_remote_fds();

  // Counters for tests and the benchmark.
  std::uint64_t sent() const;
  // Messages replaced by a newer one before the page took them.
  std::uint64_t replaced() const;
  // Whether a published message is still waiting for the page.
  bool waiting() const;
  // Whether the slots' preparation has ended (done, or cut short by a send).
  bool prepared() const;

 private:
  FrameChannel() = default;
  static void prepare_slots(std::weak_ptr<FrameChannel> weak);
  Result<void> publish_locked(std::size_t length);
  std::uint8_t* slot_locked() const;

  mutable std::mutex mu_;
  std::uint32_t page_channel_ = 0;
  int memfd_ = -1;
  int sock_ = -1;
  int remote_sock_ = -1;
  std::uint8_t* map_ = nullptr;
  std::uint32_t writer_slot_ = 0;
  std::uint32_t seq_ = 0;
  std::uint64_t sent_ = 0, replaced_ = 0;
  bool closed_ = false;
  bool prepared_ = true;
};

}  // namespace norbe::shell

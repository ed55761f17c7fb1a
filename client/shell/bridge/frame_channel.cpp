/*
 * Carries pictures and binary messages to the page's web process through a memfd shared as a
 * triple buffer, plus a seqpacket socket pair for wake-up notices. The memfd holds a RingControl
 * block followed by kSlots slots. The writer fills its own slot under mu_, then atomically swaps
 * that index into middle with the fresh flag and takes the previous middle slot as its next one.
 * Each publish sends a FrameNotice, and any send error other than a full socket closes the channel
 * for good. The page's memfd and socket leave through take_remote_fds, and an optional detached
 * thread pre-touches the slots until the first publish.
 */
#include "client/shell/bridge/frame_channel.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace norbe::shell {
namespace {

// The control block occupies the start of the mapping, before slot 0.
RingControl& control(std::uint8_t* map) { return *reinterpret_cast<RingControl*>(map); }

}  // namespace

Result<std::shared_ptr<FrameChannel>> FrameChannel::create(std::uint32_t page_channel, bool prepare) {
  std::shared_ptr<FrameChannel> ch(new FrameChannel());
  ch->page_channel_ = page_channel;
  // For example, with 3 slots the file is kControlSize + 3*kSlotSize bytes, and slot s starts at
  // kControlSize + s*kSlotSize.
  const std::uint64_t total = kControlSize + kSlotSize * kSlots;
  ch->memfd_ = memfd_create("norbe-frames", MFD_CLOEXEC);
  if (ch->memfd_ < 0) return Error(std::string("memfd_create: ") + std::strerror(errno));
  if (ftruncate(ch->memfd_, static_cast<off_t>(total)) != 0)
    return Error(std::string("ftruncate: ") + std::strerror(errno));
  void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, ch->memfd_, 0);
  if (m == MAP_FAILED) return Error(std::string("mmap: ") + std::strerror(errno));
  ch->map_ = static_cast<std::uint8_t*>(m);
  // Writer owns 0, reader 1, slot 2 is in the middle with nothing to take.
  RingControl& c = control(ch->map_);
  c.middle = 2;
  c.reader_slot = 1;
  ch->writer_slot_ = 0;
  int sv[2];
  // SEQPACKET keeps each FrameNotice a separate message, so the reader never sees half a notice.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return Error(std::string("socketpair: ") + std::strerror(errno));
  ch->sock_ = sv[0];
  ch->remote_sock_ = sv[1];
  if (prepare) {
    ch->prepared_ = false;
    // The thread holds only a weak pointer, so it never keeps the channel alive and stops when the
    // channel is gone.
    std::thread(prepare_slots, std::weak_ptr<FrameChannel>(ch)).detach();
  }
  return ch;
}

void FrameChannel::prepare_slots(std::weak_ptr<FrameChannel> weak) {
  // In steps, so that a picture waits at most for one step's faults.
  constexpr std::uint64_t kStep = 256 * 1024;
  for (std::uint64_t s = 0; s < kSlots; ++s)
    for (std::uint64_t at = 0; at < kPreparedSize; at += kStep) {
      std::shared_ptr<FrameChannel> ch = weak.lock();
      if (!ch) return;
      std::lock_guard lock(ch->mu_);
      // Once anything is published, writing zeros could overwrite live data, so preparation stops
      // and counts as done.
      if (ch->sent_ > 0) {
        ch->prepared_ = true;
        return;
      }
      // Nothing has been published yet: every slot still holds the memfd's zeros.
      volatile std::uint8_t* slot = ch->map_ + kControlSize + s * kSlotSize;
      // Touches one byte in every 4096. The volatile write keeps the compiler from dropping stores
      // of values already zero.
      for (std::uint64_t i = at; i < std::min(at + kStep, kPreparedSize); i += 4096) slot[i] = 0;
    }
  if (std::shared_ptr<FrameChannel> ch = weak.lock()) {
    std::lock_guard lock(ch->mu_);
    ch->prepared_ = true;
  }
}

FrameChannel::~FrameChannel() {
  if (map_) munmap(map_, kControlSize + kSlotSize * kSlots);
  for (int fd : {memfd_, sock_, remote_sock_})
    if (fd >= 0) close(fd);
}

// Ownership moves to the caller, and the destructor skips the -1 left behind. A second call
// returns {-1,-1}.
std::pair<int, int> FrameChannel::take_remote_fds() {
  std::lock_guard lock(mu_);
  std::pair<int, int> out{memfd_, remote_sock_};
  memfd_ = -1;
  remote_sock_ = -1;
  return out;
}

std::uint8_t* FrameChannel::slot_locked() const { return map_ + kControlSize + std::size_t(writer_slot_) * kSlotSize; }

Result<void> FrameChannel::publish_locked(std::size_t length) {
  RingControl& c = control(map_);
  // The length is stored before the release exchange, so a reader acquiring the new middle also
  // sees the slot's bytes and length.
  c.length[writer_slot_] = static_cast<std::uint32_t>(length);
  const std::uint32_t published = writer_slot_;
  const std::uint32_t old = std::atomic_ref<std::uint32_t>(c.middle).exchange(published | kRingFresh,
                                                                              std::memory_order_acq_rel);
  // From the initial state (writer 0, middle 2), the first publish sets middle to 0|fresh and
  // gives the writer slot 2. A second publish before the reader takes anything sets middle to
  // 2|fresh, returns slot 0 and counts one replaced.
  writer_slot_ = old & kRingIndexMask;
  if (old & kRingFresh) ++replaced_;
  ++sent_;
  FrameNotice n{published, static_cast<std::uint32_t>(length), page_channel_, seq_++};
  // MSG_DONTWAIT keeps a full socket from blocking the sender, and MSG_NOSIGNAL turns a vanished
  // peer into an error instead of SIGPIPE.
  const ssize_t w = ::send(sock_, &n, sizeof n, MSG_DONTWAIT | MSG_NOSIGNAL);
  // A full socket means the extension has wake-ups queued already; it takes
  // the newest message whichever notice it reads.
  if (w == static_cast<ssize_t>(sizeof n) || (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return {};
  // The closed state is sticky: every later send or send_frame fails before touching memory.
  closed_ = true;
  return Error("channel closed: the page is gone");
}

Result<void> FrameChannel::send(std::vector<std::uint8_t> message) {
  std::lock_guard lock(mu_);
  if (message.size() > kSlotSize)
    return Error("message of " + std::to_string(message.size()) + " bytes exceeds the channel's limit");
  if (closed_) return Error("channel closed: the page is gone");
  std::memcpy(slot_locked(), message.data(), message.size());
  return publish_locked(message.size());
}

Result<void> FrameChannel::send_frame(std::uint32_t width, std::uint32_t height, const client::FrameFill& fill) {
  const std::uint64_t pixels = std::uint64_t(width) * height * 4;
  // The header is 8 bytes plus 4 bytes per pixel, computed in 64 bits so two 32-bit sizes cannot
  // overflow. 1920x1080 needs 8 + 8294400 bytes.
  if (8 + pixels > kSlotSize)
    return Error("picture of " + std::to_string(width) + "x" + std::to_string(height) + " exceeds the channel's limit");
  std::lock_guard lock(mu_);
  if (closed_) return Error("channel closed: the page is gone");
  std::uint8_t* slot = slot_locked();
  for (int i = 0; i < 4; ++i) {
    // Width fills bytes 0 to 3 and height bytes 4 to 7, least significant byte first.
    slot[i] = static_cast<std::uint8_t>(width >> (8 * i));
    slot[4 + i] = static_cast<std::uint8_t>(height >> (8 * i));
  }
  // fill runs under mu_ and gets exactly the pixel bytes after the header.
  fill(std::span<std::uint8_t>(slot + 8, pixels));
  return publish_locked(8 + pixels);
}

bool FrameChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t FrameChannel::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}
std::uint64_t FrameChannel::replaced() const {
  std::lock_guard lock(mu_);
  return replaced_;
}
bool FrameChannel::prepared() const {
  std::lock_guard lock(mu_);
  return prepared_;
}
bool FrameChannel::waiting() const {
  std::lock_guard lock(mu_);
  // True while the last published slot still carries the fresh flag, meaning the reader has not
  // taken it yet.
  return std::atomic_ref<std::uint32_t>(control(map_).middle).load(std::memory_order_acquire) & kRingFresh;
}

}  // namespace norbe::shell

#include "client/shell/bridge/frame_channel.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norbe::shell {

Result<std::shared_ptr<FrameChannel>> FrameChannel::create(std::uint32_t page_channel) {
  std::shared_ptr<FrameChannel> ch(new FrameChannel());
  ch->page_channel_ = page_channel;
  const std::uint64_t total = kSlotSize * kSlots;
  ch->memfd_ = memfd_create("norbe-frames", MFD_CLOEXEC);
  if (ch->memfd_ < 0) return Error(std::string("memfd_create: ") + std::strerror(errno));
  if (ftruncate(ch->memfd_, static_cast<off_t>(total)) != 0)
    return Error(std::string("ftruncate: ") + std::strerror(errno));
  void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, ch->memfd_, 0);
  if (m == MAP_FAILED) return Error(std::string("mmap: ") + std::strerror(errno));
  ch->map_ = static_cast<std::uint8_t*>(m);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return Error(std::string("socketpair: ") + std::strerror(errno));
  ch->sock_ = sv[0];
  ch->remote_sock_ = sv[1];
  return ch;
}

FrameChannel::~FrameChannel() {
  if (map_) munmap(map_, kSlotSize * kSlots);
  for (int fd : {memfd_, sock_, remote_sock_})
    if (fd >= 0) close(fd);
}

std::pair<int, int> FrameChannel::take_remote_fds() {
  std::lock_guard lock(mu_);
  std::pair<int, int> out{memfd_, remote_sock_};
  memfd_ = -1;
  remote_sock_ = -1;
  return out;
}

void FrameChannel::drain_releases() {
  std::uint32_t slot;
  for (int i = 0; i < 64; ++i) {
    ssize_t n = recv(sock_, &slot, sizeof slot, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof slot)) {
      if (slot < kSlots) busy_[slot] = false;
      continue;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
    break;
  }
}

Result<void> FrameChannel::send(std::vector<std::uint8_t> message) {
  std::lock_guard lock(mu_);
  if (message.size() > kSlotSize)
    return Error("message of " + std::to_string(message.size()) + " bytes exceeds the channel's limit");
  drain_releases();
  if (closed_) return Error("channel closed: the page is gone");
  std::uint32_t slot = kSlots;
  for (std::uint32_t i = 0; i < kSlots; ++i)
    if (!busy_[i]) {
      slot = i;
      break;
    }
  if (slot == kSlots) {
    ++dropped_;
    return {};
  }
  std::memcpy(map_ + std::size_t(slot) * kSlotSize, message.data(), message.size());
  FrameNotice n{slot, static_cast<std::uint32_t>(message.size()), page_channel_, seq_++};
  ssize_t w = ::send(sock_, &n, sizeof n, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (w != static_cast<ssize_t>(sizeof n)) {
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++dropped_;
      return {};
    }
    closed_ = true;
    return Error("channel closed: the page is gone");
  }
  busy_[slot] = true;
  ++sent_;
  return {};
}

std::uint64_t FrameChannel::sent() const {
  std::lock_guard lock(const_cast<std::mutex&>(mu_));
  return sent_;
}
std::uint64_t FrameChannel::dropped() const {
  std::lock_guard lock(const_cast<std::mutex&>(mu_));
  return dropped_;
}

}  // namespace norbe::shell

/*
 * Implements the worker pool, the wake-up mechanism and the waiting primitives. Each spawned task
 * runs through co_spawn on a strand; its completion handler marks the shared TaskState ended and
 * wakes its joiners. Every wait goes through select's loop: an arm's poll either takes its item or
 * registers the select's Waker. A wake() from any thread then posts the parked handler back to the
 * waiting task's executor. abort() emits the cancellation signal on the task's strand, and that
 * cancellation completes the pending wait with operation_aborted so the task unwinds.
 */
#include "base/runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <random>
#include <thread>

#include "base/log/log.hpp"

namespace norbe::rt {
namespace asio = boost::asio;

namespace {

asio::thread_pool& pool() {
  // Never destroyed: tasks may still be parked when the process exits.
  static asio::thread_pool* p = [] {
    // Two to four workers: hardware_concurrency may return 0, which clamps to 2, and 16 cores give
    // 4.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    return new asio::thread_pool(n);
  }();
  return *p;
}

}  // namespace

asio::any_io_executor executor() { return pool().get_executor(); }

asio::any_io_executor make_strand() { return asio::make_strand(pool().get_executor()); }

namespace detail {

size_t random_below(size_t n) {
  // With zero or one arm there is no choice to draw, so the generator is never touched.
  if (n <= 1) return 0;
  // One generator per thread, seeded once, so drawing needs no lock.
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

void Waker::complete(Pending p, boost::system::error_code ec) {
  // The handler is posted to its own executor with ec appended, never run inline on the thread
  // that called wake() or cancelled.
  asio::post(p.executor, asio::append(std::move(p.handler), ec));
}

void Waker::wake() {
  std::optional<Pending> p;
  {
    std::lock_guard lock(mu_);
    // woken_ is set even with nobody parked, so a wait that starts later finds it in Initiate and
    // completes at once.
    woken_ = true;
    // Taking the pending handler out under the lock ensures only one of wake() and cancellation
    // completes it.
    p.swap(pending_);
  }
  if (p) complete(std::move(*p), {});
}

void Waker::reset() {
  std::lock_guard lock(mu_);
  woken_ = false;
}

void Waker::CancelHandler::operator()(asio::cancellation_type type) const {
  if (type == asio::cancellation_type::none) return;
  // A weak pointer, so the cancellation slot does not keep the Waker alive; if it is already gone
  // there is nothing to complete.
  auto self = w.lock();
  if (!self) return;
  std::optional<Pending> p;
  {
    std::lock_guard lock(self->mu_);
    p.swap(self->pending_);
  }
  if (p) complete(std::move(*p), asio::error::operation_aborted);
}

void Waker::Initiate::operator()(Handler handler, asio::any_io_executor ex) const {
  auto slot = asio::get_associated_cancellation_slot(handler);
  Pending p{std::move(handler), std::move(ex)};
  std::unique_lock lock(self->mu_);
  // Already woken: the wait completes at once without parking and without installing a cancel
  // handler.
  if (self->woken_) {
    lock.unlock();
    complete(std::move(p), {});
    return;
  }
  // The slot is only touched from the waiting task's own executor.
  if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{self});
  // Parked under the same lock that wake() takes, so wake() either sets woken_ before this check
  // or finds pending_ afterwards.
  self->pending_.emplace(std::move(p));
}

Task<void> Waker::wait(std::shared_ptr<Waker> self) {
  Initiate init{std::move(self)};
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(init,
                                                                                                asio::use_awaitable);
}

}  // namespace detail

// ---------------------------------------------------------------- tasks

namespace {

Task<void> run_task(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    // An abort surfaces as operation_aborted and ends the task silently; every other exception is
    // logged and swallowed, so mark_ended runs either way.
    if (e.code() != asio::error::operation_aborted)
      log::error("norbe_runtime", "task ended by an exception", {{"error", e.what()}});
  } catch (const std::exception& e) {
    log::error("norbe_runtime", "task ended by an exception", {{"error", e.what()}});
  } catch (...) {
    log::error("norbe_runtime", "task ended by an exception");
  }
}

void mark_ended(const std::shared_ptr<detail::TaskState>& s) {
  std::vector<std::shared_ptr<detail::Waker>> wake;
  {
    std::lock_guard lock(s->mu);
    s->ended = true;
    // finished is released for the lock-free readers in finished() and abort(); joiners are
    // collected under mu and woken after it is released.
    s->finished.store(true, std::memory_order_release);
    while (auto w = s->joiners.pop_front()) wake.push_back(std::move(w));
  }
  for (auto& w : wake) w->wake();
}

// Arm for TaskHandle::join.
class JoinArm {
 public:
  using output = std::monostate;
  explicit JoinArm(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}
  std::optional<output> poll(SelectContext& cx) {
    std::lock_guard lock(s_->mu);
    // Removing before re-adding keeps one registration per waker across repeated polls by the same
    // select.
    s_->joiners.remove(cx.waker);
    if (s_->ended) return output{};
    s_->joiners.add(cx.waker);
    return std::nullopt;
  }
  void disarm(SelectContext& cx) {
    std::lock_guard lock(s_->mu);
    s_->joiners.remove(cx.waker);
  }

 private:
  std::shared_ptr<detail::TaskState> s_;
};

}  // namespace

TaskHandle spawn(Task<void> task) { return spawn_on(make_strand(), std::move(task)); }

TaskHandle spawn_on(asio::any_io_executor strand, Task<void> task) {
  auto s = std::make_shared<detail::TaskState>();
  s->strand = std::move(strand);
  asio::co_spawn(s->strand, run_task(std::move(task)),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr) { mark_ended(s); }));
  return TaskHandle(std::move(s));
}

void TaskHandle::abort() const {
  // The early check skips a needless post; the check is repeated on the strand because the task
  // may end in between, and the signal is only touched there.
  if (!state_ || state_->finished.load(std::memory_order_acquire)) return;
  auto s = state_;
  asio::post(s->strand, [s] {
    if (!s->finished.load(std::memory_order_acquire)) s->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }

Task<void> TaskHandle::join() const {
  if (!state_) co_return;
  co_await wait_on(JoinArm(state_));
}

// ---------------------------------------------------------------- timers

Task<void> sleep_until(Deadline t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

std::optional<DeadlineArm::output> DeadlineArm::poll(SelectContext& cx) {
  // A single timer is created per select; its handler ignores errors, so the cancel in disarm does
  // not wake the select.
  if (Clock::now() >= at_) return output{};
  if (!timer_) {
    timer_ = std::make_shared<asio::steady_timer>(cx.executor, at_);
    timer_->async_wait([w = cx.waker](boost::system::error_code ec) {
      if (!ec) w->wake();
    });
  }
  return std::nullopt;
}

void DeadlineArm::disarm(SelectContext&) {
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
}

// ---------------------------------------------------------------- Notify

void Notify::notify_one() {
  std::shared_ptr<detail::Waker> w;
  {
    std::lock_guard lock(mu_);
    // The permit is set even when a waiter is popped, because that waiter takes it in poll. With
    // nobody waiting, repeated calls collapse into a single stored permit.
    permit_ = true;
    w = waiters_.pop_front();
  }
  if (w) w->wake();
}

Task<void> Notify::notified() { co_await wait_on(NotifiedArm(*this)); }

std::optional<NotifiedArm::output> NotifiedArm::poll(SelectContext& cx) {
  std::lock_guard lock(n_->mu_);
  n_->waiters_.remove(cx.waker);
  // Consuming the permit ensures one notify_one releases only one waiter.
  if (n_->permit_) {
    n_->permit_ = false;
    return output{};
  }
  n_->waiters_.add(cx.waker);
  return std::nullopt;
}

void NotifiedArm::disarm(SelectContext& cx) {
  std::shared_ptr<detail::Waker> next;
  {
    std::lock_guard lock(n_->mu_);
    // Woken but leaving without the permit: hand the wake-up on.
    if (!n_->waiters_.remove(cx.waker) && n_->permit_) next = n_->waiters_.pop_front();
  }
  if (next) next->wake();
}

// ---------------------------------------------------------------- AsyncMutex

Task<AsyncMutex::Guard> AsyncMutex::lock() { co_return co_await wait_on(LockArm(*this)); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::shared_ptr<detail::Waker> next;
  {
    std::lock_guard lock(mu_);
    locked_ = false;
    // locked_ is cleared before the waiter runs, so a try_lock in between may take the mutex; the
    // woken waiter then finds it locked and registers again.
    next = waiters_.pop_front();
  }
  if (next) next->wake();
}

std::optional<LockArm::output> LockArm::poll(SelectContext& cx) {
  std::lock_guard lock(m_->mu_);
  m_->waiters_.remove(cx.waker);
  if (!m_->locked_) {
    m_->locked_ = true;
    return AsyncMutex::Guard(m_);
  }
  m_->waiters_.add(cx.waker);
  return std::nullopt;
}

void LockArm::disarm(SelectContext& cx) {
  std::shared_ptr<detail::Waker> next;
  {
    std::lock_guard lock(m_->mu_);
    // Popped by unlock() but leaving without taking the mutex, which is still free: the wake-up
    // passes to the next waiter so it is not lost.
    if (!m_->waiters_.remove(cx.waker) && !m_->locked_) next = m_->waiters_.pop_front();
  }
  if (next) next->wake();
}

}  // namespace norbe::rt

// Asio frees shared executor targets after a release decrement plus an acquire
// fence; ThreadSanitizer does not model fences and reports that free as a race.
#if defined(__SANITIZE_THREAD__)
#define NORBE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORBE_TSAN 1
#endif
#endif
#ifdef NORBE_TSAN
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif

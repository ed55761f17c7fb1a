#pragma once
// Runtime primitives: one process-wide pool of worker threads running C++20
// coroutine tasks (Boost.Asio awaitables), and the few waiting tools the tasks
// share.
//
//   Task<T>                     a coroutine: boost::asio::awaitable<T>
//   executor()                  the pool (started on first use)
//   spawn(Task<void>)           starts a task on its own strand -> TaskHandle
//   spawn_on(strand, Task<void>) the same on a given strand (make_strand())
//   TaskHandle::abort()         cancels at the task's next suspension point: the
//                               wait throws, the task unwinds, destructors run
//   TaskHandle::finished()      true once the task has ended (any way)
//   TaskHandle::join()          waits for the end (from another task)
//   block_on(Task<T>)           runs a task on the pool and waits for it from a
//                               plain thread (tests, start-up); never call it on
//                               a pool thread
//   unbounded<T>()              single-consumer queue; Sender::send never blocks,
//                               works from any thread, false once the receiver
//                               is gone or closed; Receiver::recv() yields
//                               nullopt when every sender is gone and the queue
//                               is empty
//   AsyncMutex, AsyncMutexed<T>, OnceCell<T>, Notify, sleep_for, sleep_until
//   select(arms...)             waits on 2 or 3 arms; the order they are tested
//                               in is drawn anew at every wake-up (random first,
//                               then cyclic); the others are abandoned and lose
//                               nothing because an arm takes its item only when
//                               it is the one chosen
//   select_biased(arms...)      the same, always tested in the given order
//   arms: on_recv(rx), on_notified(n), on_deadline(t), when(cond, arm)
//
// Every wait here reacts to abort(). An arm is any type with
//   using output = X;
//   std::optional<X> poll(SelectContext&);   // take now, or register cx.waker
//   void disarm(SelectContext&);             // drop the registration
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/runtime/error.hpp"

namespace norbe::rt {

template <class T>
using Task = boost::asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The process-wide pool of worker threads.
boost::asio::any_io_executor executor();
// A fresh strand on the pool: work posted to it never runs concurrently.
boost::asio::any_io_executor make_strand();

namespace detail {

// One waiting task's wake-up flag. wake() may come from any thread; the wait
// resumes the task on its own executor. Cancelling the wait (abort) completes
// it with operation_aborted.
class Waker {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  void wake();
  void reset();
  // Completes at once when woken since the last reset().
  Task<void> wait(std::shared_ptr<Waker> self);

 private:
  struct CancelHandler {
    std::weak_ptr<Waker> w;
    void operator()(boost::asio::cancellation_type) const;
  };
  struct Pending {
    Handler handler;
    boost::asio::any_io_executor executor;
  };
  static void complete(Pending p, boost::system::error_code ec);
  struct Initiate {
    std::shared_ptr<Waker> self;
    template <class H>
    void operator()(H&& handler) const {
      boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, executor());
      (*this)(Handler(std::forward<H>(handler)), std::move(ex));
    }
    void operator()(Handler handler, boost::asio::any_io_executor ex) const;
  };

  std::mutex mu_;
  bool woken_ = false;
  std::optional<Pending> pending_;
};

// Waiters of a multi-waiter primitive, guarded by that primitive's mutex.
class WaitList {
 public:
  void add(const std::shared_ptr<Waker>& w) { list_.push_back(w); }
  bool remove(const std::shared_ptr<Waker>& w) {
    for (auto it = list_.begin(); it != list_.end(); ++it)
      if (*it == w) {
        list_.erase(it);
        return true;
      }
    return false;
  }
  std::shared_ptr<Waker> pop_front() {
    if (list_.empty()) return nullptr;
    auto w = std::move(list_.front());
    list_.pop_front();
    return w;
  }

 private:
  std::list<std::shared_ptr<Waker>> list_;
};

size_t random_below(size_t n);

}  // namespace detail

// What an arm sees while select() polls it.
struct SelectContext {
  std::shared_ptr<detail::Waker> waker;
  boost::asio::any_io_executor executor;
};

namespace detail {

// Polls arm `idx`; plain function so the coroutine below stays simple (GCC 12
// mishandles lambdas and braced initialisers around co_await).
template <class Out, class Tuple, size_t... I>
bool poll_arm(Tuple& arms, size_t idx, SelectContext& cx, std::optional<Out>& out, std::index_sequence<I...>) {
  bool ready = false;
  auto one = [&](auto ic) {
    constexpr size_t J = decltype(ic)::value;
    if (idx != J) return;
    if (auto v = std::get<J>(arms).poll(cx)) {
      out.emplace(std::in_place_index<J>, std::move(*v));
      ready = true;
    }
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  return ready;
}

template <class Tuple, size_t... I>
void disarm_all(Tuple& arms, SelectContext& cx, std::index_sequence<I...>) {
  (std::get<I>(arms).disarm(cx), ...);
}

template <class Tuple, size_t... I>
struct DisarmGuard {
  Tuple* arms;
  SelectContext* cx;
  ~DisarmGuard() { disarm_all(*arms, *cx, std::index_sequence<I...>{}); }
};

template <class Tuple, size_t... I>
auto select_impl(Tuple arms, bool random, std::index_sequence<I...> seq)
    -> Task<std::variant<typename std::tuple_element_t<I, Tuple>::output...>> {
  using Out = std::variant<typename std::tuple_element_t<I, Tuple>::output...>;
  constexpr size_t n = sizeof...(I);
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  SelectContext cx;
  cx.waker = std::make_shared<Waker>();
  cx.executor = ex;
  // Every arm is disarmed on every way out, abort included.
  DisarmGuard<Tuple, I...> guard;
  guard.arms = &arms;
  guard.cx = &cx;
  std::optional<Out> out;
  for (;;) {
    cx.waker->reset();
    const size_t first = random ? random_below(n) : 0;
    for (size_t k = 0; k < n; ++k)
      if (poll_arm<Out>(arms, (first + k) % n, cx, out, seq)) break;
    if (out) break;
    std::shared_ptr<Waker> w = cx.waker;
    co_await w->wait(w);
  }
  co_return std::move(*out);
}

}  // namespace detail

// Waits for the first ready arm; the order of the tests is drawn at random at
// every wake-up. The result's index tells which arm won.
template <class... Arms>
Task<std::variant<typename Arms::output...>> select(Arms... arms) {
  static_assert(sizeof...(Arms) >= 1);
  return detail::select_impl(std::tuple<Arms...>(std::move(arms)...), true, std::index_sequence_for<Arms...>{});
}

// The same, tested in the given order at every wake-up.
template <class... Arms>
Task<std::variant<typename Arms::output...>> select_biased(Arms... arms) {
  static_assert(sizeof...(Arms) >= 1);
  return detail::select_impl(std::tuple<Arms...>(std::move(arms)...), false, std::index_sequence_for<Arms...>{});
}

// Waits on one arm.
template <class Arm>
Task<typename Arm::output> wait_on(Arm arm) {
  auto v = co_await select_biased(std::move(arm));
  co_return std::move(std::get<0>(v));
}

// An arm that is never ready while `enabled` is false.
template <class Arm>
struct WhenArm {
  using output = typename Arm::output;
  bool enabled;
  Arm arm;
  std::optional<output> poll(SelectContext& cx) {
    if (!enabled) return std::nullopt;
    return arm.poll(cx);
  }
  void disarm(SelectContext& cx) {
    if (enabled) arm.disarm(cx);
  }
};
template <class Arm>
WhenArm<Arm> when(bool enabled, Arm arm) {
  return WhenArm<Arm>{enabled, std::move(arm)};
}

// ---------------------------------------------------------------- tasks

namespace detail {
struct TaskState {
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> finished{false};
  std::mutex mu;
  WaitList joiners;
  bool ended = false;  // guarded by mu
};
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;
  // Cancels the task at its next suspension point. No effect once it has ended.
  void abort() const;
  bool finished() const;
  // Waits until the task has ended. An empty handle counts as ended.
  Task<void> join() const;
  bool valid() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn_on(boost::asio::any_io_executor strand, Task<void> task);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts the task on its own strand of the pool. Dropping the handle does not
// stop it. An exception escaping the task (abort included) ends it quietly.
TaskHandle spawn(Task<void> task);
// The same on a given strand (for a task that must share it with an I/O object).
TaskHandle spawn_on(boost::asio::any_io_executor strand, Task<void> task);

namespace detail {
template <class T>
Task<void> block_on_body(Task<T> task, std::promise<T>* p) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      p->set_value();
    } else {
      p->set_value(co_await std::move(task));
    }
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs the task on the pool and waits for its result on this (non-pool) thread.
// An exception from the task is rethrown here.
template <class T>
T block_on(Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  boost::asio::co_spawn(make_strand(), detail::block_on_body<T>(std::move(task), &p), boost::asio::detached);
  return f.get();
}

// ---------------------------------------------------------------- timers

Task<void> sleep_for(Clock::duration d);
Task<void> sleep_until(Deadline t);

// Ready once the deadline has passed.
class DeadlineArm {
 public:
  using output = std::monostate;
  explicit DeadlineArm(Deadline t) : at_(t) {}
  std::optional<output> poll(SelectContext& cx);
  void disarm(SelectContext& cx);

 private:
  Deadline at_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};
inline DeadlineArm on_deadline(Deadline t) { return DeadlineArm(t); }

// ---------------------------------------------------------------- queues

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class RecvArm;

namespace detail {
template <class T>
struct Chan {
  std::mutex mu;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_open = true;  // false once the receiver is closed or gone
  std::shared_ptr<Waker> waiter;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : chan_(o.chan_) { acquire(); }
  Sender(Sender&& o) noexcept : chan_(std::move(o.chan_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      Sender tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value; never blocks. False (value dropped) when the receiver
  // is gone or closed, or for an empty Sender.
  bool send(T value) const {
    if (!chan_) return false;
    std::shared_ptr<detail::Waker> w;
    {
      std::lock_guard lock(chan_->mu);
      if (!chan_->receiver_open) return false;
      chan_->items.push_back(std::move(value));
      w = chan_->waiter;
    }
    if (w) w->wake();
    return true;
  }
  // True when sends can no longer succeed.
  bool is_closed() const {
    if (!chan_) return true;
    std::lock_guard lock(chan_->mu);
    return !chan_->receiver_open;
  }
  explicit operator bool() const { return chan_ != nullptr; }
  void reset() { release(); }
  void swap(Sender& o) noexcept { chan_.swap(o.chan_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  explicit Sender(std::shared_ptr<detail::Chan<T>> c) : chan_(std::move(c)) { acquire(); }
  void acquire() {
    if (!chan_) return;
    std::lock_guard lock(chan_->mu);
    ++chan_->senders;
  }
  void release() {
    if (!chan_) return;
    std::shared_ptr<detail::Waker> w;
    {
      std::lock_guard lock(chan_->mu);
      if (--chan_->senders == 0) w = chan_->waiter;
    }
    if (w) w->wake();
    chan_.reset();
  }
  std::shared_ptr<detail::Chan<T>> chan_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      chan_ = std::move(o.chan_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or nullopt once every sender is gone and nothing is left.
  // Cancel-safe: a value is taken only by a recv that returns it.
  Task<std::optional<T>> recv();

  // Takes a value if one is waiting.
  std::optional<T> try_recv() {
    if (!chan_) return std::nullopt;
    std::lock_guard lock(chan_->mu);
    if (chan_->items.empty()) return std::nullopt;
    T v = std::move(chan_->items.front());
    chan_->items.pop_front();
    return v;
  }
  // Every sender gone and nothing left (an empty or closed receiver counts).
  bool is_ended() const {
    if (!chan_) return true;
    std::lock_guard lock(chan_->mu);
    return chan_->items.empty() && (chan_->senders == 0 || !chan_->receiver_open);
  }
  // Refuses every later send and discards what is queued; recv then ends.
  void close() {
    if (!chan_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(chan_->mu);
      chan_->receiver_open = false;
      dropped.swap(chan_->items);
      chan_->waiter.reset();
    }
  }
  explicit operator bool() const { return chan_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded();
  friend class RecvArm<T>;
  explicit Receiver(std::shared_ptr<detail::Chan<T>> c) : chan_(std::move(c)) {}
  std::shared_ptr<detail::Chan<T>> chan_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto c = std::make_shared<detail::Chan<T>>();
  return {Sender<T>(c), Receiver<T>(c)};
}

// select() arm for one receive: std::optional<T>, nullopt = the queue ended.
template <class T>
class RecvArm {
 public:
  using output = std::optional<T>;
  explicit RecvArm(Receiver<T>& rx) : rx_(&rx) {}
  std::optional<output> poll(SelectContext& cx) {
    // Built in place: converting an empty output copies its unset value,
    // which GCC reports as maybe-uninitialized.
    const auto ended = [] { return std::optional<output>(std::in_place); };
    auto& c = rx_->chan_;
    if (!c) return ended();
    std::lock_guard lock(c->mu);
    if (!c->items.empty()) {
      T v = std::move(c->items.front());
      c->items.pop_front();
      return output{std::move(v)};
    }
    if (c->senders == 0 || !c->receiver_open) return ended();
    c->waiter = cx.waker;
    return std::nullopt;
  }
  void disarm(SelectContext& cx) {
    auto& c = rx_->chan_;
    if (!c) return;
    std::lock_guard lock(c->mu);
    if (c->waiter == cx.waker) c->waiter.reset();
  }

 private:
  Receiver<T>* rx_;
};
template <class T>
RecvArm<T> on_recv(Receiver<T>& rx) {
  return RecvArm<T>(rx);
}

template <class T>
Task<std::optional<T>> Receiver<T>::recv() {
  co_return co_await wait_on(RecvArm<T>(*this));
}

// ---------------------------------------------------------------- Notify

// Wake-one notification that keeps one pending wake-up when nobody waits.
class Notify {
 public:
  void notify_one();
  Task<void> notified();

 private:
  friend class NotifiedArm;
  std::mutex mu_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

class NotifiedArm {
 public:
  using output = std::monostate;
  explicit NotifiedArm(Notify& n) : n_(&n) {}
  std::optional<output> poll(SelectContext& cx);
  void disarm(SelectContext& cx);

 private:
  Notify* n_;
};
inline NotifiedArm on_notified(Notify& n) { return NotifiedArm(n); }

// ---------------------------------------------------------------- AsyncMutex

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    friend class LockArm;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  // Waits for the lock; abort while waiting leaves it untouched.
  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  friend class LockArm;
  void unlock();
  std::mutex mu_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

class LockArm {
 public:
  using output = AsyncMutex::Guard;
  explicit LockArm(AsyncMutex& m) : m_(&m) {}
  std::optional<output> poll(SelectContext& cx);
  void disarm(SelectContext& cx);

 private:
  AsyncMutex* m_;
};
inline LockArm on_lock(AsyncMutex& m) { return LockArm(m); }

// A value behind an AsyncMutex.
template <class T>
class AsyncMutexed {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncMutexed;
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), value_(v) {}
    AsyncMutex::Guard g_;
    T* value_;
  };

  AsyncMutexed() = default;
  explicit AsyncMutexed(T value) : value_(std::move(value)) {}

  Task<Guard> lock() {
    auto g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

// ---------------------------------------------------------------- OnceCell

// Set at most once. Concurrent first callers wait for one initialisation; a
// failed one leaves the cell empty for the next caller.
template <class T>
class OnceCell {
 public:
  const T* get() const { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool initialized() const { return set_.load(std::memory_order_acquire); }

  // f() returns Result<T> or Task<Result<T>>.
  template <class F>
  Task<Result<const T*>> get_or_try_init(F f) {
    if (const T* v = get()) co_return v;
    auto guard = co_await mutex_.lock();
    if (const T* v = get()) co_return v;
    using R = std::invoke_result_t<F&>;
    Result<T> r = co_await call(f, static_cast<R*>(nullptr));
    if (!r.ok()) co_return std::move(r).error();
    value_.emplace(std::move(r).value());
    set_.store(true, std::memory_order_release);
    co_return &*value_;
  }

 private:
  template <class F, class R>
  static Task<Result<T>> call(F& f, R*) {
    if constexpr (std::is_same_v<R, Task<Result<T>>>) {
      co_return co_await f();
    } else {
      co_return f();
    }
  }
  AsyncMutex mutex_;
  std::optional<T> value_;
  std::atomic<bool> set_{false};
};

}  // namespace norbe::rt

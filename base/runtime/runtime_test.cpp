/*
 * Tests the norbe::rt runtime from ordinary test threads. Coroutines are started with spawn or
 * driven to completion with block_on, and plain std::threads send into the same queues and
 * notifiers, so every primitive is used across threads. The tests cover task abort, join and
 * handles, unbounded queues, select and select_biased, Notify, AsyncMutex, OnceCell and sleep_for.
 * Effects inside tasks are made visible through atomics that the test reads back directly or polls
 * with eventually.
 */
#include "base/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace norbe::rt {
namespace {

using namespace std::chrono_literals;

// Polls a condition from a plain thread, bounded.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  // Polls about once per millisecond until the limit. The final call after the loop means a
  // condition that turns true right at the deadline still counts.
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

// Sets its flag when destroyed. A task holding one shows whether abort actually destroyed the
// locals of its suspended coroutine frame.
struct Flag {
  std::atomic<bool>* f;
  ~Flag() { f->store(true); }
};

Task<void> wait_forever_on(Receiver<int>* rx, std::atomic<bool>* unwound, std::atomic<bool>* after) {
  Flag guard{unwound};
  co_await rx->recv();
  // Reached only if recv resumes the task, which the test prevents.
  after->store(true);
}

TEST(Task, AbortUnwindsAWaitingTaskAndDroppingTheHandleDoesNotStopIt) {
  // tx stays alive for the whole test, so recv can never end because the queue disconnected; only
  // abort can end the task.
  auto [tx, rx] = unbounded<int>();
  std::atomic<bool> unwound{false}, after{false};
  auto h = spawn(wait_forever_on(&rx, &unwound, &after));
  // Gives the task time to reach its suspension inside recv before the checks.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.finished());
  h.abort();
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_TRUE(unwound.load());
  // The task was unwound at the await point and never ran the code after it.
  EXPECT_FALSE(after.load());
  h.abort();  // no effect once ended

  // A dropped handle leaves the task running.
  auto [tx2, rx2] = unbounded<int>();
  std::atomic<bool> got{false};
  // The returned handle is discarded on purpose; the task must still run to completion.
  spawn([](Receiver<int> r, std::atomic<bool>* g) -> Task<void> {
    if (co_await r.recv()) g->store(true);
  }(std::move(rx2), &got));
  std::this_thread::sleep_for(20ms);
  tx2.send(1);
  EXPECT_TRUE(eventually([&] { return got.load(); }));
}

TEST(Task, AbortTakesEffectAtTheNextSuspensionAndJoinWaits) {
  std::atomic<int> steps{0};
  auto h = spawn([](std::atomic<int>* s) -> Task<void> {
    for (int i = 0; i < 1000; ++i) {
      s->fetch_add(1);
      co_await sleep_for(1ms);
    }
  }(&steps));
  // Waits until several iterations have run, so the abort lands in the middle of the loop.
  ASSERT_TRUE(eventually([&] { return steps.load() > 2; }));
  h.abort();
  block_on(h.join());
  EXPECT_TRUE(h.finished());
  // After join, the count must not move at all. An unchanged value 20ms later shows that no
  // iteration ran after the abort.
  int seen = steps.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(steps.load(), seen);
  // All 1000 iterations would need at least one second of sleeps, so a smaller count shows abort
  // cut the loop short.
  EXPECT_LT(seen, 1000);
}

TEST(Task, BlockOnReturnsValuesAndRethrows) {
  EXPECT_EQ(block_on([]() -> Task<int> { co_return 7; }()), 7);
  // chain() puts the context before the message, so context "y" over error "x" gives "y: x".
  auto r = block_on([]() -> Task<Result<std::string>> { co_return Error("x").context("y"); }());
  EXPECT_EQ(r.error().chain(), "y: x");
  // The co_return only makes the lambda a coroutine. The exception thrown in its body is rethrown
  // by block_on.
  EXPECT_THROW(block_on([]() -> Task<void> {
                 throw std::runtime_error("bad");
                 co_return;
               }()),
               std::runtime_error);
}

TEST(Queue, FifoFromManyThreadsAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = unbounded<int>();
  constexpr int kThreads = 4, kPer = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, s = tx] {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(s.send(t * kPer + i));
    });
  // After this reset only the threads' copies keep the queue open. The receiver below ends once
  // all four threads have finished and dropped their copies.
  tx.reset();
  // Drains the queue while the senders are still running, not after.
  auto got = block_on([](Receiver<int>* r) -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await r->recv()) v.push_back(*x);
    co_return v;
  }(&rx));
  for (auto& th : threads) th.join();
  ASSERT_EQ(got.size(), size_t(kThreads * kPer));
  // Per sender, order is kept.
  std::vector<int> last(kThreads, -1);
  for (int x : got) {
    // x / kPer recovers the sender and x % kPer its index. Each index must exceed the last one
    // seen from the same sender.
    EXPECT_GT(x % kPer, last[x / kPer]);
    last[x / kPer] = x % kPer;
  }
  EXPECT_TRUE(rx.is_ended());
  // recv on an ended queue keeps yielding nullopt.
  EXPECT_EQ(block_on(rx.recv()), std::nullopt);  // and stays ended
}

TEST(Queue, SendFailsOnceTheReceiverIsGoneOrClosed) {
  auto [tx, rx] = unbounded<std::string>();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_FALSE(tx.is_closed());
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("b"));
  // close discarded the queued "a" as well as refusing new sends.
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // closing discarded "a"
  EXPECT_EQ(block_on(rx.recv()), std::nullopt);

  auto [tx2, rx2] = unbounded<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
  // A default-constructed sender has no queue behind it, so send reports failure.
  Sender<int> empty;
  EXPECT_FALSE(empty.send(1));
}

TEST(Queue, RecvWakesWhenTheLastSenderIsReleased) {
  auto [tx, rx] = unbounded<int>();
  tx.send(1);
  // A second sender. recv may only end after both tx and copy are released, at roughly 40ms, and
  // the queued 1 must still be delivered first.
  auto copy = tx;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    tx.reset();
    std::this_thread::sleep_for(20ms);
    copy.reset();
  });
  auto got = block_on([](Receiver<int>* r) -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await r->recv()) v.push_back(*x);
    co_return v;
  }(&rx));
  t.join();
  EXPECT_EQ(got, std::vector<int>{1});
}

// Two busy queues read through select: every value comes out exactly once, and
// each side wins first about half the time.
TEST(Select, LosesNothingAndServesBothSides) {
  // Two producer threads with disjoint ranges: queue a carries 0..2999 and queue b carries
  // 3000..5999.
  auto [ta, ra] = unbounded<int>();
  auto [tb, rb] = unbounded<int>();
  constexpr int kN = 3000;
  std::thread pa([s = ta] {
    for (int i = 0; i < kN; ++i) s.send(i);
  });
  std::thread pb([s = tb] {
    for (int i = 0; i < kN; ++i) s.send(kN + i);
  });
  // With the originals reset, each queue ends exactly when its producer thread finishes.
  ta.reset();
  tb.reset();
  struct Out {
    std::vector<int> values;
    int both_ready_a = 0, both_ready_b = 0;
  };
  auto out = block_on([](Receiver<int>* a, Receiver<int>* b) -> Task<Out> {
    Out o;
    bool a_open = true, b_open = true;
    while (a_open || b_open) {
      // Once a queue has yielded nullopt, its arm is passed as when(false, …). The loop stops when
      // both queues are known to have ended.
      auto v = co_await select(when(a_open, on_recv(*a)), when(b_open, on_recv(*b)));
      if (v.index() == 0) {
        if (auto x = std::get<0>(v)) o.values.push_back(*x);
        else a_open = false;
      } else {
        if (auto x = std::get<1>(v)) o.values.push_back(*x);
        else b_open = false;
      }
    }
    co_return o;
  }(&ra, &rb));
  pa.join();
  pb.join();
  std::set<int> uniq(out.values.begin(), out.values.end());
  // Equal total and unique counts show that no value was lost and none was delivered twice.
  EXPECT_EQ(out.values.size(), size_t(2 * kN));
  EXPECT_EQ(uniq.size(), size_t(2 * kN));

  // Both ready at every round: the winner is drawn at random.
  auto [tc, rc] = unbounded<int>();
  auto [td, rd] = unbounded<int>();
  // Pre-filling 400 values on each queue means both arms are ready in every one of the 400 rounds.
  for (int i = 0; i < 400; ++i) {
    tc.send(i);
    td.send(i);
  }
  auto wins = block_on([](Receiver<int>* c, Receiver<int>* d) -> Task<std::pair<int, int>> {
    int wc = 0, wd = 0;
    for (int i = 0; i < 400; ++i) {
      auto v = co_await select(on_recv(*c), on_recv(*d));
      (v.index() == 0 ? wc : wd)++;
    }
    co_return std::pair{wc, wd};
  }(&rc, &rd));
  // Each side must win more than 120 of 400 rounds, well under the 200 expected from a fair random
  // pick.
  EXPECT_GT(wins.first, 120);
  EXPECT_GT(wins.second, 120);
  // The losers' values are all still queued.
  size_t left = 0;
  while (rc.try_recv()) ++left;
  while (rd.try_recv()) ++left;
  // Each round takes one value from the winning queue only. 800 sent minus 400 taken leaves 400
  // still queued.
  EXPECT_EQ(left, 400u);
}

TEST(Select, BiasedTestsInOrderAndQueueBeatsAPassedDeadline) {
  auto [tx, rx] = unbounded<int>();
  tx.send(5);
  // The deadline has passed, but the queue is looked at first.
  auto v = block_on([](Receiver<int>* r) -> Task<std::variant<std::optional<int>, std::monostate>> {
    // The deadline passed a second ago, yet select_biased tests arms in order, so the queued 5
    // wins.
    co_return co_await select_biased(on_recv(*r), on_deadline(Clock::now() - 1s));
  }(&rx));
  ASSERT_EQ(v.index(), 0u);
  EXPECT_EQ(std::get<0>(v), 5);

  auto start = Clock::now();
  auto w = block_on([](Receiver<int>* r) -> Task<size_t> {
    // The queue is empty now because 5 was consumed, so only the deadline can fire, after 50ms, as
    // index 1.
    auto got = co_await select_biased(on_recv(*r), on_deadline(Clock::now() + 50ms));
    co_return got.index();
  }(&rx));
  EXPECT_EQ(w, 1u);
  EXPECT_GE(Clock::now() - start, 50ms);

  // A value arriving while waiting wins over a distant deadline.
  std::thread t([s = tx] {
    std::this_thread::sleep_for(20ms);
    s.send(9);
  });
  auto x = block_on([](Receiver<int>* r) -> Task<std::optional<int>> {
    auto got = co_await select_biased(on_recv(*r), on_deadline(Clock::now() + 10s));
    co_return got.index() == 0 ? std::get<0>(got) : std::nullopt;
  }(&rx));
  t.join();
  EXPECT_EQ(x, 9);
}

TEST(Select, ThreeArmsAndAbortWhileWaiting) {
  auto [ta, ra] = unbounded<int>();
  auto [tb, rb] = unbounded<std::string>();
  Notify n;
  std::atomic<bool> unwound{false};
  auto h = spawn([](Receiver<int>* a, Receiver<std::string>* b, Notify* nt, std::atomic<bool>* u) -> Task<void> {
    Flag f{u};
    // None of the three arms becomes ready before the abort.
    co_await select(on_recv(*a), on_recv(*b), on_notified(*nt));
  }(&ra, &rb, &n, &unwound));
  std::this_thread::sleep_for(20ms);
  h.abort();
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_TRUE(unwound.load());
  // The aborted select left no registration behind: a later waiter gets the values.
  ta.send(1);
  n.notify_one();
  auto v = block_on([](Receiver<int>* a, Receiver<std::string>* b, Notify* nt) -> Task<size_t> {
    auto got = co_await select(on_recv(*a), on_recv(*b), on_notified(*nt));
    co_return got.index();
  }(&ra, &rb, &n));
  // Index 0 or 2 is acceptable. Arm 1 has nothing, so it can never win.
  EXPECT_NE(v, 1u);
}

TEST(Notify, KeepsOnePendingWakeUpAndWakesAWaiter) {
  Notify n;
  n.notify_one();
  // Permits do not accumulate: two notifies before any wait leave a single permit.
  n.notify_one();  // still one permit
  // Consumes that one permit.
  block_on(n.notified());
  auto r = block_on([](Notify* nt) -> Task<size_t> {
    // No permit is left, so the deadline wins after 30ms, giving index 1.
    auto got = co_await select_biased(on_notified(*nt), on_deadline(Clock::now() + 30ms));
    co_return got.index();
  }(&n));
  EXPECT_EQ(r, 1u);

  std::atomic<bool> done{false};
  auto h = spawn([](Notify* nt, std::atomic<bool>* d) -> Task<void> {
    co_await nt->notified();
    d->store(true);
  }(&n, &done));
  std::this_thread::sleep_for(20ms);
  // No permit is pending, so the task is still waiting until the notify below.
  EXPECT_FALSE(done.load());
  n.notify_one();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(AsyncMutex, ExcludesAndAnAbortedWaiterDoesNotBlockOthers) {
  AsyncMutexed<int> counter(0);
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<TaskHandle> hs;
  for (int t = 0; t < 8; ++t)
    hs.push_back(spawn([](AsyncMutexed<int>* c, std::atomic<int>* in, std::atomic<int>* mx) -> Task<void> {
      for (int i = 0; i < 100; ++i) {
        auto g = co_await c->lock();
        int now = in->fetch_add(1) + 1;
        int m = mx->load();
        // Records the peak number of holders. compare_exchange_weak reloads m on failure, and the
        // loop stops once the peak is at least now.
        while (now > m && !mx->compare_exchange_weak(m, now)) {
        }
        // Reads, suspends, then writes back v + 1. If another task entered during the sleep, an
        // update would be lost, so reaching 800 shows the lock is held across suspensions.
        int v = *g;
        co_await sleep_for(std::chrono::microseconds(10));
        *g = v + 1;
        in->fetch_sub(1);
      }
    }(&counter, &inside, &max_inside)));
  for (auto& h : hs) block_on(h.join());
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_EQ(*block_on(counter.lock()), 800);

  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  // The waiter queues on the lock first, then other.
  auto waiter = spawn([](AsyncMutex* mu) -> Task<void> { co_await mu->lock(); }(&m));
  std::atomic<bool> second{false};
  auto other = spawn([](AsyncMutex* mu, std::atomic<bool>* s) -> Task<void> {
    auto g = co_await mu->lock();
    s->store(true);
  }(&m, &second));
  std::this_thread::sleep_for(20ms);
  // Aborts the queued waiter. Unlocking afterwards must hand the lock to other, not to the dead
  // waiter.
  waiter.abort();
  ASSERT_TRUE(eventually([&] { return waiter.finished(); }));
  held->unlock();
  EXPECT_TRUE(eventually([&] { return second.load(); }));
}

TEST(OnceCell, ConcurrentCallersShareOneInitAndAFailureLeavesItEmpty) {
  OnceCell<std::string> cell;
  // The failing init returns its error to the caller and leaves the cell uninitialised, so a later
  // call may try again.
  auto failed = block_on(cell.get_or_try_init([]() -> Result<std::string> { return Error("no key"); }));
  EXPECT_EQ(failed.error().message(), "no key");
  EXPECT_FALSE(cell.initialized());

  std::atomic<int> calls{0};
  std::vector<TaskHandle> hs;
  std::vector<const std::string*> got(6);
  for (int i = 0; i < 6; ++i)
    hs.push_back(spawn([](OnceCell<std::string>* c, std::atomic<int>* inits, const std::string** out) -> Task<void> {
      // The init sleeps 20ms, so the other five callers arrive while it is still in flight and
      // must wait for its result instead of running their own.
      auto r = co_await c->get_or_try_init([inits]() -> Task<Result<std::string>> {
        inits->fetch_add(1);
        co_await sleep_for(20ms);
        co_return std::string("id");
      });
      *out = r.ok() ? *r : nullptr;
    }(&cell, &calls, &got[i])));
  for (auto& h : hs) block_on(h.join());
  EXPECT_EQ(calls.load(), 1);
  for (auto* p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, "id");
    // Every caller received the very same stored object, not a copy.
    EXPECT_EQ(p, cell.get());
  }
}

TEST(Timers, SleepForWaitsAtLeastTheDuration) {
  auto start = Clock::now();
  block_on(sleep_for(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

}  // namespace
}  // namespace norbe::rt

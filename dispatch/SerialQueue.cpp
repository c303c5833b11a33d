#include "SerialQueue.h"

#include "EventFd.h"
#include "UniqueFd.h"
#include "WriteAll.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string_view>
#include <sys/epoll.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace zelvo::dispatch {

namespace {

// The queue whose worker runs on this thread, if any.
thread_local const void* currentQueue = nullptr;

void writeErrorLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    (void)writeAll(STDERR_FILENO, line);
}

[[noreturn]] void failOnWorker(std::string_view what, int error) {
    // Only a corrupted queue gets here (bad descriptor, bad pointer); going on would spin or hang.
    writeErrorLine(std::string("dispatch: ") + std::string(what) + ": " +
                   std::generic_category().message(error));
    std::abort();
}

void runCatching(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        writeErrorLine(std::string("dispatch: work item threw: ") + error.what());
    } catch (...) {
        writeErrorLine("dispatch: work item threw: unknown exception");
    }
}

} // namespace

struct SerialQueue::Impl {
    struct Item {
        std::function<void()> work;
        std::uint64_t watchId = 0; // non-zero: the readable event of that watch
    };
    struct Watch {
        int fd;
        std::shared_ptr<const std::function<void()>> callback;
    };

    explicit Impl(std::string name) : label(std::move(name)) {}

    void run();
    void sleepUntilWoken();
    void harvestLocked();
    void rearm(std::uint64_t id, int fd);

    std::string label;
    // The watched descriptors. Its ready list is taken only under the mutex (harvestLocked): by a
    // submitter before it queues its work, and by the worker before it takes the next item. So an
    // event that fired before a submission is queued ahead of it, whether the worker was busy or
    // asleep at the time.
    UniqueFd events;
    // The idle worker's one sleep: `events` (readable while it holds a ready descriptor) and
    // `wake`, written by a submission that finds the worker asleep. A tick therefore costs the
    // process one wake-up, the worker's own.
    UniqueFd outer;
    EventFd wake{EFD_CLOEXEC | EFD_NONBLOCK};

    std::mutex mutex;
    std::condition_variable callbackDone;
    std::deque<Item> items;
    std::unordered_map<std::uint64_t, Watch> watches;
    std::unordered_map<int, std::uint64_t> watchIdByFd;
    std::uint64_t nextWatchId = 1;
    std::uint64_t runningWatchId = 0;
    // The worker is asleep, or about to be, in sleepUntilWoken with nothing queued.
    bool asleep = false;
    bool stopping = false;

    std::thread worker;
};

void SerialQueue::Impl::rearm(std::uint64_t id, int fd) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(events.get(), EPOLL_CTL_MOD, fd, &event) != 0) {
        failOnWorker("re-arming a watched descriptor failed", errno);
    }
}

void SerialQueue::Impl::harvestLocked() {
    if (watches.empty() || stopping) {
        return;
    }
    std::array<epoll_event, 16> ready{};
    int count = 0;
    do {
        count = ::epoll_wait(events.get(), ready.data(), static_cast<int>(ready.size()), 0);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failOnWorker("epoll_wait failed", errno);
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t id = ready[static_cast<std::size_t>(i)].data.u64;
            // One-shot: the descriptor stays out of the ready list until its callback has run.
            if (watches.contains(id)) {
                items.push_back(Item{{}, id});
            }
        }
    } while (count == static_cast<int>(ready.size()) || count < 0);
}

void SerialQueue::Impl::sleepUntilWoken() {
    std::array<epoll_event, 2> woken{};
    int count = -1;
    while (count < 0) {
        count = ::epoll_wait(outer.get(), woken.data(), static_cast<int>(woken.size()), -1);
        if (count < 0 && errno != EINTR) {
            failOnWorker("epoll_wait failed", errno);
        }
    }
    for (int i = 0; i < count; ++i) {
        if (woken[static_cast<std::size_t>(i)].data.fd == wake.fd()) {
            // Level-triggered: left unread, the eventfd would end every later sleep at once.
            try {
                (void)wake.drain();
            } catch (const std::system_error& error) {
                failOnWorker("reading the wake-up failed", error.code().value());
            }
        }
    }
}

void SerialQueue::Impl::run() {
    currentQueue = this;
    std::unique_lock lock(mutex);
    for (;;) {
        harvestLocked();
        if (stopping) {
            return;
        }
        if (items.empty()) {
            asleep = true;
            lock.unlock();
            sleepUntilWoken();
            lock.lock();
            asleep = false;
            continue;
        }
        Item item = std::move(items.front());
        items.pop_front();
        std::shared_ptr<const std::function<void()>> callback;
        if (item.watchId != 0) {
            const auto found = watches.find(item.watchId);
            if (found == watches.end()) {
                continue; // unwatched after the event was queued
            }
            callback = found->second.callback;
            runningWatchId = item.watchId;
        }
        lock.unlock();

        if (item.watchId == 0) {
            runCatching(item.work);
            // Destroyed outside the lock: its captures may call back into the queue.
            item = {};
            lock.lock();
            continue;
        }
        runCatching(*callback);
        callback.reset(); // outside the lock, like a work item
        lock.lock();
        runningWatchId = 0;
        const auto found = watches.find(item.watchId);
        if (found != watches.end()) {
            rearm(item.watchId, found->second.fd);
        }
        callbackDone.notify_all();
    }
}

SerialQueue::SerialQueue(std::string label) : impl_(std::make_unique<Impl>(std::move(label))) {
    const auto makeEpoll = [](UniqueFd& fd) {
        fd.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!fd) {
            throw std::system_error(errno, std::generic_category(), "epoll_create1");
        }
    };
    makeEpoll(impl_->events);
    makeEpoll(impl_->outer);
    for (const int fd : {impl_->events.get(), impl_->wake.fd()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(impl_->outer.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            throw std::system_error(errno, std::generic_category(), "epoll_ctl");
        }
    }
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

SerialQueue::~SerialQueue() {
    std::deque<Impl::Item> dropped;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        dropped.swap(impl_->items);
    }
    // The eventfd stays readable until the worker reads it, so a worker about to sleep sees it.
    impl_->wake.signal();
    // Destroyed outside the lock: a dropped item's captures may call back into the queue.
    dropped.clear();
    impl_->worker.join();
}

void SerialQueue::async(std::function<void()> work) {
    bool wakeWorker = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopping) {
            return; // work is destroyed after the lock is released
        }
        // An event that fired before this call goes ahead of it, whatever the worker is doing.
        impl_->harvestLocked();
        impl_->items.push_back(Impl::Item{std::move(work), 0});
        // One write per sleep: later submissions find the worker already woken.
        wakeWorker = std::exchange(impl_->asleep, false);
    }
    // Written after the lock is released, so that the woken worker does not find it still held.
    if (wakeWorker) {
        impl_->wake.signal();
    }
}

const std::string& SerialQueue::label() const noexcept {
    return impl_->label;
}

bool SerialQueue::isCurrent() const noexcept {
    return currentQueue == impl_.get();
}

void SerialQueue::watch(int fd, std::function<void()> onReadable) {
    auto callback = std::make_shared<const std::function<void()>>(std::move(onReadable));
    std::lock_guard lock(impl_->mutex);
    if (impl_->watchIdByFd.contains(fd)) {
        throw std::system_error(EEXIST, std::generic_category(),
                                "watch: descriptor already watched");
    }
    const std::uint64_t id = impl_->nextWatchId++;
    // One-shot: a readable descriptor is queued once and re-armed only after its callback ran, so
    // a level-triggered descriptor is not queued again and again while its event waits.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    if (::epoll_ctl(impl_->events.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        throw std::system_error(errno, std::generic_category(), "watch: epoll_ctl");
    }
    impl_->watches.emplace(id, Impl::Watch{fd, std::move(callback)});
    impl_->watchIdByFd.emplace(fd, id);
}

void SerialQueue::unwatch(int fd) {
    std::unique_lock lock(impl_->mutex);
    const auto found = impl_->watchIdByFd.find(fd);
    if (found == impl_->watchIdByFd.end()) {
        return;
    }
    const std::uint64_t id = found->second;
    impl_->watchIdByFd.erase(found);
    impl_->watches.erase(id);
    ::epoll_ctl(impl_->events.get(), EPOLL_CTL_DEL, fd, nullptr);
    if (!isCurrent()) {
        impl_->callbackDone.wait(lock, [&] { return impl_->runningWatchId != id; });
    }
}

} // namespace zelvo::dispatch

// Independent pieces of work spread over threads. Each piece writes only its
// own result, so what comes out does not depend on the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qvx::exact {

// The number of threads a request of `threads` means: 0 is one per core.
inline int thread_count(int threads) {
    if (threads > 0) return threads;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
}

// Calls work(i) once for each i in [0, n), on up to `threads` threads (the
// calling one among them). The first exception a piece throws is thrown
// again here once every thread has stopped.
template <typename Work>
void for_each_parallel(int n, int threads, Work&& work) {
    const int t = std::max(1, std::min(thread_count(threads), n));
    std::atomic<int> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto run = [&] {
        for (int i = next++; i < n; i = next++) {
            try {
                work(i);
            } catch (...) {
                const std::lock_guard<std::mutex> hold(failure_lock);
                if (!failure) failure = std::current_exception();
                next = n;
            }
        }
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < t; ++k) pool.emplace_back(run);
    run();
    for (std::thread& th : pool) th.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qvx::exact
